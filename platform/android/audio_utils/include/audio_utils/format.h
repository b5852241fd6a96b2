#pragma once

#include <stddef.h>
#include <system/audio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Copies count samples from src to dst converting between sample formats. Supported: equal
// formats (plain copy), PCM_FLOAT -> PCM_16_BIT (-1.0..1.0 onto the full signed range, rounded
// to nearest, clamped) and PCM_16_BIT -> PCM_FLOAT. dst may equal src for conversions that do
// not grow the samples. Unsupported pairs abort: they are programming errors.
void memcpy_by_audio_format(void* dst, audio_format_t dst_format, const void* src,
                            audio_format_t src_format, size_t count);

#ifdef __cplusplus
}
#endif
