// A console reporter that also keeps every benchmark's counters (the median when repeated), so a
// benchmark's main can print ratios against its baseline once the run is over.
#ifndef BENCH_RATIO_REPORTER_H_
#define BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kel_bench {

// The value below which the fraction p (0 to 1) of the samples lie; 0 when there are none.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5))];
}

// Initializes Google Benchmark for sides of a ratio that drift with the machine's load: they are
// interleaved and repeated (the ratio uses medians). Flags given on the command line win.
inline void InitializeInterleaved(int argc, char** argv, int repetitions) {
  static std::string repeat;
  repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
  std::vector<char*> args = {
      argv[0], const_cast<char*>("--benchmark_enable_random_interleaving=true"), repeat.data(),
      const_cast<char*>("--benchmark_report_aggregates_only=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      for (const auto& [counter, value] : run.counters) {
        if (run.run_type != Run::RT_Aggregate) {
          singles_[name + ":" + counter] = value.value;
        } else if (run.aggregate_name == "median") {
          medians_[name + ":" + counter] = value.value;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The counter of the named benchmark ("BM_Name/args:counter"), 0 when it did not run.
  double Value(const std::string& key) const {
    if (auto it = medians_.find(key); it != medians_.end()) return it->second;
    if (auto it = singles_.find(key); it != singles_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

}  // namespace kel_bench

#endif  // BENCH_RATIO_REPORTER_H_
