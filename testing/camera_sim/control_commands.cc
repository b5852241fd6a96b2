/*
 * Turns one line of the control language into one reply string. Execute splits the line on
 * whitespace and answers the commands about the simulator and the program under it directly. For
 * any other command it resolves the second word as a device address through the Simulator, then
 * hands the words to DeviceCommand, which passes "set" on to Set. The file-local parsers return
 * nullopt for partial, out-of-range or non-finite input. Each failure becomes an "error ..."
 * reply, and each success reply starts with "ok".
 */
#include "control_commands.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace camera_sim {
namespace {

// Highest USB device address. Plug accepts 0 up to it, and device commands accept 1 up to it.
constexpr int kMaxAddress = 127;

// Accepts the text only when strtol consumes the whole string and the value lies in [min, max].
// errno catches values beyond long, and the empty check stops "" from parsing as 0. Leading spaces
// or a sign still pass here, which is why ParseHex checks its digits itself.
std::optional<long> ParseInt(const std::string& text, long min, long max, int base = 10) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || value < min || value > max) return std::nullopt;
  return value;
}

// Uses the same whole-string rule as ParseInt and also rejects inf and nan, so "set ADDRESS ptz
// inf 0 0" fails instead of storing an infinite zoom.
std::optional<double> ParseDouble(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Two hex digits make one output byte, so "0aFF" becomes the bytes 0x0a and 0xff. An odd length or
// any non-digit gives nullopt, and an empty string gives an empty byte string.
std::optional<std::string> ParseHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    std::optional<long> byte = ParseInt(hex.substr(i, 2), 0, 255, 16);
    // strtol would take a sign or leading spaces; a byte is two hex digits.
    if (!byte || !std::isxdigit(static_cast<unsigned char>(hex[i])) ||
        !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
      return std::nullopt;
    }
    bytes += static_cast<char>(*byte);
  }
  return bytes;
}

// Every failure reply starts with "error ", while each success builds its own "ok" prefix.
std::string Error(const std::string& what) { return "error " + what; }

// One packet the host sent, in a word: what it asks or sets.
std::string Describe(const std::string& payload) {
  pelo_usb::pb::UsbEventPacket packet;
  if (!packet.ParseFromString(payload)) return "unparsed";
  // Device-control packets are described before user-control ones, and a packet with neither
  // reports "other".
  if (packet.has_device_control()) {
    const auto& control = packet.device_control();
    if (control.has_sync_time()) return "time=" + std::to_string(control.sync_time().time());
    if (control.has_ota()) return "ota";
    // Checking the oneof case rather than the value lets a command of 0 still report as
    // "command=0".
    if (control.control_case() == pelo_usb::pb::DeviceControl::kCommand) {
      return "command=" + std::to_string(control.command());
    }
    return "device-control";
  }
  if (!packet.has_user_control() || !packet.user_control().has_request_action()) return "other";
  const auto& action = packet.user_control().request_action();
  if (action.has_volume_change())
    return "volume=" + std::to_string(action.volume_change().volume());
  if (action.has_restore_firmware()) return "restore=" + action.restore_firmware().version();
  if (action.has_pair_info()) return "pair";
  // Checks run in a fixed order and the first match wins, and zero values count as unset. For
  // example, an action with action code 3 that also carries ptz reports "query=3".
  if (action.action() != 0) return "query=" + std::to_string(action.action());
  if (action.has_ptz()) return "ptz";
  if (action.has_dsp_ctl()) return "aec=" + std::to_string(action.dsp_ctl().enable() ? 1 : 0);
  if (action.work_mode() != 0) return "mode=" + std::to_string(action.work_mode());
  if (action.hdr() != 0) return "hdr=" + std::to_string(action.hdr());
  if (action.auto_upgrade() != 0) return "auto-upgrade=" + std::to_string(action.auto_upgrade());
  if (action.dont_remind() != 0) return "dont-remind=" + std::to_string(action.dont_remind());
  return "other";
}

}  // namespace

// Keeps the simulator as a raw pointer it does not own, so the Simulator must outlive this object.
// Any Program callback may be empty, and each command checks for that before calling it.
ControlCommands::ControlCommands(Simulator* simulator, Program program)
    : simulator_(simulator), program_(std::move(program)) {}

