// The seeds of a fuzz target, for its corpus and for the suite's run of it (fuzz_replay_main.cc):
// each target's seed file defines FuzzSeeds.
#ifndef CAMERAD_FUZZ_FUZZ_SEEDS_H_
#define CAMERAD_FUZZ_FUZZ_SEEDS_H_

#include <string>
#include <utility>
#include <vector>

// (name, input) pairs.
std::vector<std::pair<std::string, std::string>> FuzzSeeds();

#endif  // CAMERAD_FUZZ_FUZZ_SEEDS_H_
