// Implements the HWC 1.1 composer device. Open builds the device record, starts the Wayland
// platform, waits until it reports ready, and attaches the vsync listener. Prepare claims each
// non-skipped framebuffer layer as an overlay. Set, under the platform's windows lock, maps every
// layer to a task window through its name, feeds it to that window's layer processor, then calls
// processDone for each layer fed. Set then closes every acquire fence. Vsync timing events reach
// Android's registered callback while vsync is enabled. Close drops the platform before the device
// record.
#define LOG_TAG "hwcomposer.kel"

#include "hwcomposer.h"

#include <cutils/native_handle.h>
#include <cutils/properties.h>
#include <errno.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cinttypes>
#include <climits>
#include <string_view>
#include <system_error>
#include <vector>

#include "ilayer_processor.h"
#include "vsync-feedback-unstable-v1-client-protocol.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

namespace {

// Task layer names start with this prefix, then the task id, then text between two '#'.
constexpr std::string_view kTaskPrefix = "KelLayer-";
// One millisecond between readiness checks in open.
constexpr useconds_t kReadyPollUs = 1000;

const zcr_vsync_timing_v1_listener vsync_timing_listener = {
    .update = vsync_timing_update,
};

hw_module_methods_t hwc_module_methods = {
    .open = hwc_device_open,
};

// The downcast is valid only for pointers that hwc_device_open produced, since HwcDevice extends
// the standard record.
HwcDevice* Device(hwc_composer_device_1_t* dev) { return static_cast<HwcDevice*>(dev); }

bool Skipped(const hwc_layer_1_t& layer) {
  // Skip and cursor layers are ignored by both prepare and set.
  return (layer.flags & (HWC_SKIP_LAYER | HWC_IS_CURSOR_LAYER)) != 0;
}

// The task id written after the prefix as the "%d" of a scanf would read it (blanks, a sign,
// digits); a number out of the range of int is no task id.
bool ParseTaskId(std::string_view text, int* taskId) {
  // The blanks accepted are the space and '\t' through '\r', the same set isspace takes in the C
  // locale.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // The bound INT_MAX + 1 still admits the magnitude of INT_MIN. It also stops a long digit run
    // before int64_t could overflow.
    if (value > static_cast<int64_t>(INT_MAX) + 1) return false;
  }
  // No digits means no id: "KelLayer-#a#b" is not a task.
  if (i == digits) return false;
  if (negative) value = -value;
  // "2147483648" passes the loop, but only its negative form fits in int.
  if (value > INT_MAX || value < INT_MIN) return false;
  *taskId = static_cast<int>(value);
  return true;
}

}  // namespace

// For "KelLayer-7#app#3", the id parses as 7 and stops at '#'. The first '#' is at 10 and the last
// at 14, so text becomes "app" (the 3 bytes from 11).
LayerTask ParseLayerName(const char (&name)[128]) {
  // The caller fills the field; a name without a NUL ends at the field's end.
  const std::string_view text(name, strnlen(name, sizeof(name)));
  LayerTask task;
  // Overlay prefixes are tested first. An overlay gets no id here; hwc_set gives it one.
  for (const char* prefix : kSystemOverlayPrefixes) {
    if (text.starts_with(prefix)) {
      task.kind = LayerTask::Kind::kSystemOverlay;
      return task;
    }
  }
  if (!text.starts_with(kTaskPrefix)) return task;
  int taskId = -1;
  // -1 is the field's "no task" value, so a name that spells -1 is treated like any unparsed name.
  if (!ParseTaskId(text.substr(kTaskPrefix.size()), &taskId) || taskId == -1) return task;
  const size_t first = text.find('#');
  const size_t last = text.rfind('#');
  // Two distinct '#' are required. In "KelLayer-7#app", first equals last, so the name is no task.
  if (first == std::string_view::npos || first >= last) return task;
  task.kind = LayerTask::Kind::kTask;
  task.taskId = taskId;
  task.text = text.substr(first + 1, last - first - 1);
  return task;
}

