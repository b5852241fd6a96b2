#pragma once

// 16-bit PCM WAV files: a writer that keeps its header valid after every append (so a file is
// readable even when the writer dies) and a reader that loads a whole file.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace cras_server {

struct WavData {
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// Reads a 16-bit PCM WAV file. False when the file is missing or not such a file.
bool ReadWav(const std::string& path, WavData* out);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Open(const std::string& path, uint32_t rate, uint32_t channels);
  bool Append(const void* samples, size_t bytes);
  void Close();
  bool is_open() const { return file_ != nullptr; }

 private:
  bool WriteSizes();

  FILE* file_ = nullptr;
  uint32_t data_bytes_ = 0;
};

}  // namespace cras_server
