/*
 * Declares a client that owns a power manager proxy and an observer list. Construction starts the
 * subscriptions, and the private handlers are the only path by which observers are notified.
 */
#pragma once

// Follows the host power manager's HDMI volume and mute state and passes them to observers.

#include <base/memory/scoped_refptr.h>
#include <base/memory/weak_ptr.h>
#include <base/observer_list.h>
#include <dbus/bus.h>

#include <cstdint>
#include <memory>
#include <string>

#include "power_manager_proxy.h"

class PowerManagerClient {
 public:
  // The list does not own observers; remove one before it is destroyed.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnHdmiVolumeChanged(int32_t volume) = 0;
    virtual void OnHdmiVolumeMuted(bool muted) = 0;
  };

  explicit PowerManagerClient(const scoped_refptr<dbus::Bus>& bus);
  ~PowerManagerClient();
  PowerManagerClient(const PowerManagerClient&) = delete;
  PowerManagerClient& operator=(const PowerManagerClient&) = delete;

  void AddObserver(Observer* observer);
  void RemoveObserver(Observer* observer);

 private:
  void OnHdmiVolumeChanged(int32_t volume);
  void OnHdmiMuteChanged(bool muted);
  void OnSignalConnected(const std::string& interface_name, const std::string& signal_name,
                         bool success);

  base::ObserverList<Observer> observers_;
  std::unique_ptr<org::chromium::PowerManagerProxy> proxy_;
  // Declared last, so it is destroyed first, and bound callbacks are invalidated before the proxy
  // and the observers go.
  base::WeakPtrFactory<PowerManagerClient> weak_ptr_factory_{this};
};
