// pelo-cameractl's connection to the service: typed calls with the user's time-out, the
// service's signals, and the failures sorted into the program's exit codes.
#ifndef CAMERAD_CTL_CAMERA_CLIENT_H_
#define CAMERAD_CTL_CAMERA_CLIENT_H_

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace cameractl {

enum ExitCode : int {
  kOk = 0,
  kFailed = 1,  // the camera or the operation failed
  kUsage = 2,
  kNoDaemon = 3,  // the service is not running
  kNoCamera = 4,  // no camera at that address
  kDenied = 5,    // the bus policy does not let this user call the service
  kTimedOut = 6,
  kNoBus = 7,  // the bus cannot be reached
  kInterrupted = 130,
};

// A failure with the exit code it ends the program with.
class Failure : public std::runtime_error {
 public:
  Failure(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Every signal of the service, as it arrives.
struct SignalEvent {
  std::string name;  // DeviceStatusChanged, DeviceEventReport, ...
  uint8_t address = 0;
  std::string status;  // DeviceStatusChanged, UpdateStatusChanged
  std::string type;    // DeviceStatusChanged
  std::string event;   // DeviceEventReport
  int32_t temperature = 0;
  std::string path;     // LogExported
  double progress = 0;  // UpdateStatusChanged
};

class CameraClient {
 public:
  using Strings5 = std::tuple<std::string, std::string, std::string, std::string, std::string>;

  // Connects; Failure(kNoBus) when the bus cannot be reached.
  CameraClient(const std::string& bus_address, std::chrono::milliseconds timeout);
  ~CameraClient();

  // Failure(kNoDaemon) unless the service has an owner.
  void RequireDaemon();
  // Failure(kNoCamera) unless the service manages a device at `address`.
  void RequireCamera(uint8_t address);

  std::vector<std::pair<uint8_t, std::string>> GetCameras();
  Strings5 GetCameraInfo(uint8_t address);
  std::string GetWorkMode(uint8_t address);
  std::tuple<double, double, double> GetPtzStatus(uint8_t address);  // zoom, pan, tilt
  int32_t GetHdrStatus(uint8_t address);
  void SetPtzStatus(uint8_t address, double pan, double tilt, double zoom);
  void SetHdrStatus(uint8_t address, int32_t hdr);
  void SetAecStatus(uint8_t address, bool enable);
  void SyncSystemTime(uint8_t address);
  void ResetDevice(uint8_t address);
  void EnableAutoFraming(uint8_t address, bool enable);
  void EnableGalleryView(uint8_t address, bool enable);
  void EnableManualMode(uint8_t address, bool enable);
  void UpdateFirmware(const std::string& path, uint8_t address);
  void SkipUpgrade(uint8_t address);
  void ExportLog(uint8_t address);

  // Delivers the service's signals to `handler` from now on (while Wait runs).
  void Subscribe(std::function<void(const SignalEvent&)> handler);
  // Handles the bus until done() holds (true), SIGINT or SIGTERM arrives (false; both must be
  // blocked by the caller), or nothing made done() hold for `quiet` (Failure(kTimedOut)).
  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds quiet, int signal_fd);

 private:
  class Proxy;

  template <typename... Out, typename... In>
  std::tuple<Out...> Call(const char* method, const In&... in);

  std::chrono::milliseconds timeout_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<Proxy> proxy_;
};

}  // namespace cameractl

#endif  // CAMERAD_CTL_CAMERA_CLIENT_H_
