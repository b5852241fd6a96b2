#pragma once

// Android's input reader, as the tests and the demo play it: it fetches the queue of host input
// from the IKelInputManager service, maps it (in this process, or in a reader process of its
// own that it hands the descriptor to), waits on the queue's event flag for the writer's wake,
// reads what is there, tells the writer there is room, and turns every record into a line:
//   "EV_REL REL_X -3 dev=-6 t=1234.000056789"
// (type, code, value, device id, monotonic time of the record).

#include <fmq/EventFlag.h>
#include <fmq/MessageQueue.h>
#include <sys/types.h>
#include <vendor/kel/input/1.0/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kel::testing {

using ::vendor::kel::input::V1_0::CompatEvent;
using InputQueueDescriptor = ::android::hardware::MQDescriptorSync<CompatEvent>;

// Asks the registered IKelInputManager "default" for a queue; nothing when there is no service
// or it answers false.
std::optional<InputQueueDescriptor> FetchInputQueue();

// The descriptor as text, its memory descriptors named by the numbers they will have in the
// process that reads the text (fd_numbers, one per descriptor of the handle).
std::string EncodeDescriptor(const InputQueueDescriptor& desc, const std::vector<int>& fd_numbers);
// The descriptor from that text (it takes the descriptors it names); nothing when malformed.
std::optional<InputQueueDescriptor> DecodeDescriptor(const std::string& text);

// "EV_KEY 30 1 dev=-5 t=12.000000123"; codes of the relative, absolute, sync and misc types by
// name, keys and buttons by number.
std::string FormatEvent(const CompatEvent& event);
// The line without its time: "EV_KEY 30 1 dev=-5".
std::string WithoutTime(const std::string& line);

// The reading side of a queue, mapped from its descriptor.
class InputQueueReader {
 public:
  explicit InputQueueReader(const InputQueueDescriptor& desc);
  ~InputQueueReader();
  InputQueueReader(const InputQueueReader&) = delete;
  InputQueueReader& operator=(const InputQueueReader&) = delete;

  bool valid() const { return flag_ != nullptr; }
  // What is in the queue; when it is empty, first sleeps on the writer's bit until woken (or
  // until timeout, 0 for none: then nothing). Wakes the writer's room bit after reading.
  std::vector<CompatEvent> Wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0));

 private:
  using Queue =
      ::android::hardware::MessageQueue<CompatEvent, ::android::hardware::kSynchronizedReadWrite>;
  std::unique_ptr<Queue> queue_;
  ::android::hardware::EventFlag* flag_ = nullptr;
};

// A reader in a process of its own (the kel-input-reader program), handed the queue's
// descriptor at start or fetching it from the service itself; its lines come back through a pipe.
class ReaderProcess {
 public:
  struct Options {
    // Each line also carries the monotonic time the reader held the record: " got=<ns>".
    bool stamp = false;
  };
  // Starts the program at path on the queue; check running().
  ReaderProcess(const std::string& path, const InputQueueDescriptor& desc, Options options);
  ReaderProcess(const std::string& path, const InputQueueDescriptor& desc)
      : ReaderProcess(path, desc, Options()) {}
  // Starts the program fetching the queue itself from the IKelInputManager service of another
  // process (served in KEL_HIDL_SOCKET_DIR, which it inherits), as Android's reader does.
  ReaderProcess(const std::string& path, Options options);
  // Ends the reader (SIGTERM) and collects it.
  ~ReaderProcess();
  ReaderProcess(const ReaderProcess&) = delete;
  ReaderProcess& operator=(const ReaderProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line, without its newline; nothing when none came within timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next count lines, without their times; fewer when they stop coming.
  std::vector<std::string> ReadEvents(size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until the reader has mapped the queue.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the reader sleeps in the kernel on the event flag (a futex wait).
  bool WaitAsleep(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  // Runs the program with args, the descriptors of inherit (from, to) moved to their numbers;
  // its output comes to out_.
  void Spawn(const std::string& path, std::vector<std::string> args,
             const std::vector<std::pair<int, int>>& inherit, Options options);

  pid_t pid_ = -1;
  int out_ = -1;  // read end of the reader's output
  std::string buffer_;
};

}  // namespace kel::testing
