/*
 * Checks the task scheduling library: sequenced pool runners run tasks one at a time in posting
 * order while separate sequences run side by side; delayed tasks wait out their delay; weak
 * pointers cancel tasks whose target is gone; shutdown drops pending work; replies reach the main
 * loop; and a runner refuses work once its executor is gone. Latch lets the test thread wait, with
 * a timeout, for pool threads to count down.
 */
#include <base/functional/bind.h>
#include <base/memory/weak_ptr.h>
#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>
#include <base/task/thread_pool.h>
#include <base/test/task_environment.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Signals from pool threads to the test thread.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  // Counting down past zero leaves the count at or below zero, so Wait stays satisfied.
  void CountDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ <= 0) cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a count already at zero before Wait and spurious wakeups; false means
    // the timeout passed, which the tests report instead of hanging.
    return cv_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_;
};

class TaskTest : public ::testing::Test {
 protected:
  base::test::TaskEnvironment env_{"task_test_pool"};
};

TEST_F(TaskTest, SequencedRunnerRunsInOrderWithoutOverlapWhileOthersRunInParallel) {
  constexpr int kTasks = 200;
  auto runner = base::ThreadPool::CreateSequencedTaskRunner({base::MayBlock()});
  std::vector<int> order;  // only touched inside the sequence
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> wrong_sequence{false};
  Latch done(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(runner->PostTask(FROM_HERE, base::BindOnce([&, i] {
                                   // inside counts running tasks of the sequence, so a nonzero
                                   // value on entry means two overlapped; order needs no lock for
                                   // the same reason.
                                   if (inside.fetch_add(1) != 0) overlapped = true;
                                   if (!runner->RunsTasksInCurrentSequence() ||
                                       base::SequencedTaskRunner::GetCurrentDefault() != runner) {
                                     wrong_sequence = true;
                                   }
                                   if (i % 16 == 0)
                                     std::this_thread::sleep_for(
                                         100us);  // widen any overlap window
                                   order.push_back(i);
                                   inside.fetch_sub(1);
                                   done.CountDown();
                                 })));
  }
  ASSERT_TRUE(done.Wait());
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(wrong_sequence);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(order[i], i);
  // The test thread itself is not part of the sequence.
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());

  // Two runners are two sequences: one may block while the other goes on.
  auto other = base::ThreadPool::CreateSequencedTaskRunner({base::MayBlock()});
  Latch release(1), other_ran(1), released(1);
  runner->PostTask(FROM_HERE, base::BindOnce([&] {
                     release.Wait();
                     released.CountDown();
                   }));
  other->PostTask(FROM_HERE, base::BindOnce([&] { other_ran.CountDown(); }));
  // other_ran counts down while runner's sequence is still blocked on release, so the second
  // sequence did not wait behind the first.
  EXPECT_TRUE(other_ran.Wait());
  release.CountDown();
  // Waiting for released keeps the blocked task from outliving the latches it refers to.
  EXPECT_TRUE(released.Wait());
}

TEST_F(TaskTest, DelayedTasksRunAfterTheirDelayAndInDueOrder) {
  auto runner = base::ThreadPool::CreateSequencedTaskRunner();
  std::mutex mutex;
  std::vector<std::pair<int, std::chrono::steady_clock::duration>> ran;
  Latch done(3);
  auto start = std::chrono::steady_clock::now();
  auto record = [&](int id) {
    std::lock_guard<std::mutex> lock(mutex);
    ran.emplace_back(id, std::chrono::steady_clock::now() - start);
    done.CountDown();
  };
  // Posted in reverse of due order: the expected order 0, 50, 200 follows the delays, not the
  // posting.
  runner->PostDelayedTask(FROM_HERE, base::BindOnce(record, 200), base::Milliseconds(200));
  runner->PostDelayedTask(FROM_HERE, base::BindOnce(record, 50), base::Milliseconds(50));
  runner->PostTask(FROM_HERE, base::BindOnce(record, 0));
  ASSERT_TRUE(done.Wait());
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0].first, 0);
  EXPECT_EQ(ran[1].first, 50);
  EXPECT_EQ(ran[2].first, 200);
  EXPECT_GE(ran[1].second, 50ms);
  EXPECT_GE(ran[2].second, 200ms);
}

// Counts Hit calls into a counter owned by the test; tasks bound to its weak pointers are the ones
// checked for cancellation.
class Target {
 public:
  explicit Target(std::atomic<int>* hits) : hits_(hits) {}
  void Hit() { ++*hits_; }
  base::WeakPtr<Target> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  std::atomic<int>* hits_;
  base::WeakPtrFactory<Target> weak_factory_{this};
};

