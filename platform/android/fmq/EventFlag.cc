#include <errno.h>
#include <fmq/EventFlag.h>
#include <fmq/MessageQueue.h>
#include <fmq/fmq_testing.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <mutex>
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

long Membarrier(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// Whether the kernel can put a barrier on every running thread of the processes registered for it
// (this one included): then a waker need not pay for one itself. Registration belongs to the
// address space, so a forked child registers again.
std::atomic<bool> gProcessBarriers{false};

void RegisterForProcessBarriers() {
  const long supported = Membarrier(MEMBARRIER_CMD_QUERY);
  const long wanted = MEMBARRIER_CMD_GLOBAL_EXPEDITED | MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED;
  gProcessBarriers = supported > 0 && (supported & wanted) == wanted &&
                     Membarrier(MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED) == 0;
}

std::atomic<bool> gProcessBarriersAllowed{true};  // test hook

bool ProcessBarriers() {
  if (!gProcessBarriersAllowed) return false;
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterForProcessBarriers();
    pthread_atfork(nullptr, nullptr, [] {
      if (gProcessBarriers) RegisterForProcessBarriers();
    });
  });
  return gProcessBarriers;
}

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

namespace fmq_testing {

void SetProcessBarriersAvailable(bool available) { gProcessBarriersAllowed = available; }

bool ProcessBarriersInUse() { return ProcessBarriers(); }

}  // namespace fmq_testing

EventFlag::EventFlag(std::atomic<uint32_t>* word, void* mapping, size_t mapping_size)
    : mEfWordPtr(word), mMapping(mapping), mMappingSize(mapping_size) {
  std::atomic<uint32_t>* sequences = details::findWakeSequences(word);
  if (sequences == nullptr || !ProcessBarriers()) return;
  // Wakes counted before this barrier have made what they announce visible: this flag's waiters
  // start from the counts as they are now.
  if (Membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0) return;
  mWakeSequences = sequences;
  for (int bit = 0; bit < kSequencedBits; ++bit) {
    mSequencesSeen[bit].store(Sequence(bit)->load(std::memory_order_acquire),
                              std::memory_order_relaxed);
  }
}

status_t EventFlag::createEventFlag(std::atomic<uint32_t>* fwAddr, EventFlag** ef) {
  if (fwAddr == nullptr || ef == nullptr) return BAD_VALUE;
  *ef = new (std::nothrow) EventFlag(fwAddr, nullptr, 0);
  return *ef != nullptr ? OK : NO_MEMORY;
}

status_t EventFlag::createEventFlag(int fd, off_t offset, EventFlag** ef) {
  if (fd < 0 || offset < 0 || ef == nullptr) return BAD_VALUE;
  const off_t page = sysconf(_SC_PAGESIZE);
  const off_t base = offset - offset % page;
  size_t size = static_cast<size_t>(offset - base) + sizeof(uint32_t);
  // The word of a queue laid out by this library: map its wake sequences too, since the queue's
  // other users count their wakes there and rely on every waiter to look.
  const bool queueWord = offset == details::kEventFlagWordOffset && base == 0 &&
                         details::memorySize(fd) >= details::kRingOffset;
  if (queueWord) size = details::kRingOffset;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  if (mapping == MAP_FAILED) return -errno;
  auto* word =
      reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(mapping) + (offset - base));
  if (queueWord) {
    details::registerWakeSequences(
        word, reinterpret_cast<std::atomic<uint32_t>*>(static_cast<char*>(mapping) +
                                                       details::kWakeSequenceOffset));
  }
  *ef = new (std::nothrow) EventFlag(word, mapping, size);
  if (*ef == nullptr) {
    if (queueWord) details::unregisterWakeSequences(word);
    munmap(mapping, size);
    return NO_MEMORY;
  }
  (*ef)->mRegisteredSequences = queueWord;
  return OK;
}

status_t EventFlag::deleteEventFlag(EventFlag** ef) {
  if (ef == nullptr || *ef == nullptr) return BAD_VALUE;
  delete *ef;
  *ef = nullptr;
  return OK;
}

EventFlag::~EventFlag() {
  if (mRegisteredSequences) details::unregisterWakeSequences(mEfWordPtr);
  if (mMapping != nullptr) munmap(mMapping, mMappingSize);
}

uint32_t EventFlag::wakesCountedSinceLastLook(uint32_t bitmask) {
  const uint32_t sequencedBits = bitmask & ((1u << kSequencedBits) - 1);
  // Every waker that counted itself before this barrier has made what it announced visible;
  // every later one sees the sleeper mark set before the barrier, and wakes in full. Without the
  // barrier nothing is known: each bit may have been woken.
  if (Membarrier(MEMBARRIER_CMD_GLOBAL_EXPEDITED) != 0) return sequencedBits;
  uint32_t counted = 0;
  for (int bit = 0; bit < kSequencedBits; ++bit) {
    if (!(sequencedBits & (1u << bit))) continue;
    const uint32_t now = Sequence(bit)->load(std::memory_order_acquire);
    if (mSequencesSeen[bit].exchange(now, std::memory_order_relaxed) != now) counted |= 1u << bit;
  }
  return counted;
}

status_t EventFlag::wake(uint32_t bitmask) {
  if (bitmask == 0 || (bitmask & kSleeperBit)) return BAD_VALUE;
  // Bits already set with nobody asleep: nothing to do, and no write to the shared word. What
  // the bits announce must still reach a waiter that takes them after this look (header).
  auto idle = [this, bitmask] {
    const uint32_t seen = mEfWordPtr->load(std::memory_order_relaxed);
    return (seen & bitmask) == bitmask && !(seen & kSleeperBit);
  };
  if (sequenced(bitmask)) {
    if (idle()) {
      // Counted before the second look, so that a waiter's barrier falls either after the count
      // (it sees it) or before the look (which then sees the waiter's sleeper mark).
      for (int bit = 0; bit < kSequencedBits; ++bit) {
        if (!(bitmask & (1u << bit))) continue;
        std::atomic<uint32_t>* sequence = Sequence(bit);
        sequence->store(sequence->load(std::memory_order_relaxed) + 1, std::memory_order_release);
      }
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (idle()) return OK;
    }
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (idle()) return OK;
  }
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
    if (mWakeSequences != nullptr && (bitmask & ((1u << kSequencedBits) - 1)) != 0) {
      // A waker left the word alone since our caller last looked at its condition, maybe before
      // what it announced was visible: let the caller look again instead of sleeping. Only the
      // bits that were woken are reported, as if they had been set.
      if (const uint32_t counted = wakesCountedSinceLastLook(bitmask); counted != 0) {
        *efState = counted;
        return OK;
      }
    }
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
