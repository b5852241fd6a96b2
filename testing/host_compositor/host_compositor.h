#pragma once

// A reference host compositor on libwayland-server. It advertises the globals the platform binds,
// records every request in order, lets tests send any event to a client's objects, and keeps the
// scene (surfaces, sub-surfaces, viewports, buffers) for rendering. Its event loop runs on a
// thread of its own; every public method may be called from any other thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image.h"
#include "wire_record.h"

namespace kel::testing {

// How buffer release objects of the explicit synchronization protocol report the end of a
// commit's use of its buffer.
enum class ExplicitRelease {
  kImmediate,  // immediate_release
  kFenced,     // fenced_release with a fence of the compositor's own software sync timeline
};

struct GlobalSpec {
  std::string interface;
  uint32_t version = 0;  // 0: the highest version the compositor implements
};

struct HostCompositorOptions {
  // Advertised in this order when the compositor starts.
  std::vector<GlobalSpec> globals = DefaultGlobals();
  // wl_seat capabilities sent on bind (pointer 1, keyboard 2, touch 4).
  uint32_t seat_capabilities = 0x7;
  // The remote shell describes the internal display when bound, and every remote output its
  // display id and insets when created.
  bool announce_display = true;
  int32_t display_width = 1920;
  int32_t display_height = 1080;
  double display_scale = 1.0;
  std::array<int32_t, 4> insets = {0, 0, 0, 0};
  // DRM fourcc codes announced by zwp_linux_dmabuf_v1 on bind; buffers of other formats are
  // refused with the protocol's invalid_format error. The default is every format it draws.
  std::vector<uint32_t> dmabuf_formats = {
      0x34325258 /* XR24 */, 0x34325241 /* AR24 */, 0x34324258 /* XB24 */,
      0x34324241 /* AB24 */, 0x36314752 /* RG16 */, 0x30334241 /* AB30 */,
      0x48344241 /* AB4H */, 0x3231564e /* NV12 */, 0x32315659 /* YV12 */};
  // A commit that replaces a surface's buffer releases the previous one (unless another surface
  // shows it). Without it, buffers are only released on request (ReleaseBuffer).
  bool release_buffers = true;
  // A commit that replaces a surface's buffer (or the surface's destruction) ends the previous
  // commit's use of its buffer: each release object of that commit gets its event, as chosen
  // here. A fenced release's fence signals release_fence_delay after the event, or, when that
  // is unset, only through SignalReleaseFences: the compositor is still reading the buffer
  // until then, and checks that its content stayed as it was committed.
  ExplicitRelease explicit_release = ExplicitRelease::kImmediate;
  std::optional<std::chrono::milliseconds> release_fence_delay = std::chrono::milliseconds(0);
  // When non-zero, every vsync timing object gets an update event at this period.
  std::chrono::microseconds vsync_period{0};

  // The globals of the platform's binding table plus wl_shm, each at its highest version.
  static std::vector<GlobalSpec> DefaultGlobals();
};

struct BufferInfo {
  enum class Kind { kDmabuf, kSolidColor, kShm };
  struct Plane {
    uint32_t index = 0;
    uint32_t offset = 0;
    uint32_t stride = 0;
    uint64_t modifier = 0;
  };
  uint32_t id = 0;
  Kind kind = Kind::kDmabuf;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t format = 0;
  std::vector<Plane> planes;
  std::array<float, 4> color = {0, 0, 0, 0};  // solid colour: r, g, b, a in 0..1
};

struct SurfaceInfo {
  uint32_t id = 0;
  uint32_t buffer = 0;  // committed buffer, 0 for none
  int32_t transform = 0;
  uint32_t commits = 0;
  uint32_t damage_requests = 0;
  // Sub-surface role: parent surface (0 when the surface has none), position, sync mode.
  uint32_t parent = 0;
  int32_t x = 0;
  int32_t y = 0;
  bool desync = false;
  std::vector<uint32_t> children;  // sub-surfaces, bottom to top
  // Viewport: source rectangle (-1 when unset) and destination size (-1 when unset).
  bool has_viewport = false;
  std::array<double, 4> source = {-1, -1, -1, -1};
  int32_t destination_width = -1;
  int32_t destination_height = -1;
  // Window role (zcr_remote_surface_v2) and its committed bounds x, y, w, h (-1 while none).
  bool window = false;
  std::array<int32_t, 4> bounds = {-1, -1, -1, -1};
  uint32_t remote_surface = 0;  // the window's zcr_remote_surface_v2
  std::string app_id;           // as the window set it
};

struct Scene {
  std::vector<SurfaceInfo> surfaces;  // by object id
  std::vector<BufferInfo> buffers;
  const SurfaceInfo* Surface(uint32_t id) const;
  const BufferInfo* Buffer(uint32_t id) const;
};

class HostCompositor {
 public:
  explicit HostCompositor(HostCompositorOptions options = {});
  ~HostCompositor();
  HostCompositor(const HostCompositor&) = delete;
  HostCompositor& operator=(const HostCompositor&) = delete;

  // Accepts clients on a Unix socket at this absolute path (the program's mode).
  bool ListenOn(const std::string& path);

