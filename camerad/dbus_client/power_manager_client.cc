/*
 * Subscribes to the power manager's two HDMI signals on construction and passes each value on to
 * the registered observers. Once the volume signal is connected, it fetches the current volume so
 * that observers start from a known value.
 */
#include "dbus_client/power_manager_client.h"

#include <base/functional/bind.h>
#include <base/logging.h>

PowerManagerClient::PowerManagerClient(const scoped_refptr<dbus::Bus>& bus)
    : proxy_(std::make_unique<org::chromium::PowerManagerProxy>(bus)) {
  // Through the weak pointers, callbacks that arrive after this object is destroyed do nothing.
  proxy_->RegisterHdmiVolumeChangedSignalHandler(
      base::BindRepeating(&PowerManagerClient::OnHdmiVolumeChanged, weak_ptr_factory_.GetWeakPtr()),
      base::BindOnce(&PowerManagerClient::OnSignalConnected, weak_ptr_factory_.GetWeakPtr()));
  proxy_->RegisterHdmiMuteChangedSignalHandler(
      base::BindRepeating(&PowerManagerClient::OnHdmiMuteChanged, weak_ptr_factory_.GetWeakPtr()),
      base::BindOnce(&PowerManagerClient::OnSignalConnected, weak_ptr_factory_.GetWeakPtr()));
}

PowerManagerClient::~PowerManagerClient() = default;

void PowerManagerClient::AddObserver(Observer* observer) { observers_.AddObserver(observer); }

void PowerManagerClient::RemoveObserver(Observer* observer) { observers_.RemoveObserver(observer); }

void PowerManagerClient::OnHdmiVolumeChanged(int32_t volume) {
  for (Observer& observer : observers_) observer.OnHdmiVolumeChanged(volume);
}

void PowerManagerClient::OnHdmiMuteChanged(bool muted) {
  // The mute signal reaches observers as OnHdmiVolumeMuted.
  for (Observer& observer : observers_) observer.OnHdmiVolumeMuted(muted);
}

void PowerManagerClient::OnSignalConnected(const std::string& interface_name,
                                           const std::string& signal_name, bool success) {
  LOG(INFO) << "Interface " << interface_name << " Signal " << signal_name << " connected "
            << success;
  // Both registrations report here. Filtering on the volume signal makes the initial fetch happen
  // once, not twice.
  if (signal_name != "HdmiVolumeChanged") return;
  // Ask once for the volume that was set before we listened. A failed call reports 0.
  int32_t volume = 0;
  brillo::ErrorPtr error;
  proxy_->GetHdmiVolume(&volume, &error);
  LOG(ERROR) << " GetHdmiVolume " << volume;
  OnHdmiVolumeChanged(volume);
}
