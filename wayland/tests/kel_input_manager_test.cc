/*
 * Exercises KelInputManager, the writer of a synchronized fast message queue of CompatEvent.
 * Reader maps a descriptor handed out by configureClientInboxSyncReadWrite and reads with the two
 * event-flag bits, and Fetch wraps that call. Batch and Values make and inspect events numbered by
 * value, while Fill and Writer leave the queue too full for a batch, so that a write has to wait;
 * Writer watches its thread's kernel state to know it is parked. The cases cover writes before any
 * fetch, a later fetch replacing the queue, Close and platform shutdown ending waits, descriptor
 * release and timestamp splitting.
 */
#include "kel_input_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <log/log_testing.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_compositor.h"
#include "wayland_platform.h"

namespace peloos {
namespace {

using ::android::sp;
using ::android::hardware::EventFlag;
using ::android::hardware::MQDescriptorSync;
using ::android::log_testing::LogCapture;
using ::kel::testing::CountOpenFds;
using ::vendor::kel::input::V1_0::IKelInputManager;
using ::vendor::kel::input::V1_0::kEventFlagRead;
using ::vendor::kel::input::V1_0::kEventFlagWrite;
using ::vendor::kel::input::V1_0::kQueueElements;
using Queue = KelInputManager::Queue;

constexpr const char* kTag = "wayland.kel";
constexpr int kError = 6;
// Logged at error level when a write is refused; the first test expects it exactly once.
constexpr const char* kCannotWrite = "KelInputManager wayland requestWrite can not write";

// Android's side: maps the queue from the descriptor it was handed and honours the two bits.
class Reader {
 public:
  // The false keeps the read and write positions already in the queue rather than resetting them,
  // so events written before the mapping are not lost.
  explicit Reader(const MQDescriptorSync<CompatEvent>& desc)
      : queue_(std::make_unique<Queue>(desc, false)) {
    // The flag is made only for a valid queue, so valid() covers both.
    if (queue_->isValid()) EventFlag::createEventFlag(queue_->getEventFlagWord(), &flag_);
  }
  ~Reader() {
    if (flag_) EventFlag::deleteEventFlag(&flag_);
  }
  bool valid() const { return flag_ != nullptr; }
  size_t Available() const { return queue_->availableToRead(); }
  // Waits for count events, reads them and tells the writer there is room.
  std::vector<CompatEvent> Read(size_t count) {
    std::vector<CompatEvent> events(count);
    // Waits up to 5 s (in nanoseconds) for the write bit, then sets the read bit to wake a writer
    // waiting for room. A timeout or failure yields an empty vector rather than partial data.
    if (!queue_->readBlocking(events.data(), count, kEventFlagRead, kEventFlagWrite,
                              5'000'000'000LL, flag_)) {
      events.clear();
    }
    return events;
  }
  dev_t Inode() const {
    struct stat st {};
    // The first descriptor in the handle backs the queue's memory, so two distinct queues show
    // distinct inodes.
    fstat(queue_->getDesc()->handle()->data[0], &st);
    return st.st_ino;
  }

 private:
  std::unique_ptr<Queue> queue_;
  EventFlag* flag_ = nullptr;
};

std::unique_ptr<Reader> Fetch(IKelInputManager* manager, bool* ok = nullptr) {
  std::unique_ptr<Reader> reader;
  bool result = false;
  // result stays false and reader null if the callback reports failure; ok is optional.
  manager->configureClientInboxSyncReadWrite(
      [&](bool ret, const MQDescriptorSync<CompatEvent>& desc) {
        result = ret;
        if (ret) reader = std::make_unique<Reader>(desc);
      });
  if (ok) *ok = result;
  return reader;
}

std::vector<CompatEvent> Batch(size_t count, int32_t first_value) {
  std::vector<CompatEvent> events;
  for (size_t i = 0; i < count; ++i) {
    // Values count up from first_value: Batch(3, 10) gives 10, 11, 12. All events share the same
    // device, type and code.
    events.push_back(KelInputManager::MakeEvent(-6, 2, 0, first_value + static_cast<int>(i),
                                                KelInputManager::Now()));
  }
  return events;
}

std::vector<int32_t> Values(const std::vector<CompatEvent>& events) {
  std::vector<int32_t> values;
  for (const CompatEvent& e : events) values.push_back(e.value);
  return values;
}

// Fills the queue in batches until only `room` elements are free.
void Fill(KelInputManager* manager, size_t room) {
  // For room 5 this writes kQueueElements - 5 events in chunks of at most 1000. Each chunk must
  // fit, or the test fails.
  size_t left = kQueueElements - room;
  while (left > 0) {
    const size_t n = std::min<size_t>(left, 1000);
    ASSERT_TRUE(manager->requestWrite(Batch(n, 0)));
    left -= n;
  }
}

// A thread that writes one batch; knows its kernel thread id so a test can see it park.
class Writer {
 public:
  Writer(KelInputManager* manager, std::vector<CompatEvent> batch)
      : manager_(manager), thread_([this, manager, batch = std::move(batch)] {
          // The kernel thread id names the thread's entry under /proc.
          tid_ = static_cast<pid_t>(syscall(SYS_gettid));
          result_ = manager->requestWrite(batch);
          done_ = true;
        }) {}
  ~Writer() {
    // Join may already have joined the thread.
    if (!thread_.joinable()) return;
    // A test that failed half-way must not hang on a write that nobody will make room for.
    if (!done_) manager_->Close();
    thread_.join();
  }
  // Polls (without sleeping) until the thread is asleep in the kernel: blocked in its wait. On a
  // busy machine the thread may take long to be scheduled at all, hence the generous limit.
  bool WaitUntilBlocked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (done_) return false;  // it never waited
      const pid_t tid = tid_.load();
      if (tid == 0) {
        std::this_thread::yield();
        continue;
      }
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string line;
      std::getline(stat, line);
      // The state letter follows the ") " after the name. rfind is used because the name itself
      // may contain ')'. In "1234 (w) S ..." the 'S', a sleep, is two past the paren.
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') {
        return true;
      }
      std::this_thread::yield();
    }
    return false;
  }
  bool Join() {
    thread_.join();
    // result_ is not atomic; it is read only after join, which orders it after the thread's write.
    return result_;
  }
  bool done() const { return done_; }

