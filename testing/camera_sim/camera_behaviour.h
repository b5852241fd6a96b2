// How an emulated camera or tap answers the packets the host sends it: the device-information
// command and the request-action queries are answered from stored settings with the request's
// id, the host's set commands change those settings, and the camera can be told to stay silent,
// to answer late or to answer with garbage.
#ifndef TESTING_CAMERA_SIM_CAMERA_BEHAVIOUR_H_
#define TESTING_CAMERA_SIM_CAMERA_BEHAVIOUR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pelo_usb.pb.h"

namespace camera_sim {

// What the camera reports about itself; the host's set commands change it as a camera would.
struct CameraSettings {
  // Device information (the answer to device command 1).
  std::string device_name = "Pelo Camera";
  std::string serial_number = "PC0016000001";
  std::string device_id = "pelo-0016-000001";
  std::string product = "Pelo AI Camera";
  std::string firmware_version = "v0.2.5";
  int temperature = 41;
  // Request-action queries and the matching set commands.
  int work_mode = 1;  // PREVIEW
  double zoom = 1.0;
  double pan = 0.0;
  double tilt = 0.0;
  int hdr = 1;
  pelo_usb::pb::UserControl_PairInfo pair_info;
  int auto_upgrade = 1;
  int dont_remind = 1;
  int pair_result = 1;
  bool restore_result = true;
  // Set commands that no query reads back.
  int volume = -1;
  bool aec = false;
  int64_t time = 0;
  int factory_resets = 0;
  // The log the camera pushes when the host asks for it (device command 2): the contents of
  // log_file, or a generated text when it is empty, in pieces of log_chunk_size bytes (a piece
  // travels in one packet, which the host takes only up to 512 bytes).
  std::string log_file;
  int log_chunk_size = 400;
  // Firmware update, the device side. The start request is answered with event 1 ("accept"),
  // event 4 ("busy") or not at all ("silent"). After the digest the camera answers event 5 when
  // the image arrived whole at the right offsets with that digest and event 3 otherwise ("check"),
  // the error 1004 ("1004"), or nothing ("silent", as cameras whose success the host declares).
  std::string ota_start = "accept";
  std::string ota_verdict = "check";
  // Once, after this many data chunks (0: never), the camera sends ota_event: an update event
  // code, or 1004 for the error.
  int ota_event_chunk = 0;
  int ota_event = 0;
};

// What the camera received of a firmware update.
struct OtaProgress {
  int starts = 0;           // start requests
  int announced_size = -1;  // from the transfer header; -1 before one came
  std::string image;        // the chunks' data, in arrival order
  std::vector<int> offsets;
  bool offsets_ok = true;  // every chunk's offset was the bytes received before it
  std::string digest;      // the digest the host sent
  bool digest_ok = false;  // the image arrived whole, at the right offsets, with that digest
  int verdict = 0;         // event sent after the digest (5 or 3), 1004, or 0 for none
  int skips = 0;
};

enum class AnswerMode {
  kNormal,   // answer at once
  kSilent,   // take the packet, never answer
  kLate,     // answer after the mode's delay
  kGarbage,  // answer with bytes that do not parse as a packet
  kWrong,    // answer with the request's id and content that answers something else
};

const char* AnswerModeName(AnswerMode mode);
std::optional<AnswerMode> AnswerModeFromName(const std::string& name);

class CameraBehaviour {
 public:
  using Packet = pelo_usb::pb::UsbEventPacket;

  // The payloads to send back for one packet from the host (each framed by the caller), and
  // when to send them.
  struct Answer {
    std::vector<std::string> payloads;
    std::chrono::milliseconds delay{0};
  };

  explicit CameraBehaviour(std::string serial_number = "");

  // Thread-safe, as the simulator answers on its own thread while tests script the camera.
  Answer Respond(const Packet& request);
  void SetAnswerMode(AnswerMode mode, std::chrono::milliseconds delay = {});
  AnswerMode answer_mode() const;
  CameraSettings settings() const;
  OtaProgress ota() const;
  void UpdateSettings(const std::function<void(CameraSettings&)>& change);

  // The unsolicited packets a camera sends on its own.
  static Packet EventPacket(int code);
  // A firmware-update event, or (code 1004) the error a camera sends about a wrong digest.
  static Packet OtaEventPacket(int code);
  static Packet TemperaturePacket(int temperature);
  // One packet of a log transfer: stage 0 (start, with the total size), 1 (one piece, whose
  // offset is where it ends) or 3 (done).
  static Packet LogPacket(int stage, int size = 0, int offset = 0, const std::string& data = "");
  // What the camera sends as its log when no file is set.
  static std::string GeneratedLog();

 private:
  // The reply to a query, if the request is one; applies a set command otherwise.
  std::optional<Packet> Handle(const Packet& request);
  // The unsolicited packets of a log transfer: start, the pieces, done.
  std::vector<Packet> LogTransfer() const;
  // The packets the camera sends in answer to a firmware-update step.
  std::vector<Packet> HandleOta(const pelo_usb::pb::OTA& ota);

  mutable std::mutex lock_;
  CameraSettings settings_;
  OtaProgress ota_;
  AnswerMode mode_ = AnswerMode::kNormal;
  std::chrono::milliseconds late_delay_{0};
};

}  // namespace camera_sim

#endif  // TESTING_CAMERA_SIM_CAMERA_BEHAVIOUR_H_
