// The input of the CRAS client fuzz target: a sequence of operations of a server, each one byte
// of kind followed by its fields (little-endian; fields cut off by the input's end read as 0).
// The target frames every packet itself around the fuzzed fields (a captured piece's header
// says 16384 frames, and 64 KiB of samples follow it, from a few bytes of input), so the fuzzer
// reaches periods of many pieces without having to write them out; raw packets still carry
// anything at all.
#pragma once

#include <cras_protocol.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace cras_fuzz {

enum Op : uint8_t {
  kRaw = 0,      // u16 length, then that many bytes, sent as one packet
  kPiece = 1,    // u8 stream, u32 frames, u32 offset, u32 total, u16 payload frames, u8 extra
                 // bytes: one captured packet whose header says what the fields say, with
                 // payload frames (capped at a packet) and extra bytes of samples
  kPeriod = 2,   // u8 stream, u32 total, u16 piece frames (0: as many as a packet holds): a
                 // whole captured period cut into pieces (at most kMaxPeriodPieces are sent)
  kRequest = 3,  // u8 stream, u16 frames: a request for playback data
  kError = 4,    // u8 stream, i32 result: a stream error
  kAdded = 5,    // u32 stream id, i32 result: an answer to an add-stream nobody asked for
  kEmpty = 6,    // an empty packet
  kShort = 7,    // u8 length (shorter than a header), then that many bytes
  kOpCount = 8,
};

// Streams the target's client has; a stream byte picks one (modulo kStreamCount).
enum Stream : uint8_t {
  kCaptureLong = 0,   // stereo, 20000-frame periods (80000 bytes: two packets)
  kCaptureShort = 1,  // mono, 240-frame periods (one packet)
  kCaptureWide = 2,   // eight channels, 9000-frame periods (three packets)
  kPlayback = 3,      // stereo, 1056-frame periods
  kPlaybackLong = 4,  // stereo, 20000-frame periods (answers in two packets)
  kRemoved = 5,       // a capture stream removed before the input runs
  kNoStream = 6,      // id 0, never a stream's
  kUnknown = 7,       // an id the client never gave out
  kStreamCount = 8,
};

constexpr size_t kMaxPeriodPieces = 8;  // the longest period takes three packets
constexpr size_t kMaxRawPacket = cras_protocol::kMaxPacket + 64;  // longer than the client reads

// Every sample byte a server sends in a captured packet: byte b of frame j of its period (j
// counted from the period's start). A period the client puts together from its pieces therefore
// reads as this pattern from its first frame; a piece copied to the wrong place does not (the
// pattern repeats only every kPatternFrames frames, far more than a period holds).
constexpr uint32_t kPatternFrames = 65521;
inline uint8_t SampleByte(uint64_t frame, size_t byte) {
  const uint32_t f = static_cast<uint32_t>(frame % kPatternFrames);
  return static_cast<uint8_t>((f ^ (f >> 8)) + byte * 31);
}

// Builds inputs (the seeds).
class InputWriter {
 public:
  InputWriter& Raw(const std::string& packet) {
    U8(kRaw).U16(static_cast<uint16_t>(packet.size()));
    out_ += packet;
    return *this;
  }
  InputWriter& Piece(Stream s, uint32_t frames, uint32_t offset, uint32_t total,
                     uint16_t payload_frames, uint8_t extra_bytes = 0) {
    return U8(kPiece).U8(s).U32(frames).U32(offset).U32(total).U16(payload_frames).U8(extra_bytes);
  }
  InputWriter& Period(Stream s, uint32_t total, uint16_t piece_frames = 0) {
    return U8(kPeriod).U8(s).U32(total).U16(piece_frames);
  }
  InputWriter& Request(Stream s, uint16_t frames) { return U8(kRequest).U8(s).U16(frames); }
  InputWriter& Error(Stream s, int32_t result) {
    return U8(kError).U8(s).U32(static_cast<uint32_t>(result));
  }
  InputWriter& Added(uint32_t id, int32_t result) {
    return U8(kAdded).U32(id).U32(static_cast<uint32_t>(result));
  }
  InputWriter& Empty() { return U8(kEmpty); }
  InputWriter& Short(const std::string& bytes) {
    U8(kShort).U8(static_cast<uint8_t>(bytes.size()));
    out_ += bytes;
    return *this;
  }
  const std::string& str() const { return out_; }

 private:
  InputWriter& U8(uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
  }
  InputWriter& U16(uint16_t v) { return U8(v & 0xff).U8(v >> 8); }
  InputWriter& U32(uint32_t v) { return U16(v & 0xffff).U16(v >> 16); }

  std::string out_;
};

inline cras_protocol::Header MakeHeader(cras_protocol::MessageType type, uint32_t stream_id,
                                        uint32_t frames = 0, int32_t result = 0,
                                        uint32_t offset = 0, uint32_t total = 0) {
  return cras_protocol::Header{.type = type,
                               .stream_id = stream_id,
                               .frames = frames,
                               .result = result,
                               .offset = offset,
                               .total = total};
}

// A raw packet: a header and its payload.
inline std::string Packet(const cras_protocol::Header& h, const std::string& payload = {}) {
  std::string out(sizeof(h), '\0');
  memcpy(out.data(), &h, sizeof(h));
  return out + payload;
}

}  // namespace cras_fuzz
