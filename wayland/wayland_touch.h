#pragma once

// The host seat's touch points as one Android touch screen with ten slots (the Linux
// multi-touch protocol, type B). Points are collected into a batch that each frame writes. Its
// events run on the Wayland display thread.

#include <wayland-client.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <vendor/kel/input/1.0/types.h>

namespace peloos {

class WaylandWindow;

class WaylandTouch {
 public:
  using CompatEvent = ::vendor::kel::input::V1_0::CompatEvent;
  static constexpr int kSlots = 10;

  explicit WaylandTouch(const std::shared_ptr<wl_touch>& touch);
  ~WaylandTouch();
  WaylandTouch(const WaylandTouch&) = delete;
  WaylandTouch& operator=(const WaylandTouch&) = delete;

  // wl_touch listener; data: the touch object.
  static void Down(void* data, wl_touch* touch, uint32_t serial, uint32_t time, wl_surface* surface,
                   int32_t id, wl_fixed_t x, wl_fixed_t y);
  static void Up(void* data, wl_touch* touch, uint32_t serial, uint32_t time, int32_t id);
  static void Motion(void* data, wl_touch* touch, uint32_t time, int32_t id, wl_fixed_t x,
                     wl_fixed_t y);
  static void Frame(void* data, wl_touch* touch);
  static void Cancel(void* data, wl_touch* touch);
  static void Shape(void* data, wl_touch* touch, int32_t id, wl_fixed_t major, wl_fixed_t minor);
  static void Orientation(void* data, wl_touch* touch, int32_t id, wl_fixed_t orientation);

  // The events of one touch point, appended to events.
  void push_finger_down(unsigned long long sec, unsigned long long nsec, int x, int y, int id,
                        std::vector<CompatEvent>& events);
  void push_finger_up(unsigned long long sec, unsigned long long nsec, int id,
                      std::vector<CompatEvent>& events);
  void push_finger_motion(unsigned long long sec, unsigned long long nsec, int x, int y, int id,
                          std::vector<CompatEvent>& events);

 private:
  // The lowest slot holding id (-1 for a free slot), or -1.
  int SlotOf(int id) const;
  // Appends ABS_MT_SLOT when the slot is not the current one.
  void SwitchSlot(int slot, unsigned long long sec, unsigned long long nsec,
                  std::vector<CompatEvent>& events);
  // Writes the pending batch and empties it.
  void Flush();

  std::vector<CompatEvent> pending;
  std::shared_ptr<wl_touch> touch;
  std::weak_ptr<WaylandWindow> focus;
  std::array<int32_t, kSlots> slots;
  int currentSlot = -1;
};

}  // namespace peloos
