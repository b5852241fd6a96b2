// Task runners on Asio: the process pool is an asio::thread_pool, a sequence is a strand of it,
// delayed tasks wait on steady timers; a thread's message loop is an io_context.

#include <base/logging.h>
#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>
#include <base/task/thread_pool.h>
#include <base/test/task_environment.h>

#include <asio/defer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

namespace internal {

namespace {
// The sequence whose task runs on this thread right now; set by ScopedCurrentRunner, read by
// GetCurrentDefault and RunsTasksInCurrentSequence.
thread_local SequencedTaskRunner* g_current_runner = nullptr;
// The innermost SingleThreadTaskExecutor on this thread; each executor restores its predecessor
// when destroyed.
thread_local SingleThreadTaskExecutor* g_current_executor = nullptr;
}  // namespace

// Saving the previous runner lets nested scopes restore it on exit, innermost first.
ScopedCurrentRunner::ScopedCurrentRunner(SequencedTaskRunner* runner)
    : previous_(g_current_runner) {
  g_current_runner = runner;
}
ScopedCurrentRunner::~ScopedCurrentRunner() { g_current_runner = previous_; }
SequencedTaskRunner* CurrentRunner() { return g_current_runner; }

// Shared state of one pool: the asio thread pool, the shut-down flag and weak handles to the
// pending delay timers, so Shutdown can cancel them. Runners hold it by shared_ptr, so it lives as
// long as any of them.
class PoolCore {
 public:
  explicit PoolCore(size_t threads) : pool(threads) {}

  using Strand = asio::strand<asio::thread_pool::executor_type>;

  bool shut_down() const { return shut_down_.load(std::memory_order_acquire); }

  // Posts task to strand now or after delay. Timers are armed on the strand itself so that the
  // cancel issued at shutdown is ordered after the arm.
  bool Post(const Strand& strand, OnceClosure task, TimeDelta delay) {
    // Checking the flag and posting under one lock means nothing gets posted after Shutdown has
    // set the flag and collected the timers.
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down()) return false;
    if (!delay.is_positive()) {
      asio::post(strand, [task = std::move(task), this]() mutable {
        // A task still queued when shutdown begins is destroyed without running.
        if (!shut_down()) std::move(task).Run();
      });
      return true;
    }
    auto timer = std::make_shared<asio::steady_timer>(strand);
    // The list holds weak pointers while the handlers hold the timer itself, so it lives until its
    // wait completes; entry stays valid because std::list iterators survive erasing other
    // elements.
    auto entry = timers_.insert(timers_.end(), timer);
    asio::post(strand, [this, timer, entry, delay, task = std::move(task)]() mutable {
      // Expiry is counted from when this handler runs on the strand, so any wait on the strand
      // adds to the delay.
      timer->expires_after(delay.ToChrono());
      timer->async_wait(
          [this, timer, entry, task = std::move(task)](const std::error_code& ec) mutable {
            {
              std::lock_guard<std::mutex> lock(mutex_);
              timers_.erase(entry);
            }
            // A cancelled wait arrives with an error code, so its task is destroyed unrun.
            if (!ec && !shut_down()) std::move(task).Run();
          });
    });
    return true;
  }

  // Runs handler on the pool. A continuation (work of the handler running now, which is about to
  // end) waits behind the queued work on this same thread instead of waking another one.
  template <typename Handler>
  bool Run(Handler handler, bool continuation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shut_down()) return false;
    if (continuation) {
      asio::defer(pool, std::move(handler));
    } else {
      asio::post(pool, std::move(handler));
    }
    return true;
  }

  void Shutdown() {
    std::vector<std::shared_ptr<asio::steady_timer>> pending;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Only the first call shuts down; later calls return at once.
      if (shut_down()) return;
      shut_down_.store(true, std::memory_order_release);
      for (auto& weak : timers_) {
        // Timers that already fired have expired weak pointers and are skipped.
        if (auto timer = weak.lock()) pending.push_back(std::move(timer));
      }
    }
    for (auto& timer : pending) {
      asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
    // join returns only when no work is left, which needs every cancelled timer's handler to have
    // completed.
    pool.join();
  }

  asio::thread_pool pool;

 private:
  // Read without the mutex on task paths; the acquire loads pair with the release store in
  // Shutdown.
  std::atomic<bool> shut_down_{false};
  std::mutex mutex_;
  std::list<std::weak_ptr<asio::steady_timer>> timers_;
};

}  // namespace internal

namespace {

// A sequence keeps its own queue and runs on one pool thread at a time. The thread that runs it
// takes the tasks queued when it starts, then, if more came meanwhile, queues the sequence behind
// the pool's other work on the same thread: a sequence that posts to itself does not wake and
// hop to another thread for every task, and does not keep the thread from others either.
class PooledSequencedTaskRunner final : public SequencedTaskRunner {
 public:
  explicit PooledSequencedTaskRunner(std::shared_ptr<internal::PoolCore> core)
      : core_(std::move(core)), timers_(asio::make_strand(core_->pool.get_executor())) {}

