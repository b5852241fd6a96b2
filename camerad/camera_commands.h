// The cameras' feature commands. Each finds its camera by bus address, builds one packet and
// sends it: as a plain write when no answer is expected, or as a request whose response (empty
// after the time-out or when the camera goes) is handed to the caller's callback. A command for a
// camera that is not managed does nothing more, and a callback it was given, or one whose request
// could not be written, is released without being run. A failed send is logged, never retried.
#ifndef CAMERAD_CAMERA_COMMANDS_H_
#define CAMERAD_CAMERA_COMMANDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pelo_usb.pb.h"
#include "pelo_usb_device.h"

class CameraCommands {
 public:
  using ResponseCallback = PeloUsbDevice::ResponseCallback;
  using PairInfo = pelo_usb::pb::UserControl_PairInfo;

  virtual ~CameraCommands() = default;

  // The managed device at this bus address (null, with its error line, when there is none), and
  // every managed device in the table's order.
  virtual std::shared_ptr<PeloUsbDevice> FindDevice(uint8_t address) const = 0;
  virtual std::vector<std::shared_ptr<PeloUsbDevice>> Devices() const = 0;

  // Answered from the camera's cached answer once it has given one.
  void GetCameraInfo(uint8_t address, ResponseCallback callback);
  void SetAecStatus(uint8_t address, bool enable);
  // 2 selects HDR mode 2; anything else mode 1.
  void SetHdrStatus(uint8_t address, int hdr);
  void SetPtzStatus(uint8_t address, double pan, double tilt, double zoom);
  // The host's time, in seconds since the Unix epoch.
  void SyncSystemTime(uint8_t address);
  // Each switches its work mode on, or back to preview.
  void EnableAutoFraming(uint8_t address, bool enable);
  void EnableGalleryView(uint8_t address, bool enable);
  void EnableManualMode(uint8_t address, bool enable);
  void GetWorkMode(uint8_t address, ResponseCallback callback);
  void GetPtzStatus(uint8_t address, ResponseCallback callback);
  void GetHdrStatus(uint8_t address, ResponseCallback callback);
  void SetPairInfo(uint8_t address, const PairInfo& info, ResponseCallback callback);
  void GetAutoUpgradeStatus(uint8_t address, ResponseCallback callback);
  void SetAutoUpgradeStatus(uint8_t address, bool enable);
  void GetDontRemindUpdateStatus(uint8_t address, ResponseCallback callback);
  void SetDontRemindUpdateStatus(uint8_t address, bool enable);
  // Waits up to a minute for the camera's answer.
  void GetCheckPairResult(uint8_t address, ResponseCallback callback);
  void ResetFactory(uint8_t address);
  // Waits up to a minute for the camera's answer.
  void RestoreFirmware(uint8_t address, const std::string& version, ResponseCallback callback);
  // A tap device is told to reset itself; a camera's USB port is reset.
  void ResetDevice(uint8_t address);
  // To every managed device, in the table's order; one failing does not stop the others.
  void NotifySpeakerVolume(int volume);

 private:
  using Packet = pelo_usb::pb::UsbEventPacket;

  void Send(uint8_t address, const Packet& packet, const char* failure);
  void Ask(uint8_t address, Packet packet, ResponseCallback callback, const char* failure);
  static void Ask(PeloUsbDevice& device, Packet packet, ResponseCallback callback,
                  const char* failure);
};

#endif  // CAMERAD_CAMERA_COMMANDS_H_
