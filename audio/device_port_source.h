#pragma once

// Where an input stream's I/O thread takes its audio from.

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "cras_bridge.h"
#include "monotonic_clock.h"
#include "util.h"

namespace android::hardware::audio::V6_0::implementation {

class DevicePortSource {
 public:
  virtual ~DevicePortSource() {}
  // Writes the stream's frame counter; frames out = that counter, time out in nanoseconds.
  virtual Result getCapturePosition(uint64_t& frames, uint64_t& time) = 0;
  // Bytes delivered into data, or minus an errno value.
  virtual ssize_t read(void* data, size_t bytes) = 0;

  // The port serving the device in `address`, or null. `frames` is the stream's frame
  // counter, which the port updates when asked for a position; `flags` is not used. A
  // synthesised source paces itself by `clock`.
  static std::unique_ptr<DevicePortSource> create(
      const DeviceAddress& address, const AudioConfig& config, const int& flags, uint64_t& frames,
      const MonotonicClock& clock = MonotonicClock::system());
};

// Records through the host's CRAS server.
class CrasSource : public DevicePortSource {
 public:
  CrasSource(uint64_t& frames, const AudioConfig& config);
  bool isOpen() const { return mBridge != nullptr; }

  Result getCapturePosition(uint64_t& frames, uint64_t& time) override;
  ssize_t read(void* data, size_t bytes) override;

 private:
  uint64_t& mFrames;
  std::unique_ptr<cras::CrasBridge> mBridge;
};

}  // namespace android::hardware::audio::V6_0::implementation
