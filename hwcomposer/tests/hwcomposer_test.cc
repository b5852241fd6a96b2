/*
 * Drives the hwcomposer module through its HAL entry points against a host compositor run by
 * HwcFixture, which supplies the module, the opened device, the log capture, the display service
 * and per-task spies. Plain tests check descriptors, queries, attributes and event control.
 * VsyncTest registers callbacks and feeds timing updates from the compositor. RoutingTest sets up
 * windows for tasks 7, 9 and -1 and checks which spy sees each layer of a frame, and that every
 * fence gets closed. Fences are pipe write ends recorded by Fence, so IsOpen can tell when every
 * copy is gone.
 */
#include <cutils/properties_testing.h>
#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <log/log.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "graphic_buffer.h"
#include "hwc_fixture.h"
#include "vsync-feedback-unstable-v1-client-protocol.h"

namespace peloos {
namespace {

using android::properties_testing::ClearProperty;
using android::properties_testing::ScopedProperty;
using kel::testing::WireArg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using HwcTest = HwcFixture;

// An acquire fence is the write end of a pipe whose read end the test keeps: once every copy of
// the fence is closed, the read end sees the hang-up, whatever the descriptor's number is given
// to next (other threads open descriptors all the time).
std::map<int, int>& FenceProbes() {
  // Read ends stay open for the whole run; one is closed only when its fence number is handed out
  // again by a later Fence call.
  static std::map<int, int> probes;  // fence descriptor -> read end
  return probes;
}
// Returns -1 and records nothing if pipe2 fails; both ends are close-on-exec.
int Fence() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  // A descriptor number can come back after an earlier fence was closed, e.g. fence 40 closed and
  // pipe2 returning 40 again; the stale read end is then closed and replaced, so the probe watches
  // the new pipe.
  auto [it, added] = FenceProbes().try_emplace(ends[1], ends[0]);
  if (!added) {
    close(it->second);
    it->second = ends[0];
  }
  return ends[1];
}
// A descriptor that Fence never returned counts as closed.
bool IsOpen(int fd) {
  auto it = FenceProbes().find(fd);
  if (it == FenceProbes().end()) return false;
  // With a zero timeout, poll returns 0 only while some write end is still open; once all are
  // closed the read end reports a hang-up and poll returns 1.
  pollfd probe = {it->second, POLLIN, 0};
  return poll(&probe, 1, 0) == 0;
}

// Entry points the module does not provide must stay null, so callers fall back instead of calling
// them.
TEST_F(HwcTest, TheLoaderFindsTheModuleAndItsDescriptor) {
  EXPECT_EQ(module->tag, static_cast<uint32_t>(HARDWARE_MODULE_TAG));
  EXPECT_EQ(module->module_api_version, 0x0002);
  EXPECT_EQ(module->hal_api_version, 0);
  EXPECT_STREQ(module->id, "hwcomposer");
  EXPECT_STREQ(module->name, "Kel hwcomposer module");
  EXPECT_NE(module->dso, nullptr);

  EXPECT_EQ(device->common.tag, static_cast<uint32_t>(HARDWARE_DEVICE_TAG));
  EXPECT_EQ(device->common.version, 0x01010001u);
  EXPECT_EQ(device->common.module, module);
  EXPECT_NE(device->prepare, nullptr);
  EXPECT_NE(device->set, nullptr);
  EXPECT_NE(device->registerProcs, nullptr);
  EXPECT_EQ(device->dump, nullptr);
  EXPECT_EQ(device->getActiveConfig, nullptr);
  EXPECT_EQ(device->setActiveConfig, nullptr);
  EXPECT_EQ(device->setCursorPositionAsync, nullptr);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_device_open name=composer"));
}

TEST_F(HwcTest, OnlyTheComposerDeviceOpens) {
  hw_device_t* other = nullptr;
  // Any name other than the composer is refused with -EINVAL, the out pointer is left null, yet
  // the name is still logged first.
  EXPECT_EQ(module->methods->open(module, "gpu0", &other), -EINVAL);
  EXPECT_EQ(other, nullptr);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_device_open name=gpu0"));
}

TEST_F(HwcTest, QueriesConfigsAndAttributes) {
  struct Query {
    int what;
    int result;
    int value;
  };
  // Each case is {query, expected result, expected value}; the value starts at -7, so case 2
  // proves an unsupported query leaves it untouched, while case 1 writes a 16666666 ns period,
  // about 60 Hz.
  for (const Query& q : {Query{0, 0, 1}, Query{1, 0, 16666666}, Query{2, -EINVAL, -7}}) {
    int value = -7;
    EXPECT_EQ(device->query(device, q.what, &value), q.result) << q.what;
    EXPECT_EQ(value, q.value) << q.what;
    EXPECT_TRUE(
        log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_query what=" + std::to_string(q.what)));
  }
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_ERROR, "unsupported query what=2"));