int hwc_device_open(const hw_module_t* module, const char* name, hw_device_t** device) {
  ALOGD("%s name=%s", "hwc_device_open", name ? name : "(null)");
  // Only the composer device name is served.
  if (name == nullptr || strcmp(name, HWC_HARDWARE_COMPOSER) != 0 || device == nullptr) {
    return -EINVAL;
  }

  // Until the release below, any early return frees the record.
  auto dev = std::make_unique<HwcDevice>();
  dev->common.tag = HARDWARE_DEVICE_TAG;
  dev->common.version = HWC_DEVICE_API_VERSION_1_1;
  dev->common.module = const_cast<hw_module_t*>(module);
  dev->common.close = hwc_device_close;
  dev->prepare = hwc_prepare;
  dev->set = hwc_set;
  dev->eventControl = hwc_event_control;
  dev->blank = hwc_blank;
  dev->query = hwc_query;
  dev->registerProcs = hwc_register_procs;
  dev->dump = nullptr;
  dev->getDisplayConfigs = hwc_get_display_configs;
  dev->getDisplayAttributes = hwc_get_display_attributes;
  dev->getActiveConfig = nullptr;
  dev->setActiveConfig = nullptr;
  dev->setCursorPositionAsync = nullptr;

  // A failure to create the platform's threads frees the device and reports -ENOMEM.
  try {
    dev->platform = std::make_shared<WaylandPlatform>();
  } catch (const std::system_error& e) {
    ALOGE("hwc_device_open: the platform cannot start its threads: %s", e.what());
    return -ENOMEM;
  }

  // Open does not return until the platform reports ready, polling once per kReadyPollUs.
  while (!dev->platform->IsReady()) {
    ALOGW("Wait 1ms until wayland ready...");
    usleep(kReadyPollUs);
  }

  // The timing object's events go to the display thread, which only dispatches what has a
  // listener; the listener's data is checked there, as it may be set just after the function.
  zcr_vsync_timing_v1_add_listener(WaylandPlatform::GetGlobals()->vsyncTiming.get(),
                                   &vsync_timing_listener, dev.get());

  *device = &dev.release()->common;
  return 0;
}

int hwc_device_close(hw_device_t* device) {
  ALOGD("%s", "hwc_device_close");
  if (device == nullptr) return -EINVAL;
  // Ownership of the record returns here, and the record is deleted when this function returns,
  // after the platform reset.
  std::unique_ptr<HwcDevice> dev(Device(reinterpret_cast<hwc_composer_device_1_t*>(device)));
  // The platform stops its threads first (no vsync reaches the device afterwards), then
  // releases what it holds of the connection and closes it; the device goes last.
  dev->platform.reset();
  return 0;
}

int hwc_prepare(hwc_composer_device_1_t* /*dev*/, size_t numDisplays,
                hwc_display_contents_1_t** displays) {
  // Only display 0 is examined.
  if (displays == nullptr || numDisplays == 0 || displays[0] == nullptr) return -EINVAL;
  hwc_display_contents_1_t* contents = displays[0];
  // The last layer is the framebuffer target: every other visible layer is the module's.
  for (size_t i = 0; i + 1 < contents->numHwLayers; ++i) {
    hwc_layer_1_t& layer = contents->hwLayers[i];
    if (Skipped(layer)) continue;
    switch (layer.compositionType) {
      case HWC_OVERLAY:
      case HWC_BACKGROUND:
        break;
      case HWC_FRAMEBUFFER:
        // Marking a framebuffer layer as an overlay tells Android the module handles it, so
        // Android does not compose it into the target.
        layer.compositionType = HWC_OVERLAY;
        break;
      default:
        ALOGE("hwcomposor: Invalid compositionType %d", layer.compositionType);
        break;
    }
  }
  return 0;
}

