// Writes a fuzz target's seeds into a directory, one file each (the corpus libFuzzer starts
// from).
#include <kel/fuzz/fuzz_seeds.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  for (const auto& [name, input] : FuzzSeeds()) {
    std::ofstream out(std::string(argv[1]) + "/" + name, std::ios::binary);
    out << input;
    if (!out) return 1;
  }
  return 0;
}