  // Both outputs start at values the device must overwrite; the log line is written before them,
  // so it shows the incoming 9 and 2, and afterwards there is exactly one config, id 0.
  uint32_t configs[2] = {9, 9};
  size_t count = 2;
  EXPECT_EQ(device->getDisplayConfigs(device, 0, configs, &count), 0);
  EXPECT_EQ(configs[0], 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG,
                           "hwc_get_display_configs disp=0 configs=9 numConfigs=2"));

  // The attribute list ends at 0, so values[5] keeps its -1; a density of 160 is reported for both
  // DPI attributes as 160 × 1000 = 160000.
  ScopedProperty density("ro.sf.lcd_density", "160");
  const uint32_t attributes[] = {1, 2, 3, 4, 5, 0};
  int32_t values[6] = {-1, -1, -1, -1, -1, -1};
  EXPECT_EQ(device->getDisplayAttributes(device, 0, 0, attributes, values), 0);
  EXPECT_THAT(values, ElementsAre(16666666, 1920, 1080, 160000, 160000, -1));
  EXPECT_TRUE(
      log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_get_display_attributes disp=0 config=0"));
}

TEST_F(HwcTest, AttributesWithoutADensityOrUnknownAreNotWritten) {
  // Without the property neither DPI attribute (4 and 5) is written, the unknown 7 is logged and
  // skipped, and only 6 gets a value, 0.
  ClearProperty("ro.sf.lcd_density");
  const uint32_t attributes[] = {4, 7, 6, 5, 0};
  int32_t values[4] = {-1, -1, -1, -1};
  EXPECT_EQ(device->getDisplayAttributes(device, 0, 0, attributes, values), 0);
  EXPECT_THAT(values, ElementsAre(-1, -1, 0, -1));
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_ERROR, "Unknown attribute value 0x07"));

  // A density that is not a number, or one whose value × 1000 would exceed the int32_t range,
  // likewise leaves the DPI value unwritten.
  for (const char* bad : {"dense", "99999999"}) {
    ScopedProperty density("ro.sf.lcd_density", bad);
    EXPECT_EQ(device->getDisplayAttributes(device, 0, 0, attributes, values), 0);
    EXPECT_EQ(values[0], -1) << bad;
  }
}

TEST_F(HwcTest, EventControlAndBlank) {
  // Only event 0 is accepted; event 1 gives -EFAULT, while the display number 3 passed with event
  // 0 is not refused.
  EXPECT_EQ(device->eventControl(device, 0, 1, 1), -EFAULT);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_event_control event=1 enabled=1"));
  EXPECT_EQ(device->eventControl(device, 3, 0, 0), 0);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "\tvsync_callback_enabled=0"));
  EXPECT_EQ(device->blank(device, 0, 1), 0);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_blank disp=0 blank=1"));
}