int hwc_set(hwc_composer_device_1_t* device, size_t numDisplays,
            hwc_display_contents_1_t** displays) {
  if (displays == nullptr || numDisplays == 0 || displays[0] == nullptr) return -EINVAL;
  HwcDevice* dev = Device(device);
  WaylandPlatform& platform = *dev->platform;
  // This is the lock the window lookup and each window's layerProcessor are used under; the test
  // fixture swaps processors while holding it.
  std::lock_guard<std::mutex> lock(platform.windowsLock);

  hwc_display_contents_1_t* contents = displays[0];
  // Without dispatching, the layers are left alone, but the fences below are still closed.
  if (!platform.IsDispatching()) {
    // The compositor is gone: the frame goes nowhere, and Android keeps composing.
    if (!dev->lostReported.exchange(true)) {
      ALOGE("Skip frames: the compositor connection is lost.");
    }
  } else if (contents->numHwLayers > 1) {
    // These hold the last task layer's id and text so that a system overlay after it joins that
    // task. An overlay before any task layer gets -1.
    int previousTaskId = -1;
    std::string_view previousText;  // views into the caller's records, alive for the call
    std::vector<std::shared_ptr<WaylandWindow>> frameWindows;
    frameWindows.reserve(contents->numHwLayers - 1);
    for (size_t i = 0; i + 1 < contents->numHwLayers; ++i) {
      hwc_layer_1_t* layer = &contents->hwLayers[i];
      if (Skipped(*layer)) continue;
      if (layer->compositionType == HWC_OVERLAY) {
        if (layer->handle == nullptr) {
          ALOGW("Skip process layer: invalid handle.");
          continue;
        }
        // A handle without descriptors has no first one to read.
        if (layer->handle->numFds <= 0 || layer->handle->data[0] == -1) {
          ALOGW("Skip process layer: invalid fd.");
          continue;
        }
      }
      LayerTask task = ParseLayerName(layer->name);
      if (task.kind == LayerTask::Kind::kSystemOverlay) {
        task.taskId = previousTaskId;
        task.text = previousText;
      } else if (task.kind == LayerTask::Kind::kNone) {
        continue;
      }
      previousTaskId = task.taskId;
      previousText = task.text;

      // Layers whose task has no window are dropped.
      std::shared_ptr<WaylandWindow> window = platform.GetWindowByTaskId(task.taskId);
      if (!window) continue;
      window->layerProcessor->process(layer);
      // A window gets one entry per layer it processed, so a window fed two layers receives
      // processDone twice.
      frameWindows.push_back(std::move(window));
    }
    // processDone is called only after the whole frame is fed to the processors.
    for (const std::shared_ptr<WaylandWindow>& window : frameWindows) {
      window->layerProcessor->processDone();
    }
  }

  // Fences are Android's to close whatever happened to the layers.
  for (size_t d = 0; d < numDisplays; ++d) {
    hwc_display_contents_1_t* display = displays[d];
    if (display == nullptr) continue;
    // -1 means there is no retire fence.
    display->retireFenceFd = -1;
    for (size_t i = 0; i < display->numHwLayers; ++i) {
      hwc_layer_1_t& layer = display->hwLayers[i];
      if (layer.acquireFenceFd >= 0) close(layer.acquireFenceFd);
      layer.acquireFenceFd = -1;
    }
  }
  return 0;
}

int hwc_event_control(hwc_composer_device_1_t* device, int /*disp*/, int event, int enabled) {
  ALOGD("%s event=%d enabled=%d", "hwc_event_control", event, enabled);
  // Only vsync is controlled; any other event gets -EFAULT.
  if (event != HWC_EVENT_VSYNC) return -EFAULT;
  HwcDevice* dev = Device(device);
  std::lock_guard<std::mutex> lock(dev->vsyncLock);
  // Only exactly 1 enables, so enabled=2 disables.
  dev->vsyncEnabled = enabled == 1;
  ALOGD("\tvsync_callback_enabled=%d", dev->vsyncEnabled.load() ? 1 : 0);
  return 0;
}

int hwc_blank(hwc_composer_device_1_t* /*dev*/, int disp, int blank) {
  // The host's windows stay as they are whatever Android asks.
  ALOGD("%s disp=%d blank=%d", "hwc_blank", disp, blank);
  return 0;
}

int hwc_query(hwc_composer_device_1_t* /*dev*/, int what, int* value) {
  ALOGD("%s what=%d", "hwc_query", what);
  switch (what) {
    case HWC_BACKGROUND_LAYER_SUPPORTED:
      *value = 1;
      return 0;
    case HWC_VSYNC_PERIOD:
      *value = static_cast<int>(kVsyncPeriodNs);
      return 0;
    default:
      ALOGE("unsupported query what=%d", what);
      return -EINVAL;
  }
}

void hwc_register_procs(hwc_composer_device_1_t* device, hwc_procs_t const* procs) {
  ALOGD("%s", "hwc_register_procs");
  // The vsync listener loads this pointer with acquire ordering.
  Device(device)->procs = procs;
}

