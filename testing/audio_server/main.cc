// The audio-server stand-in as a program: opens the primary device of the audio service running
// in another process (its devices factory served in KEL_HIDL_SOCKET_DIR, or --hidl-dir), then
// plays a WAV file (or a few notes) through an output stream, or records one from an input
// stream, driving the stream's queues as Android's audio server does.
//   audio_server [--hidl-dir DIR] --play FILE | --play-notes HZ:MS,... [--played-wav FILE]
//   audio_server [--hidl-dir DIR] --record FILE --seconds S [--source mic|fm|telephony]
//                [--rate HZ] [--channels 1|2]
//   audio_server --compare RECORDED SOURCE
//   audio_server --waveform PICTURE.png FILE.wav[=DESCRIPTION]...
// Prints one summary line; exits 0 on success.

#include <android/hardware/audio/6.0/IDevicesFactory.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stream_clients.h"
#include "stream_player.h"
#include "wav_file.h"
#include "waveform.h"

namespace {

using ::android::hardware::audio::common::V6_0::AudioConfig;
using ::android::hardware::audio::common::V6_0::AudioDevice;
using ::android::hardware::audio::common::V6_0::AudioFormat;
using ::android::hardware::audio::common::V6_0::SinkMetadata;
using ::android::hardware::audio::common::V6_0::SourceMetadata;
using namespace audio_server;                      // NOLINT
using namespace ::android::hardware::audio::V6_0;  // NOLINT: the device interface's vocabulary
using ::android::hardware::Return;

// Printed for any malformed command line; the caller then exits with status 2, which keeps it
// apart from status 1 for a run that failed.
void Usage() {
  fprintf(stderr,
          "usage: audio_server [--hidl-dir DIR] --play FILE | --play-notes HZ:MS,...\n"
          "                    [--played-wav FILE]\n"
          "       audio_server [--hidl-dir DIR] --record FILE --seconds S\n"
          "                    [--source mic|fm|telephony] [--rate HZ] [--channels 1|2]\n"
          "       audio_server --compare RECORDED SOURCE\n"
          "       audio_server --waveform PICTURE.png FILE.wav[=DESCRIPTION]...\n");
}

// Notes "HZ:MS" separated by commas (HZ 0 is a rest), as 48 kHz stereo at a third of full
// scale, each faded in and out over 5 ms so that nothing clicks.
bool MakeNotes(const std::string& spec, cras_server::WavData* out) {
  // Notes are appended to whatever `out` already holds; the samples are interleaved stereo, with
  // each value pushed twice, once per channel.
  out->rate = 48000;
  out->channels = 2;
  size_t pos = 0;
  while (pos < spec.size()) {
    // A missing comma yields npos, which min clamps to the end of the spec, so the last note needs
    // no trailing comma; an empty piece between two commas fails sscanf and rejects the whole
    // spec.
    const size_t end = std::min(spec.find(',', pos), spec.size());
    const std::string note = spec.substr(pos, end - pos);
    double hz = 0, ms = 0;
    // HZ 0 passes and produces a sine of 0, which is silence; lengths must lie in (0, 60000] ms.
    if (sscanf(note.c_str(), "%lf:%lf", &hz, &ms) != 2 || hz < 0 || ms <= 0 || ms > 60000)
      return false;
    // The frame count truncates: 250 ms at 48000 Hz is 12000 frames, while 0.01 ms is 0 frames and
    // adds nothing.
    const size_t frames = static_cast<size_t>(ms * out->rate / 1000);
    const size_t fade = out->rate / 200;
    for (size_t f = 0; f < frames; ++f) {
      double gain = 1.0 / 3;
      // The ramps are linear at both ends: with a fade of 240 frames, frame 120 gets half of the
      // 1/3 gain and the last frame (frames - f = 1) gets 1/240 of it. A note shorter than 240
      // frames is faded from both ends at once.
      if (f < fade) gain *= static_cast<double>(f) / fade;
      if (frames - f < fade) gain *= static_cast<double>(frames - f) / fade;
      const double v = gain * std::sin(2 * M_PI * hz * static_cast<double>(f) / out->rate);
      // The peak is at most 32767 / 3, about 10922, so the cast to int16_t cannot overflow.
      const auto s = static_cast<int16_t>(std::lrint(v * 32767));
      out->samples.push_back(s);
      out->samples.push_back(s);
    }
    pos = end + 1;
  }
  // This fails when every note came out zero frames long, so a spec like "440:0.01" counts as
  // nothing to play.
  return !out->samples.empty();
}

// The service's primary device, or null (with a message) when the service cannot be reached.
sp<IDevice> OpenPrimaryDevice() {
  // The error text ties the lookup to KEL_HIDL_SOCKET_DIR, which main sets from --hidl-dir while
  // parsing, before any device is opened.
  sp<IDevicesFactory> factory = IDevicesFactory::getService();
  if (factory == nullptr) {
    fprintf(stderr, "audio_server: no audio service in KEL_HIDL_SOCKET_DIR\n");
    return nullptr;
  }
  sp<IDevice> device;
  Result result = Result::NOT_INITIALIZED;
  // The device arrives only through the callback, and result starts as NOT_INITIALIZED so that a
  // callback that never runs still counts as a failure.
  Return<void> ret = factory->openDevice("primary", [&](Result r, const sp<IDevice>& d) {
    result = r;
    device = d;
  });
  // A transport failure, an error result and an OK with a null device are all treated the same
  // way.
  if (!ret.isOk() || result != Result::OK || device == nullptr) {
    fprintf(stderr, "audio_server: the service did not open its primary device\n");
    return nullptr;
  }
  return device;
}

// Any count other than one channel gets the two-channel value, so callers must limit channels to 1
// or 2 first, as PlayFile and main do.
uint32_t OutMask(uint32_t channels) { return channels == 1 ? 0x1 : 0x3; }
uint32_t InMask(uint32_t channels) { return channels == 1 ? 0x10 : 0xC; }

int PlayFile(const cras_server::WavData& wav, const std::string& playedWav) {
  if (wav.channels < 1 || wav.channels > 2) {
    fprintf(stderr, "audio_server: only mono and stereo files play\n");
    return 1;
  }
  sp<IDevice> device = OpenPrimaryDevice();
  if (device == nullptr) return 1;
  AudioConfig config;
  config.sampleRateHz = wav.rate;
  config.channelMask = OutMask(wav.channels);
  config.format = AudioFormat::PCM_16_BIT;
  DeviceAddress speaker;
  speaker.device = AudioDevice::OUT_SPEAKER;
  sp<IStreamOut> stream;
  Result result = Result::NOT_INITIALIZED;
  // The io handle 1 and flags 0 are fixed, and the configuration passed to the callback is
  // ignored; only the stream's frame count is read back below.
  device->openOutputStream(1, speaker, config, 0, SourceMetadata(),
                           [&](Result r, const sp<IStreamOut>& s, const AudioConfig&) {
                             result = r;
                             stream = s;
                           });
  if (result != Result::OK) {
    fprintf(stderr, "audio_server: the device cannot play %u Hz\n", wav.rate);
    return 1;
  }
  // The period the stream reports sizes the shared queues: Prepare gets the frame size in bytes
  // and the period in frames.
  StreamFormat format{.rate = wav.rate,
                      .channels = wav.channels,
                      .periodFrames = static_cast<size_t>(stream->getFrameCount())};
  auto out = OutputStreamClient::Prepare(stream, static_cast<uint32_t>(format.frameBytes()),
                                         static_cast<uint32_t>(format.periodFrames));
  if (!out) {
    fprintf(stderr, "audio_server: the stream cannot be prepared\n");
    return 1;
  }
  const PlaybackStats stats = Play(*out, format, wav.samples.data(), wav.frames());
  // The client, with its mapped queues and event flag, is destroyed before the stream is closed.
  out.reset();
  stream->close();
  // The copy written here holds the input samples, not what the device received; samples.size() *
  // 2 is the byte count of the 16-bit samples.
  if (!playedWav.empty()) {
    cras_server::WavWriter writer;
    if (!writer.Open(playedWav, wav.rate, wav.channels) ||
        !writer.Append(wav.samples.data(), wav.samples.size() * 2)) {
      fprintf(stderr, "audio_server: cannot write %s\n", playedWav.c_str());
      return 1;
    }
  }
  printf(
      "played %llu frames (%.2f s) in %llu writes, %llu refused, %llu unanswered; %llu presented\n",
      static_cast<unsigned long long>(stats.frames), static_cast<double>(stats.frames) / wav.rate,
      static_cast<unsigned long long>(stats.writes), static_cast<unsigned long long>(stats.refused),
      static_cast<unsigned long long>(stats.unanswered),
      static_cast<unsigned long long>(stats.presented));
  // Success means every frame of the input was played; the refused and unanswered counts are only
  // reported.
  return stats.frames == wav.frames() ? 0 : 1;
}

int RecordFile(const std::string& path, double seconds, AudioDevice source, uint32_t rate,
               uint32_t channels) {
  sp<IDevice> device = OpenPrimaryDevice();
  if (device == nullptr) return 1;
  AudioConfig config;
  config.sampleRateHz = rate;
  config.channelMask = InMask(channels);
  config.format = AudioFormat::PCM_16_BIT;
  DeviceAddress address;
  address.device = source;
  sp<IStreamIn> stream;
  Result result = Result::NOT_INITIALIZED;
  device->openInputStream(1, address, config, 0, SinkMetadata(),
                          [&](Result r, const sp<IStreamIn>& s, const AudioConfig&) {
                            result = r;
                            stream = s;
                          });
  if (result != Result::OK) {
    fprintf(stderr, "audio_server: the device cannot record %u Hz with %u channels\n", rate,
            channels);
    return 1;
  }
  StreamFormat format{.rate = rate,
                      .channels = channels,
                      .periodFrames = static_cast<size_t>(stream->getFrameCount())};
  auto in = InputStreamClient::Prepare(stream, static_cast<uint32_t>(format.frameBytes()),
                                       static_cast<uint32_t>(format.periodFrames));
  if (!in) {
    fprintf(stderr, "audio_server: the stream cannot be prepared\n");
    return 1;
  }
  // The frame count truncates: 0.5 s at 44100 Hz asks for 22050 frames. The file is written even
  // when fewer frames arrive, but the exit status is then 1.
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> samples;
  const RecordStats stats = Record(*in, format, frames, &samples);
  in.reset();
  stream->close();
  cras_server::WavWriter writer;
  if (!writer.Open(path, rate, channels) || !writer.Append(samples.data(), samples.size() * 2)) {
    fprintf(stderr, "audio_server: cannot write %s\n", path.c_str());
    return 1;
  }
  printf("recorded %zu frames (%.2f s) in %llu reads, %llu refused, %llu unanswered\n",
         samples.size() / channels, static_cast<double>(samples.size() / channels) / rate,
         static_cast<unsigned long long>(stats.reads),
         static_cast<unsigned long long>(stats.refused),
         static_cast<unsigned long long>(stats.unanswered));
  return samples.size() == frames * channels ? 0 : 1;
}

// Whether `recorded` is `source` repeated from its first frame on.
int Compare(const std::string& recordedPath, const std::string& sourcePath) {
  // Both files must read and the source must be non-empty, because the loop below indexes it
  // modulo its size.
  cras_server::WavData recorded, source;
  if (!cras_server::ReadWav(recordedPath, &recorded) ||
      !cras_server::ReadWav(sourcePath, &source) || source.samples.empty()) {
    fprintf(stderr, "audio_server: cannot read both files\n");
    return 1;
  }
  if (recorded.rate != source.rate || recorded.channels != source.channels) {
    printf("%s and %s differ in format\n", recordedPath.c_str(), sourcePath.c_str());
    return 1;
  }
  // The recording may be longer than the source and must repeat it from its first sample; with a
  // 3-sample source, recorded sample 7 is compared with source sample 1.
  for (size_t i = 0; i < recorded.samples.size(); ++i) {
    if (recorded.samples[i] != source.samples[i % source.samples.size()]) {
      printf("%s differs from %s at frame %zu\n", recordedPath.c_str(), sourcePath.c_str(),
             i / recorded.channels);
      return 1;
    }
  }
  printf("%s matches %s sample for sample over %zu frames\n", recordedPath.c_str(),
         sourcePath.c_str(), recorded.frames());
  // An empty recording prints the match line, since the loop never runs, but still fails.
  return recorded.samples.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string play, notes, playedWav, record, source = "mic";
  std::vector<std::string> compare;
  double seconds = 1;
  uint32_t rate = 48000, channels = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument; a flag at the end of the line prints usage and exits with 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        exit(2);
      }
      return argv[++i];
    };
    if (arg == "--hidl-dir") {
      // This is set in the environment at once, so the service lookup made later sees it even when
      // --hidl-dir comes after other options.
      setenv("KEL_HIDL_SOCKET_DIR", value().c_str(), 1);
    } else if (arg == "--play") {
      play = value();
    } else if (arg == "--play-notes") {
      notes = value();
    } else if (arg == "--played-wav") {
      playedWav = value();
    } else if (arg == "--record") {
      record = value();
    } else if (arg == "--seconds") {
      seconds = atof(value().c_str());
    } else if (arg == "--source") {
      source = value();
    } else if (arg == "--rate") {
      // atoi gives 0 for text that is not a number; the rate is not checked here and is used only
      // by --record, where it reaches the device's configuration check.
      rate = static_cast<uint32_t>(atoi(value().c_str()));
    } else if (arg == "--channels") {
      channels = static_cast<uint32_t>(atoi(value().c_str()));
    } else if (arg == "--waveform") {
      // The picture, then every file left on the line, each with what it is after a '='.
      const std::string png = value();
      std::vector<audio_server::WaveformFile> wavs;
      // Every remaining argument is taken as a file, so --waveform must be the last option;
      // "a.wav=left" splits into the path a.wav and the description left, and a file without '='
      // gets an empty description.
      for (int k = i + 1; k < argc; ++k) {
        const std::string file = argv[k];
        const size_t equals = file.find('=');
        wavs.push_back(
            {file.substr(0, equals), equals == std::string::npos ? "" : file.substr(equals + 1)});
      }
      if (wavs.empty()) {
        Usage();
        return 2;
      }
      return DrawWaveforms(wavs, png) ? 0 : 1;
    } else if (arg == "--compare") {
      compare.push_back(value());
      // Two values are consumed each time; a repeated --compare appends more, but only the first
      // pair is used.
      compare.push_back(value());
    } else {
      Usage();
      return 2;
    }
  }
  // Precedence: --compare wins, then --play over --play-notes, then --record; any other options
  // given are ignored.
  if (!compare.empty()) return Compare(compare[0], compare[1]);
  if (!play.empty() || !notes.empty()) {
    cras_server::WavData wav;
    if (!play.empty() ? !cras_server::ReadWav(play, &wav) : !MakeNotes(notes, &wav)) {
      fprintf(stderr, "audio_server: nothing to play\n");
      return 1;
    }
    return PlayFile(wav, playedWav);
  }
  if (!record.empty()) {
    AudioDevice device;
    if (source == "mic") {
      device = AudioDevice::IN_BUILTIN_MIC;
    } else if (source == "fm") {
      device = AudioDevice::IN_FM_TUNER;
    } else if (source == "telephony") {
      device = AudioDevice::IN_TELEPHONY_RX;
    } else {
      Usage();
      return 2;
    }
    // Seconds must lie in (0, 600]; a value atof cannot parse becomes 0 and is refused here.
    if (seconds <= 0 || seconds > 600 || (channels != 1 && channels != 2)) {
      Usage();
      return 2;
    }
    return RecordFile(record, seconds, device, rate, channels);
  }
  Usage();
  return 2;
}