  bool PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) override {
    // A task with no positive delay goes straight to the sequence's queue.
    if (!delay.is_positive()) return Enqueue(std::move(task));
    // The timer hands the task to the queue when it is due; timers of one sequence fire in turn.
    auto self = Self();
    // The closure keeps the runner alive through self until the timer fires or is cancelled.
    return core_->Post(timers_, OnceClosure([self, task = std::move(task)]() mutable {
                         self->Enqueue(std::move(task));
                       }),
                       delay);
  }

  // True only within RunQueued's scope, on the thread currently running this sequence.
  bool RunsTasksInCurrentSequence() const override { return internal::CurrentRunner() == this; }

 private:
  std::shared_ptr<PooledSequencedTaskRunner> Self() {
    return std::static_pointer_cast<PooledSequencedTaskRunner>(shared_from_this());
  }

  bool Enqueue(OnceClosure task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (core_->shut_down()) return false;
      queue_.push_back(std::move(task));
      // scheduled_ lets at most one RunQueued be pending or running per sequence, which keeps the
      // sequence's tasks one at a time and in order.
      if (scheduled_) return true;
      scheduled_ = true;
    }
    auto self = Self();
    if (!core_->Run([self] { self->RunQueued(); }, false)) {
      Drop();  // shut down meanwhile: nothing will run them
      return false;
    }
    return true;
  }

  void RunQueued() {
    size_t turn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The turn is fixed now: with 3 tasks queued, if the first posts 2 more, this turn runs 3
      // and the other 2 wait for a deferred turn.
      turn = queue_.size();
    }
    {
      internal::ScopedCurrentRunner current(this);
      for (; turn > 0; --turn) {
        OnceClosure task;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        // The popped task is destroyed unrun as the loop is left.
        if (core_->shut_down()) break;
        std::move(task).Run();
      }
    }
    // After shutdown the rest of the queue is destroyed rather than run.
    if (core_->shut_down()) {
      Drop();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // scheduled_ is cleared under the lock Enqueue takes, so any task added after this point
      // schedules a new turn.
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
    }
    auto self = Self();
    // Passed as a continuation, so the next turn is deferred behind other queued work on this
    // thread.
    if (!core_->Run([self] { self->RunQueued(); }, true)) Drop();
  }

  // Destroys the queued tasks (outside the lock: they may hold this runner).
  void Drop() {
    // Declared before the lock guard, so the swapped-out tasks are destroyed after the mutex is
    // released.
    std::deque<OnceClosure> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(queue_);
    scheduled_ = false;
  }

  std::shared_ptr<internal::PoolCore> core_;
  // Strand used only for this sequence's delay timers, which keeps them firing one after another.
  internal::PoolCore::Strand timers_;
  std::mutex mutex_;
  std::deque<OnceClosure> queue_;
  bool scheduled_ = false;  // a pool thread runs the queue or will
};

std::mutex g_instance_mutex;
std::unique_ptr<ThreadPoolInstance> g_instance;

// Fails hard if no instance is set or it was never started; returning the shared core keeps the
// pool alive through the caller's post.
std::shared_ptr<internal::PoolCore> CurrentCore() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  CHECK(g_instance && g_instance->core())
      << "The thread pool must be created and started before tasks are posted to it";
  return g_instance->core();
}

}  // namespace

scoped_refptr<SequencedTaskRunner> SequencedTaskRunner::GetCurrentDefault() {
  // Inside a pool sequence or loop task the scoped runner is set; otherwise it falls back to this
  // thread's executor, and null when there is neither.
  if (SequencedTaskRunner* runner = internal::CurrentRunner()) return runner->shared_from_this();
  if (SingleThreadTaskExecutor* executor = SingleThreadTaskExecutor::Current()) {
    return executor->task_runner();
  }
  return nullptr;
}

bool SequencedTaskRunner::HasCurrentDefault() { return GetCurrentDefault() != nullptr; }

scoped_refptr<SingleThreadTaskRunner> SingleThreadTaskRunner::GetCurrentDefault() {
  // Null when the current runner is a pool sequence, which is not a SingleThreadTaskRunner.
  return std::dynamic_pointer_cast<SingleThreadTaskRunner>(
      SequencedTaskRunner::GetCurrentDefault());
}

bool SingleThreadTaskRunner::HasCurrentDefault() { return GetCurrentDefault() != nullptr; }

// ThreadPoolInstance

ThreadPoolInstance::ThreadPoolInstance(const std::string& name) : name_(name) {}

// Destroying an instance shuts its pool down and joins its threads.
ThreadPoolInstance::~ThreadPoolInstance() { Shutdown(); }

