/*
 * Implements pelo-cameractl's subcommands on top of CameraClient. RunCommand looks the command up
 * in a fixed table and hands it a Connect callback that builds the client and checks for the
 * daemon only on its first call. Each command therefore validates its arguments (ExpectArgs,
 * ParseAddress, OptionalNumber) before any bus traffic, throwing Failure(kUsage) otherwise. The
 * commands that follow the service's signals (update, export-log, monitor) subscribe a handler,
 * block SIGINT and SIGTERM through Interrupts, then let CameraClient::Wait run until their
 * condition holds. Output goes through Print, as one JSON value or as text.
 */
#include "commands.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include "bus_address.h"

namespace cameractl {
namespace {

using nlohmann::json;

Failure Usage(const std::string& message) { return Failure(kUsage, message); }

// Connects on first use: a command checks its arguments before it touches the bus.
using Connect = std::function<CameraClient&()>;

// The first positional argument is read as decimal; the end-pointer check rejects trailing text
// such as "12x", errno catches overflow, and "0" or "256" are out of range. Leading spaces or a
// '+' are accepted by strtol.
uint8_t ParseAddress(const Options& options) {
  if (options.args.empty()) throw Usage(options.command + ": the camera's ADDRESS is missing");
  const std::string& text = options.args[0];
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || value < 1 || value > 255) {
    throw Usage("not a camera address (1 to 255): " + text);
  }
  return static_cast<uint8_t>(value);
}

// An absent option gives nullopt; a present one must parse completely as a finite double, so
// "inf", "nan" and "1.5x" are usage errors while "-0.5" and "1e2" pass.
std::optional<double> OptionalNumber(const Options& options, const std::string& key) {
  auto it = options.values.find(key);
  if (it == options.values.end()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(it->second.c_str(), &end);
  if (it->second.empty() || *end || !std::isfinite(value)) {
    throw Usage("--" + key + ": not a number: " + it->second);
  }
  return value;
}

// The client, once the daemon has said it manages the camera at address.
CameraClient& ConnectToCamera(const Connect& connect, uint8_t address) {
  CameraClient& client = connect();
  client.RequireCamera(address);
  return client;
}

void ExpectArgs(const Options& options, size_t min, size_t max) {
  if (options.args.size() < min || options.args.size() > max) {
    throw Usage(options.command + ": wrong number of arguments (see --help)");
  }
}

// With --json the JSON value is printed even when the text is empty; otherwise an empty text
// prints nothing.
void Print(const Options& options, const json& value, const std::string& text) {
  if (options.json) {
    std::cout << value.dump() << std::endl;
  } else if (!text.empty()) {
    std::cout << text << std::endl;
  }
}

// SIGINT and SIGTERM as a descriptor, for the commands that wait for the service.
class Interrupts {
 public:
  // The signals are blocked for the whole process before the descriptor is made, so they queue on
  // it instead of ending the program; the destructor closes the descriptor but leaves them
  // blocked.
  Interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  }
  ~Interrupts() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Only the fields the named signal carries are added; an unknown name gets just signal and
// address.
json SignalJson(const SignalEvent& e) {
  json out = {{"signal", e.name}, {"address", e.address}};
  if (e.name == "DeviceStatusChanged") {
    out["status"] = e.status;
    out["type"] = e.type;
  } else if (e.name == "DeviceEventReport") {
    out["event"] = e.event;
  } else if (e.name == "SystemTemperatureChanged") {
    out["temperature"] = e.temperature;
  } else if (e.name == "LogExported") {
    out["path"] = e.path;
  } else if (e.name == "UpdateStatusChanged") {
    out["status"] = e.status;
    out["progress"] = e.progress;
  }
  return out;
}

std::string SignalText(const SignalEvent& e) {
  std::string text = e.name + " address=" + std::to_string(e.address);
  if (e.name == "DeviceStatusChanged") text += " status=" + e.status + " type=" + e.type;
  if (e.name == "DeviceEventReport") text += " event=" + e.event;
  if (e.name == "SystemTemperatureChanged") text += " temperature=" + std::to_string(e.temperature);
  if (e.name == "LogExported") text += " path=" + e.path;
  // Progress is a fraction truncated to a percentage here, so 0.999 prints 99%, whereas Update
  // rounds it.
  if (e.name == "UpdateStatusChanged") {
    text += " status=" + e.status +
            " progress=" + std::to_string(static_cast<int>(e.progress * 100)) + "%";
  }
  return text;
}

int List(const Options& options, const Connect& connect) {
  ExpectArgs(options, 0, 0);
  CameraClient& client = connect();
  json cameras = json::array();
  std::string text;
  char line[256];
  for (const auto& [address, type] : client.GetCameras()) {
    json camera = {{"address", address}, {"type", type}};
    std::string name, serial, firmware;
    // Only Ai_Camera entries are asked for their info; other types keep empty name, serial and
    // firmware columns.
    if (type == "Ai_Camera") {
      try {
        auto info = client.GetCameraInfo(address);
        name = std::get<0>(info);
        serial = std::get<1>(info);
        firmware = std::get<2>(info);
        camera["name"] = name;
        camera["serial"] = serial;
        camera["firmware"] = firmware;
      } catch (const Failure& failure) {
        // A camera that does not answer is still listed.
        if (failure.code() != kFailed && failure.code() != kTimedOut) throw;
      }
    }
    cameras.push_back(camera);
    // Rows are fixed-width and cut at the 256-byte buffer when the strings are long.
    std::snprintf(line, sizeof(line), "%-8d %-10s %-20s %-16s %s\n", address, type.c_str(),
                  name.c_str(), serial.c_str(), firmware.c_str());
    text += line;
  }
  // The header goes in front only when there are rows, and the last row's newline is dropped
  // because Print adds one.
  if (text.empty()) {
    text = "no cameras";
  } else {
    std::snprintf(line, sizeof(line), "%-8s %-10s %-20s %-16s %s\n", "ADDRESS", "TYPE", "NAME",
                  "SERIAL", "FIRMWARE");
    text = line + text;
    text.pop_back();
  }
  Print(options, cameras, text);
  return kOk;
}

int Info(const Options& options, const Connect& connect) {
  ExpectArgs(options, 1, 1);
  uint8_t address = ParseAddress(options);
  CameraClient& client = ConnectToCamera(connect, address);
  auto [name, serial, firmware, device_id, product] = client.GetCameraInfo(address);
  json info = {{"address", address},   {"name", name},           {"serial", serial},
               {"firmware", firmware}, {"device_id", device_id}, {"product", product}};
  Print(options, info,
        "name:      " + name + "\nserial:    " + serial + "\nfirmware:  " + firmware +
            "\ndevice id: " + device_id + "\nproduct:   " + product);
  return kOk;
}

int Ptz(const Options& options, const Connect& connect) {
  ExpectArgs(options, 1, 1);
  uint8_t address = ParseAddress(options);
  std::optional<double> pan = OptionalNumber(options, "pan");
  std::optional<double> tilt = OptionalNumber(options, "tilt");
  std::optional<double> zoom = OptionalNumber(options, "zoom");
  CameraClient& client = ConnectToCamera(connect, address);
  // GetPtzStatus returns zoom, pan, tilt in that order.
  auto get = [&] {
    auto ptz = client.GetPtzStatus(address);
    // The service's failure value: the camera did not answer usably.
    if (ptz == std::make_tuple(-1.0, -1.0, -1.0)) {
      throw Failure(kFailed, "camera " + std::to_string(address) + " did not report its PTZ");
    }
    return ptz;
  };
  if (!pan && !tilt && !zoom) {
    auto [z, p, t] = get();
    std::ostringstream text;
    text << "zoom=" << z << " pan=" << p << " tilt=" << t;
    Print(options, {{"address", address}, {"zoom", z}, {"pan", p}, {"tilt", t}}, text.str());
    return kOk;
  }
  // Example: with only --pan 10, the current (z, p, t) is read, z and t are kept and pan 10 is
  // sent.
  if (!pan || !tilt || !zoom) {
    // What is not given stays as it is.
    auto [z, p, t] = get();
    pan = pan.value_or(p);
    tilt = tilt.value_or(t);
    zoom = zoom.value_or(z);
  }
  client.SetPtzStatus(address, *pan, *tilt, *zoom);
  return kOk;
}

int Mode(const Options& options, const Connect& connect) {
  ExpectArgs(options, 1, 2);
  uint8_t address = ParseAddress(options);
  if (options.args.size() == 2) {
    const std::string& mode = options.args[1];
    // The mode is checked before connecting, so a misspelt mode never touches the bus.
    if (mode != "preview" && mode != "auto-framing" && mode != "gallery" && mode != "manual") {
      throw Usage("mode: one of preview, auto-framing, gallery, manual: " + mode);
    }
    CameraClient& client = ConnectToCamera(connect, address);
    // Preview has no call of its own: it is reached by turning auto-framing off.
    if (mode == "preview") client.EnableAutoFraming(address, false);
    if (mode == "auto-framing") client.EnableAutoFraming(address, true);
    if (mode == "gallery") client.EnableGalleryView(address, true);
    if (mode == "manual") client.EnableManualMode(address, true);
    return kOk;
  }
  CameraClient& client = ConnectToCamera(connect, address);
  std::string mode = client.GetWorkMode(address);
  Print(options, {{"address", address}, {"mode", mode}}, mode);
  return kOk;
}

int Hdr(const Options& options, const Connect& connect) {
  ExpectArgs(options, 1, 2);
  uint8_t address = ParseAddress(options);
  if (options.args.size() == 2) {
    const std::string& hdr = options.args[1];
    if (hdr != "1" && hdr != "2") throw Usage("hdr: 1 or 2: " + hdr);
    CameraClient& client = ConnectToCamera(connect, address);
    client.SetHdrStatus(address, hdr == "2" ? 2 : 1);
    return kOk;
  }
  CameraClient& client = ConnectToCamera(connect, address);
  int32_t hdr = client.GetHdrStatus(address);
  // 0 is taken as the service's value for a camera that gave no usable HDR answer.
  if (hdr == 0) {
    throw Failure(kFailed, "camera " + std::to_string(address) + " did not report its HDR mode");
  }
  Print(options, {{"address", address}, {"hdr", hdr}}, std::to_string(hdr));
  return kOk;
}

int Aec(const Options& options, const Connect& connect) {
  ExpectArgs(options, 2, 2);
  uint8_t address = ParseAddress(options);
  const std::string& state = options.args[1];
  if (state != "on" && state != "off") throw Usage("aec: on or off: " + state);
  CameraClient& client = ConnectToCamera(connect, address);
  client.SetAecStatus(address, state == "on");
  return kOk;
}

// call is a CameraClient method taking only the address, as sync-time and reset use.
int Simple(const Options& options, const Connect& connect, void (CameraClient::*call)(uint8_t)) {
  ExpectArgs(options, 1, 1);
  uint8_t address = ParseAddress(options);
  CameraClient& client = ConnectToCamera(connect, address);
  (client.*call)(address);
  return kOk;
}

// Statuses after which no further update progress is awaited; "UnknownError" is judged separately
// in Update.
bool Terminal(const std::string& status) {
  return status == "Succeeded" || status == "OtaImageInvalid" || status == "OtaMd5CheckFailed" ||
         status == "UsbIOError" || status == "DeviceBusy";
}

int Update(const Options& options, const Connect& connect) {
  ExpectArgs(options, 2, 2);
  uint8_t address = ParseAddress(options);
  std::error_code ec;
  // The service opens the file itself.
  std::string path = std::filesystem::absolute(options.args[1], ec).string();
  if (ec) throw Usage("update: " + options.args[1] + ": " + ec.message());
  CameraClient& client = ConnectToCamera(connect, address);
  // The redrawn bar is used only when stdout is a terminal.
  const bool bar = isatty(STDOUT_FILENO);
  std::string status, last_shown;
  bool transferring = false, finished = false;
  client.Subscribe([&](const SignalEvent& e) {
    // Signals for other cameras, and any after the update ended, are ignored so the final status
    // stays.
    if (e.name != "UpdateStatusChanged" || e.address != address || finished) return;
    status = e.status;
    if (status == "StartTransfer" || status == "InProgress") transferring = true;
    // A gzip image is first decompressed, a step reported as "UnknownError"; once the image is
    // being sent the same name means the update ended.
    finished = Terminal(status) || (status == "UnknownError" && transferring);
    // Progress is clamped to 0..1 and rounded: 0.426 gives 43%, and the 30-cell bar fills 43 * 30
    // / 100 = 12 cells.
    const int percent = static_cast<int>(std::lround(std::clamp(e.progress, 0.0, 1.0) * 100));
    if (bar) {
      const int filled = percent * 30 / 100;
      std::printf("\r%-18s [%s%s] %3d%%", status.c_str(), std::string(filled, '#').c_str(),
                  std::string(30 - filled, '-').c_str(), percent);
      if (finished) std::printf("\n");
      std::fflush(stdout);
    } else if (status != last_shown || finished) {
      std::printf("%s %d%%\n", status.c_str(), percent);
      std::fflush(stdout);
    }
    last_shown = status;
  });
  // Set up before the update is started, so an interrupt from here on queues on the descriptor.
  Interrupts interrupts;
  client.UpdateFirmware(path, address);
  // Waits at least 60 s whatever --timeout says; a time-out throws Failure(kTimedOut) out of the
  // command, and false means SIGINT or SIGTERM, after which the camera is asked to skip the
  // update.
  if (!client.Wait([&] { return finished; },
                   std::max(options.timeout, std::chrono::milliseconds(60000)), interrupts.fd())) {
    client.SkipUpgrade(address);
    std::fprintf(stderr, "%sinterrupted: the update of camera %d is skipped\n", bar ? "\n" : "",
                 address);
    return kInterrupted;
  }
  // Every other terminal status, including UnknownError once the transfer began, is a failure.
  if (status == "Succeeded") return kOk;
  std::fprintf(stderr, "update failed: %s\n", status.c_str());
  return kFailed;
}

int ExportLogCommand(const Options& options, const Connect& connect) {
  ExpectArgs(options, 1, 1);
  uint8_t address = ParseAddress(options);
  CameraClient& client = ConnectToCamera(connect, address);
  std::string path;
  client.Subscribe([&](const SignalEvent& e) {
    // An empty path in the signal does not end the wait, since done() tests for a non-empty path.
    if (e.name == "LogExported" && e.address == address) path = e.path;
  });
  Interrupts interrupts;
  client.ExportLog(address);
  if (!client.Wait([&] { return !path.empty(); }, options.timeout, interrupts.fd())) {
    return kInterrupted;
  }
  // With -o the exported file is copied, overwriting FILE, and FILE's name is printed instead.
  auto output = options.values.find("o");
  if (output != options.values.end()) {
    std::error_code ec;
    std::filesystem::copy_file(path, output->second,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
      throw Failure(kFailed, "cannot copy " + path + " to " + output->second + ": " + ec.message());
    path = output->second;
  }
  Print(options, {{"address", address}, {"path", path}}, path);
  return kOk;
}

int Monitor(const Options& options, const Connect& connect) {
  ExpectArgs(options, 0, 0);
  // -1 means no limit; --count must parse fully as a number of at least 1.
  long count = -1;
  if (auto it = options.values.find("count"); it != options.values.end()) {
    char* end = nullptr;
    count = std::strtol(it->second.c_str(), &end, 10);
    if (it->second.empty() || *end || count < 1) throw Usage("--count: a positive number");
  }
  CameraClient& client = connect();
  long seen = 0;
  client.Subscribe([&](const SignalEvent& e) {
    // Signals beyond the count that arrive in the same dispatch are dropped unprinted.
    if (count >= 0 && seen >= count) return;
    ++seen;
    Print(options, SignalJson(e), SignalText(e));
  });
  Interrupts interrupts;
  // Runs until Ctrl-C (the usual way to stop watching) or the count is reached.
  for (;;) {
    try {
      // Each 24-hour stretch without reaching the count throws kTimedOut, which is swallowed to
      // wait again; an interrupt makes Wait return false, which also ends in kOk.
      client.Wait([&] { return count >= 0 && seen >= count; }, std::chrono::hours(24),
                  interrupts.fd());
      return kOk;
    } catch (const Failure& failure) {
      if (failure.code() != kTimedOut) throw;
    }
  }
}

}  // namespace

int RunCommand(const Options& options) {
  static const std::map<std::string, int (*)(const Options&, const Connect&)> kCommands = {
      {"list", List},
      {"info", Info},
      {"ptz", Ptz},
      {"mode", Mode},
      {"hdr", Hdr},
      {"aec", Aec},
      {"sync-time", [](const Options& o,
                       const Connect& c) { return Simple(o, c, &CameraClient::SyncSystemTime); }},
      {"reset",
       [](const Options& o, const Connect& c) { return Simple(o, c, &CameraClient::ResetDevice); }},
      {"update", Update},
      {"export-log", ExportLogCommand},
      {"monitor", Monitor},
  };
  auto it = kCommands.find(options.command);
  // An unknown command is a usage error raised before any connection.
  if (it == kCommands.end()) throw Usage("unknown command: " + options.command);
  // The client lives in this frame, so the reference handed out stays valid while the command
  // runs; it is built, and RequireDaemon checked, only on the first call, and commands that never
  // call connect never touch the bus.
  std::unique_ptr<CameraClient> client;
  return it->second(options, [&]() -> CameraClient& {
    if (!client) {
      client = std::make_unique<CameraClient>(ResolveBusAddress(options.bus), options.timeout);
      client->RequireDaemon();
    }
    return *client;
  });
}

}  // namespace cameractl
