#include <dirent.h>
#include <fmq/EventFlag.h>
#include <fmq/MessageQueue.h>
#include <fmq/fmq_testing.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace android::hardware {
namespace {

// The record the input queue carries: 32 bytes.
struct Record {
  int64_t sec;
  int64_t nsec;
  int32_t device;
  uint16_t type;
  uint16_t pad;
  uint32_t code;
  int32_t value;
};
static_assert(sizeof(Record) == 32);

using kel::testing::CountOpenFds;
using Queue = MessageQueue<Record, kSynchronizedReadWrite>;
using ByteQueue = MessageQueue<uint8_t, kSynchronizedReadWrite>;
constexpr uint32_t kRead = 0x1;   // the reader has made room
constexpr uint32_t kWrite = 0x2;  // the writer has added records

std::vector<Record> Records(int first, int count) {
  std::vector<Record> v(count);
  for (int i = 0; i < count; ++i) v[i] = Record{first + i, 0, -5, 1, 0, 30, first + i};
  return v;
}

// Set by a test: the next sched_yield() of the process wakes these bits on this flag first.
std::atomic<EventFlag*> gWakeOnYield{nullptr};
std::atomic<uint32_t> gWakeOnYieldBits{0};

class FmqTest : public ::testing::Test {
 protected:
  void SetUp() override { fds_before_ = CountOpenFds(); }
  void TearDown() override { EXPECT_EQ(fds_before_, CountOpenFds()); }
  int fds_before_ = 0;
};

TEST_F(FmqTest, BatchesAreWholeAcrossTheWrap) {
  Queue q(8);
  ASSERT_TRUE(q.isValid());
  EXPECT_EQ(8u, q.getQuantumCount());
  EXPECT_EQ(sizeof(Record), q.getQuantumSize());
  EXPECT_EQ(nullptr, q.getEventFlagWord());
  struct Step {
    bool is_write;
    int count;
    bool ok;
    size_t readable_after;
  };
  const Step steps[] = {
      {true, 5, true, 5},  {true, 4, false, 5},   // 3 free: a batch of 4 is refused whole
      {false, 3, true, 2}, {true, 6, true, 8},    // wraps around the end of the ring
      {true, 1, false, 8}, {false, 9, false, 8},  // larger than the queue
      {false, 8, true, 0}, {false, 1, false, 0}, {true, 8, true, 8}, {false, 8, true, 0},
  };
  int next_write = 0;
  int next_read = 0;
  for (const Step& s : steps) {
    if (s.is_write) {
      std::vector<Record> batch = Records(next_write, s.count);
      ASSERT_EQ(s.ok, q.write(batch.data(), batch.size())) << next_write;
      if (s.ok) next_write += s.count;
    } else {
      std::vector<Record> got(s.count);
      ASSERT_EQ(s.ok, q.read(got.data(), got.size()));
      if (s.ok) {
        for (const Record& r : got) EXPECT_EQ(next_read++, r.value);
      }
    }
    EXPECT_EQ(s.readable_after, q.availableToRead());
    EXPECT_EQ(8 - s.readable_after, q.availableToWrite());
  }
}

TEST_F(FmqTest, DescriptorMapsTheSameQueue) {
  Queue writer(16, true);
  ASSERT_TRUE(writer.isValid());
  const Queue::Descriptor* desc = writer.getDesc();
  ASSERT_TRUE(desc->isHandleValid());
  EXPECT_EQ(1, desc->handle()->numFds);
  EXPECT_EQ(16 * sizeof(Record), desc->getSize());
  EXPECT_EQ(4u, desc->countGrantors());
  std::vector<Record> batch = Records(0, 3);
  ASSERT_TRUE(writer.write(batch.data(), 3));

  Queue kept(*desc, false);  // keeps what is queued
  ASSERT_TRUE(kept.isValid());
  EXPECT_EQ(3u, kept.availableToRead());
  ASSERT_NE(nullptr, kept.getEventFlagWord());
  EXPECT_NE(writer.getEventFlagWord(), kept.getEventFlagWord());  // own mapping, same memory

  Queue reset(*desc);  // the default empties the queue, for both sides
  EXPECT_EQ(0u, reset.availableToRead());
  EXPECT_EQ(0u, writer.availableToRead());
  ASSERT_TRUE(writer.write(batch.data(), 2));
  Record r;
  ASSERT_TRUE(reset.read(&r));
  EXPECT_EQ(0, r.value);
  EXPECT_EQ(1u, writer.availableToRead());

  Queue::Descriptor empty;
  EXPECT_FALSE(Queue(empty).isValid());
  EXPECT_FALSE(Queue(0).isValid());
  MessageQueue<uint64_t, kSynchronizedReadWrite> wrong_type(
      *reinterpret_cast<const MQDescriptorSync<uint64_t>*>(
          desc));  // element size differs from the queue's
  EXPECT_FALSE(wrong_type.isValid());
}

// An empty batch (an empty vector hands out no buffer) moves nothing and touches no memory.
TEST_F(FmqTest, EmptyBatchesMoveNothing) {
  Queue q(8, true);
  ASSERT_TRUE(q.isValid());
  std::vector<Record> none;
  EXPECT_TRUE(q.write(none.data(), 0));
  EXPECT_TRUE(q.writeBlocking(none.data(), 0, kRead, kWrite, 1000000));
  EXPECT_EQ(0u, q.availableToRead());
  EXPECT_TRUE(q.read(none.data(), 0));
  EXPECT_TRUE(q.readBlocking(none.data(), 0, kRead, kWrite, 1000000));
  EXPECT_EQ(8u, q.availableToWrite());
}

// A descriptor comes from the other side of the queue; one whose regions do not lie inside the
// memory must give an invalid queue, not a mapping that writes run past.
TEST_F(FmqTest, DescriptorsWithRegionsOutsideTheMemoryAreRefused) {
  Queue writer(16, true);
  ASSERT_TRUE(writer.isValid());
  const Queue::Descriptor* desc = writer.getDesc();
  const size_t ring = desc->getSize();
  struct Case {
    const char* what;
    int region;
    uint32_t offset;
    uint64_t extent;
  };
  const Case cases[] = {
      {"ring past the end of the memory", Queue::Descriptor::DATAPTRPOS, 256, ring + 4096},
      {"ring whose end wraps around", Queue::Descriptor::DATAPTRPOS, 256, UINT64_MAX - 128},
      {"read counter past the end", Queue::Descriptor::READPTRPOS, 1u << 20, 8},
      {"write counter smaller than a counter", Queue::Descriptor::WRITEPTRPOS, 64, 2},
      {"flag word past the end", Queue::Descriptor::EVFLAGWORDPOS, 1u << 20, 4},
  };
  for (const Case& c : cases) {
    std::vector<GrantorDescriptor> grantors(desc->grantors().begin(), desc->grantors().end());
    grantors[c.region].offset = c.offset;
    grantors[c.region].extent = c.extent;
    native_handle_t* handle = native_handle_clone(desc->handle());
    ASSERT_NE(nullptr, handle);
    Queue::Descriptor bad(grantors, handle, ring);
    Queue mapped(bad, false);
    EXPECT_FALSE(mapped.isValid()) << c.what;
    Record r{};
    EXPECT_FALSE(mapped.write(&r)) << c.what;
  }
}

TEST_F(FmqTest, BlockingCallsTimeOutAndRefuseOversizedBatches) {
  Queue q(4, true);
  std::vector<Record> batch = Records(0, 5);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.writeBlocking(batch.data(), 5, kRead, kWrite, 0));  // larger than the queue
  EXPECT_FALSE(q.readBlocking(batch.data(), 5, kRead, kWrite, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.readBlocking(batch.data(), 1, kRead, kWrite, 30000000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  ASSERT_TRUE(q.writeBlocking(batch.data(), 4, kRead, kWrite, 0));
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(q.writeBlocking(batch.data(), 1, kRead, kWrite, 30000000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_EQ(4u, q.availableToRead());

  Queue no_flag(4);
  EXPECT_FALSE(no_flag.writeBlocking(batch.data(), 1, kRead, kWrite, 0));  // nothing to wait on
}

TEST_F(FmqTest, BlockedWriteDeliversTheWholeBatchOnceRoomIsMade) {
  Queue q(10, true);
  std::vector<Record> first = Records(0, 5);
  ASSERT_TRUE(q.write(first.data(), 5));
  std::vector<Record> six = Records(5, 6);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Five free elements: waits for the reader to free a sixth.
    EXPECT_TRUE(q.writeBlocking(six.data(), 6, kRead, kWrite, 0));
    written = true;
  });
  for (int i = 0; i < 1000; ++i) {
    size_t readable = q.availableToRead();
    ASSERT_TRUE(readable == 5 || readable == 11) << readable;  // never part of the batch
  }
  EXPECT_FALSE(written);
  Record r;
  ASSERT_TRUE(q.readBlocking(&r, 1, kRead, kWrite, 0));
  writer.join();
  EXPECT_EQ(10u, q.availableToRead());
  std::vector<Record> rest(10);
  ASSERT_TRUE(q.read(rest.data(), 10));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i + 1, rest[i].value);
}

TEST_F(FmqTest, ThreadsStreamInOrderWithNotifications) {
  Queue q(16, true);
  constexpr int kBatches = 5000;
  constexpr int kBatch = 6;
  std::thread writer([&] {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Record> batch = Records(b * kBatch, kBatch);
      ASSERT_TRUE(q.writeBlocking(batch.data(), kBatch, kRead, kWrite, 0));
    }
  });
  Queue reader(*q.getDesc(), false);
  std::vector<Record> got(kBatch);
  for (int b = 0; b < kBatches; ++b) {
    ASSERT_TRUE(reader.readBlocking(got.data(), kBatch, kRead, kWrite, 0));
    for (int i = 0; i < kBatch; ++i) ASSERT_EQ(b * kBatch + i, got[i].value);
  }
  writer.join();
}

// Both sides of a small queue, each either through the queue's blocking calls or through its own
// event flag over the queue's word with the non-blocking calls (as the input manager writes).
// Every few batches one side pauses, so that the other goes to sleep in the kernel: a wake-up
// lost anywhere shows as a wait that times out.
constexpr int64_t kPatience = 5000000000LL;

// A non-blocking call retried around the side's own event flag, as the input manager writes:
// false when a wait runs out of patience.
template <typename Attempt>
bool RawTransfer(EventFlag* flag, uint32_t wait_bit, uint32_t wake_bit, Attempt attempt) {
  while (!attempt()) {
    uint32_t state = 0;
    if (flag->wait(wait_bit, &state, kPatience, true) != OK) return false;
  }
  flag->wake(wake_bit);
  return true;
}

TEST_F(FmqTest, StreamsSurviveEveryPairingOfWaitersAndWakers) {
  constexpr int kBatches = 20000;
  constexpr int kBatch = 3;
  const struct {
    const char* what;
    bool raw_writer;
    bool raw_reader;
    bool slow_writer;
    bool barriers;
  } cases[] = {
      {"blocking both, slow reader", false, false, false, true},
      {"blocking both, slow writer", false, false, true, true},
      {"raw writer, slow reader", true, false, false, true},
      {"raw writer, slow writer", true, false, true, true},
      {"raw reader, slow reader", false, true, false, true},
      {"raw both, slow writer", true, true, true, true},
      {"no membarrier, blocking both, slow reader", false, false, false, false},
      {"no membarrier, raw both, slow writer", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<fmq_testing::ScopedNoProcessBarriers> no_barriers;
    if (!c.barriers) no_barriers.emplace();
    Queue q(8, true);
    Queue reader(*q.getDesc(), false);
    EventFlag* writer_flag = nullptr;
    EventFlag* reader_flag = nullptr;
    ASSERT_EQ(OK, EventFlag::createEventFlag(q.getEventFlagWord(), &writer_flag));
    ASSERT_EQ(OK, EventFlag::createEventFlag(reader.getEventFlagWord(), &reader_flag));
    auto pause = [](int b) {
      if (b % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    std::atomic<bool> writer_failed{false};
    std::thread writer([&] {
      for (int b = 0; b < kBatches && !writer_failed; ++b) {
        if (c.slow_writer) pause(b);
        std::vector<Record> batch = Records(b * kBatch, kBatch);
        if (!c.raw_writer) {
          writer_failed = !q.writeBlocking(batch.data(), kBatch, kRead, kWrite, kPatience);
          continue;
        }
        writer_failed =
            !RawTransfer(writer_flag, kRead, kWrite, [&] { return q.write(batch.data(), kBatch); });
      }
    });
    std::vector<Record> got(kBatch);
    bool reader_failed = false;
    for (int b = 0; b < kBatches && !reader_failed && !writer_failed; ++b) {
      if (!c.slow_writer) pause(b);
      if (!c.raw_reader) {
        reader_failed = !reader.readBlocking(got.data(), kBatch, kRead, kWrite, kPatience);
      } else {
        reader_failed = !RawTransfer(reader_flag, kWrite, kRead,
                                     [&] { return reader.read(got.data(), kBatch); });
      }
      if (!reader_failed && got[0].value != b * kBatch) {
        ADD_FAILURE() << "batch " << b << " starts with " << got[0].value;
        reader_failed = true;
      }
    }
    if (reader_failed) writer_failed = true;  // let a waiting writer give up
    writer.join();
    EXPECT_FALSE(reader_failed);
    EXPECT_FALSE(writer_failed);
    EventFlag::deleteEventFlag(&writer_flag);
    EventFlag::deleteEventFlag(&reader_flag);
  }
}

// A wake() that finds its bits set and nobody asleep writes nothing to the word; over a queue's
// word, the next waiter about to sleep returns once instead, so that its caller looks at the
// queue again (what the wake announced may not have been visible at the caller's last look).
// It returns with the bit that was woken, not with every bit it waits for: a waiter that also
// waits for bits meaning "stop" must not read them into a repeated wake. Over any other word,
// that wake() paid for the barrier itself, and the waiter just sleeps.
TEST_F(FmqTest, AWakeThatLeftTheWordAloneMakesTheNextSleeperLookAgain) {
  Queue q(4, true);
  const int fd = q.getDesc()->handle()->data[0];
  const off_t offset = q.getDesc()->grantors()[Queue::Descriptor::EVFLAGWORDPOS].offset;
  std::atomic<uint32_t> bare{0};
  // The waker's flag is made from the queue's word, the waiter's from the descriptor, as the two
  // sides of a queue make theirs.
  auto from_word = [](std::atomic<uint32_t>* word) {
    EventFlag* ef = nullptr;
    EXPECT_EQ(OK, EventFlag::createEventFlag(word, &ef));
    return ef;
  };
  auto from_descriptor = [fd, offset] {
    EventFlag* ef = nullptr;
    EXPECT_EQ(OK, EventFlag::createEventFlag(fd, offset, &ef));
    return ef;
  };
  const struct {
    const char* what;
    bool barriers;
    std::function<EventFlag*()> waker;
    std::function<EventFlag*()> waiter;
    bool looks_again;
  } cases[] = {
      {"queue word", true, [&] { return from_word(q.getEventFlagWord()); }, from_descriptor,
       fmq_testing::ProcessBarriersInUse()},
      {"queue word, no membarrier", false, [&] { return from_word(q.getEventFlagWord()); },
       from_descriptor, false},
      {"bare word", true, [&] { return from_word(&bare); }, [&] { return from_word(&bare); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<fmq_testing::ScopedNoProcessBarriers> no_barriers;
    if (!c.barriers) no_barriers.emplace();
    EventFlag* waker = c.waker();
    EventFlag* waiter = c.waiter();
    ASSERT_NE(nullptr, waker);
    ASSERT_NE(nullptr, waiter);
    // As a stream's I/O thread waits: its command bit, and bits of its own (one bit above the
    // sequenced ones, one far above).
    const uint32_t mask = kWrite | kRead << 8 | 0x200000;
    uint32_t state = 0;
    ASSERT_EQ(OK, waker->wake(kWrite));
    ASSERT_EQ(OK, waker->wake(kWrite));  // already set, nobody asleep
    ASSERT_EQ(OK, waiter->wait(mask, &state, 10000000));
    EXPECT_EQ(kWrite, state);
    state = 0;
    if (c.looks_again) {
      EXPECT_EQ(OK, waiter->wait(mask, &state, 10000000));
      EXPECT_EQ(kWrite, state);
    }
    // Only once: with no wake since, it sleeps out its time.
    EXPECT_EQ(TIMED_OUT, waiter->wait(mask, &state, 10000000));
    EventFlag::deleteEventFlag(&waker);
    EventFlag::deleteEventFlag(&waiter);
  }
}

TEST_F(FmqTest, ForkedChildReadsFromTheDescriptor) {
  ByteQueue q(64, true);
  ASSERT_TRUE(q.isValid());
  constexpr int kBlocks = 3000;
  constexpr int kBlock = 48;  // more than half the queue: the writer blocks on the reader
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child maps the queue afresh from the descriptor, as another process would.
    ByteQueue reader(*q.getDesc(), false);
    if (!reader.isValid()) _exit(10);
    uint8_t block[kBlock];
    for (int b = 0; b < kBlocks; ++b) {
      if (!reader.readBlocking(block, kBlock, kRead, kWrite, 5000000000LL)) _exit(11);
      for (int i = 0; i < kBlock; ++i) {
        if (block[i] != static_cast<uint8_t>(b + i)) _exit(12);
      }
    }
    // Nothing more comes: a timed read gives up.
    _exit(reader.readBlocking(block, 1, kRead, kWrite, 20000000) ? 13 : 0);
  }
  uint8_t block[kBlock];
  for (int b = 0; b < kBlocks; ++b) {
    for (int i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(b + i);
    // Now and then the child runs dry and sleeps in the kernel until the next block.
    if (b % 97 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(q.writeBlocking(block, kBlock, kRead, kWrite, 5000000000LL)) << b;
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(0u, q.availableToRead());
}

TEST_F(FmqTest, EventFlagKeepsBitsUntilAWaiterTakesThem) {
  Queue q(4, true);
  EventFlag* ef = nullptr;
  ASSERT_EQ(OK, EventFlag::createEventFlag(q.getEventFlagWord(), &ef));
  uint32_t state = 0xff;
  EXPECT_EQ(TIMED_OUT, ef->wait(0x1, &state, 1000000));
  EXPECT_EQ(0u, state);
  // Set before the wait: not lost, and only the waited bits are taken.
  ASSERT_EQ(OK, ef->wake(0x1 | 0x4));
  EXPECT_EQ(OK, ef->wait(0x1 | 0x2, &state));
  EXPECT_EQ(0x1u, state);
  EXPECT_EQ(OK, ef->wait(0x4, &state, 1000000));
  EXPECT_EQ(0x4u, state);
  EXPECT_EQ(TIMED_OUT, ef->wait(0x1, &state, 1000000));

  EXPECT_EQ(BAD_VALUE, ef->wake(0));
  EXPECT_EQ(BAD_VALUE, ef->wait(0, &state));
  EXPECT_EQ(BAD_VALUE, ef->wait(0x1, nullptr));

  // A flag over the same word mapped from the queue's descriptor wakes this one.
  const Queue::Descriptor* desc = q.getDesc();
  EventFlag* mapped = nullptr;
  ASSERT_EQ(OK, EventFlag::createEventFlag(
                    desc->handle()->data[0],
                    desc->grantors()[Queue::Descriptor::EVFLAGWORDPOS].offset, &mapped));
  std::thread waker([&] { EXPECT_EQ(OK, mapped->wake(0x2)); });
  EXPECT_EQ(OK, ef->wait(0x2, &state, 0, true));
  EXPECT_EQ(0x2u, state);
  waker.join();

  EXPECT_EQ(OK, EventFlag::deleteEventFlag(&mapped));
  EXPECT_EQ(nullptr, mapped);
  EXPECT_EQ(BAD_VALUE, EventFlag::deleteEventFlag(&mapped));
  EXPECT_EQ(OK, EventFlag::deleteEventFlag(&ef));
}

// A bit that arrives while the waiter polls must not leave the word marked as if somebody slept
// on it: every later wake() would then pay a system call for nobody.
TEST_F(FmqTest, ABitCaughtWhilePollingLeavesNoSleeperMark) {
  std::atomic<uint32_t> word{0};
  EventFlag* ef = nullptr;
  ASSERT_EQ(OK, EventFlag::createEventFlag(&word, &ef));
  const struct {
    const char* what;
    bool retry;
    int64_t timeout;
  } cases[] = {
      {"untimed", false, 0}, {"untimed with retry", true, 0}, {"timed", false, 1000000000}};
  for (const auto& c : cases) {
    gWakeOnYieldBits = 0x1;
    gWakeOnYield = ef;  // the wake lands between the waiter's first look and its sleep
    uint32_t state = 0;
    EXPECT_EQ(OK, ef->wait(0x1, &state, c.timeout, c.retry)) << c.what;
    EXPECT_EQ(0x1u, state) << c.what;
    EXPECT_EQ(nullptr, gWakeOnYield.load()) << c.what << ": the waiter never polled";
    EXPECT_EQ(0u, word.load()) << c.what;
  }
  EventFlag::deleteEventFlag(&ef);
}

TEST_F(FmqTest, WakeReachesEverySleepingWaiterOfTheBit) {
  std::atomic<uint32_t> word{0};
  EventFlag* ef = nullptr;
  ASSERT_EQ(OK, EventFlag::createEventFlag(&word, &ef));
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> woken{0};
    std::thread waiter([&] {
      uint32_t state = 0;
      if (ef->wait(0x8, &state, 0, true) == OK && state == 0x8) ++woken;
    });
    ASSERT_EQ(OK, ef->wake(0x8));
    waiter.join();
    EXPECT_EQ(1, woken);
  }
  EventFlag::deleteEventFlag(&ef);
}

// True once the thread is asleep (state S), here: in the kernel on the flag's futex.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'S';
}

TEST_F(FmqTest, SleepersOfDifferentBitsAreAllServed) {
  std::atomic<uint32_t> word{0};
  EventFlag* ef = nullptr;
  ASSERT_EQ(OK, EventFlag::createEventFlag(&word, &ef));
  EXPECT_EQ(BAD_VALUE, ef->wake(EventFlag::kSleeperBit));
  uint32_t state;
  EXPECT_EQ(BAD_VALUE, ef->wait(EventFlag::kSleeperBit, &state));
  for (int round = 0; round < 20; ++round) {
    std::atomic<pid_t> tids[2] = {0, 0};
    uint32_t got[2] = {0, 0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&, i] {
        tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
        EXPECT_EQ(OK, ef->wait(1u << i, &got[i], 0, true));
      });
    }
    // Both asleep in the kernel: the first wake must not leave the other without a wake-up.
    while (tids[0] == 0 || tids[1] == 0 || !Sleeping(tids[0]) || !Sleeping(tids[1]) ||
           !(word.load() & EventFlag::kSleeperBit)) {
      std::this_thread::yield();
    }
    ASSERT_EQ(OK, ef->wake(0x1));
    waiters[0].join();
    ASSERT_EQ(OK, ef->wake(0x2));
    waiters[1].join();
    EXPECT_EQ(0x1u, got[0]);
    EXPECT_EQ(0x2u, got[1]);
  }
  EventFlag::deleteEventFlag(&ef);
}

}  // namespace
}  // namespace android::hardware

// The event flag offers the processor with sched_yield() while it polls; this definition takes
// its place so that a test can act at exactly that moment.
extern "C" int sched_yield() {
  if (android::hardware::EventFlag* ef = android::hardware::gWakeOnYield.exchange(nullptr)) {
    ef->wake(android::hardware::gWakeOnYieldBits);
  }
  return static_cast<int>(syscall(SYS_sched_yield));
}
