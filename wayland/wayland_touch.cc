// Converts the host seat's touch events into Linux multi-touch type B events on the touch device.
// Down, Motion and Up each append one point's events to the pending batch. Wayland ids are mapped
// onto ten slots, and positions are converted through the pointer's ToDisplay. Frame sends the
// batch, and Cancel lifts every held point. currentSlot remembers the last ABS_MT_SLOT sent, so
// that event is repeated only when a point in another slot changes.
#define LOG_TAG "wayland.kel"

#include "wayland_touch.h"

#include <linux/input-event-codes.h>

#include "kel_input_manager.h"
#include "wayland_pointer.h"
#include "wayland_window.h"

namespace peloos {

namespace {

// All events from one Wayland event carry the same split timestamp, read once by the handler.
CompatEvent TouchEvent(unsigned long long sec, unsigned long long nsec, uint16_t type,
                       uint32_t code, int32_t value) {
  CompatEvent event{};
  event.timeSec = static_cast<int64_t>(sec);
  event.timeNsec = static_cast<int64_t>(nsec);
  event.deviceId = kDeviceTouch;
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

struct Clock {
  unsigned long long sec;
  unsigned long long nsec;
};

// Now is split into whole seconds and the remaining nanoseconds: 5250000000 gives 5 s and
// 250000000 ns.
Clock ReadClock() {
  const int64_t now = KelInputManager::Now();
  return {static_cast<unsigned long long>(now / 1000000000),
          static_cast<unsigned long long>(now % 1000000000)};
}

}  // namespace

static const wl_touch_listener touch_listener = {
    .down = WaylandTouch::Down,
    .up = WaylandTouch::Up,
    .motion = WaylandTouch::Motion,
    .frame = WaylandTouch::Frame,
    .cancel = WaylandTouch::Cancel,
    .shape = WaylandTouch::Shape,
    .orientation = WaylandTouch::Orientation,
};

WaylandTouch::WaylandTouch(const std::shared_ptr<wl_touch>& touch) : touch(touch) {
  wl_touch_add_listener(touch.get(), &touch_listener, this);
  // -1 marks a free slot. currentSlot -1 matches no slot, so the first point always sends
  // ABS_MT_SLOT, even for slot 0.
  slots.fill(-1);
  currentSlot = -1;
}

WaylandTouch::~WaylandTouch() {
  touch.reset();
  pending.clear();
}

int WaylandTouch::SlotOf(int id) const {
  // A linear scan of the ten slots, lowest first, so a new point takes the lowest free slot.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (slots[slot] == id) return slot;
  }
  return -1;
}

void WaylandTouch::SwitchSlot(int slot, unsigned long long sec, unsigned long long nsec,
                              std::vector<CompatEvent>& events) {
  if (slot == currentSlot) return;
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_SLOT, slot));
  currentSlot = slot;
}

void WaylandTouch::push_finger_down(unsigned long long sec, unsigned long long nsec, int x, int y,
                                    int id, std::vector<CompatEvent>& events) {
  // A free slot is looked up as the slot holding -1.
  const int slot = SlotOf(-1);
  if (slot < 0) return;  // ten points down already: this one is dropped
  slots[slot] = id;
  SwitchSlot(slot, sec, nsec, events);
  // Tracking ids run from 1 to 10 for non-negative ids: Wayland id 13 becomes 4, and id 0 becomes
  // 1.
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_TRACKING_ID, (id % 10) + 1));
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_POSITION_X, x));
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_POSITION_Y, y));
  // Each point gets its own SYN_REPORT, so two downs in one frame make two reports inside one
  // batch.
  events.push_back(TouchEvent(sec, nsec, EV_SYN, SYN_REPORT, 0));
}

