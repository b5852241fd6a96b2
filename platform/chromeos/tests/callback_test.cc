/*
 * These tests pin down the base callback, weak-pointer and observer-list behaviour that the daemon
 * code relies on. Bound arguments go before unbound ones, once-callbacks carry move-only values
 * and are used up when run, and calls bound to a weak receiver are skipped once it is gone.
 * Weak-pointer invalidation is exercised while other threads take or check pointers at the same
 * time. Observer lists tolerate removal during notification and treat a duplicate add as fatal.
 */
#include <base/functional/bind.h>
#include <base/functional/callback.h>
#include <base/memory/weak_ptr.h>
#include <base/observer_list.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A receiver whose total shows which bound calls actually ran.
class Counter {
 public:
  void Add(int n) { total_ += n; }
  int Sum(int a, int b) const { return a + b + total_; }
  int total() const { return total_; }
  base::WeakPtr<Counter> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }

 private:
  int total_ = 0;
  // Declared last, so it is destroyed first and its weak pointers are invalidated before the rest
  // of the object goes away.
  base::WeakPtrFactory<Counter> weak_factory_{this};
};

TEST(CallbackTest, BoundArgumentsComeFirstAndUnboundFollow) {
  auto concat = [](const std::string& a, const std::string& b, int n) {
    return a + b + std::to_string(n);
  };
  // "x" and "y" are bound and 3 is supplied at Run, which gives "xy3"; running by rvalue leaves
  // once null afterwards.
  base::OnceCallback<std::string(int)> once = base::BindOnce(concat, "x", std::string("y"));
  EXPECT_EQ(std::move(once).Run(3), "xy3");
  EXPECT_TRUE(once.is_null());

  base::RepeatingCallback<std::string(const std::string&, int)> rep =
      base::BindRepeating(concat, "p");
  EXPECT_EQ(rep.Run("q", 1), "pq1");
  EXPECT_EQ(rep.Run("r", 2), "pr2");
}

TEST(CallbackTest, OnceCallbackCarriesMoveOnlyArguments) {
  auto take = [](std::unique_ptr<int> p, int add) { return *p + add; };
  auto cb = base::BindOnce(take, std::make_unique<int>(40));
  EXPECT_EQ(std::move(cb).Run(2), 42);
}

TEST(CallbackTest, MethodOnWeakReceiverIsSkippedOnceTheReceiverIsGone) {
  auto counter = std::make_unique<Counter>();
  // Bound to a weak pointer: after the reset the call is dropped, so the total stays at 2 + 3 = 5.
  auto add = base::BindRepeating(&Counter::Add, counter->GetWeakPtr());
  add.Run(2);
  add.Run(3);
  EXPECT_EQ(counter->total(), 5);
  counter.reset();
  add.Run(4);  // must not touch freed memory (ASan would say so)
  // A default-constructed WeakPtr is null from the start, so this call is skipped as well.
  base::OnceClosure once = base::BindOnce(&Counter::Add, base::WeakPtr<Counter>(), 1);
  std::move(once).Run();
}

TEST(CallbackTest, InvalidatedFactoryDropsEarlierPointersButHandsOutNewOnes) {
  Counter counter;
  base::WeakPtrFactory<Counter> factory(&counter);
  base::WeakPtr<Counter> first = factory.GetWeakPtr();
  // Invalidation clears the pointers handed out so far, but the factory keeps working for new
  // ones.
  factory.InvalidateWeakPtrs();
  EXPECT_EQ(first.get(), nullptr);
  EXPECT_EQ(factory.GetWeakPtr().get(), &counter);
}

