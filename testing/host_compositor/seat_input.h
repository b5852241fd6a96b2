#pragma once

// A host seat's input, typed into the reference compositor: pointer, keyboard, touch and
// gamepad events as a host sends them to a client's latest devices, with serials and times
// filled in. Windows are named by the application id their client gave them. Each call is false
// when the client has no such device or window.

#include <cstdint>
#include <string>

#include "host_compositor.h"

namespace kel::testing {

class SeatInput {
 public:
  explicit SeatInput(HostCompositor& compositor, int client = -1)
      : compositor_(compositor), client_(client) {}

  bool PointerEnter(const std::string& app_id, double x, double y);
  bool PointerLeave(const std::string& app_id);
  bool PointerMotion(double x, double y);
  bool PointerButton(uint32_t button, uint32_t state);
  bool PointerAxis(uint32_t axis, double value);

  bool KeyboardEnter(const std::string& app_id);
  bool KeyboardLeave(const std::string& app_id);
  bool Key(uint32_t key, uint32_t state);
  bool Modifiers(uint32_t depressed, uint32_t latched = 0, uint32_t locked = 0);
  // A key pressed and released.
  bool Type(uint32_t key) { return Key(key, 1) && Key(key, 0); }

  bool TouchDown(const std::string& app_id, int32_t id, double x, double y);
  bool TouchUp(int32_t id);
  bool TouchMotion(int32_t id, double x, double y);
  bool TouchFrame();
  bool TouchCancel();

  // A new gamepad on the client's gaming seat, described or not; its object id, 0 on failure.
  uint32_t AddGamepad(bool with_device_info);
  // Events of the client's latest gamepad.
  bool GamepadAxis(uint32_t axis, double value);
  bool GamepadButton(uint32_t button, uint32_t state);
  bool GamepadFrame();

 private:
  bool Send(const std::string& interface, const std::string& event,
            const std::vector<WireArg>& args, uint32_t* new_id = nullptr);
  // The surface of the window as an argument; false when there is no such window.
  bool Surface(const std::string& app_id, WireArg* arg);
  WireArg Serial() { return WireArg::Uint(++serial_); }
  static WireArg Time();

  HostCompositor& compositor_;
  int client_;
  uint32_t serial_ = 0;
};

}  // namespace kel::testing
