#pragma once

// The inside of the reference compositor, shared by its units: the per-object state every
// resource carries, and the compositor's event loop with what runs on it. Everything here runs
// on the compositor's thread unless it says otherwise.
//
//   compositor_core.cc      loop and tasks, clients, resources, request routing, events, record
//   compositor_globals.cc   the advertised globals, what they announce on bind, vsync
//   compositor_surfaces.cc  surfaces, sub-surfaces, viewports, commits, scene, render order
//   compositor_buffers.cc   dmabuf, shm and solid-colour buffers, their checks and releases
//   compositor_shell.cc     the remote shell: windows and the remote output
//   compositor_seat.cc      the seat: keymaps, and input sent to a client's latest devices
//   compositor_sync.cc      explicit synchronization: release objects and their fences

#include <unistd.h>
#include <wayland-server-core.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host_compositor.h"
#include "scene_render.h"

namespace kel::testing {

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class HostCompositor::Impl {
 public:
  struct Pool {
    Fd fd;
    int32_t size = 0;
  };

  // Per-resource state; the resource's user data. Only touched on the compositor thread.
  struct Obj {
    Impl* impl = nullptr;
    wl_resource* res = nullptr;
    int client = 0;
    std::string iface;
    const wl_interface* interface = nullptr;
    uint64_t made = 0;  // creation order over all objects

    // wl_surface
    bool is_surface = false;
    wl_resource* buffer = nullptr;
    wl_resource* pending_buffer = nullptr;
    bool pending_attach = false;
    int32_t transform = 0;
    int32_t pending_transform = 0;
    uint32_t commits = 0;
    uint32_t damage_requests = 0;
    wl_resource* parent = nullptr;       // parent surface while this one is a sub-surface
    wl_resource* role = nullptr;         // its wl_subsurface
    std::vector<wl_resource*> children;  // bottom to top
    int32_t x = 0, y = 0, pending_x = 0, pending_y = 0;
    bool pending_position = false;
    bool desync = false;
    wl_resource* viewport = nullptr;
    std::array<double, 4> source = {-1, -1, -1, -1}, pending_source = {-1, -1, -1, -1};
    int32_t dst_w = -1, dst_h = -1, pending_dst_w = -1, pending_dst_h = -1;
    std::vector<wl_resource*> frame_callbacks;
    // Window role: the surface's zcr_remote_surface_v2, the order windows were made in, and
    // the bounds in output coordinates (x, y, w, h) as last committed.
    wl_resource* remote = nullptr;
    uint64_t window_order = 0;
    std::optional<std::array<int32_t, 4>> bounds, pending_bounds;

    // Explicit synchronization of a surface: its zwp_linux_surface_synchronization_v1, the
    // release object asked for since the last commit, an acquire fence set since then, and
    // the release objects of the commit whose buffer the surface shows.
    wl_resource* sync = nullptr;
    wl_resource* pending_release = nullptr;
    bool pending_acquire = false;
    std::vector<wl_resource*> releases;

    // zwp_linux_buffer_release_v1 of a commit, when its release is fenced: the buffer's memory
    // and its content as committed.
    std::vector<Fd> release_planes;
    std::optional<uint64_t> committed_digest;

    // zcr_remote_surface_v2: the application id it gave itself
    std::string app_id;

    // wl_subsurface, wp_viewport, zcr_remote_surface_v2, zwp_linux_surface_synchronization_v1,
    // zwp_linux_buffer_release_v1: the surface they belong to
    wl_resource* target = nullptr;

    // zwp_linux_buffer_params_v1: a buffer was made from it
    bool params_used = false;

    // wl_buffer
    bool is_buffer = false;
    BufferInfo::Kind kind = BufferInfo::Kind::kDmabuf;
    int32_t width = 0, height = 0;
    uint32_t format = 0;
    std::vector<BufferInfo::Plane> planes;
    std::vector<Fd> plane_fds;
    std::array<float, 4> color = {0, 0, 0, 0};
    std::shared_ptr<Pool> pool;
  };

  struct GlobalRec {
    Impl* impl;
    const wl_interface* iface;
    wl_global* global;
    uint32_t name;
    bool removed = false;
  };

  struct ClientRec {
    wl_client* client = nullptr;
    wl_listener destroy_listener;
    Impl* impl = nullptr;
    int index = 0;
  };

  // One request as the handlers see it: its object, arguments, the objects it created and the
  // descriptors it carried.
  struct Call {
    wl_resource* res;
    Obj* obj;
    const std::string& name;
    wl_argument* args;
    std::vector<wl_resource*>& created;
    std::vector<Fd>& fds;
    Obj* Arg(size_t i) const;
  };

  explicit Impl(HostCompositorOptions options);
  ~Impl();

  // ---- loop and tasks (compositor_core.cc) ----
  void Loop();
  static int OnWake(int fd, uint32_t, void* data);
  // Runs fn on the compositor's thread and waits for it; from any thread.
  void Run(const std::function<void()>& fn);

  // ---- clients (compositor_core.cc) ----
  int AddClientOnLoop(int fd);
  static void OnClientDestroyed(wl_listener* listener, void*);
  int ClientIndex(wl_client* client) const;
  // Only on the loop thread, or with mu_ held.
  wl_client* ClientAt(int index) const;
  wl_client* LockedClientAt(int index) const {
    std::lock_guard<std::mutex> lock(mu_);
    return ClientAt(index);
  }
  static int OnListen(int fd, uint32_t, void* data);

  // ---- resources and requests (compositor_core.cc) ----
  wl_resource* CreateResource(wl_client* client, const wl_interface* iface, uint32_t version,
                              uint32_t id);
  static Obj* ObjOf(wl_resource* res) {
    return res ? static_cast<Obj*>(wl_resource_get_user_data(res)) : nullptr;
  }
  // Only resources this compositor created carry an Obj (not wl_display or wl_registry).
  Obj* OurObj(wl_resource* res) const {
    if (!res) return nullptr;
    Obj* obj = ObjOf(res);
    return objects_.count(obj) ? obj : nullptr;
  }
  static void OnResourceDestroyed(wl_resource* res);
  static int Dispatch(const void* impl, void* target, uint32_t opcode, const wl_message* msg,
                      wl_argument* args);
  void HandleRequest(wl_resource* res, uint32_t, const wl_message* msg, wl_argument* args);
  void PostError(wl_resource* res, uint32_t code, const char* text) {
    wl_resource_post_error(res, code, "%s", text);
  }
  // Posts an event by name; converts the arguments to the event's signature.
  bool Post(wl_resource* res, const std::string& event, const std::vector<WireArg>& in,
            uint32_t* new_id = nullptr);
  // The protocol logger: requests go to the record, posted errors to errors_.
  static void Log(void* data, wl_protocol_logger_type direction,
                  const wl_protocol_logger_message* m);

  // ---- globals (compositor_globals.cc) ----
  uint32_t AddGlobalOnLoop(const std::string& name, uint32_t version);
  // libwayland assigns names from 1 upwards in creation order and never reuses them.
  uint32_t RegistryName(wl_global*) { return ++registry_names_; }
  static void Bind(wl_client* client, void* data, uint32_t version, uint32_t id);
  // What a global announces to a client that binds it.
  void OnBound(wl_resource* res);
  void ArmVsync();
  static int OnVsync(void* data);

  // ---- surfaces (compositor_surfaces.cc) ----
  // Handlers return false when they posted a protocol error; they ignore requests of others.
  bool HandleSurfaceRequest(const Call& call);
  void ForgetSurfaceState(Obj* obj);
  void Commit(Obj* surface);
  SurfaceInfo SurfaceInfoOf(const Obj* surface) const;
  Image RenderOnLoop();
  // The surface, then its sub-surfaces bottom to top, each followed by its own.
  void AddItems(Obj* surface, int32_t x, int32_t y, std::map<Obj*, RenderBuffer>& buffers,
                std::vector<RenderItem>& items);

  // ---- buffers (compositor_buffers.cc) ----
  bool HandleBufferRequest(const Call& call);
  void ForgetBufferState(Obj* obj);
  // The checks a linux-dmabuf compositor makes before it imports; a failure is the protocol
  // error it raises.
  bool CheckDmabuf(wl_resource* res, Obj* params, int32_t width, int32_t height, uint32_t format);
  void MakeDmabuf(Obj* params, Obj* buffer, int32_t width, int32_t height, uint32_t format);
  // A commit replaced the surface's buffer: old is released unless still shown.
  void BufferReplaced(wl_resource* old, wl_resource* now);
  bool BufferInUse(wl_resource* buffer) const;
  BufferInfo BufferInfoOf(const Obj* buffer) const;
  static RenderBuffer RenderBufferOf(const Obj* buffer);

  // ---- the seat (compositor_seat.cc) ----
  // A new wl_keyboard gets the keymap and the repeat rate, as from a host keyboard.
  bool HandleSeatRequest(const Call& call);
  // The client's latest object of this interface.
  Obj* LatestObject(wl_client* client, const std::string& iface) const;

  // ---- explicit synchronization (compositor_sync.cc) ----
  bool HandleSyncRequest(const Call& call);
  void ForgetSyncState(Obj* obj);
  // At a commit, before its state applies: a new buffer ends the previous commit's use of its
  // buffer. False when it posted a protocol error.
  void EndReleases(Obj* surface);
  // After the commit applied: the release object asked for belongs to this commit's buffer.
  bool TakeRelease(Obj* surface);
  void SendRelease(Obj* release);
  // Signals the oldest count pending fences (those due, when due_only); returns how many.
  size_t SignalFences(size_t count, bool due_only);
  void ArmFenceTimer();
  static int OnFenceTimer(void* data);

  // ---- the remote shell (compositor_shell.cc) ----
  bool HandleShellRequest(const Call& call);
  // A window's double-buffered state, applied when its surface commits.
  void CommitWindowState(Obj* surface);
  void ForgetShellState(Obj* obj);
  // The parent surface of the client's window with this application id.
  Obj* WindowByAppId(wl_client* client, const std::string& app_id) const;

  HostCompositorOptions options_;
  wl_display* display_ = nullptr;
  wl_event_loop* loop_ = nullptr;
  wl_protocol_logger* logger_ = nullptr;
  wl_event_source* vsync_timer_ = nullptr;
  wl_event_source* wake_source_ = nullptr;
  wl_event_source* listen_source_ = nullptr;
  Fd wake_fd_;
  Fd listen_fd_;
  std::string listen_path_;
  std::thread thread_;
  std::thread::id loop_thread_;
  bool stop_ = false;  // loop thread only
  uint32_t registry_names_ = 0;
  uint64_t windows_made_ = 0;  // loop thread only
  uint64_t objects_made_ = 0;  // loop thread only

  // Explicit releases (loop thread only): the mode, the fence delay, the compositor's timeline
  // with the points it issued and signalled, and the fences sent and not signalled yet.
  // Each fence has a timeline of its own, so fences signal in any order.
  struct PendingFence {
    Fd timeline;
    std::chrono::steady_clock::time_point due;
    bool held = false;       // only SignalReleaseFences signals it
    std::vector<Fd> planes;  // the buffer's memory, still read until the fence signals
    std::optional<uint64_t> committed_digest;
  };
  ExplicitRelease explicit_release_ = ExplicitRelease::kImmediate;
  std::optional<std::chrono::milliseconds> release_fence_delay_;
  std::deque<PendingFence> pending_fences_;
  wl_event_source* fence_timer_ = nullptr;

  std::mutex tasks_mu_;
  std::deque<std::function<void()>> tasks_;

  std::set<Obj*> objects_;  // loop thread only

  // Guarded by mu_ (written on the loop thread, read by tests).
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::unique_ptr<ClientRec>> clients_;
  std::vector<std::unique_ptr<GlobalRec>> globals_;
  std::vector<Request> requests_;
  std::vector<std::string> errors_;
  ReleaseStats release_stats_;
  uint64_t seq_ = 0;
};

}  // namespace kel::testing
