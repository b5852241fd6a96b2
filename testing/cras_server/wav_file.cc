/*
 * Reads and writes 16-bit PCM WAV files that use a 44-byte little-endian header. ReadWav loads the
 * whole file into memory and walks the RIFF chunks after the 12-byte RIFF/WAVE preamble. It takes
 * channels and rate from the fmt chunk and copies the first data chunk that comes after it.
 * WavWriter::Open writes the header with zero sizes. Each Append seeks to the end, writes the
 * samples, then rewrites both size fields through WriteSizes and flushes, so the file on disk
 * holds a consistent header between calls.
 */
#include "wav_file.h"

#include <cstring>

namespace cras_server {
namespace {

// Writes little-endian: Put16(p, 0x1234) stores 0x34 at p[0] and 0x12 at p[1]; Put32 does the same
// over four bytes.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = v & 0xff;
  p[1] = v >> 8;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xff;
}
// Inverse of Put16/Put32: the byte at p[0] is the least significant.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// 12-byte RIFF/WAVE preamble + 8-byte fmt header + 16-byte fmt body + 8-byte data header; this
// puts the RIFF size at offset 4 and the data size at offset 40.
constexpr size_t kHeaderBytes = 44;

}  // namespace

bool ReadWav(const std::string& path, WavData* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(f);
  // Only the 12-byte preamble is checked here; the RIFF size field at offset 4 is never consulted.
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 ||
      memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool have_fmt = false;
  size_t pos = 12;
  // Each chunk is a 4-byte id plus a 32-bit size, then its body; the loop ends when no complete
  // 8-byte header remains.
  while (pos + 8 <= bytes.size()) {
    const uint8_t* c = bytes.data() + pos;
    const uint32_t size = Get32(c + 4);
    const size_t body = pos + 8;
    const size_t avail = bytes.size() - body;
    // A fmt chunk shorter than 16 bytes, or one cut off by the end of the file, is skipped rather
    // than rejected. Inside it the format tag is at 0, channels at 2, rate at 4 and bits per
    // sample at 14.
    if (memcmp(c, "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
      const uint8_t* fmt = bytes.data() + body;
      if (Get16(fmt) != 1 || Get16(fmt + 14) != 16) return false;  // PCM, 16 bits only
      out->channels = Get16(fmt + 2);
      out->rate = Get32(fmt + 4);
      // Zero channels leaves have_fmt false, so a following data chunk is passed over and the call
      // ends false.
      have_fmt = out->channels > 0;
    } else if (memcmp(c, "data", 4) == 0 && have_fmt) {
      // A writer that died leaves the size of its last update; never read past the file.
      const size_t len = std::min<size_t>(size, avail) / 2;
      // len counts int16 samples and drops an odd trailing byte: a size of 1000 with only 601
      // bytes left gives 300 samples.
      out->samples.resize(len);
      memcpy(out->samples.data(), bytes.data() + body, len * 2);
      return true;
    }
    // Bodies are padded to even length, so a 17-byte chunk at pos moves the next header to pos +
    // 26.
    pos = body + size + (size & 1);
  }
  return false;
}

WavWriter::~WavWriter() { Close(); }

// Close first, so reopening releases any earlier file. For 48000 Hz stereo the byte rate is
// 48000*2*2 = 192000 and the block align is 4.
bool WavWriter::Open(const std::string& path, uint32_t rate, uint32_t channels) {
  Close();
  file_ = fopen(path.c_str(), "wb");
  if (file_ == nullptr) return false;
  uint8_t h[kHeaderBytes] = {};
  memcpy(h, "RIFF", 4);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, static_cast<uint16_t>(channels));
  Put32(h + 24, rate);
  Put32(h + 28, rate * channels * 2);
  Put16(h + 32, static_cast<uint16_t>(channels * 2));
  Put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  data_bytes_ = 0;
  // data_bytes_ is reset first, so this writes 36 at offset 4 and 0 at offset 40.
  if (fwrite(h, 1, sizeof(h), file_) != sizeof(h) || !WriteSizes()) {
    Close();
    return false;
  }
  return true;
}

bool WavWriter::Append(const void* samples, size_t bytes) {
  if (file_ == nullptr) return false;
  // WriteSizes leaves the file position at 44. Without this seek, a second Append would overwrite
  // the first one's samples.
  if (fseek(file_, 0, SEEK_END) != 0 || fwrite(samples, 1, bytes, file_) != bytes) return false;
  // The count grows only after a full write; a partial write returns false and leaves bytes in the
  // file that the header does not cover.
  data_bytes_ += static_cast<uint32_t>(bytes);
  return WriteSizes();
}

bool WavWriter::WriteSizes() {
  uint8_t v[4];
  // The RIFF size is the file length minus 8. After 1000 sample bytes this writes 1036 here and
  // 1000 at offset 40, and fflush hands both to the OS for other readers.
  Put32(v, 36 + data_bytes_);
  if (fseek(file_, 4, SEEK_SET) != 0 || fwrite(v, 1, 4, file_) != 4) return false;
  Put32(v, data_bytes_);
  if (fseek(file_, 40, SEEK_SET) != 0 || fwrite(v, 1, 4, file_) != 4) return false;
  return fflush(file_) == 0;
}

void WavWriter::Close() {
  // Clearing file_ lets the destructor and a later Open call Close again without a second fclose.
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

}  // namespace cras_server
