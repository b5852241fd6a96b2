/*
 * Runs each stream's I/O loop on its own thread. start checks the queues, makes the event flag on
 * the data queue's word and an interruptible port clock tied to the standby and exit bits, then
 * launches the loop. The loop sleeps on the flag and leaves on exit. It releases the port on
 * standby, and on a command it makes a port if needed, lets the direction process the command and
 * wakes the reply bit. finish joins the thread before releasing the port, buffer, clock and flag,
 * in that order.
 */
#include "io_thread.h"

#define LOG_TAG "android.hardware.audio.service.kel"
#include <log/log.h>
#include <processgroup/sched_policy.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "util.h"

namespace android::hardware::audio::V6_0::implementation {
namespace {

constexpr char kSourcePath[] = "vendor/kel/android/audio/io_thread";

}  // namespace

bool IOThread::notify(uint32_t bits) {
  EventFlag* flag = getEventFlag();
  if (flag == nullptr || flag->wake(bits) != ::android::OK) {
    AUDIO_LOG_FAILURE(false);
    return false;
  }
  return true;
}

StreamIOThread::StreamIOThread(const char* name, uint32_t commandBit, uint32_t replyBit)
    : mName(name), mCommandBit(commandBit), mReplyBit(replyBit) {}

StreamIOThread::~StreamIOThread() { finish(); }

void StreamIOThread::finish() {
  stop();
  // mEfGroup is set only by a start that made the flag, so a start that failed earlier also ends
  // here.
  if (mEfGroup == nullptr) return;  // never started, or finished already
  releasePort();
  mBuffer.reset();
  mPortClock.reset();
  LOG_ALWAYS_FATAL_IF(EventFlag::deleteEventFlag(&mEfGroup) != ::android::OK);
}

bool StreamIOThread::start(bool commandValid, bool dataValid, bool statusValid,
                           std::atomic<uint32_t>* efWord) {
  if (!commandValid) {
    ALOGE("%s::%s:%d: mCommandMQ is invalid", mName, mName, __LINE__);
    return false;
  }
  if (!dataValid) {
    ALOGE("%s::%s:%d: mDataMQ is invalid", mName, mName, __LINE__);
    return false;
  }
  if (!statusValid) {
    ALOGE("%s::%s:%d: mStatusMQ is invalid", mName, mName, __LINE__);
    return false;
  }
  EventFlag* rawEfGroup = nullptr;
  if (efWord == nullptr || EventFlag::createEventFlag(efWord, &rawEfGroup) != ::android::OK ||
      rawEfGroup == nullptr) {
    ALOGE("%s::%s:%d: rawEfGroup is invalid", mName, mName, __LINE__);
    return false;
  }
  // The flag is stored before the thread starts, because the loop waits on it; finish deletes it
  // even when starting the thread throws.
  mEfGroup = rawEfGroup;
  mPortClock.emplace(mEfGroup, kStandbyRequest | kExitRequest);
  try {
    mThread = std::thread([this] { threadLoop(); });
  } catch (const std::system_error& e) {
    ALOGE("%s::%s:%d: cannot start the thread: %s", mName, mName, __LINE__, e.what());
    return false;
  }
  return true;
}

void StreamIOThread::stop() {
  if (!mThread.joinable()) return;
  requestExit();
  mThread.join();
}

int64_t StreamIOThread::getTid() {
  // A future can be read only once, so the value is cached; the first call blocks until the thread
  // has published it.
  if (!mTidValue) mTidValue = mTid.get();
  return *mTidValue;
}

void StreamIOThread::allocateBuffer(size_t bytes) {
  mBuffer.reset(new (std::nothrow) uint8_t[bytes]);
  LOG_ALWAYS_FATAL_IF(!mBuffer);
}

void StreamIOThread::raisePriority() {
  // Lowering the nice value needs the capability; without it the stream works all the same.
  if (setpriority(PRIO_PROCESS, 0, kIOThreadPriority) != 0) {
    ALOGW("%s::%s:%d: cannot set the priority to %d (%s); the stream runs at the default one",
          mName, __func__, __LINE__, kIOThreadPriority, strerror(errno));
  }
  set_sched_policy(0, SP_FOREGROUND);
}

uint32_t StreamIOThread::waitForWork() {
  // No time-out and no retry: the bits that woke the thread are its state, none on a spurious
  // wake-up.
  uint32_t state = 0;
  mEfGroup->wait(mCommandBit | kStandbyRequest | kExitRequest, &state);
  return state;
}

void StreamIOThread::tryCreatePort() {
  if (std::chrono::steady_clock::now() < mNextPortAttempt) return;
  // mNextPortAttempt starts at the clock's epoch, so the first attempt is immediate. After a
  // failure, commands are processed without a port until the interval passes.
  if (!createPort()) mNextPortAttempt = std::chrono::steady_clock::now() + kPortRetryInterval;
}

void StreamIOThread::threadLoop() {
  raisePriority();
  mTidPromise.set_value(static_cast<int64_t>(pthread_self()));
  uint32_t state = waitForWork();
  for (;;) {
    if (state & kExitRequest) return;
    // Standby is handled before a command that arrives in the same wake-up, so that command may
    // make a fresh port.
    if (state & kStandbyRequest) releasePort();
    if ((state & mCommandBit) == 0) {
      state = waitForWork();
      continue;
    }
    if (!hasPort()) tryCreatePort();
    if (processNextCommand()) mEfGroup->wake(mReplyBit);
    state = waitForWork();
  }
}

}  // namespace android::hardware::audio::V6_0::implementation
