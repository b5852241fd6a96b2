/*
 * Drives HostCompositor from real Wayland clients connected through ConnectClient and checks what
 * it advertises, the requests it logs, the events a test can inject, its scene model of surfaces
 * and buffers, the protocol errors it raises, how it shuts down and what it does with buffer
 * releases under explicit synchronization. Each test builds its own compositor, connects a
 * TestClient, binds globals and sends requests, then calls Roundtrip so the compositor has handled
 * everything before its state is queried. Releases and SyncClient at the end share one
 * memfd-backed dmabuf client among the synchronization tests. Descriptor counts before and after a
 * step show which descriptors the compositor holds.
 */
#include "host_compositor.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <kel/testing/fd_count.h>
#include <sync/sync.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gaming-input-unstable-v2-client-protocol.h"
#include "linux-dmabuf-unstable-v1-client-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-client-protocol.h"
#include "remote-shell-unstable-v2-client-protocol.h"
#include "surface-augmenter-client-protocol.h"
#include "test_client.h"
#include "viewporter-client-protocol.h"

namespace kel::testing {
namespace {

TEST(HostCompositorTest, AdvertisesConfiguredGlobalsInOrder) {
  HostCompositorOptions options;
  // Four entries give three globals: version 0 asks for the compositor's own version, and an
  // interface it does not know is left out rather than failing the others.
  options.globals = {{"wl_seat", 7}, {"wl_output", 0}, {"wl_output", 2}, {"no_such_thing", 1}};
  HostCompositor compositor(options);
  TestClient client(compositor.ConnectClient());
  ASSERT_EQ(client.globals_.size(), 3u);
  EXPECT_EQ(client.globals_[0].interface, "wl_seat");
  EXPECT_EQ(client.globals_[0].version, 7u);
  EXPECT_EQ(client.globals_[1].interface, "wl_output");
  EXPECT_EQ(client.globals_[1].version, 4u);  // the highest this compositor implements
  EXPECT_EQ(client.globals_[2].version, 2u);
  // The index counts only globals of the same interface from zero, so index 1 is the second
  // wl_output, advertised third.
  EXPECT_EQ(compositor.GlobalName("wl_output", 1), client.globals_[2].name);
}

TEST(HostCompositorTest, DefaultGlobalsCoverTheBindingTable) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  std::vector<std::string> names;
  for (const auto& g : client.globals_) names.push_back(g.interface);
  // Compared as a whole with EXPECT_EQ, so the order matters: a global added to the default table
  // must go into this list at the same position.
  const std::vector<std::string> expected = {"wl_compositor",
                                             "zwp_linux_dmabuf_v1",
                                             "wl_subcompositor",
                                             "wl_output",
                                             "zcr_vsync_feedback_v1",
                                             "surface_augmenter",
                                             "wp_viewporter",
                                             "wp_presentation",
                                             "wl_seat",
                                             "zwp_linux_explicit_synchronization_v1",
                                             "zaura_shell",
                                             "wl_shell",
                                             "zcr_gaming_input_v2",
                                             "zcr_remote_shell_v1",
                                             "zcr_remote_shell_v2",
                                             "zwp_text_input_manager_v1",
                                             "wl_shm"};
  EXPECT_EQ(names, expected);
}

TEST(HostCompositorTest, AddsAndRemovesGlobalsWhileClientsAreConnected) {
  HostCompositorOptions options;
  options.globals = {{"wl_compositor", 0}};
  HostCompositor compositor(options);
  TestClient client(compositor.ConnectClient());
  // The new global reaches an already connected client only as a registry event, so the client
  // sees it after the round trip below.
  uint32_t name = compositor.AddGlobal("wl_output", 3);
  ASSERT_NE(name, 0u);
  ASSERT_TRUE(client.Roundtrip());
  ASSERT_EQ(client.globals_.size(), 2u);
  EXPECT_EQ(client.globals_[1].name, name);
  EXPECT_EQ(client.globals_[1].version, 3u);

  auto* output = client.Bind<wl_output>(&wl_output_interface, 3);
  // Removing a name a second time reports false, and 0 from AddGlobal marks an interface it cannot
  // serve.
  ASSERT_TRUE(compositor.RemoveGlobal(name));
  EXPECT_FALSE(compositor.RemoveGlobal(name));
  EXPECT_EQ(compositor.AddGlobal("not_an_interface"), 0u);
  ASSERT_TRUE(client.Roundtrip());
  EXPECT_EQ(client.removed_, std::vector<uint32_t>{name});
  // The binding outlives its global: after removal the compositor still reports the version and
  // object id the client bound.
  EXPECT_EQ(compositor.BoundVersion("wl_output"), 3u);
  EXPECT_EQ(compositor.BoundObject("wl_output"),
            wl_proxy_get_id(reinterpret_cast<wl_proxy*>(output)));
  wl_output_destroy(output);
  EXPECT_TRUE(compositor.ProtocolErrors().empty());
}

TEST(HostCompositorTest, RecordsRequestsWithTheirArgumentsInOrder) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  auto* wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
  auto* shell = client.Bind<zcr_remote_shell_v2>(&zcr_remote_shell_v2_interface, 3);
  wl_surface* surface = wl_compositor_create_surface(wlc);
  zcr_remote_surface_v2* remote = zcr_remote_shell_v2_get_remote_surface(shell, surface, 1);
  zcr_remote_surface_v2_set_title(remote, "hello");
  zcr_remote_surface_v2_set_bounds_in_output(remote, nullptr, 1, -2, 3, 4);
  zcr_remote_surface_v2_destroy(remote);
  // The requests are only queued on the client side until flushed; WaitForRequest blocks until the
  // compositor has logged a matching one.
  wl_display_flush(client.display_);

