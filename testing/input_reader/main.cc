// kel-input-reader: Android's input reader on a queue of host input.
//   kel-input-reader --queue DESCRIPTOR [--stamp]
//   kel-input-reader --service [--stamp]
// DESCRIPTOR is the queue's descriptor as EncodeDescriptor writes it, naming descriptors this
// process inherited; with --service the program asks the IKelInputManager service "default" of
// another process (served in KEL_HIDL_SOCKET_DIR) for the queue, as Android's reader does.
// Prints "ready" once the queue is mapped, then one line per record as FormatEvent writes it
// (with --stamp, followed by " got=<monotonic ns>" of the moment the record was held), until
// SIGTERM or SIGINT.

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <cinttypes>
#include <string>

#include "input_reader.h"

namespace {

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> encoded;
  bool service = false;
  bool stamp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--queue" && i + 1 < argc && !service) {
      encoded = argv[++i];
    } else if (arg == "--service" && !encoded) {
      service = true;
    } else if (arg == "--stamp") {
      stamp = true;
    } else {
      encoded.reset();
      service = false;
      break;
    }
  }
  if (!encoded && !service) {
    fprintf(stderr, "usage: %s --queue DESCRIPTOR | --service [--stamp]\n", argv[0]);
    return 2;
  }
  std::optional<kel::testing::InputQueueDescriptor> desc;
  if (service) {
    desc = kel::testing::FetchInputQueue();
    if (!desc) {
      fprintf(stderr, "kel-input-reader: no input queue from the IKelInputManager service\n");
      return 1;
    }
  } else {
    desc = kel::testing::DecodeDescriptor(*encoded);
    if (!desc) {
      fprintf(stderr, "kel-input-reader: malformed queue descriptor\n");
      return 2;
    }
  }
  kel::testing::InputQueueReader reader(*desc);
  if (!reader.valid()) {
    fprintf(stderr, "kel-input-reader: cannot map the queue\n");
    return 1;
  }
  // Default dispositions end the process on SIGTERM and SIGINT, mid-wait or not.
  printf("ready\n");
  fflush(stdout);
  while (true) {
    const auto events = reader.Wait();
    const int64_t got = Now();
    for (const auto& event : events) {
      if (stamp) {
        printf("%s got=%" PRId64 "\n", kel::testing::FormatEvent(event).c_str(), got);
      } else {
        printf("%s\n", kel::testing::FormatEvent(event).c_str());
      }
    }
    if (fflush(stdout) != 0) return 0;  // nobody reads any more
  }
}