void ThreadPoolInstance::Start(const InitParams& params) {
  CHECK(!core_) << "Thread pool " << name_ << " started twice";
  // A positive requested count is used as is; otherwise at least 4, e.g. 2 hardware threads give 4
  // and 16 give 16.
  thread_count_ = params.max_num_foreground_threads > 0
                      ? params.max_num_foreground_threads
                      : static_cast<int>(std::max(4u, std::thread::hardware_concurrency()));
  core_ = std::make_shared<internal::PoolCore>(thread_count_);
}

void ThreadPoolInstance::Shutdown() {
  // Does nothing if Start was never called.
  if (core_) core_->Shutdown();
}

void ThreadPoolInstance::Create(const std::string& name) {
  Set(std::make_unique<ThreadPoolInstance>(name));
}

void ThreadPoolInstance::CreateAndStartWithDefaultParams(const std::string& name) {
  auto instance = std::make_unique<ThreadPoolInstance>(name);
  // Started before it is published, so Get never returns it unstarted.
  instance->StartWithDefaultParams();
  Set(std::move(instance));
}

ThreadPoolInstance* ThreadPoolInstance::Get() {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  return g_instance.get();
}

void ThreadPoolInstance::Set(std::unique_ptr<ThreadPoolInstance> instance) {
  std::unique_ptr<ThreadPoolInstance> old;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    // The swap happens under the lock; the old instance is only shut down after the lock is
    // released.
    old = std::move(g_instance);
    g_instance = std::move(instance);
  }
  old.reset();  // shuts the old pool down outside the lock
}

// ThreadPool

bool ThreadPool::PostDelayedTask(const Location&, const TaskTraits&, OnceClosure task,
                                 TimeDelta delay) {
  auto core = CurrentCore();
  // Each plainly posted task gets a fresh strand, so such tasks are not ordered with one another.
  return core->Post(asio::make_strand(core->pool.get_executor()), std::move(task), delay);
}

bool ThreadPool::PostTaskAndReply(const Location& from_here, const TaskTraits& traits,
                                  OnceClosure task, OnceClosure reply) {
  // Taken on the posting thread, so the reply returns to the poster's sequence.
  auto reply_runner = SequencedTaskRunner::GetCurrentDefault();
  CHECK(reply_runner) << "PostTaskAndReply needs a sequence to reply to";
  return PostTask(from_here, traits,
                  OnceClosure([task = std::move(task), reply = std::move(reply), reply_runner,
                               from_here]() mutable {
                    std::move(task).Run();
                    // The reply is posted only after task has run on the pool.
                    reply_runner->PostTask(from_here, std::move(reply));
                  }));
}

scoped_refptr<SequencedTaskRunner> ThreadPool::CreateSequencedTaskRunner(const TaskTraits&) {
  return std::make_shared<PooledSequencedTaskRunner>(CurrentCore());
}

// SingleThreadTaskExecutor

class SingleThreadTaskExecutor::Impl {
 public:
  // The work guard keeps io.run() from returning when the queue empties, so only a stop ends a
  // RunLoop::Run; thread records the creating thread.
  Impl() : work(io.get_executor()), thread(std::this_thread::get_id()) {}

  bool Post(std::shared_ptr<SingleThreadTaskRunner> runner, OnceClosure task, TimeDelta delay) {
    std::lock_guard<std::mutex> lock(mutex);
    // After Stop, posts are refused and return false.
    if (!alive) return false;
    auto run = [this, runner = std::move(runner), task = std::move(task)]() mutable {
      {
        internal::ScopedCurrentRunner current(runner.get());
        std::move(task).Run();
      }
      // Iterates a copy so an observer can remove itself inside DidProcessTask; observers hear
      // about every task, delayed ones included.
      for (TaskObserver* observer : std::vector<TaskObserver*>(observers)) {
        observer->DidProcessTask();
      }
    };
    if (!delay.is_positive()) {
      asio::post(io, std::move(run));
    } else {
      // The timer is created on the loop thread and kept alive by its own handler until it fires.
      asio::post(io, [this, delay, run = std::move(run)]() mutable {
        auto timer = std::make_shared<asio::steady_timer>(io, delay.ToChrono());
        timer->async_wait([timer, run = std::move(run)](const std::error_code& ec) mutable {
          // Timers cancelled when the io_context is destroyed report an error, so their tasks
          // never run.
          if (!ec) run();
        });
      });
    }
    return true;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    alive = false;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread::id thread;
  std::vector<TaskObserver*> observers;  // touched on the loop's thread only

 private:
  std::mutex mutex;
  bool alive = true;
};

namespace {

class LoopTaskRunner final : public SingleThreadTaskRunner {
 public:
  explicit LoopTaskRunner(std::weak_ptr<SingleThreadTaskExecutor::Impl> impl,
                          std::thread::id thread)
      : impl_(std::move(impl)), thread_(thread) {}