  auto bounds = compositor.WaitForRequest("zcr_remote_surface_v2", "set_bounds_in_output");
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->ToString(), "zcr_remote_surface_v2@" +
                                    std::to_string(wl_proxy_get_id((wl_proxy*)remote)) +
                                    ".set_bounds_in_output(nil, 1, -2, 3, 4)");
  ASSERT_TRUE(compositor.WaitForRequest("zcr_remote_surface_v2", "destroy"));

  std::vector<std::string> sequence;
  for (const auto& r : compositor.Requests()) {
    // Bind and Roundtrip add wl_display and wl_registry requests of their own, so they are skipped
    // to leave only the requests this test made.
    if (r.interface != "wl_display" && r.interface != "wl_registry") {
      sequence.push_back(r.interface + "." + r.name);
    }
  }
  EXPECT_EQ(sequence,
            (std::vector<std::string>{
                "wl_compositor.create_surface", "zcr_remote_shell_v2.get_remote_surface",
                "zcr_remote_surface_v2.set_title", "zcr_remote_surface_v2.set_bounds_in_output",
                "zcr_remote_surface_v2.destroy"}));
  auto get = compositor.Requests("zcr_remote_shell_v2", "get_remote_surface");
  ASSERT_EQ(get.size(), 1u);
  // A new_id argument records the interface of the object it creates, and an object argument
  // records both its interface and its id.
  EXPECT_EQ(get[0].args[0].interface, "zcr_remote_surface_v2");
  EXPECT_EQ(get[0].args[1].interface, "wl_surface");
  EXPECT_EQ(get[0].args[1].Id(), wl_proxy_get_id(reinterpret_cast<wl_proxy*>(surface)));
  EXPECT_EQ(get[0].args[2].Uint(), 1u);
  EXPECT_EQ(compositor.Requests("zcr_remote_surface_v2", "set_title")[0].args[0].str, "hello");

  // The destroyed object is gone on both sides: the round trip succeeds without errors.
  ASSERT_TRUE(client.Roundtrip());
  EXPECT_TRUE(compositor.ProtocolErrors().empty());
  wl_surface_destroy(surface);
  zcr_remote_shell_v2_destroy(shell);
  wl_compositor_destroy(wlc);
}

struct ShellEvents {
  // is_internal starts at -1 so a display_info that never arrived can be told from one that
  // reported 0.
  int32_t width = 0, height = 0, is_internal = -1;
  double scale = 0;
  int32_t scale_factor = 0;
  std::vector<int32_t> insets;
  // Counts display_info events, so the test can tell the injected event from the one sent when the
  // shell is bound.
  int display_infos = 0;
};

void OnScaleFactor(void* d, zcr_remote_shell_v2*, int32_t s) {
  static_cast<ShellEvents*>(d)->scale_factor = s;
}
void OnLayoutMode(void*, zcr_remote_shell_v2*, uint32_t) {}
void OnFocus(void*, zcr_remote_shell_v2*, uint32_t) {}
void OnDisplayInfo(void* d, zcr_remote_shell_v2*, uint32_t, uint32_t, int32_t w, int32_t h,
                   wl_fixed_t scale, int32_t internal, wl_array*) {
  auto* e = static_cast<ShellEvents*>(d);
  e->width = w;
  e->height = h;
  e->scale = wl_fixed_to_double(scale);
  e->is_internal = internal;
  ++e->display_infos;
}
// The events the test does not inspect still get handlers, as no-ops, so every slot of the
// listener is filled.
const zcr_remote_shell_v2_listener kShellListener = {
    .default_device_scale_factor = OnScaleFactor,
    .layout_mode = OnLayoutMode,
    .desktop_focus_state_changed = OnFocus,
    .display_info = OnDisplayInfo,
};
void OnDisplayId(void*, zcr_remote_output_v2*, uint32_t, uint32_t) {}
void OnPort(void*, zcr_remote_output_v2*, uint32_t) {}
void OnIdent(void*, zcr_remote_output_v2*, wl_array*) {}
void OnInsets(void* d, zcr_remote_output_v2*, int32_t a, int32_t b, int32_t c, int32_t e) {
  static_cast<ShellEvents*>(d)->insets = {a, b, c, e};
}
void OnStable(void*, zcr_remote_output_v2*, int32_t, int32_t, int32_t, int32_t) {}
void OnSystemUi(void*, zcr_remote_output_v2*, int32_t) {}
const zcr_remote_output_v2_listener kOutputListener = {
    .display_id = OnDisplayId,
    .port = OnPort,
    .identification_data = OnIdent,
    .insets = OnInsets,
    .stable_insets = OnStable,
    .systemui_behavior = OnSystemUi,
};