// Vsync callbacks as the composer service gets them: one per timing update, in nanoseconds,
// only while forwarding is on.
class VsyncTest : public HwcFixture {
 protected:
  // Extends hwc_procs_t so the callback, which only receives the base pointer, can reach the
  // recorded calls; the mutex is needed because callbacks arrive on the platform's display thread
  // while the test reads them.
  struct Procs : hwc_procs_t {
    std::mutex lock;
    std::vector<std::pair<int, int64_t>> calls;
  };
  static void OnVsync(const hwc_procs_t* p, int disp, int64_t timestamp) {
    // The cast drops const because the callback must append to calls through the pointer it is
    // given.
    auto* procs = const_cast<Procs*>(static_cast<const Procs*>(p));
    std::lock_guard<std::mutex> lock(procs->lock);
    procs->calls.emplace_back(disp, timestamp);
  }
  // One update from the compositor, handled by the platform's display thread on return.
  void Update(uint64_t timebaseUs) {
    // The 64-bit timebase, in microseconds, travels as its low then high 32-bit words; Sync
    // afterwards makes sure the display thread has handled the event before the test looks at the
    // calls.
    ASSERT_TRUE(compositor->SendEvent(TimingObject(), "update",
                                      {WireArg::Uint(static_cast<uint32_t>(timebaseUs)),
                                       WireArg::Uint(static_cast<uint32_t>(timebaseUs >> 32)),
                                       WireArg::Uint(16666), WireArg::Uint(0)}));
    Sync();
  }
  // The wire id of the platform's vsync-timing proxy, which the compositor needs to address events
  // to it.
  uint32_t TimingObject() {
    return wl_proxy_get_id(
        reinterpret_cast<wl_proxy*>(WaylandPlatform::GetGlobals()->vsyncTiming.get()));
  }
  // Returns a copy taken under the lock, so the caller never reads the vector while the display
  // thread appends.
  std::vector<std::pair<int, int64_t>> Calls() {
    std::lock_guard<std::mutex> lock(procs.lock);
    return procs.calls;
  }
  Procs procs;
};

TEST_F(VsyncTest, UpdatesReachTheRegisteredCallbackInNanosecondsWhileEnabled) {
  Update(1000);  // before registration: nobody to call
  // All three slots are filled before registration; only vsync is set, so no other callback can be
  // reached.
  procs.invalidate = nullptr;
  procs.vsync = OnVsync;
  procs.hotplug = nullptr;
  device->registerProcs(device, &procs);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "hwc_register_procs"));

  // (3 << 32) | 5 = 12884901893 µs, which must arrive as 12884901893000 ns on display 0.
  Update((uint64_t{3} << 32) | 5);
  EXPECT_THAT(Calls(), ElementsAre(std::make_pair(0, int64_t(((uint64_t{3} << 32) | 5) * 1000))));

  // Turning forwarding off with 0 stops the callbacks even though the timing updates keep
  // arriving.
  ASSERT_EQ(device->eventControl(device, 0, 0, 0), 0);
  Update(2000);
  EXPECT_EQ(Calls().size(), 1u);
  ASSERT_EQ(device->eventControl(device, 0, 0, 2), 0);  // anything but 1 is off
  Update(2500);
  EXPECT_EQ(Calls().size(), 1u);

  // Once re-enabled, each update is forwarded again: 3000 µs becomes 3000000 ns and 4000 µs
  // becomes 4000000 ns.
  ASSERT_EQ(device->eventControl(device, 0, 0, 1), 0);
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_DEBUG, "\tvsync_callback_enabled=1"));
  Update(3000);
  Update(4000);
  EXPECT_THAT(Calls(), ElementsAre(::testing::_, std::make_pair(0, int64_t{3000000}),
                                   std::make_pair(0, int64_t{4000000})));
}

// Routing: which window's processor gets which layer.
class RoutingTest : public HwcFixture {
 protected:
  // Each routing test starts with windows for tasks 7, 9 and -1 already in place.
  void SetUp() override {
    HwcFixture::SetUp();
    Windows({7, 9, -1});
  }
  // The calls each spy saw for one set of these named layers.
  std::pair<std::vector<std::string>, std::vector<std::string>> Route(
      const std::vector<std::string>& names) {
    // Each name becomes one layer of the frame; clearing the spies first keeps only this frame's
    // calls.
    std::vector<hwc_layer_1_t> layers;
    for (const std::string& name : names) layers.push_back(NamedLayer(name));
    Frame frame(layers);
    for (int task : {7, 9, -1}) Spy(task).Clear();
    EXPECT_EQ(Set(frame), 0);
    // Task -1 is no task: its window never gets a layer of its own.
    EXPECT_THAT(Spy(-1).Calls(), IsEmpty());
    return {Spy(7).Calls(), Spy(9).Calls()};
  }
};

