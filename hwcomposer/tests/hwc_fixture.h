#pragma once

// The composer module as Android's composer service meets it: loaded by the module loader from
// the build's module directory, its "composer" device opened on a platform connected to the
// reference compositor, windows asked for through the display service, and frames of named
// layers handed to prepare and set.

#include <gtest/gtest.h>
#include <hardware/hardware.h>
#include <hardware/hwcomposer.h>
#include <log/log_testing.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host_compositor.h"
#include "ilayer_processor.h"
#include "wayland_platform.h"

namespace peloos {

inline constexpr const char* kHwcTag = "hwcomposer.kel";

// The list of one display: the given layers, then the framebuffer target.
class Frame {
 public:
  explicit Frame(const std::vector<hwc_layer_1_t>& layers);
  hwc_display_contents_1_t* contents() {
    return reinterpret_cast<hwc_display_contents_1_t*>(storage_.data());
  }
  hwc_layer_1_t& layer(size_t i) { return contents()->hwLayers[i]; }
  size_t size() { return contents()->numHwLayers; }

 private:
  std::vector<uint64_t> storage_;
};

// A layer of this composition type and name; the name fills the field up to its 128 bytes,
// without a NUL when it is that long.
hwc_layer_1_t NamedLayer(const std::string& name, int32_t type = HWC_BACKGROUND);

// Stands between a window and its layer processor and writes down the calls it passes on.
class ProcessorSpy : public ILayerProcessor {
 public:
  explicit ProcessorSpy(std::shared_ptr<ILayerProcessor> inner) : inner_(std::move(inner)) {}
  void process(hwc_layer_1* layer) override;
  void processDone() override;
  void release() override { inner_->release(); }
  // "process <layer name>" and "processDone", in call order.
  std::vector<std::string> Calls();
  void Clear();

 private:
  std::shared_ptr<ILayerProcessor> inner_;
  std::mutex callsLock_;
  std::vector<std::string> calls_;
};

class HwcFixture : public ::testing::Test {
 public:
  // The plug-in from the build's module directory, through the loader.
  static const hw_module_t* LoadModule();

 protected:
  void SetUp() override;
  void TearDown() override;

  // The module through the loader, and its device opened on a compositor with these options.
  void Start(kel::testing::HostCompositorOptions options = {});
  // Opens "composer"; the result of open.
  int Open(hwc_composer_device_1_t** device);
  void CloseDevice();
  // The platform the device owns.
  static WaylandPlatform& Platform();
  // A round trip through the device's platform.
  void Sync();
  // A batch of windows for these tasks through the display service; each window's processor
  // is watched by a spy.
  void Windows(const std::vector<int>& taskIds);
  ProcessorSpy& Spy(int taskId);

  int Prepare(Frame& frame);
  int Set(Frame& frame);

  android::log_testing::LogCapture log;
  std::unique_ptr<kel::testing::HostCompositor> compositor;
  const hw_module_t* module = nullptr;
  hwc_composer_device_1_t* device = nullptr;
  ::android::sp<::vendor::kel::display::V1_0::IKelDisplay> display;
  std::vector<std::pair<int, std::shared_ptr<ProcessorSpy>>> spies;

 private:
  uint32_t markers_ = 0;
};

// The open descriptors and threads of this process.
size_t OpenDescriptors();
size_t Threads();

}  // namespace peloos