TEST(HostCompositorTest, DescribesTheInternalDisplayAndForwardsTestEvents) {
  HostCompositorOptions options;
  options.display_width = 1280;
  options.display_height = 800;
  options.display_scale = 2.0;
  options.insets = {0, 24, 0, 48};
  HostCompositor compositor(options);
  TestClient client(compositor.ConnectClient());
  ShellEvents events;
  auto* shell = client.Bind<zcr_remote_shell_v2>(&zcr_remote_shell_v2_interface, 3);
  zcr_remote_shell_v2_add_listener(shell, &kShellListener, &events);
  // A null output asks for the remote output without naming a wl_output.
  auto* output = zcr_remote_shell_v2_get_remote_output(shell, nullptr);
  zcr_remote_output_v2_add_listener(output, &kOutputListener, &events);
  // The shell and output send their description on their own once bound, so one round trip
  // delivers all the values checked below.
  ASSERT_TRUE(client.Roundtrip());
  // For display_scale 2.0 the default scale factor arrives as 2 << 24, that is 33554432.
  EXPECT_EQ(events.scale_factor, 2 << 24);
  EXPECT_EQ(events.width, 1280);
  EXPECT_EQ(events.height, 800);
  EXPECT_EQ(events.scale, 2.0);
  EXPECT_EQ(events.is_internal, 1);
  EXPECT_EQ(events.insets, (std::vector<int32_t>{0, 24, 0, 48}));

  // A test-driven event, sent from this thread.
  uint32_t shell_id = compositor.BoundObject("zcr_remote_shell_v2");
  // The arguments follow display_info's signature in order, two uints, two ints, a fixed, an int
  // and an array; the injected values replace the earlier ones, as the checks below show.
  ASSERT_TRUE(compositor.SendEvent(
      shell_id, "display_info",
      {WireArg::Uint(0), WireArg::Uint(2), WireArg::Int(640), WireArg::Int(480),
       WireArg::Fixed(1.5), WireArg::Int(0), WireArg::Array({1, 2, 3})}));
  ASSERT_TRUE(client.Roundtrip());
  // Two: one sent when the output was described and one injected here.
  EXPECT_EQ(events.display_infos, 2);
  EXPECT_EQ(events.width, 640);
  EXPECT_EQ(events.scale, 1.5);
  EXPECT_EQ(events.is_internal, 0);
  zcr_remote_output_v2_destroy(output);
  zcr_remote_shell_v2_destroy(shell);
}

TEST(HostCompositorTest, RefusesEventsThatDoNotFit) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  auto* shell = client.Bind<zcr_remote_shell_v2>(&zcr_remote_shell_v2_interface, 3);
  ASSERT_TRUE(client.Roundtrip());
  const uint32_t id = compositor.BoundObject("zcr_remote_shell_v2");
  struct Case {
    const char* what;
    uint32_t object;
    const char* event;
    std::vector<WireArg> args;
  };
  // Each case fails a different check: an id with no object, an event the interface lacks, a
  // missing argument, a string where a uint belongs and an object id that does not exist.
  const std::vector<Case> cases = {
      {"unknown object", 999, "layout_mode", {WireArg::Uint(1)}},
      {"unknown event", id, "no_such_event", {}},
      {"too few arguments", id, "layout_mode", {}},
      {"wrong type", id, "layout_mode", {WireArg::String("x")}},
      {"object that does not exist", id, "layout_mode", {WireArg::Object(77)}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(compositor.SendEvent(c.object, c.event, c.args)) << c.what;
  }
  // A refused event is never sent, so the connection stays usable and no protocol error is
  // recorded.
  ASSERT_TRUE(client.Roundtrip());
  EXPECT_TRUE(compositor.ProtocolErrors().empty());
  zcr_remote_shell_v2_destroy(shell);
}

struct GamepadEvents {
  zcr_gamepad_v2* gamepad = nullptr;
  std::string name;
  // Holds the last axis value, converted from wl_fixed_t to double.
  double axis_value = 0;
};
void OnGamepadAdded(void*, zcr_gaming_seat_v2*, zcr_gamepad_v2*) {}
void OnGamepadAddedInfo(void* d, zcr_gaming_seat_v2*, zcr_gamepad_v2* pad, const char* name,
                        uint32_t, uint32_t, uint32_t, uint32_t);
