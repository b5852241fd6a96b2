// Host input in, records out: the seat's events typed into the reference compositor reach
// Android's reader, in a process of its own, through the real queue.

#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "input_fixture.h"
#include "keyboard_converter.h"
#include "wayland_keyboard.h"

namespace peloos {
namespace {

using kel::testing::SeatInput;
using Lines = std::vector<std::string>;

// The window is at (100, 100) on a 1920x1080 display: this surface position is the centre.
constexpr double kCentreX = 960 - InputFixture::kLeft;
constexpr double kCentreY = 540 - InputFixture::kTop;

const std::string kApp = "ostrel.kel.1";
const std::string kSyn = "EV_SYN SYN_REPORT 0 dev=-6";
const Lines kEnterAtCentre = {"EV_REL REL_X 0 dev=-6", "EV_REL REL_Y 0 dev=-6", kSyn};

std::string Key(int code, int value) {
  return "EV_KEY " + std::to_string(code) + " " + std::to_string(value) + " dev=-5";
}
std::string Abs(const std::string& code, int value) {
  return "EV_ABS " + code + " " + std::to_string(value) + " dev=-7";
}
std::string TouchSyn() { return "EV_SYN SYN_REPORT 0 dev=-7"; }
// The records of a finger going down in a slot (with the slot switch when it is given).
Lines FingerDown(int slot, int tracking_id, int x, int y) {
  Lines lines;
  if (slot >= 0) lines.push_back(Abs("ABS_MT_SLOT", slot));
  lines.insert(lines.end(), {Abs("ABS_MT_TRACKING_ID", tracking_id), Abs("ABS_MT_POSITION_X", x),
                             Abs("ABS_MT_POSITION_Y", y), TouchSyn()});
  return lines;
}
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WaylandInputTest : public InputFixture {};

TEST_F(WaylandInputTest, TheKeyboardSwitchesNumLockOnWhenTheDevicesAreMade) {
  EXPECT_EQ(start, (Lines{Key(69, 1), Key(69, 0)}));
  EXPECT_TRUE(log.Contains("wayland.kel", 4, "PELO WaylandKeyboard init."));
  EXPECT_TRUE(log.Contains("wayland.kel", 4, "PELO WaylandGamepad init."));
}

// Devices are made once: later windows make no new ones (and no second Num Lock pulse).
TEST_F(WaylandInputTest, LaterWindowsMakeNoNewDevices) {
  std::shared_ptr<WaylandKeyboard> keyboard = WaylandPlatform::GetGlobals()->waylandKeyboard;
  EXPECT_EQ(Through([&] {
              Batch({{.id = 1, .name = "input", .bounds = {kLeft, kTop, kLeft + 400, kTop + 300}},
                     {.id = 2, .name = "other"}});
            }),
            Lines{});
  EXPECT_EQ(WaylandPlatform::GetGlobals()->waylandKeyboard, keyboard);
  EXPECT_EQ(log.Count("wayland.kel", 4, "PELO WaylandKeyboard init."), 1u);
}

struct Case {
  const char* name;
  std::function<void(SeatInput&)> act;
  Lines expected;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case on a fresh platform, window and reader.
class InputCaseTest : public InputFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(InputCaseTest, RecordsReachTheReader) {
  ASSERT_EQ(start.size(), 2u);
  const Case& c = GetParam();
  EXPECT_EQ(Through([&] { c.act(*seat); }), c.expected);
}

const Case kCases[] = {
    // ---- pointer ----
    {"FirstEnterAtTheCentreSendsBothZeroMotions",
     [](SeatInput& s) { s.PointerEnter(kApp, kCentreX, kCentreY); }, kEnterAtCentre},
    {"FirstEnterMeasuresFromTheCentre",
     [](SeatInput& s) { s.PointerEnter(kApp, 10.75, 20.5); },
     {"EV_REL REL_X -850 dev=-6", "EV_REL REL_Y -420 dev=-6", kSyn}},
    {"MotionDownOnlySendsRelYAndSyn",
     [](SeatInput& s) {
       s.PointerEnter(kApp, kCentreX, kCentreY);
       s.PointerMotion(kCentreX, kCentreY + 3);
     },
     kEnterAtCentre + Lines{"EV_REL REL_Y 3 dev=-6", kSyn}},
    {"MotionWithoutChangeSendsALoneSynReport",
     [](SeatInput& s) {
       s.PointerEnter(kApp, kCentreX, kCentreY);
       s.PointerMotion(kCentreX + 0.5, kCentreY);
     },
     kEnterAtCentre + Lines{kSyn}},
    {"MotionWithoutFocusIsDropped",
     [](SeatInput& s) {
       s.PointerEnter(kApp, kCentreX, kCentreY);
       s.PointerLeave(kApp);
       s.PointerMotion(kCentreX + 5, kCentreY);
     },
     kEnterAtCentre},
    {"TheLastPositionSurvivesLeaveAndEnter",
     [](SeatInput& s) {
       s.PointerEnter(kApp, kCentreX, kCentreY);
       s.PointerLeave(kApp);
       s.PointerEnter(kApp, kCentreX + 10, kCentreY - 4);
     },
     kEnterAtCentre + Lines{"EV_REL REL_X 10 dev=-6", "EV_REL REL_Y -4 dev=-6", kSyn}},
    {"VerticalScrollIsNegatedAndFractionsAreDropped",
     [](SeatInput& s) {
       s.PointerAxis(WL_POINTER_AXIS_VERTICAL_SCROLL, 10);
       s.PointerAxis(WL_POINTER_AXIS_VERTICAL_SCROLL, 0.5);
       s.PointerAxis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, -2.75);
     },
     {"EV_REL REL_WHEEL -10 dev=-6", kSyn, "EV_REL REL_HWHEEL -2 dev=-6", kSyn}},
    {"OnlyLeftRightAndMiddleButtonsWithScanCode90001",
     [](SeatInput& s) {
       s.PointerButton(BTN_SIDE, 1);
       s.PointerButton(BTN_LEFT, 1);
       s.PointerButton(BTN_MIDDLE, 2);  // no such state
       s.PointerButton(BTN_RIGHT, 0);
     },
     {"EV_MSC MSC_SCAN 90001 dev=-6", "EV_KEY 272 1 dev=-6", kSyn, "EV_MSC MSC_SCAN 90001 dev=-6",
      "EV_KEY 273 0 dev=-6", kSyn}},
    // ---- keyboard ----
    {"KeysPassThrough",
     [](SeatInput& s) {
       s.Key(KEY_A, 1);
       s.Key(KEY_A, 0);
     },
     {Key(30, 1), Key(30, 0)}},
    {"LeftShiftComesAsTheModifierMask",
     [](SeatInput& s) {
       s.Key(KEY_LEFTSHIFT, 1);
       s.Modifiers(0x1);
     },
     {Key(42, 1), Key(58, 0), Key(29, 0), Key(56, 0), Key(0, 0), Key(125, 0), Key(0, 0)}},
    {"NumLockInTheMaskSendsNothingOfItsOwn",
     [](SeatInput& s) { s.Modifiers(0x10 | 0x8); },
     {Key(42, 0), Key(58, 0), Key(29, 0), Key(56, 1), Key(0, 0), Key(125, 0), Key(0, 0)}},
    // Every held key is released at leave, in increasing code order, not only alt and meta:
    // Android would otherwise repeat 'a' for ever.
    {"LeaveReleasesEveryHeldKey",
     [](SeatInput& s) {
       s.KeyboardEnter(kApp);
       s.Key(KEY_RIGHTALT, 1);
       s.Key(KEY_A, 1);
       s.Key(KEY_B, 1);
       s.Key(KEY_B, 0);
       s.KeyboardLeave(kApp);
       s.KeyboardLeave(kApp);  // nothing held any more
     },
     {Key(100, 1), Key(30, 1), Key(48, 1), Key(48, 0), Key(30, 0), Key(100, 0)}},
    // ---- touch ----
    {"TheFirstTouchIsWrittenAtTheFrame",
     [](SeatInput& s) {
       s.TouchDown(kApp, 5, 10.5, 20);
       s.Key(KEY_Z, 1);  // before the frame: the touch waits for it
       s.TouchFrame();
     },
     Lines{Key(44, 1)} + FingerDown(0, 6, 110, 120)},
    {"TwoFingersInOneFrameSwitchSlotsBetween",
     [](SeatInput& s) {
       s.TouchDown(kApp, 0, 1, 2);
       s.TouchDown(kApp, 1, 3, 4);
       s.TouchFrame();
     },
     FingerDown(0, 1, 101, 102) + FingerDown(1, 2, 103, 104)},
    {"MotionInTheCurrentSlotNeedsNoSlotSwitch",
     [](SeatInput& s) {
       s.TouchDown(kApp, 7, 1, 2);
       s.TouchFrame();
       s.TouchMotion(7, 5, 6);
       s.TouchFrame();
     },
     FingerDown(0, 8, 101, 102) +
         Lines{Abs("ABS_MT_POSITION_X", 105), Abs("ABS_MT_POSITION_Y", 106), TouchSyn()}},
    {"Ids3And13ShareATrackingIdInDifferentSlots",
     [](SeatInput& s) {
       s.TouchDown(kApp, 3, 0, 0);
       s.TouchDown(kApp, 13, 0, 0);
       s.TouchFrame();
       s.TouchUp(3);
       s.TouchMotion(13, 1, 1);
       s.TouchFrame();
     },
     FingerDown(0, 4, 100, 100) + FingerDown(1, 4, 100, 100) +
         Lines{Abs("ABS_MT_SLOT", 0), Abs("ABS_MT_TRACKING_ID", -1), TouchSyn(),
               Abs("ABS_MT_SLOT", 1), Abs("ABS_MT_POSITION_X", 101), Abs("ABS_MT_POSITION_Y", 101),
               TouchSyn()}},
    {"CancelLiftsEveryFingerAndLeavesNothingPending",
     [](SeatInput& s) {
       s.TouchDown(kApp, 1, 0, 0);
       s.TouchDown(kApp, 2, 0, 0);
       s.TouchFrame();
       s.TouchCancel();
       s.TouchFrame();  // nothing left to write
       s.TouchUp(1);    // already lifted
       s.TouchFrame();
     },
     FingerDown(0, 2, 100, 100) + FingerDown(1, 3, 100, 100) +
         Lines{Abs("ABS_MT_SLOT", 0), Abs("ABS_MT_TRACKING_ID", -1), TouchSyn(),
               Abs("ABS_MT_SLOT", 1), Abs("ABS_MT_TRACKING_ID", -1), TouchSyn()}},
    {"AnEmptyFrameWritesNothing", [](SeatInput& s) { s.TouchFrame(); }, {}},
    {"AnEleventhFingerIsDroppedWithItsMotionAndUp",
     [](SeatInput& s) {
       for (int id = 0; id < 11; ++id) s.TouchDown(kApp, id, id, id);
       s.TouchFrame();
       s.TouchMotion(10, 50, 50);
       s.TouchUp(10);
       s.TouchFrame();
       s.TouchUp(4);  // a slot frees: the next finger takes it
       s.TouchDown(kApp, 21, 1, 1);
       s.TouchFrame();
     },
     [] {
       Lines lines;
       for (int id = 0; id < 10; ++id) lines = lines + FingerDown(id, id + 1, 100 + id, 100 + id);
       return lines + Lines{Abs("ABS_MT_SLOT", 4), Abs("ABS_MT_TRACKING_ID", -1), TouchSyn()} +
              FingerDown(-1, 2, 101, 101);
     }()},
    // ---- gamepad ----
    {"GamepadAxesAreTruncatedButtonsAndFramesPassThrough",
     [](SeatInput& s) {
       ASSERT_NE(s.AddGamepad(true), 0u);
       s.GamepadAxis(0, 1.5);
       s.GamepadAxis(1, -1.5);
       s.GamepadButton(BTN_SOUTH, 1);
       s.GamepadFrame();
     },
     {"EV_ABS 0 1 dev=-8", "EV_ABS 1 -1 dev=-8", "EV_KEY 304 1 dev=-8",
      "EV_SYN SYN_REPORT 0 dev=-8"}},
    {"AGamepadWithoutDeviceInfoSendsNothing",
     [](SeatInput& s) {
       ASSERT_NE(s.AddGamepad(false), 0u);
       s.GamepadAxis(0, 3);
       s.GamepadButton(BTN_SOUTH, 1);
       s.GamepadFrame();
     },
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, InputCaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

// The window's geometry origin, scaled to the display, places surface positions.
TEST_F(WaylandInputTest, PositionsFollowTheWindowGeometryAndTheDisplayScale) {
  ASSERT_TRUE(DescribeDisplay(1920, 1080, 1.5));
  ASSERT_TRUE(ToWindow(1, "window_geometry_changed",
                       {kel::testing::WireArg::Int(21), kel::testing::WireArg::Int(-30),
                        kel::testing::WireArg::Int(400), kel::testing::WireArg::Int(300)}));
  Sync();
  // x: 10.75 + 21 * 1.5 = 42.25 -> 42; y: 5 - 45 = -40
  EXPECT_EQ(Through([&] {
              seat->TouchDown(App(), 0, 10.75, 5);
              seat->TouchFrame();
            }),
            FingerDown(0, 1, 42, -40));
}

// The window under the pointer and a finger goes (its task left Android's batch): later motion
// finds no window rather than the one that went.
TEST_F(WaylandInputTest, MotionAfterTheFocusWindowWentIsDropped) {
  EXPECT_EQ(Through([&] {
              seat->PointerEnter(kApp, kCentreX, kCentreY);
              seat->TouchDown(kApp, 1, 0, 0);
              seat->TouchFrame();
              Sync();  // the focus reached the window before it goes
              Batch({});
              seat->PointerMotion(kCentreX + 1, kCentreY + 1);
              seat->TouchMotion(1, 5, 5);
              seat->TouchFrame();
            }),
            kEnterAtCentre + FingerDown(0, 2, 100, 100));
}

// A reader asleep on the event flag when a batch is written wakes to read it: the writer's wake
// is what ends its sleep.
TEST_F(WaylandInputTest, AReaderAsleepOnTheFlagWakesForABatch) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(reader->WaitAsleep()) << round;
    ASSERT_TRUE(seat->Key(KEY_Q, round % 2));
    ASSERT_EQ(reader->ReadEvents(1), (Lines{Key(16, round % 2)})) << round;
  }
}

// Android's reader as it really is: a process of its own that asks the platform's
// IKelInputManager for the queue across processes, maps it from the descriptors it is sent and
// sleeps on its flag.
class RemoteReaderInputTest : public InputFixture {
 protected:
  RemoteReaderInputTest() { readerFetchesTheQueue = true; }
};

TEST_F(RemoteReaderInputTest, AReaderThatFetchedTheQueueThroughTheServiceGetsTheHostsInput) {
  EXPECT_EQ(start, (Lines{Key(69, 1), Key(69, 0)}));
  EXPECT_EQ(Through([&] {
              seat->PointerEnter(kApp, kCentreX, kCentreY);
              seat->Key(KEY_A, 1);
              seat->Key(KEY_A, 0);
            }),
            (kEnterAtCentre + Lines{Key(30, 1), Key(30, 0)}));
  ASSERT_TRUE(reader->WaitAsleep());
  ASSERT_TRUE(seat->Key(KEY_Q, 1));
  EXPECT_EQ(reader->ReadEvents(1), (Lines{Key(16, 1)}));
}

// The keymap's descriptor is closed, each time the host sends one.
TEST_F(WaylandInputTest, KeymapDescriptorsAreClosed) {
  const int fd = memfd_create("keymap", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  Sync();
  const int before = kel::testing::CountOpenFds();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        compositor->SendToLatest("wl_keyboard", "keymap",
                                 {kel::testing::WireArg::Uint(1), kel::testing::WireArg::Fd(fd),
                                  kel::testing::WireArg::Uint(1)}));
  }
  Sync();
  EXPECT_EQ(kel::testing::CountOpenFds(), before);
  close(fd);
}

TEST(KeyboardConverterTest, KeysymsToKeyCodes) {
  struct ConvertCase {
    unsigned int keysym;
    unsigned int code;
  };
  const ConvertCase cases[] = {
      {0x41, 30},         // 'A' is the key of 'a'
      {0x61, 30},         // 'a'
      {0x5A, 44},         // 'Z'
      {0x7B, 26},         // '{'
      {0x5B, 0},          // '[' has no key in the table
      {0xFFE1, 42},       // Shift_L
      {0xFF7F, 69},       // Num_Lock
      {0xFF7E, 0},        // Mode_switch: none
      {0xFFED, 0},        // Hyper_L: none
      {0xFF61, 99},       // Print: the lowest of 99 and 210
      {0xFF66, 129},      // Redo: the lowest of 129 and 182
      {0xFFCA, 183},      // F13
      {0xFFD5, 194},      // F24
      {0x1008FF27, 159},  // XF86Forward
  };
  for (const ConvertCase& c : cases) {
    EXPECT_EQ(KeyboardConverter::convert(c.keysym), c.code) << std::hex << c.keysym;
  }
  int described = 0;
  for (uint32_t keysym : KeyboardConverter::keycodes_) described += keysym != 0xFFFFFF;
  EXPECT_EQ(described, 133);
}

TEST(KeyboardConverterTest, ModifierKeys) {
  for (unsigned int code = 0; code < 256; ++code) {
    const bool modifier =
        code == 29 || code == 42 || code == 54 || code == 56 || code == 58 || code == 69;
    EXPECT_EQ(IsModifierKey(code), modifier) << code;
  }
}

}  // namespace
}  // namespace peloos