  // A new client on a socket pair; returns the client's end (the caller owns it), -1 on failure.
  int ConnectClient();
  // ConnectClient, then hands the client's end to the next wl_display_connect of this process
  // through WAYLAND_SOCKET. Returns the client index, -1 on failure.
  int ExportClientSocket();
  // Closes every client connection from the compositor's side.
  void DisconnectClients();
  int ClientCount() const;
  bool ClientConnected(int client) const;
  // Blocks until the client's connection is gone.
  bool WaitForDisconnect(int client,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Globals advertised while clients are connected; names are the registry names (0 on failure).
  uint32_t AddGlobal(const std::string& interface, uint32_t version = 0);
  bool RemoveGlobal(uint32_t name);
  // Registry name of the nth advertised global of that interface, 0 when there is none.
  uint32_t GlobalName(const std::string& interface, int nth = 0) const;

  // The record of requests, in arrival order.
  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& interface, const std::string& name) const;
  // The requests that arrived after the one numbered after (see LastSequence).
  std::vector<Request> RequestsAfter(uint64_t after) const;
  void ClearRequests();
  // Arrival number of the latest request (0 before any); it keeps counting across
  // ClearRequests.
  uint64_t LastSequence() const;
  // Blocks until a request that satisfies pred is in the record (including earlier ones).
  std::optional<Request> WaitFor(const std::function<bool(const Request&)>& pred,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The same, looking only at requests that arrived after the one numbered after.
  std::optional<Request> WaitForAfter(
      uint64_t after, const std::function<bool(const Request&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::optional<Request> WaitForRequest(
      const std::string& interface, const std::string& name,
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Client object id of the latest bind of this interface by the client (-1: the latest
  // client), 0 when not bound.
  uint32_t BoundObject(const std::string& interface, int client = -1) const;
  uint32_t BoundVersion(const std::string& interface, int client = -1) const;

  // Sends an event to a client's object (client -1: the latest client). NewId arguments create
  // the object; its id is stored in *new_id. False when the object, the event or the
  // argument types do not fit.
  bool SendEvent(uint32_t object_id, const std::string& event, const std::vector<WireArg>& args,
                 uint32_t* new_id = nullptr, int client = -1);
  // Several events at once, flushed together (a flush per event costs the connection a buffer
  // of its own); they may not create objects. False, after those before it, at the first that
  // does not fit.
  struct Event {
    uint32_t object_id;
    std::string event;
    std::vector<WireArg> args;
  };
  bool SendEvents(const std::vector<Event>& events, int client = -1);

  // Events for a window, found by the application id it set (client -1: the latest client), at
  // the moment they are sent: to its remote surface, and the aura shell's activation change
  // (an empty id stands for no window), which also raises the window that gained activation
  // above the others. False when there is no such window.
  bool SendToWindow(const std::string& app_id, const std::string& event,
                    const std::vector<WireArg>& args, int client = -1);
  bool ActivateWindows(const std::string& gained_app_id, const std::string& lost_app_id,
                       int client = -1);

  // Seat input: an event to the client's (client -1: the latest client) latest object of this
  // interface (wl_pointer, wl_keyboard, wl_touch, zcr_gaming_seat_v2, zcr_gamepad_v2, ...).
  // NewId arguments create the object; its id is stored in *new_id. False when the client has
  // no such object or the event does not fit.
  bool SendToLatest(const std::string& interface, const std::string& event,
                    const std::vector<WireArg>& args, uint32_t* new_id = nullptr, int client = -1);
  // Object id of the parent surface of the client's window with this application id, 0 when
  // there is none.
  uint32_t WindowSurface(const std::string& app_id, int client = -1);

  // Posts a protocol error on a client's object (client -1: the latest client), as a compositor
  // does for a request it cannot accept; the client is disconnected by the next
  // DisconnectClients() or when it sends again.
  bool PostError(uint32_t object_id, uint32_t code, const std::string& message, int client = -1);
  // Protocol errors the compositor has posted to clients, as "interface@id: code: message".
  std::vector<std::string> ProtocolErrors() const;

  Scene GetScene(int client = -1) const;

  // Sends wl_buffer.release for a client's buffer (client -1: the latest client); false when
  // there is no such buffer.
  bool ReleaseBuffer(uint32_t buffer_id, int client = -1);

  // Changes how the following releases are reported (see HostCompositorOptions); fences already
  // sent keep their schedule.
  void SetExplicitRelease(ExplicitRelease mode,
                          std::optional<std::chrono::milliseconds> fence_delay);
  // Signals the oldest count release fences still pending; returns how many it signalled.
  size_t SignalReleaseFences(size_t count = SIZE_MAX);
  struct ReleaseStats {
    uint64_t immediate = 0;         // immediate_release events sent
    uint64_t fenced = 0;            // fenced_release events sent
    uint64_t fences_signalled = 0;  // of those, fences signalled
    uint64_t pending_fences = 0;    // fences sent and not signalled yet
    // Buffers whose content changed between their commit and the signal of their release
    // fence: a client drew into a buffer the compositor was still reading.
    uint64_t written_while_held = 0;
    // CLOCK_MONOTONIC times (ns) of the latest release event sent and the latest fence
    // signalled, 0 before any.
    int64_t last_release_ns = 0;
    int64_t last_signal_ns = 0;
  };
  ReleaseStats GetReleaseStats() const;

  // The output as shown: every client's windows in the order they were made (each at its
  // bounds, or at 0, 0 before it has any), each window's surface and its sub-surfaces in
  // stacking order and position, cropped and scaled by their viewports, over black. The pixel
  // rules are in scene_render.h.
  Image Render() const;
  // Render() as a PNG file; false when it cannot be written.
  bool RenderPng(const std::string& path) const;

  // Runs fn on the compositor's thread and waits for it.
  void Run(const std::function<void()>& fn);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kel::testing