void OnPadRemoved(void*, zcr_gamepad_v2*) {}
void OnPadAxis(void* d, zcr_gamepad_v2*, uint32_t, uint32_t, wl_fixed_t v) {
  static_cast<GamepadEvents*>(d)->axis_value = wl_fixed_to_double(v);
}
void OnPadButton(void*, zcr_gamepad_v2*, uint32_t, uint32_t, uint32_t, wl_fixed_t) {}
void OnPadFrame(void*, zcr_gamepad_v2*, uint32_t) {}
void OnPadAxisAdded(void*, zcr_gamepad_v2*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
}
void OnPadActivated(void*, zcr_gamepad_v2*) {}
void OnPadVibrator(void*, zcr_gamepad_v2*, zcr_gamepad_vibrator_v2*) {}
const zcr_gamepad_v2_listener kPadListener = {
    .removed = OnPadRemoved,
    .axis = OnPadAxis,
    .button = OnPadButton,
    .frame = OnPadFrame,
    .axis_added = OnPadAxisAdded,
    .activated = OnPadActivated,
    .vibrator_added = OnPadVibrator,
};
void OnGamepadAddedInfo(void* d, zcr_gaming_seat_v2*, zcr_gamepad_v2* pad, const char* name,
                        uint32_t, uint32_t, uint32_t, uint32_t) {
  auto* e = static_cast<GamepadEvents*>(d);
  e->gamepad = pad;
  e->name = name;
  // The listener is added inside the event that creates the gamepad, before any of its own events
  // are dispatched, so the axis event sent later reaches OnPadAxis.
  zcr_gamepad_v2_add_listener(pad, &kPadListener, d);
}
const zcr_gaming_seat_v2_listener kGamingSeatListener = {
    .gamepad_added = OnGamepadAdded,
    .gamepad_added_with_device_info = OnGamepadAddedInfo,
};

TEST(HostCompositorTest, EventsWithNewObjectsCreateThem) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  auto* seat = client.Bind<wl_seat>(&wl_seat_interface, 4);
  auto* gaming = client.Bind<zcr_gaming_input_v2>(&zcr_gaming_input_v2_interface, 2);
  auto* gaming_seat = zcr_gaming_input_v2_get_gaming_seat(gaming, seat);
  GamepadEvents events;
  zcr_gaming_seat_v2_add_listener(gaming_seat, &kGamingSeatListener, &events);
  ASSERT_TRUE(client.Roundtrip());

  auto get = compositor.WaitForRequest("zcr_gaming_input_v2", "get_gaming_seat");
  ASSERT_TRUE(get);
  uint32_t pad_id = 0;
  // args[0] of get_gaming_seat is the new gaming seat's id; WireArg::NewId() makes the compositor
  // create the gamepad object and write its id to pad_id.
  ASSERT_TRUE(compositor.SendEvent(get->args[0].Id(), "gamepad_added_with_device_info",
                                   {WireArg::NewId(), WireArg::String("pad"), WireArg::Uint(0),
                                    WireArg::Uint(0x45e), WireArg::Uint(0x28e), WireArg::Uint(1)},
                                   &pad_id));
  ASSERT_TRUE(client.Roundtrip());
  ASSERT_NE(events.gamepad, nullptr);
  EXPECT_EQ(events.name, "pad");
  // axis carries a time, the axis index and a fixed value; -1.5 round-trips exactly through
  // wl_fixed_t.
  ASSERT_TRUE(compositor.SendEvent(pad_id, "axis",
                                   {WireArg::Uint(1), WireArg::Uint(0), WireArg::Fixed(-1.5)}));
  ASSERT_TRUE(client.Roundtrip());
  EXPECT_EQ(events.axis_value, -1.5);
  zcr_gamepad_v2_destroy(events.gamepad);
  zcr_gaming_seat_v2_destroy(gaming_seat);
  zcr_gaming_input_v2_destroy(gaming);
  wl_seat_destroy(seat);
  // The round trip makes sure every destroy request was handled before checking that none of them
  // raised an error.
  ASSERT_TRUE(client.Roundtrip());
  EXPECT_TRUE(compositor.ProtocolErrors().empty());
}

// Counts wl_buffer.release events for the int its data points to.
void OnRelease(void* d, wl_buffer*) { ++*static_cast<int*>(d); }
const wl_buffer_listener kBufferListener = {.release = OnRelease};

