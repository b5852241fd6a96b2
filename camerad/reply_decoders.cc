/*
 * Turns the packets a camera sends back into the values each asynchronous D-Bus query replies
 * with, and renders camera bytes so they can go into a log line. Most decoders go through Respond,
 * which accepts a payload only when its user_control respond_info echoes the query's action
 * number; the camera-info and firmware-restore decoders check their own fields instead. Failure
 * lines that show the reply pass it through MaskedReply, so a Wi-Fi password never reaches the
 * log.
 */
#include "reply_decoders.h"

#include <base/logging.h>

#include <cstdio>

#include "pelo_usb.pb.h"

namespace reply_decoders {
namespace {

using pelo_usb::pb::UsbEventPacket;
using pelo_usb::pb::UserControl_RespondInfo;

// Action numbers a reply must echo; they are the numbers the wrapper's queries send, as the tests'
// expected packets show.
constexpr int kWorkModeAction = 20;
constexpr int kPtzAction = 21;
constexpr int kHdrAction = 22;
constexpr int kPairAction = 31;
constexpr int kAutoUpgradeAction = 32;
constexpr int kCheckPairResultAction = 34;
constexpr int kDontRemindAction = 35;

// The camera's respond_info when the payload is one answering `action`.
std::optional<UserControl_RespondInfo> Respond(const std::string& payload, int action) {
  // An empty payload is refused before parsing, so a timed-out query ends as nullopt; the action
  // check rejects, for example, a work-mode answer (20) handed to the PTZ decoder (21).
  UsbEventPacket packet;
  if (payload.empty() || !packet.ParseFromString(payload) || !packet.has_user_control() ||
      !packet.user_control().has_respond_info() ||
      packet.user_control().respond_info().action() != action) {
    return std::nullopt;
  }
  return packet.user_control().respond_info();
}

}  // namespace

// Maps the camera's work_mode number to the string GetWorkMode returns; numbers outside 0 to 4
// give an empty string rather than a failure.
const char* WorkModeName(int mode) {
  switch (mode) {
    case 0:
      return "INVALID";
    case 1:
      return "PREVIEW";
    case 2:
      return "MANUAL_EPTZ";
    case 3:
      return "AUTO_EPTZ";
    case 4:
      return "GALLERY_VIEW";
    default:
      return "";
  }
}

std::string Printable(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // Backslash is escaped too, so a literal backslash in camera bytes cannot pass for an escape;
    // a newline byte, for example, becomes the four characters \x0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      text += escaped;
    }
  }
  return text;
}

std::string MaskedReply(const std::string& payload) {
  UsbEventPacket packet;
  // An unparseable reply cannot be masked, so only its length is shown, e.g. "(17 bytes, not
  // shown)".
  if (!packet.ParseFromString(payload)) {
    return "(" + std::to_string(payload.size()) + " bytes, not shown)";
  }
  // Both pair_info locations are masked, the answer's and the request's, so a password in either
  // never reaches the line.
  if (packet.has_user_control()) {
    auto* control = packet.mutable_user_control();
    if (control->has_respond_info() && control->respond_info().has_pair_info()) {
      control->mutable_respond_info()->mutable_pair_info()->set_pwd("***");
    }
    if (control->has_request_action() && control->request_action().has_pair_info()) {
      control->mutable_request_action()->mutable_pair_info()->set_pwd("***");
    }
  }
  // The masked packet is re-serialized, so the shown bytes are protobuf's encoding of the parsed
  // fields, not the exact bytes received.
  return Printable(packet.SerializeAsString());
}

std::optional<Strings5> DecodeCameraInfo(const std::string& payload) {
  UsbEventPacket packet;
  // Camera info arrives under device_control, not user_control, so it cannot use Respond and has
  // no action to check; any packet carrying device_info is accepted.
  if (payload.empty() || !packet.ParseFromString(payload) || !packet.has_device_control() ||
      !packet.device_control().has_device_info()) {
    LOG(ERROR) << "OnGetCameraInfo parse faild";
    return std::nullopt;
  }
  const auto& info = packet.device_control().device_info();
  LOG(INFO) << "OnGetCameraInfo";
  return Strings5{info.device_name(), info.serial_number(), info.firmware_version(),
                  info.device_id(), info.product()};
}

