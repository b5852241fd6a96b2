// The table of requests waiting for their response: each ends exactly once, by its response, by
// its time-out or when the table goes.
#include "events/events_pool.h"

#include <base/logging_testing.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "usb_test_support.h"

namespace {

using camerad_testing::ManualClock;
using camerad_testing::Responses;
using logging::LOGGING_ERROR;
using logging::testing::LogCapture;

constexpr uint64_t kNow = ManualClock::kStart;

TEST(EventsPoolTest, ResponseRunsItsCallbackOnceAndUnknownIdsAreLogged) {
  LogCapture log;
  Responses responses;
  EventsPool pool;
  EXPECT_TRUE(pool.Add(42, responses.Callback(0), 5'000'000));
  EXPECT_TRUE(pool.Dispatch(42, "answer"));
  EXPECT_FALSE(pool.Dispatch(42, "again"));
  EXPECT_FALSE(pool.Dispatch(7, "never asked"));
  EXPECT_EQ(responses.Get(0).calls, 1);
  EXPECT_EQ(responses.Get(0).payload, "answer");
  EXPECT_EQ(log.Count(LOGGING_ERROR, "Could not find a matched response 42"), 1u);
  EXPECT_EQ(log.Count(LOGGING_ERROR, "Could not find a matched response 7"), 1u);
  EXPECT_TRUE(pool.empty());
}

TEST(EventsPoolTest, ASecondRequestUnderTheSameIdIsReleasedUnrun) {
  Responses responses;
  EventsPool pool;
  EXPECT_TRUE(pool.Add(42, responses.Callback(0), 5'000'000));
  EXPECT_FALSE(pool.Add(42, responses.Callback(1), 60'000'000));
  EXPECT_TRUE(responses.Get(1).released);
  EXPECT_EQ(responses.Get(1).calls, 0);
  EXPECT_TRUE(pool.Dispatch(42, "first"));
  EXPECT_EQ(responses.Get(0).payload, "first");
}

TEST(EventsPoolTest, SweepEndsOnlyWhatIsPastItsTimeOut) {
  ManualClock clock;
  Responses responses;
  EventsPool pool(&clock);
  struct Entry {
    uint64_t id;
    uint64_t timeout;
    bool swept;  // at kNow + 5 s + 1 us
  };
  const std::vector<Entry> entries = {
      {kNow, 5'000'000, true},       // 5 s old and 1 us: past
      {kNow + 1, 5'000'000, false},  // exactly 5 s old: not yet
      {kNow - 55'000'000, 60'000'000, true},
      {kNow + 2, 60'000'000, false},
      {kNow + 3'600'000'000, 5'000'000, false},  // stamped by a clock that was ahead
      {(uint64_t{1} << 63) + 42, 0, false},      // any id a camera may send back
      {1, 0, true},
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(
        pool.Add(entries[i].id, responses.Callback(static_cast<int>(i)), entries[i].timeout));
  }
  clock.Advance(base::Microseconds(5'000'001));
  pool.Sweep();
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(responses.Get(static_cast<int>(i)).calls, entries[i].swept ? 1 : 0);
    EXPECT_TRUE(responses.Get(static_cast<int>(i)).payload.empty());
  }
  EXPECT_EQ(pool.size(), 4u);
}

TEST(EventsPoolTest, DestructionEndsEveryWaitingRequestWithAnEmptyPayload) {
  Responses responses;
  {
    EventsPool pool;
    for (int i = 0; i < 3; ++i) pool.Add(100 + i, responses.Callback(i), 5'000'000);
    pool.Dispatch(101, "answered");
  }
  EXPECT_EQ(responses.TotalCalls(), 3);
  EXPECT_EQ(responses.Get(0).payload, "");
  EXPECT_EQ(responses.Get(1).payload, "answered");
  EXPECT_EQ(responses.Get(2).payload, "");
}

TEST(EventsPoolTest, CallbacksRunWithoutTheLockSoTheyMayUseThePool) {
  ManualClock clock;
  EventsPool pool(&clock);
  int chained = 0;
  // A response that files the next request, and a time-out that answers another one.
  pool.Add(1, EventsPool::ResponseCallback([&](const std::string&) {
             pool.Add(2, EventsPool::ResponseCallback([&](const std::string&) { ++chained; }),
                      5'000'000);
           }),
           5'000'000);
  pool.Add(kNow, EventsPool::ResponseCallback([&](const std::string&) { pool.Dispatch(2, "x"); }),
           1);
  pool.Dispatch(1, "first");
  clock.Advance(base::Seconds(1));
  pool.Sweep();
  EXPECT_EQ(chained, 1);
  EXPECT_TRUE(pool.empty());
}

// Requests filed from several threads while responses and sweeps end them on others.
TEST(EventsPoolTest, EveryRequestEndsOnceUnderConcurrentUse) {
  ManualClock clock;
  Responses responses;
  EventsPool pool(&clock);
  constexpr int kThreads = 3;
  constexpr int kPerThread = 300;
  std::atomic<bool> sweeping{true};
  std::thread sweeper([&] {
    while (sweeping) {
      clock.Advance(base::Microseconds(50));
      pool.Sweep();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int index = t * kPerThread + i;
        // Odd ones are long overdue (the sweeper may end them at once), even ones far ahead.
        uint64_t id = i % 2 ? 1 + index : 4'000'000'000'000'000 + index;
        ASSERT_TRUE(pool.Add(id, responses.Callback(index), 60'000'000));
        if (i % 3 == 0) pool.Dispatch(id, "answer");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sweeping = false;
  sweeper.join();
  clock.Advance(base::Seconds(3'000'000'000));
  pool.Sweep();
  ASSERT_TRUE(responses.WaitForCalls(kThreads * kPerThread));
  for (int index = 0; index < kThreads * kPerThread; ++index) {
    EXPECT_EQ(responses.Get(index).calls, 1) << index;
  }
  EXPECT_TRUE(pool.empty());
}

}  // namespace
