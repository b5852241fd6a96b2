#pragma once

// Messages between the CRAS client library and the server: one SOCK_SEQPACKET packet each, a
// fixed header followed by the payload (samples, or a StreamSetup). A period of samples larger
// than one packet travels as several packets, each saying where its frames start in the period
// and how many frames the whole period holds.

#include <stddef.h>
#include <stdint.h>

namespace cras_protocol {

enum class MessageType : uint32_t {
  kHello = 1,         // server -> client, on accept
  kAddStream = 2,     // client -> server, payload StreamSetup
  kStreamAdded = 3,   // server -> client, result = 0 or -errno
  kRemoveStream = 4,  // client -> server
  kRequestData = 5,   // server -> client (playback), frames wanted
  kData = 6,          // client -> server (playback), one piece of the answer
  kCaptured = 7,      // server -> client (capture), one piece of the period
  kStreamError = 8,   // server -> client, result = errno
};

struct Header {
  MessageType type;
  uint32_t stream_id;
  uint32_t frames;  // kRequestData: frames wanted; kData, kCaptured: frames in this packet
  int32_t result;
  uint32_t offset;  // kData, kCaptured: first frame of this packet within its period
  uint32_t total;   // kData, kCaptured: frames of the whole period (of the answer, for kData)
};

struct StreamSetup {
  uint32_t direction;  // CRAS_STREAM_DIRECTION
  uint32_t format;     // snd_pcm_format_t
  uint32_t rate;
  uint32_t channels;
  uint32_t buffer_frames;
  uint32_t cb_threshold;
  uint32_t stream_type;
  uint32_t client_type;
  uint32_t flags;
};

// Largest payload of one packet; longer periods are cut into pieces of at most this size.
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxPacket = sizeof(Header) + kMaxPayload;
// Largest period either side accepts (a stream's buffer holds two), in bytes.
constexpr uint64_t kMaxPeriodBytes = uint64_t{512} << 20;
constexpr uint32_t kMaxChannels = 8;

// Frames of a period that fit in one packet.
inline size_t FramesPerPacket(size_t frame_bytes) { return kMaxPayload / frame_bytes; }

}  // namespace cras_protocol