// A device's weak pointers are taken on the bus thread, its own runner and the wrapper's runner
// at once; none taken before an invalidation may survive it.
TEST(WeakPtrTest, PointersTakenOnManyThreadsAtOnceAllDieWithTheInvalidation) {
  constexpr int kThreads = 4;
  // 300 rounds make thread interleavings more likely to vary; the spin on ready releases all
  // kThreads at about the same moment.
  for (int round = 0; round < 300; ++round) {
    Counter counter;
    base::WeakPtrFactory<Counter> factory(&counter);
    std::atomic<int> ready{0};
    std::vector<base::WeakPtr<Counter>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        taken[i] = factory.GetWeakPtr();
      });
    }
    // Every thread is joined before the invalidation, so each pointer in taken predates it and has
    // to read null.
    for (auto& thread : threads) thread.join();
    factory.InvalidateWeakPtrs();
    for (const auto& weak : taken) ASSERT_EQ(weak.get(), nullptr) << "round " << round;
    EXPECT_EQ(factory.GetWeakPtr().get(), &counter);
  }
}

TEST(WeakPtrTest, TakingAndInvalidatingOnDifferentThreadsIsSafe) {
  Counter counter;
  base::WeakPtrFactory<Counter> factory(&counter);
  std::atomic<bool> running{true};
  std::thread invalidator([&] {
    for (int i = 0; i < 2000; ++i) factory.InvalidateWeakPtrs();
    running = false;
  });
  // While the other thread invalidates 2000 times, each pointer taken here must read either null
  // or &counter.
  while (running) {
    base::WeakPtr<Counter> weak = factory.GetWeakPtr();
    Counter* target = weak.get();
    ASSERT_TRUE(target == nullptr || target == &counter);
    (void)factory.HasWeakPtrs();
  }
  invalidator.join();
  EXPECT_EQ(factory.GetWeakPtr().get(), &counter);
}

TEST(CallbackTest, MethodsOnRawAndUnretainedReceiversAndCurrying) {
  Counter counter;
  base::BindOnce(&Counter::Add, base::Unretained(&counter), 7).Run();
  base::BindOnce(&Counter::Add, &counter).Run(1);
  // Add(7) and Add(1) leave total at 8, so Sum(1, 2) gives 1 + 2 + 8 = 11; the curried Add(2) then
  // brings the total to 10.
  EXPECT_EQ(base::BindRepeating(&Counter::Sum, &counter, 1).Run(2), 11);
  base::OnceCallback<void(int)> inner = base::BindOnce(&Counter::Add, &counter);
  base::OnceClosure curried = base::BindOnce(std::move(inner), 2);
  std::move(curried).Run();
  EXPECT_EQ(counter.total(), 10);
}

TEST(CallbackTest, RepeatingConvertsToOnceAndDoNothingFitsAnySignature) {
  int runs = 0;
  base::RepeatingClosure rep = base::BindRepeating([&runs] { ++runs; });
  // Copying into a OnceClosure leaves rep usable, so the two runs make runs equal 2.
  base::OnceClosure once = rep;
  std::move(once).Run();
  rep.Run();
  EXPECT_EQ(runs, 2);
  base::OnceCallback<void(int, const std::string&)> nothing = base::DoNothing();
  std::move(nothing).Run(1, "x");
}

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void OnEvent(int value) = 0;
};

class RecordingObserver : public Observer {
 public:
  void OnEvent(int value) override { seen.push_back(value); }
  std::vector<int> seen;
};

TEST(ObserverListTest, NotifiesInOrderAndToleratesRemovalDuringNotification) {
  base::ObserverList<Observer> list;
  RecordingObserver a, b;
  list.AddObserver(&a);
  list.AddObserver(&b);
  // a is visited first and gets 1; b is removed before its turn, so it never sees either event.
  for (Observer& o : list) {
    o.OnEvent(1);
    list.RemoveObserver(&b);
  }
  for (Observer& o : list) o.OnEvent(2);
  EXPECT_EQ(a.seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(b.seen.empty());
  EXPECT_TRUE(list.HasObserver(&a));
  EXPECT_FALSE(list.HasObserver(&b));
}

TEST(ObserverListDeathTest, AddingTheSameObserverTwiceIsFatal) {
  base::ObserverList<Observer> list;
  RecordingObserver a;
  list.AddObserver(&a);
  // The death message is matched against base's check text for a duplicate add.
  EXPECT_DEATH(list.AddObserver(&a), "Observers can only be added once!");
}

}  // namespace
