// kel-input-demo: host input reaching Android. The reference compositor runs in this process
// with wayland.kel on it; Android's input reader, a process of its own (kel-input-reader),
// fetches the queue from the library's IKelInputManager service across processes and reads it.
// One task's
// window is asked for through the display service; then the host types "hello, Kel" on the
// keyboard (shift through the modifier mask), moves the pointer into the window and along a
// line, clicks, scrolls, taps and swipes with two fingers, and plays a gamepad. Every record the
// reader decodes is written to input-reader.log, and what it amounts to is printed:
//   kel-input-demo --out DIR

#include <linux/input-event-codes.h>
#include <stdio.h>
#include <stdlib.h>
#include <vendor/kel/display/1.0/IKelDisplay.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host_compositor.h"
#include "input_reader.h"
#include "keyboard_converter.h"
#include "platform_sync.h"
#include "seat_input.h"
#include "wayland_platform.h"

namespace {

constexpr const char* kApp = "ostrel.kel.7";
constexpr const char* kMarker = "EV_KEY 88 0 dev=-5";  // F12 released: the end of a step

// The US keys of the letters and signs the demo types.
uint32_t KeyOf(char c) {
  const char lower = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (unsigned int code = 1; code < peloos::KeyboardConverter::kKeyCodes; ++code) {
    if (peloos::KeyboardConverter::keycodes_[code] == static_cast<uint32_t>(lower)) return code;
  }
  return 0;
}

struct Record {
  std::string type, code;
  int value = 0;
  int device = 0;
};

Record Parse(const std::string& line) {
  Record r;
  std::istringstream in(line);
  std::string device;
  in >> r.type >> r.code >> r.value >> device;
  if (device.rfind("dev=", 0) == 0) r.device = std::stoi(device.substr(4));
  return r;
}

// Android's side of the keyboard: the text the key records type, with the left shift held
// through the modifier mask.
std::string TypedText(const std::vector<Record>& records) {
  std::string text;
  bool shift = false;
  for (const Record& r : records) {
    if (r.device != -5 || r.type != "EV_KEY") continue;
    const unsigned int code = static_cast<unsigned int>(std::stoul(r.code));
    if (code == KEY_LEFTSHIFT) {
      shift = r.value == 1;
      continue;
    }
    if (r.value != 1 || code >= peloos::KeyboardConverter::kKeyCodes) continue;
    const uint32_t keysym = peloos::KeyboardConverter::keycodes_[code];
    if (keysym >= 0x20 && keysym < 0x7F) {
      const char c = static_cast<char>(keysym);
      text += shift ? static_cast<char>(toupper(static_cast<unsigned char>(c))) : c;
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      fprintf(stderr, "usage: %s --out DIR\n", argv[0]);
      return 2;
    }
  }
  if (out.empty()) {
    fprintf(stderr, "usage: %s --out DIR\n", argv[0]);
    return 2;
  }

  // The library's services are served to other processes from here.
  char hidl_dir[] = "/tmp/kel_input_demo_XXXXXX";
  if (mkdtemp(hidl_dir) == nullptr) {
    perror("kel-input-demo: mkdtemp");
    return 1;
  }
  setenv("KEL_HIDL_SOCKET_DIR", hidl_dir, 1);
  struct RemoveDir {
    const char* dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{hidl_dir};

  kel::testing::HostCompositorOptions options;
  options.display_width = 1280;
  options.display_height = 720;
  auto compositor = std::make_unique<kel::testing::HostCompositor>(options);
  compositor->ExportClientSocket();
  android::log_testing::LogCapture log;
  uint32_t marker = 0;
  auto platform = std::make_unique<peloos::WaylandPlatform>();
  auto display = vendor::kel::display::V1_0::IKelDisplay::getService("default");
  if (!platform->IsConnected() || !display ||
      !log.WaitFor("wayland.kel", "android input thread is ready.")) {
    fprintf(stderr, "kel-input-demo: the platform did not start\n");
    return 1;
  }
  auto reader = std::make_unique<kel::testing::ReaderProcess>(
      KEL_INPUT_READER_PROGRAM, kel::testing::ReaderProcess::Options());
  if (!reader->running() || !reader->WaitReady()) {
    fprintf(stderr, "kel-input-demo: the reader did not get the queue from IKelInputManager\n");
    return 1;
  }
  printf(
      "kel-input-demo: Android's reader (pid %d) fetched the queue from IKelInputManager across "
      "processes and mapped it\n",
      reader->pid());

  display->updateWindowState(7, 0, "notes", "Notes", 200, 100, 840, 580, true, 1);
  display->updateWindowStateDone();
  kel::testing::SyncPlatform(*platform, *compositor, log, marker);
  kel::testing::SeatInput seat(*compositor);

  std::ofstream logfile(out + "/input-reader.log");
  std::vector<Record> all;
  // Reads up to the end of a step; false when it does not come.
  auto read_step = [&](const char* step, std::vector<Record>* records) {
    seat.Key(KEY_F12, 0);
    logfile << "--- " << step << "\n";
    while (true) {
      std::optional<std::string> line = reader->ReadLine();
      if (!line) return false;
      if (kel::testing::WithoutTime(*line) == kMarker) return true;
      logfile << *line << "\n";
      records->push_back(Parse(*line));
      all.push_back(records->back());
    }
  };

  // The devices' start: Num Lock switched on.
  std::vector<Record> start, keys, pointer, touch, gamepad;
  bool ok = read_step("devices made (Num Lock on)", &start);

  seat.KeyboardEnter(kApp);
  const std::string typed = "hello, Kel";
  for (char c : typed) {
    const bool upper = isupper(static_cast<unsigned char>(c));
    if (upper) {
      seat.Key(KEY_LEFTSHIFT, 1);
      seat.Modifiers(0x1);
    }
    seat.Type(KeyOf(c));
    if (upper) {
      seat.Key(KEY_LEFTSHIFT, 0);
      seat.Modifiers(0);
    }
  }
  seat.Key(KEY_RIGHTALT, 1);
  seat.KeyboardLeave(kApp);  // alt still held: released for Android
  ok = read_step("keyboard", &keys) && ok;

  seat.PointerEnter(kApp, 120, 80);
  for (int i = 1; i <= 10; ++i) seat.PointerMotion(120 + 20 * i, 80 + 10 * i);
  seat.PointerButton(BTN_LEFT, 1);
  seat.PointerButton(BTN_LEFT, 0);
  seat.PointerAxis(WL_POINTER_AXIS_VERTICAL_SCROLL, 15);
  seat.PointerLeave(kApp);
  ok = read_step("pointer", &pointer) && ok;

  seat.TouchDown(kApp, 0, 300, 200);
  seat.TouchFrame();
  seat.TouchUp(0);
  seat.TouchFrame();
  seat.TouchDown(kApp, 1, 100, 300);
  seat.TouchDown(kApp, 2, 200, 300);
  seat.TouchFrame();
  for (int i = 1; i <= 5; ++i) {
    seat.TouchMotion(1, 100, 300 - 20 * i);
    seat.TouchMotion(2, 200, 300 - 20 * i);
    seat.TouchFrame();
  }
  seat.TouchUp(1);
  seat.TouchUp(2);
  seat.TouchFrame();
  ok = read_step("touch", &touch) && ok;

  seat.AddGamepad(true);
  seat.GamepadAxis(ABS_X, 100.5);
  seat.GamepadButton(BTN_SOUTH, 1);
  seat.GamepadFrame();
  seat.GamepadButton(BTN_SOUTH, 0);
  seat.GamepadFrame();
  ok = read_step("gamepad", &gamepad) && ok;
  logfile.close();

  int motions = 0, dx = 0, dy = 0, clicks = 0, wheel = 0;
  for (const Record& r : pointer) {
    if (r.code == "REL_X") dx += r.value;
    if (r.code == "REL_Y") dy += r.value;
    if (r.code == "REL_X" || r.code == "REL_Y") ++motions;
    if (r.type == "EV_KEY" && r.code == "272" && r.value == 1) ++clicks;
    if (r.code == "REL_WHEEL") wheel += r.value;
  }
  int downs = 0, ups = 0;
  for (const Record& r : touch) {
    if (r.code == "ABS_MT_TRACKING_ID") (r.value >= 0 ? downs : ups)++;
  }
  const std::string text = TypedText(keys);
  printf(
      "kel-input-demo: keyboard: the host typed \"%s\"; Android's reader got %zu key records "
      "that type \"%s\"%s\n",
      typed.c_str(), keys.size(), text.c_str(),
      keys.size() >= 2 && keys.back().code == "100" && keys.back().value == 0
          ? ", and right alt released at leave"
          : "");
  printf(
      "kel-input-demo: pointer: %zu records: %d motions adding up to (%d, %d) from the display "
      "centre, %d left click, wheel %d\n",
      pointer.size(), motions, dx, dy, clicks, wheel);
  printf("kel-input-demo: touch: %zu records: %d fingers down, %d up\n", touch.size(), downs, ups);
  printf("kel-input-demo: gamepad: %zu records\n", gamepad.size());
  printf("kel-input-demo: %zu records read in another process, decoded in input-reader.log\n",
         all.size());

  reader.reset();
  display.clear();
  platform.reset();
  compositor.reset();
  if (!ok || text != typed) {
    fprintf(stderr, "kel-input-demo: the reader did not get everything the host sent\n");
    return 1;
  }
  return 0;
}