int hwc_get_display_configs(hwc_composer_device_1_t* /*dev*/, int disp, uint32_t* configs,
                            size_t* numConfigs) {
  ALOGD("%s disp=%d configs=%d numConfigs=%d", "hwc_get_display_configs", disp,
        configs ? static_cast<int>(configs[0]) : 0, numConfigs ? static_cast<int>(*numConfigs) : 0);
  if (configs == nullptr || numConfigs == nullptr) return -EINVAL;
  // There is one configuration, with id 0.
  configs[0] = 0;
  *numConfigs = 1;
  return 0;
}

int hwc_get_display_attributes(hwc_composer_device_1_t* /*dev*/, int disp, uint32_t config,
                               const uint32_t* attributes, int32_t* values) {
  ALOGD("%s disp=%d config=%d", "hwc_get_display_attributes", disp, static_cast<int>(config));
  if (attributes == nullptr || values == nullptr) return -EINVAL;
  // Without display info, width and height report 0.
  std::optional<DisplayInfo> info = WaylandPlatform::GetGlobals()->GetDisplayInfo();
  // The attribute list ends at HWC_DISPLAY_NO_ATTRIBUTE, and values is indexed like attributes.
  for (size_t i = 0; attributes[i] != HWC_DISPLAY_NO_ATTRIBUTE; ++i) {
    switch (attributes[i]) {
      case HWC_DISPLAY_VSYNC_PERIOD:
        values[i] = static_cast<int32_t>(kVsyncPeriodNs);
        break;
      case HWC_DISPLAY_WIDTH:
        values[i] = info ? info->width : 0;
        break;
      case HWC_DISPLAY_HEIGHT:
        values[i] = info ? info->height : 0;
        break;
      case HWC_DISPLAY_DPI_X:
      case HWC_DISPLAY_DPI_Y: {
        char density[PROPERTY_VALUE_MAX];
        // A missing property leaves that value unwritten.
        if (property_get("ro.sf.lcd_density", density, nullptr) <= 0) break;
        char* end = nullptr;
        errno = 0;
        const long dpi = strtol(density, &end, 10);
        // A density that is no number, or whose thousandfold does not fit, is not reported.
        if (end == density || errno != 0 || dpi < 0 || dpi > INT32_MAX / 1000) {
          ALOGE("ro.sf.lcd_density=%s is no density", density);
          break;
        }
        values[i] = static_cast<int32_t>(dpi * 1000);
        break;
      }
      case HWC_DISPLAY_COLOR_TRANSFORM:
        values[i] = 0;
        break;
      default:
        ALOGE("Unknown attribute value 0x%02x", attributes[i]);
        break;
    }
  }
  return 0;
}

void vsync_timing_update(void* data, zcr_vsync_timing_v1* /*timing*/, uint32_t timebase_l,
                         uint32_t timebase_h, uint32_t /*interval_l*/, uint32_t /*interval_h*/) {
  auto* dev = static_cast<HwcDevice*>(data);
  if (dev == nullptr || !dev->vsyncEnabled.load(std::memory_order_relaxed)) return;
  const hwc_procs_t* procs = dev->procs.load(std::memory_order_acquire);
  if (procs == nullptr || procs->vsync == nullptr) return;
  // The timebase halves make one 64-bit microsecond count. For example, h=1 and l=5 give
  // 4294967301 µs, and the multiplication by 1000 turns it into nanoseconds.
  const uint64_t timebaseUs = (static_cast<uint64_t>(timebase_h) << 32) | timebase_l;
  procs->vsync(procs, 0, static_cast<int64_t>(timebaseUs * 1000));
}

}  // namespace peloos

extern "C" {
// The loader finds the module by this symbol name.
__attribute__((visibility("default"))) hwc_module_t HAL_MODULE_INFO_SYM = {
    .common =
        {
            .tag = HARDWARE_MODULE_TAG,
            .module_api_version = 0x0002,
            .hal_api_version = 0,
            .id = HWC_HARDWARE_MODULE_ID,
            .name = "Kel hwcomposer module",
            .author = "Ostrel",
            .methods = &peloos::hwc_module_methods,
            .dso = nullptr,
            .reserved = {},
        },
};
}