TEST_F(RoutingTest, NamesChooseTheTask) {
  struct Case {
    std::string name;
    int task;  // 0: dropped
  };
  // The number after "KelLayer-" is read as "%d" reads it, so leading zeros and a plus sign are
  // allowed; a second '#' must follow it, and the prefix is case-sensitive. A dropped name is not
  // treated as an overlay either: Route checks that task -1 gets nothing.
  const Case cases[] = {
      {"KelLayer-7#com.example#0", 7},
      {"KelLayer-9#com.example.app/.Main#0", 9},
      {"KelLayer-07#a##", 7},
      {"KelLayer-+9#a#", 9},
      {"KelLayer- 7#a#b", 7},  // blanks before the number, as "%d" reads it
      {"KelLayer-9#Sprite#0", 9},
      {"KelLayer-7#com.example", 0},
      {"KelLayer--1#a#b", 0},
      {"KelLayer-#a#b", 0},
      {"KelLayer-x7#a#b", 0},
      {"KelLayer-7", 0},
      {"KelLayer-4294967303#a#b", 0},  // 7 modulo 2^32: no task id
      {"kellayer-7#a#b", 0},
      {"Layer-7#a#b", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto [seven, nine] = Route({c.name});
    // A routed layer gives exactly one process call followed by one processDone.
    std::vector<std::string> routed = {"process " + c.name, "processDone"};
    EXPECT_EQ(seven, c.task == 7 ? routed : std::vector<std::string>{}) << c.name;
    EXPECT_EQ(nine, c.task == 9 ? routed : std::vector<std::string>{}) << c.name;
  }
}

TEST_F(RoutingTest, SystemOverlaysFollowTheTaskBeforeThem) {
  // First in the list: the task before is -1, whose window (if any) gets it.
  for (const char* name : {"Sprite", "PointerLocation", "RefreshRateOverlay#1"}) {
    std::vector<hwc_layer_1_t> layers = {NamedLayer(name)};
    Frame frame(layers);
    Spy(-1).Clear();
    EXPECT_EQ(Set(frame), 0);
    EXPECT_THAT(Spy(-1).Calls(), ElementsAre("process " + std::string(name), "processDone"));
    EXPECT_THAT(Spy(7).Calls(), IsEmpty()) << name;
  }
  // Tracing the list: 9#b#0 goes to 9, 7#a#0 makes 7 current, PointerLocation follows it, 7#a#1
  // stays with 7, KelLayer-bad is dropped without changing the current task, and "Sprite 2" still
  // follows 7. Every process call comes before the matching processDones.
  auto [seven, nine] = Route({"KelLayer-9#b#0", "KelLayer-7#a#0", "PointerLocation",
                              "KelLayer-7#a#1", "KelLayer-bad", "Sprite 2"});
  EXPECT_THAT(seven, ElementsAre("process KelLayer-7#a#0", "process PointerLocation",
                                 "process KelLayer-7#a#1", "process Sprite 2", "processDone",
                                 "processDone", "processDone", "processDone"));
  EXPECT_THAT(nine, ElementsAre("process KelLayer-9#b#0", "processDone"));
}

TEST_F(RoutingTest, TwoLayersOfOneTaskGiveTwoProcessAndTwoProcessDone) {
  // Task 8 has no window, so its layer reaches neither spy.
  auto [seven, nine] = Route({"KelLayer-7#a#0", "KelLayer-7#a#1", "KelLayer-8#gone#0"});
  EXPECT_THAT(seven, ElementsAre("process KelLayer-7#a#0", "process KelLayer-7#a#1", "processDone",
                                 "processDone"));
  EXPECT_THAT(nine, IsEmpty());
  // The real processor behind the spy showed both: two sub-surfaces on the window.
  Sync();
  // After Sync the compositor's scene shows both layers as children of the window whose app id
  // carries task 7.
  size_t subSurfaces = 0;
  for (const kel::testing::SurfaceInfo& s : compositor->GetScene().surfaces) {
    if (s.window && s.app_id == "ostrel.kel.7") subSurfaces = s.children.size();
  }
  EXPECT_EQ(subSurfaces, 2u);
}

// The layer name is a field of 128 bytes that need not end in a NUL.
TEST_F(RoutingTest, ANameWithoutANulIsReadWithinItsField) {
  // 11 bytes of prefix, 115 of 'a' and 2 of "#0" fill all 128 bytes, leaving no room for a NUL.
  std::string name = "KelLayer-7#" + std::string(128 - 13, 'a') + "#0";
  ASSERT_EQ(name.size(), 128u);
  auto [seven, nine] = Route({name});
  EXPECT_THAT(seven, ElementsAre("process " + name, "processDone"));

  // A '#' just past the field does not count: the layer has only one inside it.
  std::vector<hwc_layer_1_t> layers = {NamedLayer("KelLayer-9#" + std::string(117, 'b'))};
  // "KelLayer-9#" plus 117 bytes of 'b' also fills 128 bytes, with only one '#' inside the field,
  // so the name must not route.
  Frame frame(layers);
  // The byte after the name (the composition type's first) must not end the text.
  frame.layer(0).compositionType = '#';
  Spy(9).Clear();
  EXPECT_EQ(Set(frame), 0);
  EXPECT_THAT(Spy(9).Calls(), IsEmpty());
}

TEST_F(RoutingTest, ListsWithoutLayersOfTheirOwnRouteNothingButCloseFences) {
  // An empty list still holds the framebuffer target, at index 0; set must close its fence and
  // write -1 to both the acquire and retire fence fields.
  Frame onlyTarget({});
  const int fence = Fence();
  onlyTarget.layer(0).acquireFenceFd = fence;
  onlyTarget.contents()->retireFenceFd = 5;
  EXPECT_EQ(Prepare(onlyTarget), 0);
  EXPECT_EQ(Set(onlyTarget), 0);
  EXPECT_FALSE(IsOpen(fence));
  EXPECT_EQ(onlyTarget.layer(0).acquireFenceFd, -1);
  EXPECT_EQ(onlyTarget.contents()->retireFenceFd, -1);
  EXPECT_EQ(onlyTarget.layer(0).compositionType, HWC_FRAMEBUFFER_TARGET);
  EXPECT_THAT(Spy(7).Calls(), IsEmpty());

  // The target itself is never routed, whatever its name.
  Frame named({NamedLayer("KelLayer-7#a#0")});
  // The 15 bytes copy the 14 characters and their NUL into the target, which sits after the one
  // named layer.
  memcpy(named.layer(1).name, "KelLayer-9#t#0", 15);
  EXPECT_EQ(Set(named), 0);
  EXPECT_THAT(Spy(9).Calls(), IsEmpty());

  // A null display contents, or a null array, fails both calls with -EINVAL.
  hwc_display_contents_1_t* none[] = {nullptr};
  EXPECT_EQ(device->prepare(device, 1, none), -EINVAL);
  EXPECT_EQ(device->set(device, 1, none), -EINVAL);
  EXPECT_EQ(device->set(device, 1, nullptr), -EINVAL);
}

TEST_F(RoutingTest, PrepareTakesEveryVisibleLayer) {
  // Prepare turns HWC_FRAMEBUFFER layers into overlays unless they carry the skip or cursor flag;
  // other types are left as they are, but a non-target layer typed target or sideband is logged as
  // invalid.
  std::vector<hwc_layer_1_t> layers = {
      NamedLayer("KelLayer-7#a#0", HWC_FRAMEBUFFER),
      NamedLayer("KelLayer-7#a#1", HWC_OVERLAY),
      NamedLayer("KelLayer-7#a#2", HWC_BACKGROUND),
      NamedLayer("KelLayer-7#a#3", HWC_FRAMEBUFFER_TARGET),
      NamedLayer("KelLayer-7#a#4", HWC_SIDEBAND),
      NamedLayer("KelLayer-7#a#5", HWC_FRAMEBUFFER),
      NamedLayer("KelLayer-7#a#6", HWC_FRAMEBUFFER),
  };
  layers[5].flags = HWC_SKIP_LAYER;
  layers[6].flags = HWC_IS_CURSOR_LAYER;
  Frame frame(layers);
  // Exactly two invalid-type lines are expected, so the real target at index 7 keeps its type
  // without being checked.
  frame.layer(7).compositionType = HWC_FRAMEBUFFER;  // the target is never looked at
  EXPECT_EQ(Prepare(frame), 0);
  const int32_t expected[] = {
      HWC_OVERLAY,  HWC_OVERLAY,     HWC_BACKGROUND,  HWC_FRAMEBUFFER_TARGET,
      HWC_SIDEBAND, HWC_FRAMEBUFFER, HWC_FRAMEBUFFER, HWC_FRAMEBUFFER};
  for (size_t i = 0; i < frame.size(); ++i)
    EXPECT_EQ(frame.layer(i).compositionType, expected[i]) << i;
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_ERROR, "hwcomposor: Invalid compositionType 3"));
  EXPECT_TRUE(log.Contains(kHwcTag, ANDROID_LOG_ERROR, "hwcomposor: Invalid compositionType 4"));
  EXPECT_EQ(log.CountContaining(kHwcTag, "Invalid compositionType"), 2u);
}

