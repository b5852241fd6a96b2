#pragma once

// Client side of the host power manager ("org.chromium.PowerManager"), over the proxy code
// sdbus-c++-xml2cpp generates from power_manager.xml.

#include <base/functional/callback.h>
#include <base/memory/scoped_refptr.h>
#include <brillo/errors/error.h>
#include <dbus/bus.h>
#include <dbus/object_proxy.h>

#include <cstdint>
#include <memory>

namespace org::chromium {

class PowerManagerProxy {
 public:
  static constexpr char kServiceName[] = "org.chromium.PowerManager";
  static constexpr char kObjectPath[] = "/org/chromium/PowerManager";
  static constexpr char kInterfaceName[] = "org.chromium.PowerManager";

  explicit PowerManagerProxy(const scoped_refptr<dbus::Bus>& bus);
  ~PowerManagerProxy();
  PowerManagerProxy(const PowerManagerProxy&) = delete;
  PowerManagerProxy& operator=(const PowerManagerProxy&) = delete;

  // Signal handlers run on the bus's thread; on_connected reports the subscription.
  void RegisterHdmiVolumeChangedSignalHandler(
      const base::RepeatingCallback<void(int32_t)>& signal_callback,
      dbus::ObjectProxy::OnConnectedCallback on_connected_callback);
  void RegisterHdmiMuteChangedSignalHandler(
      const base::RepeatingCallback<void(bool)>& signal_callback,
      dbus::ObjectProxy::OnConnectedCallback on_connected_callback);

  // Blocks until the answer arrives or the time-out passes.
  bool GetHdmiVolume(int32_t* out_volume, brillo::ErrorPtr* error,
                     int timeout_ms = dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);

 private:
  class Bridge;

  std::unique_ptr<dbus::ObjectProxy> object_proxy_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace org::chromium
