#pragma once

// The few audio core definitions the audio utility functions take.

#include <stdint.h>

typedef uint32_t audio_format_t;

enum {
  AUDIO_FORMAT_INVALID = 0xFFFFFFFFu,
  AUDIO_FORMAT_DEFAULT = 0,
  AUDIO_FORMAT_PCM_16_BIT = 0x1u,
  AUDIO_FORMAT_PCM_8_BIT = 0x2u,
  AUDIO_FORMAT_PCM_32_BIT = 0x3u,
  AUDIO_FORMAT_PCM_8_24_BIT = 0x4u,
  AUDIO_FORMAT_PCM_FLOAT = 0x5u,
  AUDIO_FORMAT_PCM_24_BIT_PACKED = 0x6u,
};