TEST(HostCompositorTest, KeepsTheSceneOfSubSurfacesViewportsAndBuffers) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  auto* wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
  auto* subc = client.Bind<wl_subcompositor>(&wl_subcompositor_interface, 1);
  auto* porter = client.Bind<wp_viewporter>(&wp_viewporter_interface, 1);
  auto* augmenter = client.Bind<surface_augmenter>(&surface_augmenter_interface, 3);
  auto* dmabuf = client.Bind<zwp_linux_dmabuf_v1>(&zwp_linux_dmabuf_v1_interface, 2);

  wl_surface* parent = wl_compositor_create_surface(wlc);
  wl_surface* child = wl_compositor_create_surface(wlc);
  wl_subsurface* sub = wl_subcompositor_get_subsurface(subc, child, parent);
  wp_viewport* viewport = wp_viewporter_get_viewport(porter, child);

  int fd = memfd_create("plane", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // 16 + 256 * 32 = 8208 bytes, so the plane's 32 rows of stride 256 after offset 16 end exactly
  // at the end of the memfd.
  ASSERT_EQ(ftruncate(fd, 16 + 256 * 32), 0);  // offset 16, 32 rows of 256 bytes
  auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf);
  // Plane 0 at offset 16 with stride 256; the modifier is passed as a high and a low 32-bit half.
  zwp_linux_buffer_params_v1_add(params, fd, 0, 16, 256, 0x00ffffff, 0x00000001);
  // libwayland duplicates the descriptor when the request is marshalled, so the test's own copy
  // can be closed at once.
  close(fd);
  wl_buffer* image = zwp_linux_buffer_params_v1_create_immed(params, 64, 32, 0x34325258, 0);
  zwp_linux_buffer_params_v1_destroy(params);
  int image_releases = 0;
  wl_buffer_add_listener(image, &kBufferListener, &image_releases);

  float rgba[4] = {1.0f, 0.5f, 0.25f, 1.0f};
  wl_array color;
  wl_array_init(&color);
  // The colour travels as four floats copied into the wl_array, which is released after the
  // request has been sent.
  memcpy(wl_array_add(&color, sizeof(rgba)), rgba, sizeof(rgba));
  wl_buffer* solid = surface_augmenter_create_solid_color_buffer(augmenter, &color, 10, 20);
  wl_array_release(&color);

  wl_subsurface_set_position(sub, 7, 9);
  wl_subsurface_set_desync(sub);
  wp_viewport_set_source(viewport, wl_fixed_from_int(2), wl_fixed_from_int(3),
                         wl_fixed_from_int(40), wl_fixed_from_int(20));
  wp_viewport_set_destination(viewport, 80, 40);
  wl_surface_set_buffer_transform(child, 0);
  wl_surface_attach(child, image, 0, 0);
  wl_surface_damage(child, 0, 0, 80, 40);
  wl_surface_commit(child);
  // The child is desynchronized, so its own commit applies its buffer and viewport; the position
  // set through the sub-surface is applied by the parent's commit.
  wl_surface_commit(parent);
  ASSERT_TRUE(client.Roundtrip());

  auto id = [](void* p) { return wl_proxy_get_id(static_cast<wl_proxy*>(p)); };
  // GetScene returns a value, so later changes show only in a fresh call, as at the reassignment
  // further down.
  Scene scene = compositor.GetScene();
  const SurfaceInfo* c = scene.Surface(id(child));
  const SurfaceInfo* p = scene.Surface(id(parent));
  ASSERT_TRUE(c && p);
  EXPECT_EQ(p->children, std::vector<uint32_t>{id(child)});
  EXPECT_EQ(c->parent, id(parent));
  EXPECT_EQ(c->x, 7);
  EXPECT_EQ(c->y, 9);
  EXPECT_TRUE(c->desync);
  EXPECT_EQ(c->buffer, id(image));
  EXPECT_TRUE(c->has_viewport);
  EXPECT_EQ(c->source, (std::array<double, 4>{2, 3, 40, 20}));
  EXPECT_EQ(c->destination_width, 80);
  const BufferInfo* b = scene.Buffer(id(image));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, BufferInfo::Kind::kDmabuf);
  EXPECT_EQ(b->width, 64);
  EXPECT_EQ(b->format, 0x34325258u);
  ASSERT_EQ(b->planes.size(), 1u);
  EXPECT_EQ(b->planes[0].offset, 16u);
  EXPECT_EQ(b->planes[0].stride, 256u);
  // The two halves given to add combine as high << 32 | low: 0x00ffffff and 0x00000001 give
  // 0x00ffffff00000001.
  EXPECT_EQ(b->planes[0].modifier, 0x00ffffff00000001ull);
  const BufferInfo* s = scene.Buffer(id(solid));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, BufferInfo::Kind::kSolidColor);
  EXPECT_EQ(s->color, (std::array<float, 4>{1.0f, 0.5f, 0.25f, 1.0f}));

  // Replacing the committed buffer hands the previous one back.
  wl_surface_attach(child, solid, 0, 0);
  wl_surface_commit(child);
  ASSERT_TRUE(client.Roundtrip());
  // Only the replaced image is released, once; the solid buffer now shown is not.
  EXPECT_EQ(image_releases, 1);
  EXPECT_EQ(compositor.GetScene().Surface(id(child))->buffer, id(solid));

  // Destroying the sub-surface role detaches the child from its parent.
  wl_subsurface_destroy(sub);
  wl_buffer_destroy(solid);
  ASSERT_TRUE(client.Roundtrip());
  scene = compositor.GetScene();
  EXPECT_TRUE(scene.Surface(id(parent))->children.empty());
  EXPECT_EQ(scene.Surface(id(child))->parent, 0u);
  // Destroying the shown solid buffer clears the child's buffer as well as the sub-surface role
  // clearing its parent.
  EXPECT_EQ(scene.Surface(id(child))->buffer, 0u);
  EXPECT_TRUE(compositor.ProtocolErrors().empty());

  // The compositor holds the plane's descriptor exactly as long as the buffer lives.
  const int fds_with_image = CountOpenFds();
  wp_viewport_destroy(viewport);
  wl_buffer_destroy(image);
  ASSERT_TRUE(client.Roundtrip());
  // Destroying the viewport closes nothing; destroying the image closes the one descriptor the
  // compositor kept for its plane.
  EXPECT_EQ(CountOpenFds(), fds_with_image - 1);
  wl_surface_destroy(child);
  wl_surface_destroy(parent);
  zwp_linux_dmabuf_v1_destroy(dmabuf);
  surface_augmenter_destroy(augmenter);
  wp_viewporter_destroy(porter);
  wl_subcompositor_destroy(subc);
  wl_compositor_destroy(wlc);
}

