#pragma once

// A console reporter that also keeps every benchmark's counters and CPU time, so that main()
// can print ratios between benchmarks of the same run. Keys are "<name>:<counter>" and
// "<name>:ns", the name without its "/arguments" part.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class CounterReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name().substr(0, run.benchmark_name().find('/'));
      for (const auto& [counter, value] : run.counters) values_[name + ":" + counter] = value;
      values_[name + ":ns"] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run or has no such counter.
  double Value(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> values_;
};
