#pragma once

// What the stream tests share: a private CRAS socket directory (with, when asked, the reference
// server serving it), streams opened through a device the way the audio server opens them and
// prepared through the audio-server stand-in, and a few measures of the process.

#include <cras_client.h>
#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cras_server.h"
#include "local_device.h"
#include "stream_clients.h"
#include "stream_player.h"
#include "util.h"

namespace android::hardware::audio::V6_0::implementation::testing {

using ::android::hardware::audio::common::V6_0::SinkMetadata;
using ::android::hardware::audio::common::V6_0::SourceMetadata;
using ::audio_server::InputStreamClient;
using ::audio_server::OutputStreamClient;
using ::audio_server::StreamFormat;

// Frames are interleaved, with every channel holding the same value at index f * channels + c;
// amplitude 0.5 peaks near 16384.
inline std::vector<int16_t> Tone(double hz, uint32_t rate, uint32_t channels, size_t frames,
                                 double amplitude = 0.5) {
  std::vector<int16_t> out(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    const double v = amplitude * std::sin(2 * M_PI * hz * static_cast<double>(f) / rate);
    for (uint32_t c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<int16_t>(std::lrint(v * 32767.0));
  }
  return out;
}

// A frameCount of 0 is passed through as is; OpenOut and OpenIn take the period from the stream's
// getFrameCount, not from here.
inline AudioConfig Config(uint32_t rate, uint32_t mask, uint64_t frames = 0) {
  AudioConfig c;
  c.sampleRateHz = rate;
  c.channelMask = mask;
  c.format = AudioFormat::PCM_16_BIT;
  c.frameCount = frames;
  return c;
}

inline DeviceAddress Device(AudioDevice device) {
  DeviceAddress d;
  d.device = device;
  return d;
}

// When the open fails, stream is null and client stays empty; tests check client.
template <class Stream, class Client>
struct Opened {
  sp<Stream> stream;
  std::unique_ptr<Client> client;
  StreamFormat format;
};
using OpenedOut = Opened<IStreamOut, OutputStreamClient>;
using OpenedIn = Opened<IStreamIn, InputStreamClient>;

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mDir = mTemp.path();
    // The overwrite flag 1 replaces any value left by an earlier test.
    setenv(CRAS_SOCKET_DIR_ENV, mDir.c_str(), 1);
    mDevice = new ::audio_server::LocalDevice();
  }
  void TearDown() override {
    mServer.reset();
    unsetenv(CRAS_SOCKET_DIR_ENV);
  }

  void StartServer(cras_server::ServerOptions options = {}) {
    // The socket directory is forced to the test's own, whatever the caller passed; playback files
    // default to it too.
    options.socket_dir = mDir;
    options.verbose = getenv("KEL_CRAS_SERVER_VERBOSE") != nullptr;
    if (options.playback_dir.empty()) options.playback_dir = mDir;
    std::string error;
    mServer = cras_server::CrasServer::Start(options, &error);
    // A failed ASSERT returns only from this helper, leaving mServer null; the test itself goes
    // on.
    ASSERT_NE(mServer, nullptr) << error;
  }

  sp<IStreamOut> OpenOutStream(AudioDevice device, const AudioConfig& config) {
    sp<IStreamOut> stream;
    // Io handle 1 and flags 0; on an error result the EXPECT fails and the returned stream stays
    // null.
    mDevice->openOutputStream(1, Device(device), config, 0, SourceMetadata(),
                              [&](Result r, const sp<IStreamOut>& s, const AudioConfig&) {
                                EXPECT_EQ(r, Result::OK);
                                stream = s;
                              });
    return stream;
  }
  sp<IStreamIn> OpenInStream(AudioDevice device, const AudioConfig& config) {
    sp<IStreamIn> stream;
    mDevice->openInputStream(1, Device(device), config, 0, SinkMetadata(),
                             [&](Result r, const sp<IStreamIn>& s, const AudioConfig&) {
                               EXPECT_EQ(r, Result::OK);
                               stream = s;
                             });
    return stream;
  }

  // A stream opened and prepared with its own frame size and count, as the audio server does.
  OpenedOut OpenOut(AudioDevice device, const AudioConfig& config) {
    OpenedOut o;
    o.stream = OpenOutStream(device, config);
    if (o.stream == nullptr) return o;
    o.format = Format(config, o.stream->getFrameCount());
    o.client =
        OutputStreamClient::Prepare(o.stream, static_cast<uint32_t>(o.stream->getFrameSize()),
                                    static_cast<uint32_t>(o.format.periodFrames));
    return o;
  }
  OpenedIn OpenIn(AudioDevice device, const AudioConfig& config) {
    OpenedIn o;
    o.stream = OpenInStream(device, config);
    if (o.stream == nullptr) return o;
    o.format = Format(config, o.stream->getFrameCount());
    o.client = InputStreamClient::Prepare(o.stream, static_cast<uint32_t>(o.stream->getFrameSize()),
                                          static_cast<uint32_t>(o.format.periodFrames));
    return o;
  }

  // Example: mask 0x3 counts as 2 channels; periodFrames is whatever frame count the stream
  // reported.
  static StreamFormat Format(const AudioConfig& config, uint64_t periodFrames) {
    return StreamFormat{.rate = config.sampleRateHz,
                        .channels = static_cast<uint32_t>(util::countChannels(config.channelMask)),
                        .periodFrames = static_cast<size_t>(periodFrames)};
  }

  ::kel::testing::TempDir mTemp{"kel_stream_test."};
  std::string mDir;
  sp<IDevice> mDevice;
  // Null until StartServer; TearDown resets it, so tests without a server never touch it.
  std::unique_ptr<cras_server::CrasServer> mServer;
};

}  // namespace android::hardware::audio::V6_0::implementation::testing
