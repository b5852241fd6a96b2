/*
 * Obtains an input event queue from the kel input manager service and reads its events, either in
 * this process or through a spawned reader binary. For the spawned reader, the queue descriptor
 * travels as a space-separated text argument, and its file descriptors are inherited at fixed
 * numbers starting at 3. The reader's stdout comes back over a pipe and is read line by line.
 * FormatEvent and WithoutTime put events into a text form that compares equal regardless of
 * timestamps. WaitReady, ReadEvents and WaitAsleep let a test synchronise with the reader process.
 */
#include "input_reader.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vendor/kel/input/1.0/IKelInputManager.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn so the reader inherits this process's environment.
extern char** environ;

namespace kel::testing {

using ::android::sp;
using ::android::hardware::EventFlag;
using ::android::hardware::GrantorDescriptor;
using ::vendor::kel::input::V1_0::IKelInputManager;
using ::vendor::kel::input::V1_0::kEventFlagRead;
using ::vendor::kel::input::V1_0::kEventFlagWrite;

std::optional<InputQueueDescriptor> FetchInputQueue() {
  sp<IKelInputManager> manager = IKelInputManager::getService("default");
  if (!manager) return std::nullopt;
  std::optional<InputQueueDescriptor> fetched;
  // fetched is set only when the service reports success; otherwise the result stays nullopt.
  manager->configureClientInboxSyncReadWrite([&](bool ret, const InputQueueDescriptor& desc) {
    if (ret) fetched = desc;  // a copy with descriptors of its own
  });
  return fetched;
}

std::string EncodeDescriptor(const InputQueueDescriptor& desc, const std::vector<int>& fd_numbers) {
  const native_handle_t* handle = desc.handle();
  // An empty result means failure: there is no handle, or the caller gave a different count of
  // descriptor numbers than the handle holds.
  if (handle == nullptr || fd_numbers.size() != static_cast<size_t>(handle->numFds)) return "";
  std::ostringstream out;
  // Layout: size, fd count, fds, int count, ints, grantor count, then flags, fdIndex, offset and
  // extent per grantor, e.g. "4096 1 3 0 1 f i o e" for one fd at 3, no ints and one grantor.
  out << desc.getSize() << ' ' << handle->numFds;
  for (int fd : fd_numbers) out << ' ' << fd;
  out << ' ' << handle->numInts;
  for (int i = 0; i < handle->numInts; ++i) out << ' ' << handle->data[handle->numFds + i];
  out << ' ' << desc.grantors().size();
  for (const GrantorDescriptor& g : desc.grantors()) {
    out << ' ' << g.flags << ' ' << g.fdIndex << ' ' << g.offset << ' ' << g.extent;
  }
  return out.str();
}

std::optional<InputQueueDescriptor> DecodeDescriptor(const std::string& text) {
  std::istringstream in(text);
  size_t size = 0;
  int num_fds = -1, num_ints = -1;
  // Counts are capped (16 fds, 64 ints, 16 grantors) so malformed text cannot force large
  // allocations; any parse failure or out-of-range count gives nullopt.
  if (!(in >> size >> num_fds) || num_fds < 0 || num_fds > 16) return std::nullopt;
  std::vector<int> fds(num_fds);
  for (int& fd : fds) {
    // The numbers are taken as descriptors already open in this process, such as the 3, 4, …
    // inherited from ReaderProcess.
    if (!(in >> fd) || fd < 0) return std::nullopt;
  }
  if (!(in >> num_ints) || num_ints < 0 || num_ints > 64) return std::nullopt;
  std::vector<int> ints(num_ints);
  for (int& v : ints) {
    if (!(in >> v)) return std::nullopt;
  }
  size_t count = 0;
  if (!(in >> count) || count > 16) return std::nullopt;
  std::vector<GrantorDescriptor> grantors(count);
  for (GrantorDescriptor& g : grantors) {
    if (!(in >> g.flags >> g.fdIndex >> g.offset >> g.extent)) return std::nullopt;
  }
  // The decoded numbers go straight into the handle; nothing is duplicated here.
  native_handle_t* handle = native_handle_create(num_fds, num_ints);
  if (handle == nullptr) return std::nullopt;
  for (int i = 0; i < num_fds; ++i) handle->data[i] = fds[i];
  for (int i = 0; i < num_ints; ++i) handle->data[num_fds + i] = ints[i];
  return InputQueueDescriptor(grantors, handle, size);
}

namespace {

std::string TypeName(uint16_t type) {
  switch (type) {
    case EV_SYN:
      return "EV_SYN";
    case EV_KEY:
      return "EV_KEY";
    case EV_REL:
      return "EV_REL";
    case EV_ABS:
      return "EV_ABS";
    case EV_MSC:
      return "EV_MSC";
    default:
      // Unnamed types print as "EV_" plus the number.
      return "EV_" + std::to_string(type);
  }
}

std::string CodeName(uint16_t type, uint32_t code) {
  if (type == EV_SYN && code == SYN_REPORT) return "SYN_REPORT";
  if (type == EV_MSC && code == MSC_SCAN) return "MSC_SCAN";
  if (type == EV_REL) {
    switch (code) {
      case REL_X:
        return "REL_X";
      case REL_Y:
        return "REL_Y";
      case REL_HWHEEL:
        return "REL_HWHEEL";
      case REL_WHEEL:
        return "REL_WHEEL";
    }
  }
  if (type == EV_ABS) {
    switch (code) {
      case ABS_MT_SLOT:
        return "ABS_MT_SLOT";
      case ABS_MT_POSITION_X:
        return "ABS_MT_POSITION_X";
      case ABS_MT_POSITION_Y:
        return "ABS_MT_POSITION_Y";
      case ABS_MT_TRACKING_ID:
        return "ABS_MT_TRACKING_ID";
    }
  }
  // Codes without a name, including every EV_KEY code, print in decimal.
  return std::to_string(code);
}

}  // namespace

std::string FormatEvent(const CompatEvent& e) {
  char time[48];
  // Nanoseconds are zero-padded to nine digits: 12 s and 5000 ns give "12.000005000".
  snprintf(time, sizeof(time), "%" PRId64 ".%09" PRId64, e.timeSec, e.timeNsec);
  return TypeName(e.type) + " " + CodeName(e.type, e.code) + " " + std::to_string(e.value) +
         " dev=" + std::to_string(e.deviceId) + " t=" + time;
}

std::string WithoutTime(const std::string& line) {
  // Cuts from the first " t=" onwards, so "EV_KEY 30 1 dev=2 t=12.000005000" becomes "EV_KEY 30 1
  // dev=2" and lines from different runs compare equal.
  const size_t at = line.find(" t=");
  return at == std::string::npos ? line : line.substr(0, at);
}

// ---- InputQueueReader ----

InputQueueReader::InputQueueReader(const InputQueueDescriptor& desc)
    : queue_(std::make_unique<Queue>(desc, false /* resetPointers */)) {
  // flag_ stays null when the queue is invalid, has no flag word, or creating the flag fails.
  if (queue_->isValid() && queue_->getEventFlagWord() != nullptr &&
      EventFlag::createEventFlag(queue_->getEventFlagWord(), &flag_) != ::android::OK) {
    flag_ = nullptr;
  }
}

InputQueueReader::~InputQueueReader() {
  // The flag is deleted only when one was created.
  if (flag_ != nullptr) EventFlag::deleteEventFlag(&flag_);
}

std::vector<CompatEvent> InputQueueReader::Wait(std::chrono::nanoseconds timeout) {
  std::vector<CompatEvent> events;
  if (!valid()) return events;
  // If data is already waiting, the wait is skipped.
  size_t available = queue_->availableToRead();
  if (available == 0) {
    // Asleep until the writer announces a batch. Bits may be left over from batches already
    // read, so the queue is looked at again either way.
    uint32_t state = 0;
    flag_->wait(kEventFlagWrite, &state, timeout.count(), true /* retry */);
    available = queue_->availableToRead();
    if (available == 0) return events;
  }
  // Everything available is taken in one read, so one call can return several batches.
  events.resize(available);
  // A failed read returns an empty vector, just as a timeout does.
  if (!queue_->read(events.data(), available)) {
    events.clear();
    return events;
  }
  // The read bit is signalled only after a successful read.
  flag_->wake(kEventFlagRead);
  return events;
}

// ---- ReaderProcess ----

ReaderProcess::ReaderProcess(const std::string& path, const InputQueueDescriptor& desc,
                             Options options) {
  const native_handle_t* handle = desc.handle();
  if (handle == nullptr) return;
  // The queue's descriptors become 3, 4, ... in the reader: first out of the way of those
  // numbers, then moved down by the spawn.
  std::vector<int> moved, numbers;
  for (int i = 0; i < handle->numFds; ++i) {
    // Copies are placed at 100 or above so that no later dup2 onto 3+i can overwrite a source not
    // yet duplicated; CLOEXEC keeps them out of other children, and dup2 in the child clears it on
    // the targets.
    moved.push_back(fcntl(handle->data[i], F_DUPFD_CLOEXEC, 100));
    numbers.push_back(3 + i);
  }
  const std::string encoded = EncodeDescriptor(desc, numbers);
  // The reader is spawned only if every duplication and the encoding succeeded.
  if (std::find(moved.begin(), moved.end(), -1) == moved.end() && !encoded.empty()) {
    std::vector<std::pair<int, int>> inherit;
    for (size_t i = 0; i < moved.size(); ++i) inherit.emplace_back(moved[i], numbers[i]);
    Spawn(path, {"--queue", encoded}, inherit, options);
  }
  // The child has its own copies by now, so the parent's are closed.
  for (int fd : moved) {
    if (fd >= 0) close(fd);
  }
}

ReaderProcess::ReaderProcess(const std::string& path, Options options) {
  // Service mode inherits no queue descriptors.
  Spawn(path, {"--service"}, {}, options);
}

void ReaderProcess::Spawn(const std::string& path, std::vector<std::string> args,
                          const std::vector<std::pair<int, int>>& inherit, Options options) {
  int pipe_fds[2];
  // If the pipe fails, nothing is spawned and out_ keeps its value.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  for (const auto& [from, to] : inherit) posix_spawn_file_actions_adddup2(&actions, from, to);
  args.insert(args.begin(), path);
  // The flag goes after the mode arguments, e.g. {path, "--queue", encoded, "--stamp"}.
  if (options.stamp) args.push_back("--stamp");
  std::vector<char*> argv;
  // argv points into args, which outlive the posix_spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end, so read sees end of file once the child exits, or at once if
  // the spawn failed.
  close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

ReaderProcess::~ReaderProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // waitpid is retried on EINTR so the child is always reaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> ReaderProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Lines already buffered are returned before polling, so one read can serve several calls.
    const size_t newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    // The remaining time is recomputed each pass, so the timeout bounds the whole call, not each
    // poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p = {out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof(chunk));
    if (n <= 0) return std::nullopt;  // the reader ended
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

// The timeout applies to each line; a timeout or end of output returns the lines read so far,
// stripped of their times.
std::vector<std::string> ReaderProcess::ReadEvents(size_t count,
                                                   std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  while (lines.size() < count) {
    std::optional<std::string> line = ReadLine(timeout);
    if (!line) break;
    lines.push_back(WithoutTime(*line));
  }
  return lines;
}

bool ReaderProcess::WaitReady(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = ReadLine(timeout);
  // Any first line other than exactly "ready" is consumed and reported as false.
  return line && *line == "ready";
}

bool ReaderProcess::WaitAsleep(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string proc = "/proc/" + std::to_string(pid_);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(proc + "/stat");
    std::string line;
    std::getline(stat, line);
    // In /proc/pid/stat the state letter follows the last ')' and one space; rfind is used because
    // the command name may itself contain ')'.
    const size_t paren = line.rfind(')');
    const bool sleeping =
        paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
    std::ifstream syscall_file(proc + "/syscall");
    long number = -1;
    // The first field of /proc/pid/syscall is the number of the system call the process is blocked
    // in; if the files cannot be read, number stays -1 and the loop runs until the deadline.
    syscall_file >> number;
    if (sleeping && number == SYS_futex) return true;
    // Polls every millisecond until the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace kel::testing
