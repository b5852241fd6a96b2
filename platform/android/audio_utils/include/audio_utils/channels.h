#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Converts num_in_bytes of interleaved samples of sample_size_in_bytes (1..4) from in_buff_chans
// to out_buff_chans channels. Mono input fills every output channel with its sample; other
// inputs zero-fill the extra output channels. Fewer output channels drop the trailing ones. in_buff
// and out_buff may be the same buffer (expansion works back to front). Returns the number of bytes
// written to out_buff, 0 on invalid arguments.
size_t adjust_channels(const void* in_buff, size_t in_buff_chans, void* out_buff,
                       size_t out_buff_chans, unsigned sample_size_in_bytes, size_t num_in_bytes);

#ifdef __cplusplus
}
#endif
