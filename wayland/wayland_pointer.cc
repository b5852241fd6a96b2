// Turns the host seat's pointer events into relative Android mouse events on the pointer device.
// Enter finds the focused window through the parent surface's user data. Enter and Motion convert
// surface positions to display pixels with ToDisplay and send the difference from lastX/lastY.
// Button and Axis send key and wheel events whether or not a window has the focus. Each Wayland
// event becomes one batch for SendToAndroid, closed by a SYN_REPORT. WindowOf and ToDisplay are
// shared with the touch code, which finds its windows the same way.
#define LOG_TAG "wayland.kel"

#include "wayland_pointer.h"

#include <linux/input-event-codes.h>
#include <log/log.h>

#include <cmath>
#include <mutex>

#include "kel_input_manager.h"
#include "wayland_platform.h"
#include "wayland_window.h"

namespace peloos {

using ::vendor::kel::input::V1_0::CompatEvent;

namespace {

// Android's mouse driver reports every button with the same scan code.
constexpr int32_t kButtonScanCode = 90001;

}  // namespace

// Only enter, leave, motion, button and axis have handlers here; the remaining pointer events are
// left without one.
static const wl_pointer_listener pointer_listener = {
    .enter = WaylandPointer::Enter,
    .leave = WaylandPointer::Leave,
    .motion = WaylandPointer::Motion,
    .button = WaylandPointer::Button,
    .axis = WaylandPointer::Axis,
    .frame = nullptr,
    .axis_source = nullptr,
    .axis_stop = nullptr,
    .axis_discrete = nullptr,
    .axis_value120 = nullptr,
};

// The listener's data is this object, which is what the static handlers cast back to reach focus
// and lastX/lastY.
WaylandPointer::WaylandPointer(const std::shared_ptr<wl_pointer>& pointer) : pointer(pointer) {
  wl_pointer_add_listener(pointer.get(), &pointer_listener, this);
}

WaylandPointer::~WaylandPointer() { pointer.reset(); }

void WaylandPointer::ToDisplay(const WaylandWindow& window, wl_fixed_t x, wl_fixed_t y, int* px,
                               int* py) {
  // Geometry is the compositor's window geometry, stored by the remote surface's geometry event.
  // The casts truncate each sum toward zero. Example: x 12.5 with geometry left 100 and scale 2
  // gives 12.5 + 200 = 212.
  const graphics::Rect geometry = window.GetGeometry();
  const float scale = WaylandPlatform::GetScaleFactor();
  *px = static_cast<int>(wl_fixed_to_double(x) + static_cast<float>(geometry.left) * scale);
  *py = static_cast<int>(wl_fixed_to_double(y) + static_cast<float>(geometry.top) * scale);
}

std::weak_ptr<WaylandWindow> WaylandPointer::WindowOf(wl_surface* surface) {
  Globals* globals = WaylandPlatform::GetGlobals();
  WaylandPlatform* platform = globals ? globals->platform : nullptr;
  // With no platform yet, or a null surface, the result is an empty reference, which Enter and
  // touch Down both treat as no window.
  if (platform == nullptr || surface == nullptr) return {};
  // A window clears its surface's link under observersLock before it goes: found here, it is
  // still alive (though possibly already on its way out, which the weak reference shows).
  std::lock_guard<std::mutex> lock(platform->observersLock);
  WaylandWindow* window = WaylandWindow::GetWindowFromSurface(surface);
  return window ? window->weak_from_this() : std::weak_ptr<WaylandWindow>();
}

void WaylandPointer::Enter(void* data, wl_pointer*, uint32_t, wl_surface* surface, wl_fixed_t x,
                           wl_fixed_t y) {
  auto* self = static_cast<WaylandPointer*>(data);
  // The focus is replaced even when no window is found, so Motion events are dropped until a later
  // Enter finds one.
  self->focus = WindowOf(surface);
  std::shared_ptr<WaylandWindow> window = self->focus.lock();
  if (!window) return;
  int px = 0, py = 0;
  ToDisplay(*window, x, y, &px, &py);
  int dx, dy;
  // lastX/lastY are never set back to -1 in this file. Only the first Enter is measured from the
  // centre; after a Leave, the next Enter moves on from the last position sent.
  if (self->lastX == -1.0 && self->lastY == -1.0) {
    // The first position is measured from the display's centre, where Android's cursor starts.
    const std::optional<DisplayInfo> info = WaylandPlatform::GetGlobals()->GetDisplayInfo();
    const int width = info ? info->width : 0;
    const int height = info ? info->height : 0;
    // Example: on a 1920x1080 display a first entry at (1000, 600) sends (40, 60). With no display
    // info yet, width and height are 0 and the whole position is sent as the delta.
    dx = px - width / 2;
    dy = py - height / 2;
  } else {
    dx = static_cast<int>(px - self->lastX);
    dy = static_cast<int>(py - self->lastY);
  }
  self->lastX = px;
  self->lastY = py;
  const int64_t now = KelInputManager::Now();
  // Enter always sends both axes, even a zero delta, unlike Motion, which leaves out an unchanged
  // axis.
  SendToAndroid({KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_X, dx, now),
                 KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_Y, dy, now),
                 KelInputManager::MakeEvent(kDevicePointer, EV_SYN, SYN_REPORT, 0, now)});
}

