#pragma once

// A picture of recordings: one band per file, one strip per channel, each column the range of
// the samples it covers.

#include <string>
#include <vector>

namespace audio_server {

// Draws the WAV files (16-bit PCM) one under the other into a PNG of the given width; false
// (and a message on stderr) when a file cannot be read or the picture cannot be written.
bool DrawWaveforms(const std::vector<std::string>& wavPaths, const std::string& pngPath,
                   int width = 1200);

}  // namespace audio_server