TEST(HostCompositorTest, RecordsTheProtocolErrorsItRaises) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  auto* wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
  auto* subc = client.Bind<wl_subcompositor>(&wl_subcompositor_interface, 1);
  wl_surface* surface = wl_compositor_create_surface(wlc);
  // A surface made a sub-surface of itself is refused by the compositor with an error on
  // wl_subcompositor.
  wl_subsurface* sub = wl_subcompositor_get_subsurface(subc, surface, surface);
  // The error ends the connection, so the round trip fails and the display reports a nonzero
  // error.
  EXPECT_FALSE(client.Roundtrip());
  EXPECT_NE(wl_display_get_error(client.display_), 0);
  auto errors = compositor.ProtocolErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("wl_subcompositor@"), std::string::npos) << errors[0];
  wl_subsurface_destroy(sub);
  wl_surface_destroy(surface);
  wl_subcompositor_destroy(subc);
  wl_compositor_destroy(wlc);
}

// A viewport size that is not positive ends the connection, as in a real compositor; -1 in every
// field unsets it.
TEST(HostCompositorTest, RefusesViewportSizesThatAreNotPositive) {
  struct Case {
    std::array<int, 4> source;  // x, y, width, height
    std::array<int, 2> destination;
    bool refused;
  };
  // Each case gets a fresh compositor and client inside the loop, since a refused size ends the
  // connection.
  const Case cases[] = {
      {{0, 0, 4, 4}, {8, 8}, false}, {{-1, -1, -1, -1}, {-1, -1}, false},
      {{0, 0, 0, 4}, {8, 8}, true},  {{0, 0, 4, -2}, {8, 8}, true},
      {{-2, 0, 4, 4}, {8, 8}, true}, {{0, 0, 4, 4}, {0, 8}, true},
      {{0, 0, 4, 4}, {8, -1}, true},
  };
  for (const Case& c : cases) {
    HostCompositor compositor;
    TestClient client(compositor.ConnectClient());
    auto* wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
    auto* porter = client.Bind<wp_viewporter>(&wp_viewporter_interface, 1);
    wl_surface* surface = wl_compositor_create_surface(wlc);
    wp_viewport* viewport = wp_viewporter_get_viewport(porter, surface);
    wp_viewport_set_source(viewport, wl_fixed_from_int(c.source[0]), wl_fixed_from_int(c.source[1]),
                           wl_fixed_from_int(c.source[2]), wl_fixed_from_int(c.source[3]));
    wp_viewport_set_destination(viewport, c.destination[0], c.destination[1]);
    EXPECT_EQ(client.Roundtrip(), !c.refused) << c.source[2] << " " << c.destination[0];
    const auto errors = compositor.ProtocolErrors();
    if (c.refused) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find("wp_viewport@"), std::string::npos) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
    wp_viewport_destroy(viewport);
    wl_surface_destroy(surface);
    wp_viewporter_destroy(porter);
    wl_compositor_destroy(wlc);
  }
}

TEST(HostCompositorTest, ShutsDownWithConnectedClientsAndLeavesNoDescriptors) {
  // Counted before the compositor exists, so the comparison at the end covers every descriptor the
  // compositor and the client opened.
  const int fds_before = CountOpenFds();
  {
    auto compositor = std::make_unique<HostCompositor>();
    TestClient client(compositor->ConnectClient());
    auto* wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
    wl_surface* surface = wl_compositor_create_surface(wlc);
    ASSERT_TRUE(client.Roundtrip());
    // Destroying the compositor while the client is still connected must close the client's
    // connection from the server side.
    compositor.reset();
    // The connection is closed from the compositor's side.
    EXPECT_EQ(wl_display_dispatch(client.display_), -1);
    wl_surface_destroy(surface);
    wl_compositor_destroy(wlc);
  }
  EXPECT_EQ(CountOpenFds(), fds_before);
}

TEST(HostCompositorTest, DisconnectsClientsOnRequest) {
  HostCompositor compositor;
  TestClient client(compositor.ConnectClient());
  // Clients are numbered from 0 in the order they connected.
  EXPECT_TRUE(compositor.ClientConnected(0));
  compositor.DisconnectClients();
  // DisconnectClients only starts the disconnect; WaitForDisconnect blocks until client 0 is gone.
  EXPECT_TRUE(compositor.WaitForDisconnect(0));
  EXPECT_EQ(wl_display_dispatch(client.display_), -1);
}

TEST(HostCompositorTest, AcceptsClientsOnANamedSocket) {
  char dir[] = "/tmp/kel-compositor-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/wayland-0";
  {
    HostCompositor compositor;
    // ListenOn takes a full socket path; wl_display_connect accepts the same absolute path.
    ASSERT_TRUE(compositor.ListenOn(path));
    wl_display* display = wl_display_connect(path.c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_GE(wl_display_roundtrip(display), 0);
    EXPECT_EQ(compositor.ClientCount(), 1);
    wl_display_disconnect(display);
  }
  // The socket file is gone once the compositor is destroyed.
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  rmdir(dir);
}

}  // namespace
}  // namespace kel::testing