// Skipped, unroutable and invalid layers are not shown, yet every acquire fence is closed.
TEST_F(RoutingTest, EveryAcquireFenceIsClosedWhateverHappensToItsLayer) {
  // Six layers fail in different ways: skip flag, cursor flag, null handle, bad descriptor in the
  // handle, no window for task 3, and one that is shown; only the last reaches the spy.
  kel::testing::GraphicBuffer::Options options;
  options.width = 16;
  options.height = 16;
  auto buffer = kel::testing::GraphicBuffer::Create(options);
  auto noFd = kel::testing::GraphicBuffer::Create(options);
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(noFd, nullptr);
  std::vector<hwc_layer_1_t> layers = {
      NamedLayer("KelLayer-7#skip#0"),
      NamedLayer("KelLayer-7#cursor#0"),
      NamedLayer("KelLayer-7#nohandle#0", HWC_OVERLAY),
      NamedLayer("KelLayer-7#nofd#0", HWC_OVERLAY),
      NamedLayer("KelLayer-3#nowindow#0"),
      NamedLayer("KelLayer-7#shown#0", HWC_OVERLAY),
  };
  layers[0].flags = HWC_SKIP_LAYER;
  layers[1].flags = HWC_IS_CURSOR_LAYER;
  layers[2].handle = nullptr;
  noFd->SetHandleWord(12, 0xffffffffu);  // the first descriptor
  layers[3].handle = noFd->handle();
  layers[5].handle = buffer->handle();
  layers[5].sourceCropi = {0, 0, 16, 16};
  layers[5].displayFrame = {0, 0, 16, 16};
  Frame frame(layers);
  // Each layer gets its own fence; after set every one must be closed and its field reset to -1.
  std::vector<int> fences;
  for (size_t i = 0; i < frame.size(); ++i) {
    fences.push_back(Fence());
    frame.layer(i).acquireFenceFd = fences.back();
  }
  EXPECT_EQ(Set(frame), 0);
  for (size_t i = 0; i < frame.size(); ++i) {
    EXPECT_FALSE(IsOpen(fences[i])) << i;
    EXPECT_EQ(frame.layer(i).acquireFenceFd, -1) << i;
  }
  EXPECT_THAT(Spy(7).Calls(), ElementsAre("process KelLayer-7#shown#0", "processDone"));
  EXPECT_EQ(log.Count(kHwcTag, ANDROID_LOG_WARN, "Skip process layer: invalid handle."), 1u);
  EXPECT_EQ(log.Count(kHwcTag, ANDROID_LOG_WARN, "Skip process layer: invalid fd."), 1u);
}