 private:
  KelInputManager* manager_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  bool result_ = false;
  std::thread thread_;
};

class KelInputManagerTest : public ::testing::Test {
 protected:
  LogCapture log;
  // Each test starts with a fresh manager that has handed out no queue.
  sp<KelInputManager> manager = new KelInputManager();
};

TEST_F(KelInputManagerTest, BatchesBeforeTheFirstFetchAreDropped) {
  EXPECT_FALSE(manager->requestWrite(Batch(3, 1)));
  EXPECT_EQ(log.Count(kTag, kError, kCannotWrite), 1u);
}

TEST_F(KelInputManagerTest, AFetchedQueueCarriesBatchesWhole) {
  bool ok = false;
  auto reader = Fetch(manager.get(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(reader && reader->valid());
  EXPECT_TRUE(log.Contains(kTag, 4, "KelInputManager FmqOutbox is ready"));
  const auto batch = Batch(3, 10);
  ASSERT_TRUE(manager->requestWrite(batch));
  const auto read = reader->Read(3);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(Values(read), (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(read[0].timeSec, batch[0].timeSec);
  EXPECT_EQ(read[0].timeNsec, batch[0].timeNsec);
  EXPECT_EQ(read[0].deviceId, -6);
  EXPECT_EQ(read[0].type, 2);
}

TEST_F(KelInputManagerTest, ASecondFetchGivesANewQueueThatTakesTheWrites) {
  auto first = Fetch(manager.get());
  auto second = Fetch(manager.get());
  ASSERT_TRUE(first && second);
  // Different inodes show the second fetch made new memory, not a second view of the first queue.
  EXPECT_NE(first->Inode(), second->Inode());
  ASSERT_TRUE(manager->requestWrite(Batch(2, 7)));
  EXPECT_EQ(first->Available(), 0u);
  EXPECT_EQ(Values(second->Read(2)), (std::vector<int32_t>{7, 8}));
}

TEST_F(KelInputManagerTest, ReplacedQueuesAreReleased) {
  // The baseline is taken with one queue alive. Each fetch discards its reader at once, so the
  // count stays equal only if every replaced queue is released.
  Fetch(manager.get());
  const int fds = CountOpenFds();
  for (int i = 0; i < 10; ++i) Fetch(manager.get());
  EXPECT_EQ(CountOpenFds(), fds);
}

TEST_F(KelInputManagerTest, ABatchThatDoesNotFitWaitsForRoomThenArrivesWhole) {
  auto reader = Fetch(manager.get());
  ASSERT_TRUE(reader);
  // Five slots are free, one short of the six-event batch.
  Fill(manager.get(), 5);
  ASSERT_EQ(reader->Available(), kQueueElements - 5);

  Writer writer(manager.get(), Batch(6, 100));
  ASSERT_TRUE(writer.WaitUntilBlocked());
  EXPECT_FALSE(writer.done());
  // The batch is not written in part while it waits.
  EXPECT_EQ(reader->Available(), kQueueElements - 5);  // nothing of the six yet

  ASSERT_EQ(reader->Read(1).size(), 1u);  // one more free: six fit
  EXPECT_TRUE(writer.Join());
  ASSERT_EQ(reader->Available(), kQueueElements);
  // Skips the filler, so the last six read are the waiting batch.
  reader->Read(kQueueElements - 6);
  EXPECT_EQ(Values(reader->Read(6)), (std::vector<int32_t>{100, 101, 102, 103, 104, 105}));
}

TEST_F(KelInputManagerTest, AWriteWaitingOnAReplacedQueueGoesToTheNewOne) {
  auto old_reader = Fetch(manager.get());
  ASSERT_TRUE(old_reader);
  Fill(manager.get(), 0);
  Writer writer(manager.get(), Batch(4, 50));
  ASSERT_TRUE(writer.WaitUntilBlocked());

  // The new fetch replaces the full queue; the parked write completes into the new one, and the
  // old queue stays full.
  auto new_reader = Fetch(manager.get());  // the reader restarted
  ASSERT_TRUE(new_reader);
  EXPECT_TRUE(writer.Join());
  EXPECT_EQ(Values(new_reader->Read(4)), (std::vector<int32_t>{50, 51, 52, 53}));
  EXPECT_EQ(old_reader->Available(), kQueueElements);
}

TEST_F(KelInputManagerTest, CloseEndsAWaitingWrite) {
  auto reader = Fetch(manager.get());
  Fill(manager.get(), 0);
  Writer writer(manager.get(), Batch(1, 1));
  ASSERT_TRUE(writer.WaitUntilBlocked());
  // Close wakes the parked writer with false, and later writes are refused.
  manager->Close();
  EXPECT_FALSE(writer.Join());
  EXPECT_FALSE(manager->requestWrite(Batch(1, 1)));
}

TEST_F(KelInputManagerTest, AClosedManagerHandsOutNoQueue) {
  Fetch(manager.get());
  manager->Close();
  const int fds = CountOpenFds();
  bool answered = false, ok = true;
  // ok and descriptors start at values the callback must change, so the checks prove it ran.
  size_t descriptors = 1;
  manager->configureClientInboxSyncReadWrite(
      [&](bool ret, const MQDescriptorSync<CompatEvent>& desc) {
        answered = true;
        ok = ret;
        descriptors = desc.handle() ? desc.handle()->numFds : 0;
      });
  EXPECT_TRUE(answered);
  EXPECT_FALSE(ok);
  EXPECT_EQ(descriptors, 0u);
  EXPECT_EQ(CountOpenFds(), fds);  // no queue was made
  EXPECT_TRUE(log.Contains(kTag, kError, "KelInputManager FmqOutbox is not ready"));
  EXPECT_FALSE(manager->requestWrite(Batch(1, 1)));
}

TEST(CompatEventTimeTest, SplitsTheMonotonicClockIntoSecondsAndNanoseconds) {
  struct Case {
    int64_t nanos;
    int64_t sec;
    int64_t nsec;
  };
  const Case cases[] = {
      {0, 0, 0},
      {999'999'999, 0, 999'999'999},
      {1'000'000'000, 1, 0},
      {1'234'567'890'123, 1234, 567'890'123},
  };
  for (const Case& c : cases) {
    // 1'234'567'890'123 ns splits into 1234 s and 567'890'123 ns.
    const CompatEvent e = KelInputManager::MakeEvent(-5, 1, 30, 1, c.nanos);
    EXPECT_EQ(e.timeSec, c.sec) << c.nanos;
    EXPECT_EQ(e.timeNsec, c.nsec) << c.nanos;
  }
  const int64_t before = KelInputManager::Now();
  const CompatEvent e = KelInputManager::MakeEvent(-5, 1, 30, 1, KelInputManager::Now());
  const int64_t after = KelInputManager::Now();
  EXPECT_GE(e.timeNsec, 0);
  EXPECT_LT(e.timeNsec, 1'000'000'000);
  // The event's time lies between two readings of Now taken around it.
  EXPECT_GE(e.timeSec * 1'000'000'000 + e.timeNsec, before);
  EXPECT_LE(e.timeSec * 1'000'000'000 + e.timeNsec, after);
}

// Starts a platform on the compositor and fetches a queue from its registered input service, as
// Android's reader does.
void StartPlatformAndFetch(LogCapture& log, kel::testing::HostCompositor& compositor,
                           std::unique_ptr<WaylandPlatform>* platform,
                           sp<IKelInputManager>* service, std::unique_ptr<Reader>* reader) {
  ASSERT_GE(compositor.ExportClientSocket(), 0);
  *platform = std::make_unique<WaylandPlatform>();
  // getService is called only after the platform logs that its input thread is ready.
  ASSERT_TRUE(log.WaitFor(kTag, "android input thread is ready."));
  *service = IKelInputManager::getService("default");
  ASSERT_NE(*service, nullptr);
  *reader = Fetch(service->get());
  ASSERT_TRUE(*reader);
}

// Through the platform: the reader fetches the queue from the registered service, and the
// platform's destruction does not hang on a write that waits for room.
TEST(KelInputServiceTest, TheRegisteredServiceFeedsTheReaderAndShutdownEndsWaits) {
  LogCapture log;
  kel::testing::HostCompositor compositor;
  std::unique_ptr<WaylandPlatform> platform;
  sp<IKelInputManager> service;
  std::unique_ptr<Reader> reader;
  ASSERT_NO_FATAL_FAILURE(StartPlatformAndFetch(log, compositor, &platform, &service, &reader));
  KelInputManager* input = WaylandPlatform::GetAndroidInput();
  // The registered service is the platform's own input manager, so writes here reach the fetched
  // reader.
  ASSERT_EQ(static_cast<IKelInputManager*>(input), service.get());
  ASSERT_TRUE(input->requestWrite(Batch(2, 5)));
  EXPECT_EQ(Values(reader->Read(2)), (std::vector<int32_t>{5, 6}));

  Fill(input, 0);
  Writer writer(input, Batch(1, 9));
  ASSERT_TRUE(writer.WaitUntilBlocked());
  // Destroying the platform ends the parked write, which returns false.
  platform.reset();
  EXPECT_FALSE(writer.Join());
  // The environment is process-wide, so the variable is removed before the next test.
  unsetenv("WAYLAND_SOCKET");
}

// The service stays registered once the platform is gone (nothing unregisters a HIDL service); it
// must not keep the queue it handed out, with its memory and descriptor, alive.
TEST(KelInputServiceTest, DestroyingThePlatformReleasesTheQueue) {
  LogCapture log;
  // The baseline is taken before the compositor exists. The inner scope drops the service and
  // reader before the platform goes, and the outer one drops the compositor, so an equal count
  // means the queue was released.
  const int fds = CountOpenFds();
  {
    kel::testing::HostCompositor compositor;
    std::unique_ptr<WaylandPlatform> platform;
    {
      sp<IKelInputManager> service;
      std::unique_ptr<Reader> reader;
      ASSERT_NO_FATAL_FAILURE(StartPlatformAndFetch(log, compositor, &platform, &service, &reader));
      ASSERT_TRUE(WaylandPlatform::GetAndroidInput()->requestWrite(Batch(1, 3)));
      EXPECT_EQ(Values(reader->Read(1)), (std::vector<int32_t>{3}));
    }
    platform.reset();
    unsetenv("WAYLAND_SOCKET");
  }
  EXPECT_EQ(CountOpenFds(), fds);
}

}  // namespace
}  // namespace peloos