namespace kel::testing {
namespace {

// What a client's release objects were told.
struct Releases {
  // Number of immediate_release events received.
  int immediate = 0;
  std::vector<int> fences;                         // owned
  // Release objects still waiting for an event; the destructor destroys them so none leak when a
  // test ends early.
  std::set<zwp_linux_buffer_release_v1*> waiting;  // no event yet
  ~Releases() {
    for (int fd : fences) close(fd);
    for (auto* r : waiting) zwp_linux_buffer_release_v1_destroy(r);
  }
  // A release object gets a single event, so after it the object is destroyed and forgotten; the
  // fence descriptor is kept to be waited on and closed later.
  static void Fenced(void* d, zwp_linux_buffer_release_v1* r, int32_t fence) {
    static_cast<Releases*>(d)->fences.push_back(fence);
    static_cast<Releases*>(d)->waiting.erase(r);
    zwp_linux_buffer_release_v1_destroy(r);
  }
  static void Immediate(void* d, zwp_linux_buffer_release_v1* r) {
    ++static_cast<Releases*>(d)->immediate;
    static_cast<Releases*>(d)->waiting.erase(r);
    zwp_linux_buffer_release_v1_destroy(r);
  }
};
const zwp_linux_buffer_release_v1_listener kReleaseListener = {
    .fenced_release = Releases::Fenced, .immediate_release = Releases::Immediate};

// A client with one surface and two 16 x 16 XRGB dmabuf buffers on memfds.
struct SyncClient {
  // Creates two buffers, each a 16 x 16 dmabuf on its own memfd; the memfds stay open so Draw can
  // write into them while the compositor holds the buffers.
  explicit SyncClient(HostCompositor& compositor) : client(compositor.ConnectClient()) {
    wlc = client.Bind<wl_compositor>(&wl_compositor_interface, 3);
    dmabuf = client.Bind<zwp_linux_dmabuf_v1>(&zwp_linux_dmabuf_v1_interface, 2);
    sync = client.Bind<zwp_linux_explicit_synchronization_v1>(
        &zwp_linux_explicit_synchronization_v1_interface, 1);
    surface = wl_compositor_create_surface(wlc);
    for (int i = 0; i < 2; ++i) {
      memfds[i] = memfd_create("plane", MFD_CLOEXEC);
      // 16 rows of stride 64 need 16 * 64 = 1024 bytes.
      EXPECT_EQ(ftruncate(memfds[i], 16 * 64), 0);
      auto* params = zwp_linux_dmabuf_v1_create_params(dmabuf);
      zwp_linux_buffer_params_v1_add(params, memfds[i], 0, 0, 64, 0, 0);
      buffers[i] = zwp_linux_buffer_params_v1_create_immed(params, 16, 16, 0x34325258, 0);
      zwp_linux_buffer_params_v1_destroy(params);
    }
  }
  // Destroys child objects before the globals they came from; surface is skipped when a test has
  // already destroyed it and set it to null.
  ~SyncClient() {
    for (int fd : memfds) close(fd);
    for (wl_proxy* p : owned) wl_proxy_destroy(p);
    for (wl_buffer* b : buffers) wl_buffer_destroy(b);
    if (surface) wl_surface_destroy(surface);
    zwp_linux_explicit_synchronization_v1_destroy(sync);
    zwp_linux_dmabuf_v1_destroy(dmabuf);
    wl_compositor_destroy(wlc);
  }
  template <typename T>
  T* Own(T* proxy) {
    owned.push_back(reinterpret_cast<wl_proxy*>(proxy));
    return proxy;
  }
  // Attaches and commits buffer i with a release object, as the layer processor does.
  void Show(int i, bool with_release = true) {
    auto* surface_sync = zwp_linux_explicit_synchronization_v1_get_synchronization(sync, surface);
    if (with_release) {
      auto* release = zwp_linux_surface_synchronization_v1_get_release(surface_sync);
      releases.waiting.insert(release);
      zwp_linux_buffer_release_v1_add_listener(release, &kReleaseListener, &releases);
    }
    wl_surface_attach(surface, buffers[i], 0, 0);
    wl_surface_commit(surface);
    zwp_linux_surface_synchronization_v1_destroy(surface_sync);
  }
  // Writes 64 bytes of value into the first row of buffer i's memfd.
  void Draw(int i, uint8_t value) {
    std::vector<uint8_t> row(64, value);
    EXPECT_EQ(pwrite(memfds[i], row.data(), row.size(), 0), 64);
  }

