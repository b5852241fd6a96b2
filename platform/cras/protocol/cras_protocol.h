#pragma once

// Messages between the CRAS client library and the server: one SOCK_SEQPACKET packet each, a
// fixed header followed by the payload (samples, or a StreamSetup).

#include <stddef.h>
#include <stdint.h>

namespace cras_protocol {

enum class MessageType : uint32_t {
  kHello = 1,         // server -> client, on accept
  kAddStream = 2,     // client -> server, payload StreamSetup
  kStreamAdded = 3,   // server -> client, result = 0 or -errno
  kRemoveStream = 4,  // client -> server
  kRequestData = 5,   // server -> client (playback), frames wanted
  kData = 6,          // client -> server (playback), frames + samples
  kCaptured = 7,      // server -> client (capture), frames + samples
  kStreamError = 8,   // server -> client, result = errno
};

struct Header {
  MessageType type;
  uint32_t stream_id;
  uint32_t frames;
  int32_t result;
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

// Largest packet either side sends; bounds the stream buffers so no packet exceeds it.
constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxPacket = sizeof(Header) + kMaxPayload;

}  // namespace cras_protocol
