// Feeds arbitrary read transfers to one camera's packet link, as libusb would complete them: the
// header and payload callbacks, the matching of responses to waiting requests and the routing of
// unsolicited packets. The camera has no USB behind it; what its callbacks submit or post next is
// dropped, so one input is one deterministic sequence of completions.
//
// Input: a sequence of records, each starting with an operation byte:
//   0: a header read completes   status byte, length (2 bytes, little-endian), the bytes
//   1: a payload read completes  status byte, length (2 bytes, little-endian), the bytes
//   2: a request waits           its id (8 bytes, little-endian)
//   3: the firmware-update status changes to the next byte
//   4: waiting requests past their time-out end
#include <base/logging.h>
#include <base/task/sequenced_task_runner.h>
#include <google/protobuf/stubs/logging.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "log_export.h"
#include "pelo_usb_device.h"
#include "usb_transfer_map.h"

namespace {

// Takes every task and runs none: the read loop's next step is the next record.
class DroppingRunner final : public base::SequencedTaskRunner {
 public:
  bool PostDelayedTask(const base::Location&, base::OnceClosure, base::TimeDelta) override {
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }
};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  uint16_t Length() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  uint64_t Id() {
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id |= static_cast<uint64_t>(Byte()) << (8 * i);
    return id;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(at_, size_));
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Exported logs go to a directory of this run's own, removed at exit.
std::string g_export_directory;

void RemoveExportDirectory() {
  for (bool camera : {true, false}) unlink(LogExportPath(camera).c_str());
  rmdir(g_export_directory.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::SetMinLogLevel(logging::LOGGING_FATAL);
    google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 is an everyday input here
    char directory[] = "/tmp/packet-link-fuzz-XXXXXX";
    if (!mkdtemp(directory)) __builtin_trap();
    g_export_directory = directory;
    SetLogExportDirectoryForTesting(g_export_directory);
    atexit(RemoveExportDirectory);
    return true;
  }();
  (void)quiet;
  static const auto runner = std::make_shared<DroppingRunner>();

  int waiting = 0;
  int ended = 0;
  {
    auto device = PeloUsbDevice::CreateDetachedForTesting(runner, 5);
    device->StartReadWorker();
    device->report_callback_ = DeviceReportCallback([](const std::string& payload, uint8_t) {
      // A report carries the whole packet, which parses again.
      pelo_usb::pb::UsbEventPacket packet;
      if (!packet.ParseFromString(payload) || packet.device_control().event() <= 0) {
        __builtin_trap();
      }
    });
    device->temperature_callback_ = TemperatureCallback([](int temperature, uint8_t) {
      if (temperature <= 0) __builtin_trap();
    });
    // Only a transfer that ran announces a file, and only the file it wrote.
    device->log_exported_callback_ = LogExportedCallback([](const std::string& path, uint8_t) {
      if (path != LogExportPath(false)) __builtin_trap();
    });
    Input input(data, size);
    while (!input.empty()) {
      const uint8_t operation = input.Byte() % 5;
      if (operation <= 1) {
        auto status = static_cast<libusb_transfer_status>(input.Byte() % 7);
        std::string bytes = input.Bytes(input.Length() % (PeloUsbDevice::kMaxTransferSize + 1));
        device->CompleteReadForTesting(operation == 0, status, bytes);
      } else if (operation == 2) {
        waiting += device->pending_for_testing()->Add(
            input.Id(), EventsPool::ResponseCallback([&ended](const std::string&) { ++ended; }),
            PeloUsbDevice::kRequestTimeoutUs);
      } else if (operation == 3) {
        device->SetOtaStatus(input.Byte() % 13);
      } else {
        device->pending_for_testing()->Sweep();
      }
    }
  }
  // Every request ended exactly once, and no transfer is left behind.
  if (ended != waiting || UsbTransferMap::Get().size() != 0) __builtin_trap();
  return 0;
}