  TestClient client;
  wl_compositor* wlc;
  zwp_linux_dmabuf_v1* dmabuf;
  zwp_linux_explicit_synchronization_v1* sync;
  wl_surface* surface;
  int memfds[2];
  wl_buffer* buffers[2];
  Releases releases;
  std::vector<wl_proxy*> owned;  // destroyed with the client
};

TEST(HostCompositorSyncTest, ReleasesAreImmediateOrFencedAndAHeldBufferIsWatched) {
  HostCompositorOptions options;
  options.explicit_release = ExplicitRelease::kFenced;
  // With no delay the fences stay pending until SignalReleaseFences is called.
  options.release_fence_delay.reset();  // held until signalled
  HostCompositor compositor(options);
  SyncClient c(compositor);

  c.Show(0);
  ASSERT_TRUE(c.client.Roundtrip());
  EXPECT_TRUE(c.releases.fences.empty()) << "buffer 0 is still shown";

  // Replacing buffer 0 ends its commit's use: a fence that stays pending while held.
  c.Show(1);
  ASSERT_TRUE(c.client.Roundtrip());
  ASSERT_EQ(c.releases.fences.size(), 1u);
  const int fence = c.releases.fences[0];
  // A zero timeout returns at once: -1 with ETIME while the fence has not signalled.
  EXPECT_EQ(sync_wait(fence, 0), -1);
  EXPECT_EQ(errno, ETIME);
  EXPECT_EQ(compositor.GetReleaseStats().pending_fences, 1u);

  // Drawing into it before the fence signals is seen when the compositor finishes reading.
  c.Draw(0, 0x55);
  // The write into buffer 0 happened while its fence was pending, so signalling counts it in
  // written_while_held.
  EXPECT_EQ(compositor.SignalReleaseFences(), 1u);
  EXPECT_EQ(sync_wait(fence, 0), 0);
  HostCompositor::ReleaseStats stats = compositor.GetReleaseStats();
  EXPECT_EQ(stats.fenced, 1u);
  EXPECT_EQ(stats.fences_signalled, 1u);
  EXPECT_EQ(stats.pending_fences, 0u);
  EXPECT_EQ(stats.written_while_held, 1u);

  // A delayed fence signals by itself; a buffer left alone passes the check.
  compositor.SetExplicitRelease(ExplicitRelease::kFenced, std::chrono::milliseconds(20));
  c.Show(0);
  ASSERT_TRUE(c.client.Roundtrip());
  ASSERT_EQ(c.releases.fences.size(), 2u);
  EXPECT_EQ(sync_wait(c.releases.fences[1], 5000), 0);
  EXPECT_EQ(compositor.GetReleaseStats().written_while_held, 1u);

  // Immediate releases; a commit without a release object gets none, and the surface's end
  // releases what it showed.
  compositor.SetExplicitRelease(ExplicitRelease::kImmediate, std::nullopt);
  // Show(1) ends the commit of buffer 0 made with a release object, and Show(0, false) ends buffer
  // 1's commit, also with one: two immediate releases.
  c.Show(1);
  c.Show(0, false);
  ASSERT_TRUE(c.client.Roundtrip());
  EXPECT_EQ(c.releases.immediate, 2);
  // This ends buffer 0's commit, which had no release object, so the count stays at 2.
  c.Show(1);
  ASSERT_TRUE(c.client.Roundtrip());
  EXPECT_EQ(c.releases.immediate, 2);
  // Destroying the surface ends the commit still showing buffer 1, whose release object gives the
  // third immediate release.
  wl_surface_destroy(c.surface);
  c.surface = nullptr;
  ASSERT_TRUE(c.client.Roundtrip());
  EXPECT_EQ(c.releases.immediate, 3);
  // The fences from the first two releases are still the only ones; immediate mode adds none.
  EXPECT_EQ(c.releases.fences.size(), 2u);
  EXPECT_TRUE(compositor.ProtocolErrors().empty());
}

TEST(HostCompositorSyncTest, MisusedSynchronizationIsAProtocolError) {
  struct Case {
    const char* what;
    std::function<void(SyncClient&)> misuse;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"two synchronization objects",
       [](SyncClient& c) {
         c.Own(zwp_linux_explicit_synchronization_v1_get_synchronization(c.sync, c.surface));
         c.Own(zwp_linux_explicit_synchronization_v1_get_synchronization(c.sync, c.surface));
       },
       "zwp_linux_explicit_synchronization_v1@"},
      {"two releases in one commit",
       [](SyncClient& c) {
         auto* s =
             c.Own(zwp_linux_explicit_synchronization_v1_get_synchronization(c.sync, c.surface));
         c.Own(zwp_linux_surface_synchronization_v1_get_release(s));
         c.Own(zwp_linux_surface_synchronization_v1_get_release(s));
       },
       ": 2: "},
      {"a release without a buffer",
       [](SyncClient& c) {
         auto* s =
             c.Own(zwp_linux_explicit_synchronization_v1_get_synchronization(c.sync, c.surface));
         c.Own(zwp_linux_surface_synchronization_v1_get_release(s));
         // The commit carries a release object but no attached buffer.
         wl_surface_commit(c.surface);
       },
       ": 5: "},
  };
  // Each case uses a fresh compositor, since the error ends the connection.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    HostCompositor compositor;
    SyncClient c(compositor);
    test.misuse(c);
    // The result is ignored: the expected error ends the connection, which the recorded error
    // shows.
    c.client.Roundtrip();
    const std::vector<std::string> errors = compositor.ProtocolErrors();
    ASSERT_EQ(errors.size(), 1u);
    // The recorded error holds the error code between ": " separators, which the case's string
    // matches.
    EXPECT_NE(errors[0].find(test.error), std::string::npos) << errors[0];
  }
}

}  // namespace
}  // namespace kel::testing
