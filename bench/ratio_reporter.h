// What every benchmark here shares: its paths take turns on the same machine, round after round,
// and a ratio is reported as the median of at least five rounds, so that one noisy moment (a
// build starting beside it) moves no figure.
//
// Two ways to take turns:
//  - Google Benchmark's own benchmarks, repeated and randomly interleaved
//    (InitializeInterleaved), read back through RatioReporter, which keeps each counter's median;
//  - a benchmark that alternates its paths itself, sample by sample, keeping the samples in
//    Rounds, which takes each ratio within a round and reports the median of the rounds' ratios.
// Ratios are printed by PrintRatio in the one form: "1.10x (target <= 1.2x)".
#ifndef BENCH_RATIO_REPORTER_H_
#define BENCH_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kel_bench {

// The least number of rounds a ratio is the median of.
constexpr int kMinRounds = 5;

// The value below which the fraction p (0 to 1) of the samples lie; 0 when there are none.
inline double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1,
                          static_cast<size_t>(p * static_cast<double>(samples.size() - 1) + 0.5))];
}

inline double Median(std::vector<double> samples) { return Percentile(std::move(samples), 0.5); }

// Prints "what: 1.23x (target <= 2x)" and a detail after it when given; relation is "<=" or ">=".
// Returns whether the target is met.
inline bool PrintRatio(const std::string& what, double ratio, const char* relation, double target,
                       const std::string& detail = "") {
  std::printf("%s: %.2fx (target %s %gx)%s%s\n", what.c_str(), ratio, relation, target,
              detail.empty() ? "" : " ", detail.c_str());
  return relation[0] == '<' ? ratio <= target : ratio >= target;
}

// Initializes Google Benchmark for sides of a ratio that drift with the machine's load: they are
// interleaved and repeated (the ratio uses medians). Flags given on the command line win.
inline void InitializeInterleaved(int argc, char** argv, int repetitions = kMinRounds) {
  static std::string repeat;
  repeat = "--benchmark_repetitions=" + std::to_string(std::max(repetitions, kMinRounds));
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
      auto keep = [&](const std::string& counter, double value) {
        if (run.run_type != Run::RT_Aggregate) {
          singles_[name + ":" + counter] = value;
        } else if (run.aggregate_name == "median") {
          medians_[name + ":" + counter] = value;
        }
      };
      for (const auto& [counter, value] : run.counters) keep(counter, value.value);
      // CPU time per iteration, in nanoseconds.
      keep("cpu_ns", run.GetAdjustedCPUTime() *
                         benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                         benchmark::GetTimeUnitMultiplier(run.time_unit));
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The counter of the named benchmark ("BM_Name/args:counter"; "cpu_ns" is its CPU time per
  // iteration), the median when repeated, 0 when it did not run.
  double Value(const std::string& key) const {
    if (auto it = medians_.find(key); it != medians_.end()) return it->second;
    if (auto it = singles_.find(key); it != singles_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> singles_;
};

// Samples of several figures taken in turns, round by round. A figure's value in a round is the
// median of its samples there; a ratio is taken within each round, and the median over the
// rounds is reported.
class Rounds {
 public:
  // A sample of the named figure in the current round.
  void Add(const std::string& name, double value) {
    current_[name].push_back(value);
    all_[name].push_back(value);
  }
  // Ends the current round (a round without samples is not counted).
  void EndRound() {
    if (current_.empty()) return;
    std::map<std::string, double> round;
    for (auto& [name, samples] : current_) round[name] = kel_bench::Median(samples);
    rounds_.push_back(std::move(round));
    current_.clear();
  }
  int count() const { return static_cast<int>(rounds_.size()); }
  bool Has(const std::string& name) const { return all_.count(name) != 0; }

  // The median over the rounds of the figure's round values.
  double Median(const std::string& name) const {
    std::vector<double> values;
    for (const auto& round : rounds_) {
      if (auto it = round.find(name); it != round.end()) values.push_back(it->second);
    }
    return kel_bench::Median(values);
  }
  // The median over the rounds of numerator / denominator within the round; 0 when no round has
  // both.
  double MedianRatio(const std::string& numerator, const std::string& denominator) const {
    std::vector<double> ratios;
    for (const auto& round : rounds_) {
      auto n = round.find(numerator), d = round.find(denominator);
      if (n != round.end() && d != round.end() && d->second > 0) {
        ratios.push_back(n->second / d->second);
      }
    }
    return kel_bench::Median(ratios);
  }
  // Every sample of the figure, all rounds together (for percentiles).
  std::vector<double> Samples(const std::string& name) const {
    auto it = all_.find(name);
    return it == all_.end() ? std::vector<double>() : it->second;
  }

 private:
  std::map<std::string, std::vector<double>> current_;
  std::map<std::string, std::vector<double>> all_;
  std::vector<std::map<std::string, double>> rounds_;
};

}  // namespace kel_bench

#endif  // BENCH_RATIO_REPORTER_H_