TEST_F(RoutingTest, FencesOfEveryDisplayOfTheCallAreClosed) {
  Frame primary({NamedLayer("KelLayer-7#a#0")});
  Frame external({NamedLayer("KelLayer-9#b#0")});
  const int fences[] = {Fence(), Fence(), Fence(), Fence()};
  primary.layer(0).acquireFenceFd = fences[0];
  primary.layer(1).acquireFenceFd = fences[1];
  external.layer(0).acquireFenceFd = fences[2];
  external.layer(1).acquireFenceFd = fences[3];
  external.contents()->retireFenceFd = 3;
  // A null entry among several displays does not fail the call, and the fences of the displays
  // after it are still closed.
  hwc_display_contents_1_t* displays[] = {primary.contents(), nullptr, external.contents()};
  EXPECT_EQ(device->set(device, 3, displays), 0);
  for (int fence : fences) EXPECT_FALSE(IsOpen(fence));
  EXPECT_EQ(external.contents()->retireFenceFd, -1);
  EXPECT_EQ(primary.contents()->retireFenceFd, -1);
  // Only display 0 is routed.
  EXPECT_THAT(Spy(9).Calls(), IsEmpty());
  EXPECT_EQ(Spy(7).Calls().size(), 2u);
}

// A frame holds the window set still: a batch that removes a window waits for the frame.
TEST_F(RoutingTest, AFrameSeesOneWindowSet) {
  // Holding windowsLock here keeps the batch's updateWindowStateDone from finishing until this
  // scope ends.
  std::atomic<bool> batchDone{false};
  std::thread batch;
  {
    std::unique_lock<std::mutex> held(Platform().windowsLock);
    batch = std::thread([&] {
      display->updateWindowState(9, 0, "task9", "Task 9", 0, 0, 200, 150, false, 1);
      display->updateWindowStateDone();
      batchDone = true;
    });
    // The batch is made under the same lock; while it is held here it cannot end.
    EXPECT_FALSE(batchDone.load());
  }
  // The batch listed only task 9, so once it ends task 7's window is gone: a batch replaces the
  // whole window set.
  batch.join();
  Sync();
  // The window lookup is made under the same lock the batch uses.
  std::lock_guard<std::mutex> lock(Platform().windowsLock);
  EXPECT_EQ(Platform().GetWindowByTaskId(7), nullptr);
}

