// Feeds arbitrary camera answers to the reply decoders of the service's queries, and to the
// helpers that put a camera's bytes into log lines: whatever a camera sends, nothing breaks and
// what reaches the log is printable ASCII.
//
// Input: the response payload, as the packet link hands it to a decoder.
#include <base/logging.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reply_decoders.h"

namespace {

void CheckPrintable(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      std::fprintf(stderr, "unprintable byte 0x%02x in a log text\n", c);
      std::abort();
    }
  }
}

bool Quiet() {
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = Quiet();
  (void)quiet;
  const std::string payload(reinterpret_cast<const char*>(data), size);
  using namespace reply_decoders;
  DecodeCameraInfo(payload);
  DecodeWorkMode(payload);
  DecodePtzStatus(payload);
  DecodeHdrStatus(payload);
  DecodePairInfo(payload);
  DecodeAutoUpgradeStatus(payload);
  DecodeDontRemindUpdateStatus(payload);
  DecodeCheckPairResult(payload);
  DecodeRestoreFirmware(payload);
  CheckPrintable(Printable(payload));
  CheckPrintable(MaskedReply(payload));
  return 0;
}