// Builds the named model and overrides its serial only when one was given, then asks the simulator
// to attach it. The reply carries the address the device actually got, so a request for address 0
// reports the address that was picked.
std::string ControlCommands::Plug(const std::string& name, int address, const std::string& serial) {
  std::optional<DeviceModel> model = DeviceModel::ByName(name);
  if (!model) return Error("unknown model " + name);
  if (!serial.empty()) model->serial = serial;
  auto device = simulator_->Plug(*model, static_cast<uint8_t>(address));
  // A null device from the simulator is reported as the address being in use.
  if (!device) return Error("address taken");
  return "ok " + std::to_string(device->address());
}

std::string ControlCommands::Execute(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> args;
  // Words are split on whitespace, so no argument can contain a space; a name or log-file value is
  // one word.
  for (std::string word; in >> word;) args.push_back(word);
  if (args.empty()) return Error("empty command");
  const std::string& command = args[0];

  if (command == "plug") {
    if (args.size() < 2 || args.size() > 4) return Error("usage: plug MODEL [ADDRESS [SERIAL]]");
    // With no ADDRESS the optional holds 0, the request for any free address. An unparsable or
    // out-of-range ADDRESS leaves the optional empty, and only in that case is args[2] read for
    // the message.
    std::optional<long> address = args.size() > 2 ? ParseInt(args[2], 0, kMaxAddress) : 0;
    if (!address) return Error("bad address " + args[2]);
    return Plug(args[1], static_cast<int>(*address), args.size() > 3 ? args[3] : "");
  }
  if (command == "list") {
    std::string reply = "ok";
    for (const auto& device : simulator_->Devices()) {
      reply += " " + std::to_string(device->address()) + ":" + device->model().label;
    }
    return reply;
  }
  // A missing pid callback reports 0, the same reply as when no instance runs.
  if (command == "pid") return "ok " + std::to_string(program_.pid ? program_.pid() : 0);
  if (command == "spawn") {
    // An empty spawn callback counts as failure (-1), and only a positive pid counts as success.
    pid_t pid = program_.spawn ? program_.spawn() : -1;
    return pid > 0 ? "ok " + std::to_string(pid) : Error("no program to start");
  }
  if (command == "status") {
    // Takes exactly one PID from 1 up to INT32_MAX, so the value fits a pid_t. An empty status
    // string from the callback means the pid is not known.
    std::optional<long> pid = args.size() == 2 ? ParseInt(args[1], 1, INT32_MAX) : std::nullopt;
    if (!pid) return Error("usage: status PID");
    std::string status = program_.status ? program_.status(static_cast<pid_t>(*pid)) : "";
    return status.empty() ? Error("unknown pid " + args[1]) : "ok " + status;
  }
  if (command == "quit") {
    // Replies "ok" even when no quit callback is set.
    if (program_.quit) program_.quit();
    return "ok";
  }

  // Everything else names a device.
  if (args.size() < 2) return Error("usage: " + command + " ADDRESS ...");
  // Device addresses start at 1 here, unlike plug, where 0 means any free address; "handles 0"
  // replies "bad address 0".
  std::optional<long> address = ParseInt(args[1], 1, kMaxAddress);
  if (!address) return Error("bad address " + args[1]);
  auto device = simulator_->Find(static_cast<uint8_t>(*address));
  if (!device) return Error("no device at " + args[1]);
  return DeviceCommand(command, *device, args);
}

