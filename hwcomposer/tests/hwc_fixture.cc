/*
 * Test scaffolding for the composer module. Start loads the plug-in through the module loader,
 * starts a host compositor, opens the device and looks up the display service. Windows asks for
 * task windows through the service and wraps each window's processor in a ProcessorSpy, so tests
 * can read the process and processDone calls that set makes. Frame lays out a display contents
 * record with its layers inline. TearDown releases the service handle, the spies, the device and
 * the compositor in that order.
 */
#include "hwc_fixture.h"

#include <cutils/properties_testing.h>
#include <dirent.h>
#include <hidl/hidl_testing.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "platform_sync.h"
#include "wayland_window.h"

namespace peloos {

using kel::testing::HostCompositor;
using kel::testing::HostCompositorOptions;
using ::vendor::kel::display::V1_0::IKelDisplay;

Frame::Frame(const std::vector<hwc_layer_1_t>& layers) {
  // The extra entry is the framebuffer target.
  const size_t count = layers.size() + 1;
  const size_t bytes = sizeof(hwc_display_contents_1_t) + count * sizeof(hwc_layer_1_t);
  // The size is rounded up to whole 8-byte words, which also aligns the record, and the storage is
  // zero-filled. For example, 100 bytes becomes 13 words.
  storage_.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  hwc_display_contents_1_t* list = contents();
  list->retireFenceFd = -1;
  list->numHwLayers = count;
  // The layers follow the header in the same storage.
  std::copy(layers.begin(), layers.end(), list->hwLayers);
  hwc_layer_1_t& target = list->hwLayers[layers.size()];
  target = NamedLayer("FramebufferTarget", HWC_FRAMEBUFFER_TARGET);
}

hwc_layer_1_t NamedLayer(const std::string& name, int32_t type) {
  hwc_layer_1_t layer;
  memset(&layer, 0, sizeof(layer));
  // A name of 128 bytes or more is cut at the field's end, with no NUL.
  memcpy(layer.name, name.data(), std::min(name.size(), sizeof(layer.name)));
  layer.compositionType = type;
  layer.backgroundColor = {40, 80, 120, 255};
  layer.displayFrame = {0, 0, 32, 32};
  layer.sourceCropi = {0, 0, 32, 32};
  layer.planeAlpha = 255;
  // With -1 fences, set has nothing to close.
  layer.acquireFenceFd = -1;
  layer.releaseFenceFd = -1;
  return layer;
}

void ProcessorSpy::process(hwc_layer_1* layer) {
  {
    std::lock_guard<std::mutex> lock(callsLock_);
    // The strnlen bound matches the 128-byte name field.
    calls_.push_back("process " + std::string(layer->name, strnlen(layer->name, 128)));
  }
  inner_->process(layer);
}

void ProcessorSpy::processDone() {
  {
    std::lock_guard<std::mutex> lock(callsLock_);
    calls_.push_back("processDone");
  }
  inner_->processDone();
}

std::vector<std::string> ProcessorSpy::Calls() {
  std::lock_guard<std::mutex> lock(callsLock_);
  // Calls returns a copy taken under the lock.
  return calls_;
}

void ProcessorSpy::Clear() {
  std::lock_guard<std::mutex> lock(callsLock_);
  calls_.clear();
}

void HwcFixture::SetUp() { Start(); }

void HwcFixture::TearDown() {
  display.clear();
  spies.clear();
  CloseDevice();
  compositor.reset();
  // The socket variable is cleared so that it does not carry into the next test.
  unsetenv("WAYLAND_SOCKET");
}

const hw_module_t* HwcFixture::LoadModule() {
  setenv("KEL_HW_MODULE_PATH", KEL_HW_MODULE_DIR, 1);
  android::properties_testing::SetProperty("ro.hardware.hwcomposer", "kel");
  const hw_module_t* loaded = nullptr;
  EXPECT_EQ(hw_get_module(HWC_HARDWARE_MODULE_ID, &loaded), 0);
  return loaded;
}

void HwcFixture::Start(HostCompositorOptions options) {
  module = LoadModule();
  ASSERT_NE(module, nullptr);
  compositor = std::make_unique<HostCompositor>(options);
  ASSERT_GE(compositor->ExportClientSocket(), 0);
  // The display service of an earlier platform goes, so the lookup finds this one's.
  ::android::hardware::testing::UnregisterService(IKelDisplay::descriptor, "default");
  ASSERT_EQ(Open(&device), 0);
  display = IKelDisplay::getService("default");
  ASSERT_NE(display, nullptr);
  // Sync waits until the compositor has seen what open sent.
  Sync();
}

int HwcFixture::Open(hwc_composer_device_1_t** opened) {
  hw_device_t* common = nullptr;
  int result = module->methods->open(module, HWC_HARDWARE_COMPOSER, &common);
  *opened = reinterpret_cast<hwc_composer_device_1_t*>(common);
  return result;
}

void HwcFixture::CloseDevice() {
  if (device == nullptr) return;
  // The device is nulled so that a second CloseDevice does nothing.
  EXPECT_EQ(device->common.close(&device->common), 0);
  device = nullptr;
}

WaylandPlatform& HwcFixture::Platform() { return *WaylandPlatform::GetGlobals()->platform; }

void HwcFixture::Sync() {
  ASSERT_TRUE(kel::testing::SyncPlatform(Platform(), *compositor, log, markers_));
}

void HwcFixture::Windows(const std::vector<int>& taskIds) {
  // Windows are 200 wide with a gap of 10, so tasks {3, 5} span x 0–200 and 210–410.
  int32_t left = 0;
  for (int id : taskIds) {
    display->updateWindowState(static_cast<uint32_t>(id), 0, "task" + std::to_string(id),
                               "Task " + std::to_string(id), left, 0, left + 200, 150, false, 1);
    left += 210;
  }
  display->updateWindowStateDone();
  Sync();
  // The processors are swapped under the lock hwc_set holds while it uses them.
  std::lock_guard<std::mutex> lock(Platform().windowsLock);
  for (int id : taskIds) {
    std::shared_ptr<WaylandWindow> window = Platform().GetWindowByTaskId(id);
    ASSERT_NE(window, nullptr) << "task " << id;
    auto spy = std::make_shared<ProcessorSpy>(window->layerProcessor);
    window->layerProcessor = spy;
    spies.emplace_back(id, spy);
  }
}

ProcessorSpy& HwcFixture::Spy(int taskId) {
  for (auto& [id, spy] : spies) {
    if (id == taskId) return *spy;
  }
  ADD_FAILURE() << "no window for task " << taskId;
  // After recording the failure, it returns a spy that wraps no processor.
  static ProcessorSpy none(nullptr);
  return none;
}

int HwcFixture::Prepare(Frame& frame) {
  hwc_display_contents_1_t* displays[] = {frame.contents()};
  return device->prepare(device, 1, displays);
}

int HwcFixture::Set(Frame& frame) {
  hwc_display_contents_1_t* displays[] = {frame.contents()};
  return device->set(device, 1, displays);
}

static size_t CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return 0;
  size_t n = 0;
  while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The subtracted one is the descriptor opendir holds during the listing.
size_t OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }  // without the listing's
size_t Threads() { return CountEntries("/proc/self/task"); }

}  // namespace peloos
