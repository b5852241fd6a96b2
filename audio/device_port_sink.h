#pragma once

// Where an output stream's I/O thread hands its audio.

#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "cras_bridge.h"
#include "util.h"

namespace android::hardware::audio::V6_0::implementation {

class DevicePortSink {
 public:
  virtual ~DevicePortSink() {}
  // Writes the stream's frame counter; frames out = that counter.
  virtual Result getPresentationPosition(uint64_t& frames, TimeSpec& ts) = 0;
  // Bytes taken from data, or minus an errno value.
  virtual ssize_t write(const void* data, size_t bytes) = 0;

  // The port serving the device in `address`, or null. `frames` is the stream's frame
  // counter, which the port updates when asked for a position; `flags` is not used.
  static std::unique_ptr<DevicePortSink> create(const DeviceAddress& address,
                                                const AudioConfig& config, const int& flags,
                                                uint64_t& frames);
};

// Plays through the host's CRAS server.
class CrasSink : public DevicePortSink {
 public:
  CrasSink(uint64_t& frames, const AudioConfig& config);
  bool isOpen() const { return mBridge != nullptr; }

  Result getPresentationPosition(uint64_t& frames, TimeSpec& ts) override;
  ssize_t write(const void* data, size_t bytes) override;

 private:
  uint64_t& mFrames;
  std::unique_ptr<cras::CrasBridge> mBridge;
};

}  // namespace android::hardware::audio::V6_0::implementation
