// Runs a fuzz target without libFuzzer, for the test suite: every seed, every file named on the
// command line (findings kept with the target), then a bounded number of inputs derived from
// the seeds by random byte changes, insertions and cuts (fixed random seed, so a failure
// repeats). `--count N` sets the number of derived inputs.
#include <kel/fuzz/fuzz_seeds.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int Run(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::string Mutate(std::string input, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  int changes = 1 + static_cast<int>(random() % 8);
  for (int i = 0; i < changes; ++i) {
    size_t at = input.empty() ? 0 : random() % input.size();
    switch (random() % 4) {
      case 0:
        if (!input.empty()) input[at] = static_cast<char>(byte(random));
        break;
      case 1:
        input.insert(at, 1, static_cast<char>(byte(random)));
        break;
      case 2:
        if (!input.empty()) input.erase(at, 1 + random() % 16);
        break;
      default:
        if (!input.empty()) input[at] ^= static_cast<char>(1 << (random() % 8));
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 200000;
  auto seeds = FuzzSeeds();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      count = std::atol(argv[++i]);
      continue;
    }
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 2;
    }
    std::stringstream text;
    text << file.rdbuf();
    seeds.emplace_back(argv[i], text.str());
  }
  for (const auto& [name, input] : seeds) Run(input);
  std::mt19937 random(20231213);
  for (long n = 0; n < count; ++n) {
    const std::string& seed = seeds[random() % seeds.size()].second;
    // Now and then two seeds back to back, so that inputs meet each other's leftovers.
    std::string input = Mutate(seed, random);
    if (random() % 4 == 0) input += Mutate(seeds[random() % seeds.size()].second, random);
    Run(input);
  }
  std::printf("%zu seeds and %ld derived inputs ran\n", seeds.size(), count);
  return 0;
}
