/*
 * Converts interleaved PCM between channel counts, one frame at a time, and can work in place. A
 * frame is the channel count times the sample size, and only whole input frames are converted. The
 * loop runs from the last frame down when output frames are larger, and from the first frame up
 * otherwise, so that in-place use never overwrites input that has not been read yet.
 */
#include <audio_utils/channels.h>

#include <cstdint>
#include <cstring>

extern "C" size_t adjust_channels(const void* in_buff, size_t in_buff_chans, void* out_buff,
                                  size_t out_buff_chans, unsigned sample_size_in_bytes,
                                  size_t num_in_bytes) {
  if (in_buff == nullptr || out_buff == nullptr || in_buff_chans == 0 || out_buff_chans == 0 ||
      sample_size_in_bytes == 0 || sample_size_in_bytes > 4) {
    return 0;
  }
  const size_t in_frame = in_buff_chans * sample_size_in_bytes;
  const size_t out_frame = out_buff_chans * sample_size_in_bytes;
  // Integer division drops a partial trailing frame: 6 bytes of 2-channel 16-bit input give 1
  // frame.
  const size_t frames = num_in_bytes / in_frame;
  const auto* in = static_cast<const uint8_t*>(in_buff);
  auto* out = static_cast<uint8_t*>(out_buff);
  // memmove per sample keeps in-place use correct in both directions: expansion walks from the
  // last frame down, reduction from the first frame up.
  auto convert = [&](size_t f) {
    const uint8_t* src = in + f * in_frame;
    uint8_t* dstf = out + f * out_frame;
    if (out_buff_chans <= in_buff_chans) {
      memmove(dstf, src, out_frame);
      return;
    }
    if (in_buff_chans == 1) {
      // The sample is copied out first, because in place the channel writes can land on the source
      // bytes.
      uint8_t sample[4];
      memcpy(sample, src, sample_size_in_bytes);
      for (size_t c = out_buff_chans; c-- > 0;)
        memcpy(dstf + c * sample_size_in_bytes, sample, sample_size_in_bytes);
      return;
    }
    memset(dstf + in_frame, 0, out_frame - in_frame);
    // memmove, not memcpy, because source and destination overlap when converting in place.
    memmove(dstf, src, in_frame);
  };
  // Example, 2 to 4 channels of 16-bit: frame f is read at byte 4f and written at 8f, so going
  // downward only overwrites frames already converted.
  if (out_frame > in_frame) {
    for (size_t f = frames; f-- > 0;) convert(f);
  } else {
    for (size_t f = 0; f < frames; ++f) convert(f);
  }
  return frames * out_frame;
}