std::optional<std::string> DecodeWorkMode(const std::string& payload) {
  auto respond = Respond(payload, kWorkModeAction);
  if (!respond) {
    LOG(ERROR) << "OnGetWorkMode parse failed";
    return std::nullopt;
  }
  LOG(INFO) << "OnGetWorkMode";
  // An unnamed mode still succeeds, with an empty string rather than nullopt.
  return std::string(WorkModeName(respond->work_mode()));
}

std::optional<std::tuple<double, double, double>> DecodePtzStatus(const std::string& payload) {
  auto respond = Respond(payload, kPtzAction);
  if (!respond) {
    LOG(ERROR) << "OnGetPtzStatus parse faild";
    return std::nullopt;
  }
  LOG(INFO) << "OnGetPtzStatus";
  return std::make_tuple(respond->ptz().zoom(), respond->ptz().pan(), respond->ptz().tilt());
}

std::optional<int32_t> DecodeHdrStatus(const std::string& payload) {
  auto respond = Respond(payload, kHdrAction);
  if (!respond) {
    LOG(ERROR) << "OnGetHdrStatus parse faild";
    return std::nullopt;
  }
  LOG(INFO) << "OnGetHdrStatus";
  return respond->hdr();
}

std::optional<Strings5> DecodePairInfo(const std::string& payload) {
  auto respond = Respond(payload, kPairAction);
  if (!respond) {
    LOG(ERROR) << "OnGetPairInfo parse faild, reply:" << MaskedReply(payload);
    return std::nullopt;
  }
  const auto& info = respond->pair_info();
  // The Wi-Fi password goes back to the caller, never into the log.
  LOG(INFO) << "OnGetPairInfo bt_mac:" << Printable(info.bt_mac())
            << " ssid:" << Printable(info.ssid()) << " pwd:***"
            << " host_ip:" << Printable(info.host_ip()) << " p2p_mac:" << Printable(info.p2p_mac());
  // Of the pairing fields only these five are returned, in this order; client_ip, os_version and
  // the listen frequency are dropped.
  return Strings5{info.bt_mac(), info.ssid(), info.pwd(), info.host_ip(), info.p2p_mac()};
}

std::optional<int32_t> DecodeAutoUpgradeStatus(const std::string& payload) {
  auto respond = Respond(payload, kAutoUpgradeAction);
  if (!respond) {
    LOG(ERROR) << "OnGetAutoUpgradeStatus parse faild. reply=" << MaskedReply(payload);
    return std::nullopt;
  }
  LOG(INFO) << "state =" << respond->auto_upgrade();
  return respond->auto_upgrade();
}

std::optional<int32_t> DecodeDontRemindUpdateStatus(const std::string& payload) {
  auto respond = Respond(payload, kDontRemindAction);
  if (!respond) {
    LOG(ERROR) << "OnGetDontRemindUpdateStatus parse failed. reply=" << MaskedReply(payload);
    return std::nullopt;
  }
  LOG(INFO) << "state =" << respond->dont_remind();
  return respond->dont_remind();
}

std::optional<int32_t> DecodeCheckPairResult(const std::string& payload) {
  auto respond = Respond(payload, kCheckPairResultAction);
  if (!respond) {
    LOG(ERROR) << "OnGetCheckPairResult parse faild. reply=" << MaskedReply(payload);
    return std::nullopt;
  }
  LOG(INFO) << "pair_result =" << respond->pair_result();
  return respond->pair_result();
}

std::optional<int32_t> DecodeRestoreFirmware(const std::string& payload) {
  UsbEventPacket packet;
  // Restore replies are accepted by the presence of restore_firmware_resp alone; no action number
  // is checked.
  if (payload.empty() || !packet.ParseFromString(payload) || !packet.has_user_control() ||
      !packet.user_control().has_respond_info() ||
      !packet.user_control().respond_info().has_restore_firmware_resp()) {
    LOG(WARNING) << "OnRestoreFirmware, failed reply =" << MaskedReply(payload);
    return std::nullopt;
  }
  // A true result gives 1 and a false one 0, so the caller only ever sees those two values.
  const int32_t flag =
      packet.user_control().respond_info().restore_firmware_resp().result() ? 1 : 0;
  LOG(INFO) << "OnRestoreFirmware, result =" << flag;
  return flag;
}

}  // namespace reply_decoders