std::string ControlCommands::DeviceCommand(const std::string& command, SimDevice& device,
                                           const std::vector<std::string>& args) {
  // Reads args[index] as a number in [min, max]. A missing word gives nullopt, so each command's
  // usage error covers both an absent value and a bad one.
  auto number = [&](size_t index, long min, long max, int base = 10) -> std::optional<long> {
    return index < args.size() ? ParseInt(args[index], min, max, base) : std::nullopt;
  };
  // A failed unplug is reported as the device already being gone.
  if (command == "unplug") return simulator_->Unplug(device.address()) ? "ok" : Error("gone");
  if (command == "handles") return "ok " + std::to_string(device.OpenHandles());
  if (command == "transfers") return "ok " + std::to_string(device.Transfers().size());
  if (command == "packets") return "ok " + std::to_string(device.ReceivedPayloads().size());
  if (command == "received") {
    std::string reply = "ok";
    // Adds one word per stored payload, in the order received, as produced by Describe.
    for (const std::string& payload : device.ReceivedPayloads()) reply += " " + Describe(payload);
    return reply;
  }
  if (command == "event" || command == "temperature") {
    // Uses the full 32-bit range, so the cast to int below keeps the value.
    std::optional<long> value = number(2, INT32_MIN, INT32_MAX);
    if (!value) return Error("usage: " + command + " ADDRESS VALUE");
    if (command == "event") {
      device.SendEvent(static_cast<int>(*value));
    } else {
      device.SendTemperature(static_cast<int>(*value));
    }
    return "ok";
  }
  if (command == "raw") {
    std::optional<std::string> bytes =
        args.size() == 3 ? ParseHex(args[2]) : std::optional<std::string>();
    if (!bytes) return Error("usage: raw ADDRESS HEX (an even number of hex digits)");
    device.SendRawTransfer(*bytes);
    return "ok";
  }
  if (command == "silent") {
    if (args.size() != 3 || (args[2] != "on" && args[2] != "off")) {
      return Error("usage: silent ADDRESS on|off");
    }
    device.SetSilent(args[2] == "on");
    return "ok";
  }
  if (command == "stall") {
    // Parsed in base 16 within 0..255, so "81" means endpoint 0x81.
    std::optional<long> endpoint = number(2, 0, 255, 16);
    if (!endpoint) return Error("usage: stall ADDRESS ENDPOINT (hexadecimal)");
    device.Stall(static_cast<uint8_t>(*endpoint));
    return "ok";
  }
  if (command == "drop-off") {
    // Counts start at 1, so 0 is rejected.
    std::optional<long> count = number(2, 1, INT32_MAX);
    if (!count) return Error("usage: drop-off ADDRESS COUNT");
    device.DropOffAfterOutTransfers(static_cast<int>(*count));
    return "ok";
  }
  if (command == "short-out") {
    // NTH starts at 1 and BYTES may be 0; both words are required.
    std::optional<long> nth = number(2, 1, INT32_MAX);
    std::optional<long> bytes = number(3, 0, INT32_MAX);
    if (!nth || !bytes) return Error("usage: short-out ADDRESS NTH BYTES");
    device.ShortenOutTransfer(static_cast<int>(*nth), static_cast<int>(*bytes));
    return "ok";
  }
  if (command == "timeout-out") {
    std::optional<long> nth = number(2, 1, INT32_MAX);
    if (!nth) return Error("usage: timeout-out ADDRESS NTH");
    device.TimeOutOutTransfer(static_cast<int>(*nth));
    return "ok";
  }
  if (command == "answer") {
    std::optional<AnswerMode> mode =
        args.size() >= 3 ? AnswerModeFromName(args[2]) : std::optional<AnswerMode>();
    // Only "late" takes a delay, from 0 to 3,600,000 ms, and other modes use 0. "answer 3 late
    // 250" has four words and a delay of 250, while "answer 3 normal 250" fails the word-count
    // check below.
    std::optional<long> delay = mode == AnswerMode::kLate ? number(3, 0, 3'600'000) : 0;
    if (!mode || !delay || args.size() != (mode == AnswerMode::kLate ? 4u : 3u)) {
      return Error("usage: answer ADDRESS normal|silent|garbage|wrong|late MS");
    }
    device.camera().SetAnswerMode(*mode, std::chrono::milliseconds(*delay));
    return "ok";
  }
  if (command == "set") return Set(device, args);
  if (command == "settings") {
    // Copies the settings and prints each field as KEY=VALUE, with booleans printed as 0 or 1.
    CameraSettings s = device.camera().settings();
    std::ostringstream out;
    out << "ok answer=" << AnswerModeName(device.camera().answer_mode())
        << " work-mode=" << s.work_mode << " zoom=" << s.zoom << " pan=" << s.pan
        << " tilt=" << s.tilt << " hdr=" << s.hdr << " auto-upgrade=" << s.auto_upgrade
        << " dont-remind=" << s.dont_remind << " pair-result=" << s.pair_result
        << " restore-result=" << (s.restore_result ? 1 : 0) << " volume=" << s.volume
        << " aec=" << (s.aec ? 1 : 0) << " time=" << s.time
        << " factory-resets=" << s.factory_resets << " temperature=" << s.temperature
        << " firmware=" << s.firmware_version << " log-chunk=" << s.log_chunk_size
        << " log-file=" << s.log_file << " ota-start=" << s.ota_start
        << " ota-verdict=" << s.ota_verdict << " ota-event-chunk=" << s.ota_event_chunk
        << " ota-event=" << s.ota_event;
    return out.str();
  }
  if (command == "ota") {
    if (args.size() != 2) return Error("usage: ota ADDRESS");
    // Reports how many bytes and chunks arrived against the announced size, and prints "wrong" for
    // offsets when offsets_ok is false.
    OtaProgress ota = device.camera().ota();
    std::ostringstream out;
    out << "ok starts=" << ota.starts << " size=" << ota.announced_size
        << " received=" << ota.image.size() << " chunks=" << ota.offsets.size()
        << " offsets=" << (ota.offsets_ok ? "ok" : "wrong") << " digest=" << ota.digest
        << " verdict=" << ota.verdict << " skips=" << ota.skips;
    return out.str();
  }
  return Error("unknown command " + command);
}