TEST(HwcOpenTest, OpenWaitsUntilTheCompositorHasDescribedItsDisplay) {
  android::log_testing::LogCapture log;
  const hw_module_t* module = HwcFixture::LoadModule();
  ASSERT_NE(module, nullptr);
  kel::testing::HostCompositorOptions options;
  options.announce_display = false;
  // With announce_display off, the compositor does not describe its display on its own, so open
  // must wait.
  kel::testing::HostCompositor compositor(options);
  ASSERT_GE(compositor.ExportClientSocket(), 0);

  // The result starts at 1, a value open never returns here, so 1 means open has not yet returned.
  std::atomic<int> result{1};
  hw_device_t* device = nullptr;
  std::thread opener([&] { result = module->methods->open(module, "composer", &device); });
  ASSERT_TRUE(log.WaitFor(kHwcTag, "Wait 1ms until wayland ready..."));
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(log.Find(kHwcTag, ANDROID_LOG_WARN).front().text, "Wait 1ms until wayland ready...");

  // The shell is bound once the platform asks it for its output.
  ASSERT_TRUE(compositor.WaitFor([](const kel::testing::Request& r) {
    return r.Is("zcr_remote_shell_v2", "get_remote_output");
  }));
  // The display_info event carries 1280 × 800, which open must then report as the width and height
  // attributes.
  ASSERT_TRUE(compositor.SendEvent(
      compositor.BoundObject("zcr_remote_shell_v2"), "display_info",
      {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(1280), WireArg::Int(800),
       WireArg::Fixed(1.0), WireArg::Int(1), WireArg::Array({})}));
  opener.join();
  ASSERT_EQ(result.load(), 0);
  auto* composer = reinterpret_cast<hwc_composer_device_1_t*>(device);
  // Attributes 2 and 3 are width and height, read back after open has returned.
  const uint32_t attributes[] = {2, 3, 0};
  int32_t values[2] = {};
  EXPECT_EQ(composer->getDisplayAttributes(composer, 0, 0, attributes, values), 0);
  EXPECT_THAT(values, ElementsAre(1280, 800));
  EXPECT_EQ(device->close(device), 0);
  unsetenv("WAYLAND_SOCKET");
}

}  // namespace
}  // namespace peloos
