#pragma once

// A picture of recordings that explains itself: one band per file, labelled with the file's
// name, rate, channels and length; one strip per channel, each column the range of the samples
// it covers, on one time axis in seconds for all files. Every file after the first is compared
// with the first repeated from its first frame (as `audio_server --compare` does): its label
// says whether it is the same sample for sample, and where it differs its strips are marked
// red.

#include <string>
#include <vector>

namespace audio_server {

// One file of the picture, and what it is ("the melody as played"; may be empty).
struct WaveformFile {
  std::string path;
  std::string description;
};

// Draws the WAV files (16-bit PCM) one under the other into a PNG of the given width; false
// (and a message on stderr) when a file cannot be read or the picture cannot be written.
bool DrawWaveforms(const std::vector<WaveformFile>& files, const std::string& pngPath,
                   int width = 1200);

}  // namespace audio_server