std::string ControlCommands::Set(SimDevice& device, const std::vector<std::string>& args) {
  const std::string usage = "usage: set ADDRESS KEY VALUE...";
  // Every key needs at least one value word; ptz needs three.
  if (args.size() < 4) return Error(usage);
  const std::string& key = args[2];
  const std::string& text = args[3];
  std::string bad = Error("bad value for " + key);

  // These function-local maps are built once. Pointers to members let one lambda store into
  // whichever field the key names.
  static const std::map<std::string, std::string CameraSettings::*> kTexts = {
      {"name", &CameraSettings::device_name},
      {"serial", &CameraSettings::serial_number},
      {"device-id", &CameraSettings::device_id},
      {"product", &CameraSettings::product},
      {"firmware", &CameraSettings::firmware_version},
      {"log-file", &CameraSettings::log_file},
      {"ota-start", &CameraSettings::ota_start},
      {"ota-verdict", &CameraSettings::ota_verdict}};
  // Text keys limited to a fixed set of values; any text key not listed here accepts any single
  // word.
  static const std::map<std::string, std::vector<std::string>> kChoices = {
      {"ota-start", {"accept", "busy", "silent"}}, {"ota-verdict", {"check", "1004", "silent"}}};
  static const std::map<std::string, int CameraSettings::*> kNumbers = {
      {"temperature", &CameraSettings::temperature},
      {"work-mode", &CameraSettings::work_mode},
      {"hdr", &CameraSettings::hdr},
      {"auto-upgrade", &CameraSettings::auto_upgrade},
      {"dont-remind", &CameraSettings::dont_remind},
      {"pair-result", &CameraSettings::pair_result},
      {"log-chunk", &CameraSettings::log_chunk_size},
      {"ota-event-chunk", &CameraSettings::ota_event_chunk},
      {"ota-event", &CameraSettings::ota_event}};

  // Lookup order is text keys first, then numeric keys, then restore-result, then ptz.
  if (auto it = kTexts.find(key); it != kTexts.end()) {
    if (args.size() != 4) return Error(usage);
    if (auto choices = kChoices.find(key);
        choices != kChoices.end() &&
        std::find(choices->second.begin(), choices->second.end(), text) == choices->second.end()) {
      return bad;
    }
    device.camera().UpdateSettings([&](CameraSettings& s) { s.*(it->second) = text; });
    return "ok";
  }
  if (auto it = kNumbers.find(key); it != kNumbers.end()) {
    // Takes exactly one value word, within int's range so the cast below keeps it.
    std::optional<long> value =
        args.size() == 4 ? ParseInt(text, INT32_MIN, INT32_MAX) : std::nullopt;
    if (!value) return bad;
    device.camera().UpdateSettings(
        [&](CameraSettings& s) { s.*(it->second) = static_cast<int>(*value); });
    return "ok";
  }
  if (key == "restore-result") {
    // Accepts only 0 or 1 and stores the value as a bool.
    std::optional<long> value = args.size() == 4 ? ParseInt(text, 0, 1) : std::nullopt;
    if (!value) return bad;
    device.camera().UpdateSettings([&](CameraSettings& s) { s.restore_result = *value == 1; });
    return "ok";
  }
  if (key == "ptz") {
    if (args.size() != 6) return Error("usage: set ADDRESS ptz ZOOM PAN TILT");
    // Zoom, pan and tilt are the three words after the key. All three must be finite numbers, or
    // nothing is stored.
    std::optional<double> zoom = ParseDouble(args[3]);
    std::optional<double> pan = ParseDouble(args[4]);
    std::optional<double> tilt = ParseDouble(args[5]);
    if (!zoom || !pan || !tilt) return bad;
    device.camera().UpdateSettings([&](CameraSettings& s) {
      s.zoom = *zoom;
      s.pan = *pan;
      s.tilt = *tilt;
    });
    return "ok";
  }
  return Error("unknown setting " + key);
}

}  // namespace camera_sim
