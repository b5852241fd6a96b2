#pragma once

// The thread behind each prepared stream, and the bits its event flag carries. The audio server
// and the thread share the data queue's event-flag word: NOT_EMPTY and NOT_FULL say which side
// has something ready, the two request bits come from the stream's own HIDL calls.

#include <android/hardware/audio/6.0/types.h>
#include <fmq/EventFlag.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "monotonic_clock.h"

namespace android::hardware::audio::V6_0::implementation {

using ::android::hardware::EventFlag;

// Set by the audio server for an output stream and by the service for an input stream: a
// command (output) or a reply (input) and its data are ready.
inline constexpr uint32_t kNotEmpty = static_cast<uint32_t>(MessageQueueFlagBits::NOT_EMPTY);
// Set by the service for an output stream and by the audio server for an input stream.
inline constexpr uint32_t kNotFull = static_cast<uint32_t>(MessageQueueFlagBits::NOT_FULL);
// The stream asks its thread to release its port.
inline constexpr uint32_t kStandbyRequest = 0x100000;
// The stream asks its thread to leave its loop.
inline constexpr uint32_t kExitRequest = 0x200000;

// Nice value of the stream threads.
inline constexpr int kIOThreadPriority = -19;
// After a port could not be created, commands are answered without a port for this long before
// the next attempt: a missing device or server costs a few log lines a second, not a flood.
inline constexpr std::chrono::milliseconds kPortRetryInterval{1000};

class IOThread {
 public:
  virtual ~IOThread() {}
  // The thread's event flag; null when it could not be made.
  virtual EventFlag* getEventFlag() = 0;
  // Wakes the event flag with bits; false (and the failure line) when there is no flag or the
  // wake fails.
  virtual bool notify(uint32_t bits);
  virtual bool standby() { return notify(kStandbyRequest); }
  virtual bool requestExit() { return notify(kExitRequest); }
};

// What the write and read threads share: the event flag on their data queue, the OS thread at
// its priority, the published thread id, the buffer of their port, and the loop that waits for
// commands and requests. Each direction supplies its queues, its port and its commands.
class StreamIOThread : public IOThread {
 public:
  ~StreamIOThread() override;
  EventFlag* getEventFlag() override { return mEfGroup; }
  // Whether the loop runs (start succeeded).
  bool isRunning() const { return mThread.joinable(); }
  // The pthread_self() value the running thread published; waits for it.
  int64_t getTid();

 protected:
  // name: the class name its log lines begin with. commandBit: the bit the audio server wakes
  // it with; replyBit: the bit it answers with.
  StreamIOThread(const char* name, uint32_t commandBit, uint32_t replyBit);

  // Checks the three queues (each one that is not valid is logged, and nothing starts), makes
  // the event flag on the data queue's word, then starts the loop. False (logged) when any of
  // that fails.
  bool start(bool commandValid, bool dataValid, bool statusValid, std::atomic<uint32_t>* efWord);
  // Ends the loop (asks it to exit and joins it), releases the port and the buffer, then the
  // event flag (before the queue whose word it waits on goes; a failure there is fatal).
  // Derived destructors call it first, while their members are still there.
  void finish();

  // The clock a port paces itself by: its waits end when the stream asks for standby or exit.
  const MonotonicClock& portClock() const { return *mPortClock; }

  // A buffer of `bytes` for the port; a failed allocation is fatal.
  void allocateBuffer(size_t bytes);
  uint8_t* buffer() { return mBuffer.get(); }
  void freeBuffer() { mBuffer.reset(); }

  // The port went bad while in use: it is released and the next command makes a new one.
  void portLost() { releasePort(); }

  // Loop hooks, all called on the thread.
  virtual bool hasPort() const = 0;
  // Allocates the buffer and makes the port; false when no port could be made.
  virtual bool createPort() = 0;
  // Standby: the port goes, with whatever the direction releases along with it.
  virtual void releasePort() = 0;
  // Takes one command, answers it in the status queue. False when no command was there.
  virtual bool processNextCommand() = 0;

  const char* const mName;

 private:
  void stop();
  void threadLoop();
  uint32_t waitForWork();
  void raisePriority();
  void tryCreatePort();

  const uint32_t mCommandBit;
  const uint32_t mReplyBit;
  EventFlag* mEfGroup = nullptr;
  std::optional<InterruptibleClock> mPortClock;  // made with the flag
  std::unique_ptr<uint8_t[]> mBuffer;
  std::thread mThread;
  std::promise<int64_t> mTidPromise;
  std::future<int64_t> mTid = mTidPromise.get_future();
  std::optional<int64_t> mTidValue;
  std::chrono::steady_clock::time_point mNextPortAttempt{};
};

}  // namespace android::hardware::audio::V6_0::implementation