void WaylandPointer::Leave(void* data, wl_pointer*, uint32_t, wl_surface*) {
  // Only the focus is cleared. The last position stays, so the next Enter's delta continues from
  // where Android's cursor was left.
  static_cast<WaylandPointer*>(data)->focus.reset();
}

void WaylandPointer::Motion(void* data, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  auto* self = static_cast<WaylandPointer*>(data);
  std::shared_ptr<WaylandWindow> window = self->focus.lock();
  if (!window) return;
  int px = 0, py = 0;
  ToDisplay(*window, x, y, &px, &py);
  // Example: last position (500, 300) and new position (503, 300) give dx 3 and dy 0, so only
  // REL_X and the SYN_REPORT go out.
  const int dx = static_cast<int>(px - self->lastX);
  const int dy = static_cast<int>(py - self->lastY);
  self->lastX = px;
  self->lastY = py;
  const int64_t now = KelInputManager::Now();
  std::vector<CompatEvent> events;
  if (dx != 0) events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_X, dx, now));
  if (dy != 0) events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_Y, dy, now));
  events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_SYN, SYN_REPORT, 0, now));
  SendToAndroid(std::move(events));
}

void WaylandPointer::Button(void*, wl_pointer*, uint32_t, uint32_t, uint32_t button,
                            uint32_t state) {
  // Wayland button codes are the Linux input codes, so these three pass straight through as EV_KEY
  // codes. Any other button is ignored.
  if (button != BTN_LEFT && button != BTN_RIGHT && button != BTN_MIDDLE) return;
  // Released is 0 and pressed is 1, and that number becomes the key event's value.
  if (state != WL_POINTER_BUTTON_STATE_RELEASED && state != WL_POINTER_BUTTON_STATE_PRESSED) return;
  const int64_t now = KelInputManager::Now();
  // Every button is preceded by the shared scan code, then the key itself, then the report.
  SendToAndroid(
      {KelInputManager::MakeEvent(kDevicePointer, EV_MSC, MSC_SCAN, kButtonScanCode, now),
       KelInputManager::MakeEvent(kDevicePointer, EV_KEY, button, static_cast<int32_t>(state), now),
       KelInputManager::MakeEvent(kDevicePointer, EV_SYN, SYN_REPORT, 0, now)});
}

void WaylandPointer::Axis(void*, wl_pointer*, uint32_t, uint32_t axis, wl_fixed_t value) {
  // The fixed-point value is truncated toward zero: 10.0 gives 10, while 0.75 or -0.5 gives 0 and
  // sends nothing.
  const int v = static_cast<int>(std::trunc(wl_fixed_to_double(value)));
  if (v == 0) return;
  const int64_t now = KelInputManager::Now();
  std::vector<CompatEvent> events;
  if (axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL) {
    // The horizontal wheel keeps Wayland's sign.
    events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_HWHEEL, v, now));
  } else if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) {
    // Wayland scrolls down with positive values, Android's wheel with negative ones.
    events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_REL, REL_WHEEL, -v, now));
  }
  events.push_back(KelInputManager::MakeEvent(kDevicePointer, EV_SYN, SYN_REPORT, 0, now));
  SendToAndroid(std::move(events));
}

}  // namespace peloos
