#include <audio_utils/format.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int16_t Clamp16FromFloat(float f) {
  // Scale by 2^15 so that -1.0 lands exactly on INT16_MIN; +1.0 clamps to INT16_MAX.
  const float scaled = f * 32768.0f;
  if (!(scaled > -32768.0f)) return std::isnan(scaled) ? 0 : INT16_MIN;
  if (scaled >= 32767.0f) return INT16_MAX;
  return static_cast<int16_t>(std::lrintf(scaled));
}

}  // namespace

extern "C" void memcpy_by_audio_format(void* dst, audio_format_t dst_format, const void* src,
                                       audio_format_t src_format, size_t count) {
  if (dst_format == src_format) {
    size_t bytes = 0;
    switch (dst_format) {
      case AUDIO_FORMAT_PCM_16_BIT:
        bytes = 2;
        break;
      case AUDIO_FORMAT_PCM_8_BIT:
        bytes = 1;
        break;
      case AUDIO_FORMAT_PCM_24_BIT_PACKED:
        bytes = 3;
        break;
      case AUDIO_FORMAT_PCM_32_BIT:
      case AUDIO_FORMAT_PCM_8_24_BIT:
      case AUDIO_FORMAT_PCM_FLOAT:
        bytes = 4;
        break;
      default:
        abort();
    }
    memmove(dst, src, count * bytes);
    return;
  }
  if (dst_format == AUDIO_FORMAT_PCM_16_BIT && src_format == AUDIO_FORMAT_PCM_FLOAT) {
    // Front to back is safe in place: each output is narrower than its input.
    auto* out = static_cast<int16_t*>(dst);
    const auto* in = static_cast<const float*>(src);
    for (size_t i = 0; i < count; ++i) out[i] = Clamp16FromFloat(in[i]);
    return;
  }
  if (dst_format == AUDIO_FORMAT_PCM_FLOAT && src_format == AUDIO_FORMAT_PCM_16_BIT) {
    // Back to front so that an in-place widening does not overwrite unread input.
    auto* out = static_cast<float*>(dst);
    const auto* in = static_cast<const int16_t*>(src);
    for (size_t i = count; i-- > 0;) out[i] = static_cast<float>(in[i]) / 32768.0f;
    return;
  }
  abort();
}
