#pragma once

// A stand-in for the host's power manager on the system bus: owns "org.chromium.PowerManager",
// answers GetHdmiVolume and emits HdmiVolumeChanged / HdmiMuteChanged on demand. Besides the
// calls below, other processes (the demo) drive it through its control interface
// "kel.testing.FakePowerManager": SetHdmiVolume(i) and SetHdmiMute(b) emit the signals.

#include <cstdint>
#include <memory>
#include <string>

namespace kel::testing {

class FakePowerManager {
 public:
  static constexpr char kControlInterface[] = "kel.testing.FakePowerManager";

  // Connects to the system bus on a thread of its own and claims the name. Null on failure.
  static std::unique_ptr<FakePowerManager> Start(int32_t volume = 0);
  ~FakePowerManager();
  FakePowerManager(const FakePowerManager&) = delete;
  FakePowerManager& operator=(const FakePowerManager&) = delete;

  // What GetHdmiVolume answers from now on (no signal).
  void SetVolume(int32_t volume);
  // Sets the volume and emits HdmiVolumeChanged.
  void EmitVolumeChanged(int32_t volume);
  void EmitMuteChanged(bool muted);
  // How many GetHdmiVolume calls were answered.
  int volume_queries() const;
  std::string unique_name() const;

  class Impl;

 private:
  explicit FakePowerManager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::testing
