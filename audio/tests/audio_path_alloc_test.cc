// The audio path allocates nothing once a port exists: every allocation made by the calling
// thread while counting is on is counted.

#include <gtest/gtest.h>
#include <kel/testing/temp_dir.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <vector>

#include "cras_bridge.h"
#include "cras_server.h"
#include "generated_source.h"

// The replacement pairs malloc with free throughout; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Per thread, so allocations made by any other thread are never counted.
thread_local bool tCounting = false;
std::atomic<int> gAllocations{0};

}  // namespace

// Replaces the global allocator for the whole test binary; a zero-size request asks malloc for one
// byte so a non-null pointer comes back, and a failed malloc throws as the standard operator new
// does.
void* operator new(size_t size) {
  if (tCounting) gAllocations++;
  if (void* p = malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The array form goes through the scalar one, so it is counted too.
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
// Sized deletes ignore the size, since free needs none.
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace android::hardware::audio::V6_0::implementation {
namespace {

// Zeroes the count and turns counting on for this thread until the scope ends; nested scopes would
// switch counting off early when the inner one ends.
class Counting {
 public:
  Counting() {
    gAllocations = 0;
    tCounting = true;
  }
  ~Counting() { tCounting = false; }
};

AudioConfig Config(uint32_t mask, uint64_t frames) {
  AudioConfig c;
  c.sampleRateHz = 48000;
  c.channelMask = mask;
  c.format = AudioFormat::PCM_16_BIT;
  c.frameCount = frames;
  return c;
}

TEST(AudioPath, BridgeAndSourcesAllocateNothingPerPeriod) {
  {
    // Checks the hook itself: one new counts exactly 1, so a later zero means nothing was
    // allocated, not nothing seen.
    Counting counting;  // the hook sees this thread's allocations
    int* volatile p = new int(1);
    delete p;
    EXPECT_EQ(gAllocations.load(), 1);
  }
  const ::kel::testing::TempDir temp("kel_audio_alloc.");
  const std::string& dir = temp.path();
  setenv(CRAS_SOCKET_DIR_ENV, dir.c_str(), 1);
  cras_server::ServerOptions options;
  options.socket_dir = dir;
  options.run_streams = false;  // this thread plays the CRAS audio thread
  auto server = cras_server::CrasServer::Start(options);
  ASSERT_NE(server, nullptr);
  auto out = cras::CrasBridge::Open(cras::AUDIO_DIRECTION_OUTPUT, Config(0x3, 1056));
  auto in = cras::CrasBridge::Open(cras::AUDIO_DIRECTION_INPUT, Config(0xC, 720));
  ASSERT_NE(out, nullptr);
  ASSERT_NE(in, nullptr);
  uint64_t frames = 0;
  GeneratedSource<BusySignalGenerator> busy(frames, Config(0xC, 720));
  GeneratedSource<RepeatGenerator> fm(frames, Config(0xC, 720));
  // One output period: 1056 frames of 4 bytes. It also holds a 720-frame input period of 2880
  // bytes.
  std::vector<uint8_t> buf(1056 * 4, 1);
  {
    Counting counting;
    // Each pass fills and drains both rings by one period, so neither ring fills or empties and no
    // call waits.
    for (int period = 0; period < 50; ++period) {
      EXPECT_EQ(out->AudioOutWrite(buf.data(), 1056 * 4), 1056u * 4);
      EXPECT_EQ(cras::OnDataRequested(nullptr, 0, buf.data(), 1056, nullptr, out.get()), 1056);
      EXPECT_EQ(cras::OnDataReceived(nullptr, 0, buf.data(), 720, nullptr, in.get()), 720);
      EXPECT_EQ(in->AudioInRead(buf.data(), 720 * 4), 720 * 4);
      busy.read(buf.data(), 64);
      fm.read(buf.data(), 64);
      uint64_t f, t;
      busy.getCapturePosition(f, t);
    }
    EXPECT_EQ(gAllocations.load(), 0);
  }
  out.reset();
  in.reset();
  server.reset();
  unsetenv(CRAS_SOCKET_DIR_ENV);
}

}  // namespace
}  // namespace android::hardware::audio::V6_0::implementation
