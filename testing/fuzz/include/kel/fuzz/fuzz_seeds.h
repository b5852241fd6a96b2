// The seeds of a fuzz target, for its corpus (write_seeds_main.cc) and for the suite's replay of
// it (fuzz_replay_main.cc): each target's seed file defines FuzzSeeds.
#pragma once

#include <string>
#include <utility>
#include <vector>

// (name, input) pairs.
std::vector<std::pair<std::string, std::string>> FuzzSeeds();