void WaylandTouch::push_finger_motion(unsigned long long sec, unsigned long long nsec, int x, int y,
                                      int id, std::vector<CompatEvent>& events) {
  const int slot = SlotOf(id);
  // Motion for an id with no slot is ignored. This covers a point dropped at down, either because
  // no window was found or because all slots were taken.
  if (slot < 0) return;
  SwitchSlot(slot, sec, nsec, events);
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_POSITION_X, x));
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_POSITION_Y, y));
  events.push_back(TouchEvent(sec, nsec, EV_SYN, SYN_REPORT, 0));
}

void WaylandTouch::push_finger_up(unsigned long long sec, unsigned long long nsec, int id,
                                  std::vector<CompatEvent>& events) {
  const int slot = SlotOf(id);
  if (slot < 0) return;
  SwitchSlot(slot, sec, nsec, events);
  // Tracking id -1 lifts the point in the current slot. The slot is freed only after its events
  // are queued.
  events.push_back(TouchEvent(sec, nsec, EV_ABS, ABS_MT_TRACKING_ID, -1));
  events.push_back(TouchEvent(sec, nsec, EV_SYN, SYN_REPORT, 0));
  slots[slot] = -1;
}

void WaylandTouch::Flush() {
  // The whole batch goes to Android in one call.
  SendToAndroid(pending);
  pending.clear();
}

void WaylandTouch::Down(void* data, wl_touch*, uint32_t, uint32_t, wl_surface* surface, int32_t id,
                        wl_fixed_t x, wl_fixed_t y) {
  auto* self = static_cast<WaylandTouch*>(data);
  // The window is found through the surface's user data, as for the pointer. With none, the point
  // gets no slot, so its later motion and up are ignored too.
  std::weak_ptr<WaylandWindow> found = WaylandPointer::WindowOf(surface);
  std::shared_ptr<WaylandWindow> window = found.lock();
  if (!window) return;
  // One focus serves all points: Motion maps every point's position through the window of the
  // latest accepted Down.
  self->focus = found;
  const Clock now = ReadClock();
  int px = 0, py = 0;
  WaylandPointer::ToDisplay(*window, x, y, &px, &py);
  self->push_finger_down(now.sec, now.nsec, px, py, id, self->pending);
}

void WaylandTouch::Up(void* data, wl_touch*, uint32_t, uint32_t, int32_t id) {
  auto* self = static_cast<WaylandTouch*>(data);
  const Clock now = ReadClock();
  // Up needs no window, only the slot that holds the id.
  self->push_finger_up(now.sec, now.nsec, id, self->pending);
}

void WaylandTouch::Motion(void* data, wl_touch*, uint32_t, int32_t id, wl_fixed_t x, wl_fixed_t y) {
  auto* self = static_cast<WaylandTouch*>(data);
  std::shared_ptr<WaylandWindow> window = self->focus.lock();
  if (!window) return;
  const Clock now = ReadClock();
  int px = 0, py = 0;
  WaylandPointer::ToDisplay(*window, x, y, &px, &py);
  self->push_finger_motion(now.sec, now.nsec, px, py, id, self->pending);
}

void WaylandTouch::Frame(void* data, wl_touch*) {
  auto* self = static_cast<WaylandTouch*>(data);
  // A frame in which nothing was accepted sends nothing.
  if (!self->pending.empty()) self->Flush();
}

void WaylandTouch::Cancel(void* data, wl_touch*) {
  auto* self = static_cast<WaylandTouch*>(data);
  // Each held point is lifted and sent as a batch of its own. The first batch also carries
  // anything still pending from before the cancel.
  for (int slot = 0; slot < kSlots; ++slot) {
    if (self->slots[slot] == -1) continue;
    const Clock now = ReadClock();
    self->push_finger_up(now.sec, now.nsec, self->slots[slot], self->pending);
    self->Flush();
  }
}

// Shape and orientation carry nothing Android is sent; they exist so the listener has a handler
// for every touch event.
void WaylandTouch::Shape(void*, wl_touch*, int32_t, wl_fixed_t, wl_fixed_t) {}

void WaylandTouch::Orientation(void*, wl_touch*, int32_t, wl_fixed_t) {}

}  // namespace peloos
