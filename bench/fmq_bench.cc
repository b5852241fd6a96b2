// The fast message queue's write+read of a six-record batch of 32-byte records, one producer and
// one consumer thread, against two rings of the same size in the same run: a mutex with condition
// variables, and a bare single-producer single-consumer ring that spins instead of waking. The
// three take turns, repetition by repetition; each throughput is the median of its repetitions.

#include <benchmark/benchmark.h>
#include <fmq/MessageQueue.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ratio_reporter.h"

namespace {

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

constexpr size_t kBatch = 6;
// The input queue's size, where the producer mostly runs ahead, and a short queue, where the two
// sides meet on nearly every batch and waiting dominates.
constexpr int64_t kInputQueueSize = 16384;
constexpr int64_t kShortQueueSize = 24;
constexpr uint32_t kRead = 0x1;
constexpr uint32_t kWrite = 0x2;

using Batch = std::array<Record, kBatch>;

Batch MakeBatch() {
  Batch b;
  for (size_t i = 0; i < kBatch; ++i) b[i] = Record{1, 2, -6, 2, 0, 0, static_cast<int32_t>(i)};
  return b;
}

class MutexRing {
 public:
  explicit MutexRing(size_t capacity) : capacity_(capacity), ring_(capacity) {}
  void Write(const Record* data, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_full_.wait(lock, [&] { return capacity_ - (write_ - read_) >= count; });
    for (size_t i = 0; i < count; ++i) ring_[(write_ + i) % capacity_] = data[i];
    write_ += count;
    not_empty_.notify_one();
  }
  void Read(Record* data, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [&] { return write_ - read_ >= count; });
    for (size_t i = 0; i < count; ++i) data[i] = ring_[(read_ + i) % capacity_];
    read_ += count;
    not_full_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  const size_t capacity_;
  std::vector<Record> ring_;
  uint64_t write_ = 0;
  uint64_t read_ = 0;
};

class SpinRing {
 public:
  explicit SpinRing(size_t capacity) : capacity_(capacity), ring_(capacity) {}
  void Write(const Record* data, size_t count) {
    const uint64_t w = write_.load(std::memory_order_relaxed);
    while (capacity_ - (w - read_.load(std::memory_order_acquire)) < count) {
      std::this_thread::yield();  // no wake-up: the waiting side keeps polling
    }
    for (size_t i = 0; i < count; ++i) ring_[(w + i) % capacity_] = data[i];
    write_.store(w + count, std::memory_order_release);
  }
  void Read(Record* data, size_t count) {
    const uint64_t r = read_.load(std::memory_order_relaxed);
    while (write_.load(std::memory_order_acquire) - r < count) {
      std::this_thread::yield();
    }
    for (size_t i = 0; i < count; ++i) data[i] = ring_[(r + i) % capacity_];
    read_.store(r + count, std::memory_order_release);
  }

 private:
  alignas(64) std::atomic<uint64_t> write_{0};
  alignas(64) std::atomic<uint64_t> read_{0};
  const size_t capacity_;
  std::vector<Record> ring_;
};

// Runs the producer on its own thread for as many batches as the benchmark loop consumes.
template <typename WriteFn, typename ReadFn>
void Stream(benchmark::State& state, WriteFn write, ReadFn read) {
  const Batch batch = MakeBatch();
  const benchmark::IterationCount total = state.max_iterations;
  std::thread producer([&] {
    for (benchmark::IterationCount i = 0; i < total; ++i) write(batch.data());
  });
  Batch out;
  for (auto _ : state) {
    read(out.data());
    benchmark::DoNotOptimize(out);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}

void BM_Fmq(benchmark::State& state) {
  using Queue = android::hardware::MessageQueue<Record, android::hardware::kSynchronizedReadWrite>;
  Queue queue(static_cast<size_t>(state.range(0)), true);
  if (!queue.isValid()) {
    state.SkipWithError("queue allocation failed");
    return;
  }
  Stream(
      state, [&](const Record* d) { queue.writeBlocking(d, kBatch, kRead, kWrite, 0); },
      [&](Record* d) { queue.readBlocking(d, kBatch, kRead, kWrite, 0); });
}

void BM_MutexRing(benchmark::State& state) {
  MutexRing ring(static_cast<size_t>(state.range(0)));
  Stream(
      state, [&](const Record* d) { ring.Write(d, kBatch); },
      [&](Record* d) { ring.Read(d, kBatch); });
}

void BM_SpinRing(benchmark::State& state) {
  SpinRing ring(static_cast<size_t>(state.range(0)));
  Stream(
      state, [&](const Record* d) { ring.Write(d, kBatch); },
      [&](Record* d) { ring.Read(d, kBatch); });
}

BENCHMARK(BM_Fmq)->Arg(kInputQueueSize)->Arg(kShortQueueSize)->UseRealTime();
BENCHMARK(BM_MutexRing)->Arg(kInputQueueSize)->Arg(kShortQueueSize)->UseRealTime();
BENCHMARK(BM_SpinRing)->Arg(kInputQueueSize)->Arg(kShortQueueSize)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  kel_bench::InitializeInterleaved(argc, argv);
  kel_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int64_t size : {kInputQueueSize, kShortQueueSize}) {
    auto rate = [&](const char* name) {
      return reporter.Value(std::string(name) + "/" + std::to_string(size) +
                            "/real_time:items_per_second");
    };
    const double fmq = rate("BM_Fmq"), mutex = rate("BM_MutexRing"), spin = rate("BM_SpinRing");
    if (fmq > 0 && mutex > 0 && spin > 0) {
      const std::string queue = "queue of " + std::to_string(size);
      kel_bench::PrintRatio(queue + ": fmq / mutex ring throughput", fmq / mutex, ">=", 3);
      kel_bench::PrintRatio(queue + ": bare ring / fmq throughput", spin / fmq, "<=", 2);
    }
  }
  benchmark::Shutdown();
  return 0;
}
