#include "fence_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "unique_timeline.h"

namespace peloos {
namespace {

using namespace std::chrono_literals;

// Plays the Wayland display thread: waits without a time-out on the watcher's descriptors (and
// one of its own to stop) and dispatches what signalled, until it is destroyed.
class Poller {
 public:
  explicit Poller(FenceWatcher& watcher)
      : watcher_(watcher), stop_(eventfd(0, EFD_CLOEXEC)), thread_([this] { Run(); }) {}
  ~Poller() {
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    thread_.join();
    close(stop_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  void Run() {
    for (;;) {
      std::vector<pollfd> fds = {{stop_, POLLIN, 0}};
      watcher_.AddPollFds(fds);
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      watcher_.Dispatch(fds.data() + 1, fds.size() - 1);
    }
  }

  FenceWatcher& watcher_;
  const int stop_;
  std::thread thread_;
};

// A fence at the timeline's next point, moved to a descriptor number far above any the process
// opens, so that seeing it closed cannot be confused with another thread reusing the number.
int HighFence(UniqueTimeline& timeline) {
  static std::atomic<int> next{900};
  const int fd = timeline.CreateNextTimelineFence();
  if (fd <= 0) return -1;
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, next++);
  close(fd);
  return high;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

template <typename Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(FenceWatcherTest, ACallbackRunsOnTheWatchingThreadOnceItsFenceSignals) {
  UniqueTimeline timeline("watch", 1, 0);
  FenceWatcher watcher;
  Poller poller(watcher);  // asleep with nothing to watch when the fence arrives
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  const int fence = HighFence(timeline);
  ASSERT_GT(fence, 0);
  const uint64_t id = watcher.Watch(UniqueFence(fence), [&] {
    ranOn = std::this_thread::get_id();
    ran = true;
  });
  EXPECT_NE(id, 0u);
  EXPECT_EQ(watcher.Watched(), 1u);

  // Not before the signal, however long the fence waits.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(IsOpen(fence));

  ASSERT_EQ(timeline.IncreaseTimelineToPoint(1), 0);
  ASSERT_TRUE(WaitFor([&] { return ran.load(); }));
  EXPECT_EQ(ranOn, poller.id());
  ASSERT_TRUE(WaitFor([&] { return !IsOpen(fence); })) << "the fence stays open after its callback";
  EXPECT_EQ(watcher.Watched(), 0u);
}

TEST(FenceWatcherTest, FencesRunInTheOrderTheySignal) {
  UniqueTimeline first("first", 1, 0), second("second", 2, 0);
  FenceWatcher watcher;
  Poller poller(watcher);
  std::mutex lock;
  std::vector<int> order;
  auto record = [&](int which) {
    return [&, which] {
      std::lock_guard<std::mutex> guard(lock);
      order.push_back(which);
    };
  };
  watcher.Watch(UniqueFence(HighFence(first)), record(1));
  watcher.Watch(UniqueFence(HighFence(second)), record(2));
  ASSERT_EQ(second.IncreaseTimelineToPoint(1), 0);
  ASSERT_TRUE(WaitFor([&] { return watcher.Watched() == 1; }));
  ASSERT_EQ(first.IncreaseTimelineToPoint(1), 0);
  ASSERT_TRUE(WaitFor([&] { return watcher.Watched() == 0; }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

TEST(FenceWatcherTest, AnInvalidFenceIsNotWatched) {
  FenceWatcher watcher;
  bool ran = false;
  EXPECT_EQ(watcher.Watch(UniqueFence(), [&] { ran = true; }), 0u);
  EXPECT_EQ(watcher.Watched(), 0u);
  EXPECT_FALSE(ran);
}

TEST(FenceWatcherTest, ACancelledWatchClosesItsFenceAndNeverRuns) {
  UniqueTimeline timeline("cancel", 1, 0);
  FenceWatcher watcher;
  Poller poller(watcher);
  std::atomic<bool> cancelledRan{false}, laterRan{false};
  const int fence = HighFence(timeline);
  const uint64_t id = watcher.Watch(UniqueFence(fence), [&] { cancelledRan = true; });
  watcher.Cancel(id);
  EXPECT_FALSE(IsOpen(fence));
  EXPECT_EQ(watcher.Watched(), 0u);
  watcher.Cancel(id);  // a second time, and an id never given: nothing happens
  watcher.Cancel(12345);

  // A watch after it is handled in a later round: by then the cancelled one would have run.
  ASSERT_EQ(timeline.IncreaseTimelineToPoint(1), 0);
  watcher.Watch(UniqueFence(HighFence(timeline)), [&] { laterRan = true; });
  ASSERT_EQ(timeline.IncreaseTimelineToPoint(2), 0);
  ASSERT_TRUE(WaitFor([&] { return laterRan.load(); }));
  EXPECT_FALSE(cancelledRan);
}

TEST(FenceWatcherTest, CancelWaitsForACallbackRunningOnTheWatchingThread) {
  UniqueTimeline timeline("running", 1, 0);
  FenceWatcher watcher;
  Poller poller(watcher);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  const uint64_t id = watcher.Watch(UniqueFence(HighFence(timeline)), [&] {
    started.set_value();
    released.wait();
    returned = true;
  });
  ASSERT_EQ(timeline.IncreaseTimelineToPoint(1), 0);
  started.get_future().wait();

  std::future<bool> cancel = std::async(std::launch::async, [&] {
    watcher.Cancel(id);
    return returned.load();  // whoever cancels may free what the callback uses from here on
  });
  EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(cancel.get());
}

TEST(FenceWatcherTest, ACallbackMayCancelItsOwnWatch) {
  UniqueTimeline timeline("self", 1, 0);
  FenceWatcher watcher;
  Poller poller(watcher);
  std::atomic<uint64_t> id{0};
  std::atomic<bool> done{false};
  id = watcher.Watch(UniqueFence(HighFence(timeline)), [&] {
    watcher.Cancel(id);  // on the watching thread: must not wait for itself
    done = true;
  });
  ASSERT_EQ(timeline.IncreaseTimelineToPoint(1), 0);
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
}

TEST(FenceWatcherTest, DestroyingTheWatcherClosesItsFencesWithoutRunningThem) {
  UniqueTimeline timeline("destroy", 1, 0);
  auto watcher = std::make_unique<FenceWatcher>();
  bool ran = false;
  const int a = HighFence(timeline), b = HighFence(timeline);
  watcher->Watch(UniqueFence(a), [&] { ran = true; });
  watcher->Watch(UniqueFence(b), [&] { ran = true; });
  ASSERT_EQ(timeline.IncreaseTimelineToPoint(2), 0);
  watcher.reset();
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace peloos