TEST_F(TaskTest, PostedTaskHoldingAWeakPointerDoesNothingOnceTheTargetIsGone) {
  auto runner = base::ThreadPool::CreateSequencedTaskRunner();
  std::atomic<int> hits{0};
  auto target = std::make_unique<Target>(&hits);
  Latch gate(1), finished(1);
  // Block the sequence, queue work for the target, delete the target in the sequence before
  // that work, then let it go.
  runner->PostTask(FROM_HERE, base::BindOnce([&] { gate.Wait(); }));
  base::WeakPtr<Target> weak = target->GetWeakPtr();
  runner->PostTask(FROM_HERE, base::BindOnce(&Target::Hit, weak));
  // The deletion is queued behind the first Hit and ahead of the later two, all on one sequence.
  runner->DeleteSoon(FROM_HERE, std::move(target));
  runner->PostTask(FROM_HERE, base::BindOnce(&Target::Hit, weak));
  runner->PostDelayedTask(FROM_HERE, base::BindOnce(&Target::Hit, weak), base::Milliseconds(5));
  // Due at 10 ms, after the 5 ms Hit, so hits is read only after every Hit task had its turn.
  runner->PostDelayedTask(FROM_HERE, base::BindOnce([&] { finished.CountDown(); }),
                          base::Milliseconds(10));
  // Until here the sequence was blocked, so none of the tasks above ran before all were queued.
  gate.CountDown();
  ASSERT_TRUE(finished.Wait());
  EXPECT_EQ(hits, 1);  // the first Hit ran before the deletion, none after
}

TEST(ThreadPoolShutdownTest, ShutdownSkipsQueuedTasksCancelsDelayedOnesAndRefusesNewOnes) {
  // Its own pool rather than a fixture's, since the test shuts the pool down itself.
  base::ThreadPoolInstance::CreateAndStartWithDefaultParams("shutdown_pool");
  auto runner = base::ThreadPool::CreateSequencedTaskRunner();
  std::atomic<int> ran{0};
  Latch started(1), release(1);
  runner->PostTask(FROM_HERE, base::BindOnce([&] {
                     started.CountDown();
                     release.Wait();
                     ++ran;
                   }));
  // Queued behind the blocked task (+100) and delayed by 60 s (+1000); neither is expected to run,
  // so ran stays 1.
  runner->PostTask(FROM_HERE, base::BindOnce([&] { ran += 100; }));
  runner->PostDelayedTask(FROM_HERE, base::BindOnce([&] { ran += 1000; }), base::Seconds(60));
  ASSERT_TRUE(started.Wait());
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.CountDown();
  });
  // The running task is released about 20 ms in; the 5 s bound shows shutdown did not wait out the
  // 60 s delay.
  auto begin = std::chrono::steady_clock::now();
  base::ThreadPoolInstance::Set(nullptr);  // waits for the running task only
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  releaser.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(runner->PostTask(FROM_HERE, base::BindOnce([&] { ran += 10; })));
  EXPECT_EQ(ran, 1);
}

TEST_F(TaskTest, OneOffPoolTasksAndReplyToTheMainLoop) {
  base::RunLoop loop;
  auto main_runner = env_.GetMainThreadTaskRunner();
  std::thread::id worker, replied;
  base::ThreadPool::PostTask(FROM_HERE, base::BindOnce([&] {
                               worker = std::this_thread::get_id();
                               // The reply is posted from the pool thread to the main runner;
                               // loop.Run on the test thread runs it and returns after Quit.
                               main_runner->PostTask(FROM_HERE, base::BindOnce([&] {
                                                       replied = std::this_thread::get_id();
                                                       loop.Quit();
                                                     }));
                             }));
  loop.Run();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(replied, std::this_thread::get_id());
  EXPECT_TRUE(main_runner->RunsTasksInCurrentSequence());
}

TEST_F(TaskTest, MainLoopRunsDelayedTasksAndQuitBeforeRunReturnsAtOnce) {
  auto main_runner = env_.GetMainThreadTaskRunner();
  std::vector<int> order;
  base::RunLoop loop;
  main_runner->PostDelayedTask(FROM_HERE, base::BindOnce([&] {
                                 order.push_back(2);
                                 loop.Quit();
                               }),
                               base::Milliseconds(30));
  // Posted later but without delay, so it runs before the 30 ms task, giving order 1, 2.
  main_runner->PostTask(FROM_HERE, base::BindOnce([&] { order.push_back(1); }));
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  base::RunLoop quit_early;
  // Quit before Run is expected to make Run return at once rather than wait for tasks.
  quit_early.Quit();
  quit_early.Run();
}

TEST(TaskExecutorTest, RunnerOutlivingItsLoopRefusesTasks) {
  scoped_refptr<base::SingleThreadTaskRunner> runner;
  {
    base::SingleThreadTaskExecutor executor;
    runner = executor.task_runner();
    EXPECT_TRUE(runner->PostTask(FROM_HERE, base::BindOnce([] {})));
  }
  // runner is reference-counted and outlives executor, which ended at the closing brace; posting
  // to it is then expected to fail.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, base::BindOnce([] {})));
}

}  // namespace
