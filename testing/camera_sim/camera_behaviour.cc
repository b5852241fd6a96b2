/*
 * Simulates a camera's answers to USB event packets. Respond is the entry point: OTA requests go
 * to HandleOta, everything else to Handle, and the reply is then shaped by the answer mode
 * (nothing, delayed, unparsable bytes, or another action's answer), while a log request gets the
 * multi-packet transfer from LogTransfer. All state (settings_, ota_, mode_, late_delay_) is
 * guarded by lock_; the accessors take it, and Handle, HandleOta and LogTransfer run with it held.
 * Respond takes it in separate short sections, so a mode change can fall between them.
 */
#include "camera_behaviour.h"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace camera_sim {
namespace {

// Device command and request-action codes the camera answers.
constexpr int kDeviceInfoCommand = 1;
constexpr int kLogCommand = 2;
constexpr int kFactoryResetAction = 33;

// Bytes no packet parses from: field 1 with a wire type that does not exist.
const std::string kGarbage = "\x0f\xff\xff\xff";

bool IsLogRequest(const pelo_usb::pb::UsbEventPacket& request) {
  return request.has_device_control() &&
         request.device_control().control_case() == pelo_usb::pb::DeviceControl::kCommand &&
         request.device_control().command() == kLogCommand;
}

constexpr int kOtaStart = 0;
constexpr int kOtaFile = 1;
constexpr int kOtaDigest = 2;
constexpr int kOtaSkip = 3;
// OtaEventPacket sends this code as a packet error, not as an OTA event.
constexpr int kOtaDigestError = 1004;

bool IsOta(const pelo_usb::pb::UsbEventPacket& request) {
  return request.has_device_control() && request.device_control().has_ota();
}

// Lowercase hexadecimal, as the host sends it.
std::string Md5Hex(const std::string& data) {
  // GLib returns a newly allocated string, which is copied into a std::string and then released
  // with g_free.
  gchar* hex = g_compute_checksum_for_data(
      G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string result(hex);
  g_free(hex);
  return result;
}

}  // namespace

const char* AnswerModeName(AnswerMode mode) {
  switch (mode) {
    case AnswerMode::kNormal:
      return "normal";
    case AnswerMode::kSilent:
      return "silent";
    case AnswerMode::kLate:
      return "late";
    case AnswerMode::kGarbage:
      return "garbage";
    case AnswerMode::kWrong:
      return "wrong";
  }
  // Reached only for a value outside the enumerators, which then reads as "normal".
  return "normal";
}

// Names must match exactly; an unknown name gives nullopt, not a default mode.
std::optional<AnswerMode> AnswerModeFromName(const std::string& name) {
  for (AnswerMode mode : {AnswerMode::kNormal, AnswerMode::kSilent, AnswerMode::kLate,
                          AnswerMode::kGarbage, AnswerMode::kWrong}) {
    if (name == AnswerModeName(mode)) return mode;
  }
  return std::nullopt;
}

CameraBehaviour::CameraBehaviour(std::string serial_number) {
  // An empty serial number keeps the one settings_ starts with.
  if (!serial_number.empty()) settings_.serial_number = std::move(serial_number);
}

CameraBehaviour::Answer CameraBehaviour::Respond(const Packet& request) {
  std::optional<Packet> reply;
  AnswerMode mode;
  Answer answer;
  // OTA requests skip the late, garbage and wrong modes: only kSilent affects them, by dropping
  // their packets, and they are never delayed.
  if (IsOta(request)) {
    std::vector<Packet> packets;
    {
      std::lock_guard<std::mutex> lock(lock_);
      packets = HandleOta(request.device_control().ota());
      if (mode_ == AnswerMode::kSilent) packets.clear();
    }
    for (const Packet& packet : packets) answer.payloads.push_back(packet.SerializeAsString());
    return answer;
  }
  {
    std::lock_guard<std::mutex> lock(lock_);
    reply = Handle(request);
    mode = mode_;
    if (mode == AnswerMode::kLate) answer.delay = late_delay_;
  }
  // Handle has already run, so a silent camera still applies settings and counters from the
  // request; only the answer is withheld.
  if (mode == AnswerMode::kSilent) return answer;
  // Handle answers no log command, yet the whole transfer is sent here, and the wrong and garbage
  // modes do not apply to it.
  if (IsLogRequest(request)) {
    std::vector<Packet> transfer;
    {
      std::lock_guard<std::mutex> lock(lock_);
      transfer = LogTransfer();
    }
    for (const Packet& packet : transfer) answer.payloads.push_back(packet.SerializeAsString());
    return answer;
  }
  // No reply means a set command, a factory reset or a request nothing answers: nothing is sent.
  if (!reply) return answer;
  if (mode == AnswerMode::kWrong) {
    // Another query's answer under this id, carrying the pairing details the camera keeps.
    Packet wrong;
    wrong.set_id(request.id());
    auto* respond = wrong.mutable_user_control()->mutable_respond_info();
    // Adding 1000 keeps the action from matching the one asked for: a query for action 21 is
    // answered as 1021, and a device-info reply, having no user control, as 1000.
    respond->set_action(
        reply->has_user_control() ? reply->user_control().respond_info().action() + 1000 : 1000);
    // The guard lasts to the end of this block, covering the read of pair_info.
    std::lock_guard<std::mutex> lock(lock_);
    *respond->mutable_pair_info() = settings_.pair_info;
    reply = wrong;
  }
  // The garbage bytes replace the payload only; a late delay chosen above still applies.
  answer.payloads.push_back(mode == AnswerMode::kGarbage ? kGarbage : reply->SerializeAsString());
  return answer;
}

std::vector<CameraBehaviour::Packet> CameraBehaviour::LogTransfer() const {
  std::string log = GeneratedLog();
  // A log file, when set, replaces the generated text entirely.
  if (!settings_.log_file.empty()) {
    std::ifstream in(settings_.log_file, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    log = contents.str();
  }
  // At least one byte per chunk, so a zero or negative setting cannot stall the loop below.
  const size_t chunk = static_cast<size_t>(std::max(1, settings_.log_chunk_size));
  const int size = static_cast<int>(log.size());
  // Stage 0 announces the size, each stage 1 chunk carries as offset the end of its piece, and
  // stage 3 ends: 100 bytes in 40-byte chunks send offsets 40, 80 and 100. An empty log sends only
  // the first and last packets.
  std::vector<Packet> packets{LogPacket(0, size)};
  for (size_t at = 0; at < log.size(); at += chunk) {
    std::string piece = log.substr(at, chunk);
    packets.push_back(LogPacket(1, 0, static_cast<int>(at + piece.size()), piece));
  }
  packets.push_back(LogPacket(3));
  return packets;
}

std::vector<CameraBehaviour::Packet> CameraBehaviour::HandleOta(const pelo_usb::pb::OTA& ota) {
  std::vector<Packet> packets;
  switch (ota.command()) {
    case kOtaStart:
      // Counted even when the start is refused or left unanswered.
      ++ota_.starts;
      // "accept" answers event 1, "busy" event 4; any other setting counts the start but sends
      // nothing.
      if (settings_.ota_start == "accept") {
        // A new update: only the counts of requests carry over.
        OtaProgress fresh;
        fresh.starts = ota_.starts;
        fresh.skips = ota_.skips;
        ota_ = fresh;
        packets.push_back(OtaEventPacket(1));
      } else if (settings_.ota_start == "busy") {
        packets.push_back(OtaEventPacket(4));
      }
      break;
    case kOtaFile:
      // Stage 0 begins a new image: size, bytes and offset record start again and the offsets
      // count as good.
      if (ota.file().stage() == 0) {
        ota_.announced_size = ota.file().size();
        ota_.image.clear();
        ota_.offsets.clear();
        ota_.offsets_ok = true;
      } else if (ota.file().stage() == 1) {
        const auto& chunk = ota.file().chunk();
        ota_.offsets.push_back(chunk.offset());
        // Each chunk's offset must equal the bytes received so far; a single mismatch marks the
        // image bad until the next stage 0.
        if (chunk.offset() != static_cast<int>(ota_.image.size())) ota_.offsets_ok = false;
        ota_.image += chunk.data();
        // Fires once, when the number of chunks received reaches ota_event_chunk (counted from 1);
        // zero or a negative setting never fires.
        if (settings_.ota_event_chunk == static_cast<int>(ota_.offsets.size())) {
          packets.push_back(OtaEventPacket(settings_.ota_event));
        }
      }
      break;
    case kOtaDigest: {
      ota_.digest = ota.md5_sum();
      // A good digest needs contiguous offsets, exactly the announced size and an MD5 equal to
      // what the host sent.
      ota_.digest_ok = ota_.offsets_ok &&
                       static_cast<int>(ota_.image.size()) == ota_.announced_size &&
                       Md5Hex(ota_.image) == ota_.digest;
      // "check" gives 5 or 3 by the digest, "1004" always the error; any other setting keeps the
      // earlier verdict, which is sent again if nonzero.
      if (settings_.ota_verdict == "check") {
        ota_.verdict = ota_.digest_ok ? 5 : 3;
      } else if (settings_.ota_verdict == "1004") {
        ota_.verdict = kOtaDigestError;
      }
      if (ota_.verdict) packets.push_back(OtaEventPacket(ota_.verdict));
      break;
    }
    case kOtaSkip:
      ++ota_.skips;
      break;
    default:
      break;
  }
  return packets;
}

std::optional<CameraBehaviour::Packet> CameraBehaviour::Handle(const Packet& request) {
  Packet reply;
  reply.set_id(request.id());
  if (request.has_device_control()) {
    const auto& control = request.device_control();
    // The time is applied even though the request gets no answer.
    if (control.has_sync_time()) settings_.time = control.sync_time().time();
    // Of device commands, only device info is answered.
    if (control.control_case() != pelo_usb::pb::DeviceControl::kCommand ||
        control.command() != kDeviceInfoCommand) {
      return std::nullopt;
    }
    auto* info = reply.mutable_device_control()->mutable_device_info();
    info->set_device_name(settings_.device_name);
    info->set_serial_number(settings_.serial_number);
    info->set_device_id(settings_.device_id);
    info->set_product(settings_.product);
    info->set_firmware_version(settings_.firmware_version);
    info->set_temperature(settings_.temperature);
    return reply;
  }
  if (!request.has_user_control() || !request.user_control().has_request_action()) {
    return std::nullopt;
  }
  const auto& action = request.user_control().request_action();
  auto* respond = reply.mutable_user_control()->mutable_respond_info();
  // A firmware restore is answered before the action code is looked at.
  if (action.has_restore_firmware()) {
    respond->mutable_restore_firmware_resp()->set_result(settings_.restore_result);
    return reply;
  }
  // Every query below echoes the action it was asked for.
  respond->set_action(action.action());
  switch (action.action()) {
    case 20:
      respond->set_work_mode(settings_.work_mode);
      return reply;
    case 21:
      respond->mutable_ptz()->set_zoom(settings_.zoom);
      respond->mutable_ptz()->set_pan(settings_.pan);
      respond->mutable_ptz()->set_tilt(settings_.tilt);
      return reply;
    case 22:
      respond->set_hdr(settings_.hdr);
      return reply;
    case 31:
      // Action 31 both stores the pairing details and echoes them back.
      settings_.pair_info = action.pair_info();
      *respond->mutable_pair_info() = settings_.pair_info;
      return reply;
    case 32:
      respond->set_auto_upgrade(settings_.auto_upgrade);
      return reply;
    case 34:
      respond->set_pair_result(settings_.pair_result);
      return reply;
    case 35:
      respond->set_dont_remind(settings_.dont_remind);
      return reply;
    case kFactoryResetAction:
      // Counted only; the reset changes no setting and gets no answer.
      ++settings_.factory_resets;
      return std::nullopt;
    default:
      break;
  }
  // A set command: whatever it carries becomes the camera's setting; no answer.
  if (action.work_mode() != 0) settings_.work_mode = action.work_mode();
  if (action.has_ptz()) {
    settings_.zoom = action.ptz().zoom();
    settings_.pan = action.ptz().pan();
    settings_.tilt = action.ptz().tilt();
  }
  if (action.hdr() != 0) settings_.hdr = action.hdr();
  if (action.has_volume_change()) settings_.volume = action.volume_change().volume();
  if (action.has_dsp_ctl()) settings_.aec = action.dsp_ctl().enable();
  if (action.auto_upgrade() != 0) settings_.auto_upgrade = action.auto_upgrade();
  if (action.dont_remind() != 0) settings_.dont_remind = action.dont_remind();
  return std::nullopt;
}

// Mode and delay change together under one lock, so Respond never sees one without the other.
void CameraBehaviour::SetAnswerMode(AnswerMode mode, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(lock_);
  mode_ = mode;
  late_delay_ = delay;
}

AnswerMode CameraBehaviour::answer_mode() const {
  std::lock_guard<std::mutex> lock(lock_);
  return mode_;
}

// A copy taken under the lock, so the caller gets a consistent snapshot.
OtaProgress CameraBehaviour::ota() const {
  std::lock_guard<std::mutex> lock(lock_);
  return ota_;
}

CameraSettings CameraBehaviour::settings() const {
  std::lock_guard<std::mutex> lock(lock_);
  return settings_;
}

// The change runs with lock_ held, so it must not call back into this object: std::mutex is not
// recursive.
void CameraBehaviour::UpdateSettings(const std::function<void(CameraSettings&)>& change) {
  std::lock_guard<std::mutex> lock(lock_);
  change(settings_);
}

CameraBehaviour::Packet CameraBehaviour::EventPacket(int code) {
  Packet packet;
  packet.mutable_device_control()->set_event(code);
  return packet;
}

CameraBehaviour::Packet CameraBehaviour::OtaEventPacket(int code) {
  Packet packet;
  // The digest error goes in the packet's error field; every other code becomes an OTA event.
  if (code == kOtaDigestError) {
    packet.mutable_error()->set_code(code);
  } else {
    packet.mutable_device_control()->mutable_ota()->set_event(code);
  }
  return packet;
}

CameraBehaviour::Packet CameraBehaviour::LogPacket(int stage, int size, int offset,
                                                   const std::string& data) {
  Packet packet;
  auto* file = packet.mutable_device_control()->mutable_log()->mutable_file();
  file->set_stage(stage);
  // A zero size is left unset, as for the end packet.
  if (size) file->set_size(size);
  // Only stage 1 packets carry a chunk.
  if (stage == 1) {
    file->mutable_chunk()->set_offset(offset);
    file->mutable_chunk()->set_data(data);
  }
  return packet;
}

std::string CameraBehaviour::GeneratedLog() {
  std::string log;
  for (int i = 1; i <= 40; ++i) {
    log += "[" + std::to_string(1000 + i * 37) + "] rv1126: camera service line " +
           std::to_string(i) + "\n";
  }
  return log;
}

CameraBehaviour::Packet CameraBehaviour::TemperaturePacket(int temperature) {
  Packet packet;
  // Carries only the temperature; no other device info field is set.
  packet.mutable_device_control()->mutable_device_info()->set_temperature(temperature);
  return packet;
}

}  // namespace camera_sim
