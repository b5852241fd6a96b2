#pragma once

// hwcomposer.kel: the HWC 1.x module Android's composer service loads. It owns the process's
// Wayland platform and, frame by frame, hands each named layer to the layer processor of the
// host window of the task the layer belongs to.

#include <hardware/hardware.h>
#include <hardware/hwcomposer.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

struct zcr_vsync_timing_v1;

namespace peloos {

class WaylandPlatform;

// The device record: the standard device first (the caller holds a pointer to it), then the
// module's own members.
struct HwcDevice : hwc_composer_device_1_t {
  // The caller's callbacks, set by registerProcs; read by the vsync listener on the display
  // thread.
  std::atomic<const hwc_procs_t*> procs{nullptr};
  std::shared_ptr<WaylandPlatform> platform;
  std::mutex vsyncLock;
  // Whether vsync updates are forwarded; written under vsyncLock, read without it.
  std::atomic<bool> vsyncEnabled{true};
  // Whether the frames skipped since the connection was lost have been reported.
  std::atomic<bool> lostReported{false};
};

// The system overlays that belong to whatever task's layers came just before them.
inline constexpr const char* kSystemOverlayPrefixes[] = {"PointerLocation", "RefreshRateOverlay",
                                                         "Sprite"};
inline constexpr int64_t kVsyncPeriodNs = 16666666;

// The task a layer name belongs to, with the name text between its first and last '#' (a view
// into the name). The name is read within its 128 bytes whether or not it holds a NUL.
struct LayerTask {
  enum class Kind { kTask, kSystemOverlay, kNone };
  Kind kind = Kind::kNone;
  int taskId = -1;
  std::string_view text;
};
LayerTask ParseLayerName(const char (&name)[128]);

int hwc_device_open(const hw_module_t* module, const char* name, hw_device_t** device);
int hwc_device_close(hw_device_t* device);
int hwc_prepare(hwc_composer_device_1_t* dev, size_t numDisplays,
                hwc_display_contents_1_t** displays);
int hwc_set(hwc_composer_device_1_t* dev, size_t numDisplays, hwc_display_contents_1_t** displays);
int hwc_event_control(hwc_composer_device_1_t* dev, int disp, int event, int enabled);
int hwc_blank(hwc_composer_device_1_t* dev, int disp, int blank);
int hwc_query(hwc_composer_device_1_t* dev, int what, int* value);
void hwc_register_procs(hwc_composer_device_1_t* dev, hwc_procs_t const* procs);
int hwc_get_display_configs(hwc_composer_device_1_t* dev, int disp, uint32_t* configs,
                            size_t* numConfigs);
int hwc_get_display_attributes(hwc_composer_device_1_t* dev, int disp, uint32_t config,
                               const uint32_t* attributes, int32_t* values);
// zcr_vsync_timing_v1 listener (data: the device).
void vsync_timing_update(void* data, zcr_vsync_timing_v1* timing, uint32_t timebase_l,
                         uint32_t timebase_h, uint32_t interval_l, uint32_t interval_h);

}  // namespace peloos

// The module descriptor the loader reads.
extern "C" hwc_module_t HAL_MODULE_INFO_SYM;
