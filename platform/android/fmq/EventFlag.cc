#include <errno.h>
#include <fmq/EventFlag.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <new>

namespace android::hardware {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

// Shared (not process-private) futex operations, since the word may live in memory another
// process maps.
long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const struct timespec* timeout,
           uint32_t bitset) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, bitset);
}

// About a few microseconds of polling before a waiter sleeps.
constexpr int kSpinIterations = 100;
constexpr int kYieldIterations = 4;

struct timespec Deadline(int64_t timeout_ns) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = now.tv_nsec + timeout_ns % 1000000000;
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + timeout_ns / 1000000000 + ns / 1000000000;
  deadline.tv_nsec = ns % 1000000000;
  return deadline;
}

}  // namespace

status_t EventFlag::createEventFlag(std::atomic<uint32_t>* fwAddr, EventFlag** ef) {
  if (fwAddr == nullptr || ef == nullptr) return BAD_VALUE;
  *ef = new (std::nothrow) EventFlag(fwAddr, nullptr, 0);
  return *ef != nullptr ? OK : NO_MEMORY;
}

status_t EventFlag::createEventFlag(int fd, off_t offset, EventFlag** ef) {
  if (fd < 0 || offset < 0 || ef == nullptr) return BAD_VALUE;
  const off_t page = sysconf(_SC_PAGESIZE);
  const off_t base = offset - offset % page;
  const size_t size = static_cast<size_t>(offset - base) + sizeof(uint32_t);
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  if (mapping == MAP_FAILED) return -errno;
  auto* word =
      reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(mapping) + (offset - base));
  *ef = new (std::nothrow) EventFlag(word, mapping, size);
  if (*ef == nullptr) {
    munmap(mapping, size);
    return NO_MEMORY;
  }
  return OK;
}

status_t EventFlag::deleteEventFlag(EventFlag** ef) {
  if (ef == nullptr || *ef == nullptr) return BAD_VALUE;
  delete *ef;
  *ef = nullptr;
  return OK;
}

EventFlag::~EventFlag() {
  if (mMapping != nullptr) munmap(mMapping, mMappingSize);
}

status_t EventFlag::wake(uint32_t bitmask) {
  if (bitmask == 0 || (bitmask & kSleeperBit)) return BAD_VALUE;
  // Bits already set with nobody asleep: nothing to do, and no write to the shared word. Safe as
  // long as what the bits announce was published with sequentially consistent stores (the
  // queues' counters are): a waiter that takes the bits after this load then sees it.
  uint32_t seen = mEfWordPtr->load(std::memory_order_seq_cst);
  if ((seen & bitmask) == bitmask && !(seen & kSleeperBit)) return OK;
  uint32_t old = mEfWordPtr->fetch_or(bitmask, std::memory_order_seq_cst);
  // Only a thread asleep in the kernel needs the system call; one that is still polling, or
  // none at all, sees the bits by itself.
  if (!(old & kSleeperBit)) return OK;
  mEfWordPtr->fetch_and(~kSleeperBit, std::memory_order_seq_cst);
  // Every sleeper wakes, whatever it waits for: the marker is shared, so those not served go
  // back to sleep and mark themselves again.
  if (Futex(mEfWordPtr, FUTEX_WAKE, INT_MAX, nullptr, 0) == -1) return -errno;
  return OK;
}

status_t EventFlag::wait(uint32_t bitmask, uint32_t* efState, int64_t timeoutNanoSeconds,
                         bool retry) {
  if (bitmask == 0 || (bitmask & kSleeperBit) || efState == nullptr || timeoutNanoSeconds < 0) {
    return BAD_VALUE;
  }
  *efState = 0;
  struct timespec deadline = {};
  const bool timed = timeoutNanoSeconds > 0;
  if (timed) deadline = Deadline(timeoutNanoSeconds);
  for (;;) {
    uint32_t old = mEfWordPtr->fetch_and(~bitmask, std::memory_order_seq_cst);
    if (old & bitmask) {
      *efState = old & bitmask;
      return OK;
    }
    // The other side usually wakes us within microseconds (it is in the middle of a batch), so
    // poll the word briefly before going to sleep in the kernel.
    for (int i = 0; i < kSpinIterations; ++i) {
      if (mEfWordPtr->load(std::memory_order_relaxed) & bitmask) break;
      __builtin_ia32_pause();
    }
    // Then offer the processor a few times: on a busy machine the other side may be waiting for
    // it, and a yield is far cheaper than a sleep and a wake-up in the kernel.
    for (int i = 0; i < kYieldIterations; ++i) {
      if (mEfWordPtr->load(std::memory_order_relaxed) & bitmask) break;
      sched_yield();
    }
    // A bit that showed up while polling is taken at the top of the loop; marking the word now
    // would make the next wake() enter the kernel for a waiter that is not asleep.
    if (mEfWordPtr->load(std::memory_order_relaxed) & bitmask) continue;
    // Mark the word so that the next wake() enters the kernel for us, then sleep only while the
    // word still holds what we saw, so a wake() in between is not lost.
    old = mEfWordPtr->fetch_or(kSleeperBit, std::memory_order_seq_cst) | kSleeperBit;
    if (old & bitmask) continue;
    long ret = Futex(mEfWordPtr, FUTEX_WAIT_BITSET, old, timed ? &deadline : nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    status_t status = OK;
    if (ret == -1) {
      if (errno == ETIMEDOUT) return TIMED_OUT;
      status = -errno;
    }
    old = mEfWordPtr->fetch_and(~bitmask, std::memory_order_seq_cst);
    if (old & bitmask) {
      *efState = old & bitmask;
      return OK;
    }
    if (!retry) return status == OK ? -EINTR : status;
  }
}

}  // namespace android::hardware
