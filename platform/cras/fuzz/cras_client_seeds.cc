// Seeds of the CRAS client fuzz target: what the reference server sends for each kind of
// stream (periods of one, two and three packets, requests for playback), and the server faults
// the client has met (pieces that do not fit their period, a piece missing, errors, packets too
// short or empty).
#include <errno.h>
#include <kel/fuzz/fuzz_seeds.h>

#include "cras_fuzz_input.h"

using cras_fuzz::InputWriter;
using cras_fuzz::MakeHeader;
using cras_fuzz::Packet;
using cras_protocol::MessageType;

// Builds the named seed inputs of the client fuzz target, each an InputWriter chain of server
// operations that str() turns into the input's bytes. A Period without a piece size is cut into
// pieces of as many frames as a packet holds, so a period arrives in as many packets as its length
// needs. A Piece writes its header fields as given, so seeds can describe pieces that overlap,
// leave gaps or point past their period. The pairs of name and input come back in the order they
// are added.
std::vector<std::pair<std::string, std::string>> FuzzSeeds() {
  std::vector<std::pair<std::string, std::string>> seeds;
  // Between the capture periods, a playback request for exactly one period of kPlayback (1056
  // frames), so the library serves both directions in turn.
  seeds.emplace_back("capture_periods_of_two_packets", InputWriter()
                                                           .Period(cras_fuzz::kCaptureLong, 20000)
                                                           .Request(cras_fuzz::kPlayback, 1056)
                                                           .Period(cras_fuzz::kCaptureLong, 20000)
                                                           .Period(cras_fuzz::kCaptureLong, 20000)
                                                           .str());
  // Each capture and playback stream gets a period or request of its own threshold: 240, 9000 and
  // 20000 frames for capture, 1056 and 20000 for playback.
  seeds.emplace_back("every_stream", InputWriter()
                                         .Period(cras_fuzz::kCaptureShort, 240)
                                         .Period(cras_fuzz::kCaptureWide, 9000)
                                         .Request(cras_fuzz::kPlaybackLong, 20000)
                                         .Period(cras_fuzz::kCaptureLong, 20000)
                                         .Request(cras_fuzz::kPlayback, 1056)
                                         .Period(cras_fuzz::kCaptureShort, 240)
                                         .str());
  // A piece whose offset lies past its period's end (the room left wrapped around in 32 bits).
  seeds.emplace_back("piece_past_the_period_end",
                     InputWriter()
                         .Piece(cras_fuzz::kCaptureLong, 16384, 0, 20000, 16384)
                         .Piece(cras_fuzz::kCaptureLong, 16384, 16384, 100, 16384)
                         .Period(cras_fuzz::kCaptureLong, 20000)
                         .str());
  // With 16-byte frames, the first piece covers frames 0..4095 and the second 8192..8999 (8192 +
  // 808 = 9000), so frames 4096..8191 never arrive; the last piece, 16384 + 3616 = 20000, is the
  // tail of a period whose start was never sent.
  seeds.emplace_back("piece_missing", InputWriter()
                                          .Piece(cras_fuzz::kCaptureWide, 4096, 0, 9000, 4096)
                                          .Piece(cras_fuzz::kCaptureWide, 808, 8192, 9000, 808)
                                          .Period(cras_fuzz::kCaptureWide, 9000)
                                          .Piece(cras_fuzz::kCaptureLong, 3616, 16384, 20000, 3616)
                                          .str());
  // The third argument sets the piece size: 9000 frames in pieces of 1500 make six pieces, 20000
  // in pieces of 5000 make four, both within kMaxPeriodPieces.
  seeds.emplace_back("small_pieces", InputWriter()
                                         .Period(cras_fuzz::kCaptureWide, 9000, 1500)
                                         .Period(cras_fuzz::kCaptureLong, 20000, 5000)
                                         .str());
  // Raw headers name streams by their small numbers, which the target maps to its client's ids;
  // the 480 zero bytes are 240 mono frames that the target overwrites with the pattern before
  // sending.
  seeds.emplace_back(
      "raw_packets",
      InputWriter()
          .Raw(Packet(MakeHeader(MessageType::kCaptured, cras_fuzz::kCaptureShort, 240, 0, 0, 240),
                      std::string(480, '\0')))
          .Raw(Packet(MakeHeader(MessageType::kRequestData, cras_fuzz::kPlayback, 1056)))
          .Raw(Packet(MakeHeader(MessageType::kStreamError, cras_fuzz::kCaptureLong, 0, EIO)))
          .Empty()
          .Short("\x06\x00\x00\x00")
          .Added(999, 0)
          .str());
  // Errors on a live stream, the removed stream and an id never given out, followed by a period
  // and a request on streams touched by them.
  seeds.emplace_back("stream_errors", InputWriter()
                                          .Error(cras_fuzz::kCaptureLong, EPIPE)
                                          .Error(cras_fuzz::kRemoved, EPIPE)
                                          .Error(cras_fuzz::kUnknown, EIO)
                                          .Period(cras_fuzz::kCaptureLong, 20000)
                                          .Request(cras_fuzz::kRemoved, 480)
                                          .str());
  return seeds;
}