  bool PostDelayedTask(const Location&, OnceClosure task, TimeDelta delay) override {
    // Held weakly: once the executor is gone, posting returns false instead of reaching freed
    // state.
    auto impl = impl_.lock();
    if (!impl) return false;
    return impl->Post(std::static_pointer_cast<SingleThreadTaskRunner>(shared_from_this()),
                      std::move(task), delay);
  }

  bool RunsTasksInCurrentSequence() const override {
    // Also false once the executor is gone, even on its own thread.
    return std::this_thread::get_id() == thread_ && !impl_.expired();
  }

 private:
  std::weak_ptr<SingleThreadTaskExecutor::Impl> impl_;
  std::thread::id thread_;
};

}  // namespace

SingleThreadTaskExecutor::SingleThreadTaskExecutor()
    : impl_(std::make_shared<Impl>()),
      runner_(std::make_shared<LoopTaskRunner>(impl_, std::this_thread::get_id())),
      previous_(internal::g_current_executor) {
  // Executors nest per thread; each destructor restores previous_, so they unwind innermost first.
  internal::g_current_executor = this;
}

SingleThreadTaskExecutor::~SingleThreadTaskExecutor() {
  // Stopped first so tasks posted during teardown are refused.
  impl_->Stop();
  internal::g_current_executor = previous_;
  // Tasks that never ran are destroyed with the io_context, on this thread.
  impl_->work.reset();
  impl_.reset();
}

const scoped_refptr<SingleThreadTaskRunner>& SingleThreadTaskExecutor::task_runner() const {
  return runner_;
}

asio::io_context& SingleThreadTaskExecutor::io_context() { return impl_->io; }

void SingleThreadTaskExecutor::AddTaskObserver(TaskObserver* observer) {
  impl_->observers.push_back(observer);
}

void SingleThreadTaskExecutor::RemoveTaskObserver(TaskObserver* observer) {
  auto& v = impl_->observers;
  v.erase(std::remove(v.begin(), v.end(), observer), v.end());
}

SingleThreadTaskExecutor* SingleThreadTaskExecutor::Current() {
  return internal::g_current_executor;
}

// RunLoop

struct RunLoop::State {
  std::weak_ptr<SingleThreadTaskExecutor::Impl> impl;
  std::atomic<bool> quit{false};
};

// The executor is held weakly; Run, RunUntilIdle and Quit do nothing once it is gone.
RunLoop::RunLoop() : state_(std::make_shared<State>()) {
  SingleThreadTaskExecutor* executor = SingleThreadTaskExecutor::Current();
  CHECK(executor) << "A RunLoop needs a SingleThreadTaskExecutor on its thread";
  state_->impl = executor->impl_;
}

RunLoop::~RunLoop() = default;

void RunLoop::Run() {
  auto impl = state_->impl.lock();
  if (!impl) return;
  // restart is needed because an io_context that was stopped or ran out of work would return from
  // run at once.
  impl->io.restart();
  // A Quit issued before Run makes Run return immediately, and quit stays set for later calls.
  if (state_->quit.load()) return;
  impl->io.run();
}

void RunLoop::RunUntilIdle() {
  auto impl = state_->impl.lock();
  if (!impl) return;
  impl->io.restart();
  // poll runs only handlers ready now; timers not yet due stay pending.
  impl->io.poll();
}

void RunLoop::Quit() {
  state_->quit.store(true);
  // stop ends every run() on this io_context, including those of other RunLoops on the same
  // executor.
  if (auto impl = state_->impl.lock()) impl->io.stop();
}

RepeatingClosure RunLoop::QuitClosure() {
  // The closure shares state, so it still works after the RunLoop is destroyed, and may run on any
  // thread since quit is atomic and io_context::stop may be called concurrently.
  return RepeatingClosure([state = state_] {
    state->quit.store(true);
    if (auto impl = state->impl.lock()) impl->io.stop();
  });
}

// TaskEnvironment

namespace test {

TaskEnvironment::TaskEnvironment(const std::string& pool_name)
    : executor_(std::make_unique<SingleThreadTaskExecutor>()) {
  // The executor is built first, as a member, then the pool is created and started.
  ThreadPoolInstance::CreateAndStartWithDefaultParams(pool_name);
}

TaskEnvironment::~TaskEnvironment() {
  // The pool is shut down and joined before the executor goes, so a pool task posting to the loop
  // gets false instead of reaching a destroyed loop.
  ThreadPoolInstance::Set(nullptr);
  executor_.reset();
}

// Runs only what is ready on this thread's loop; it does not wait for pool tasks.
void TaskEnvironment::RunUntilIdle() { RunLoop().RunUntilIdle(); }

}  // namespace test
}  // namespace base
