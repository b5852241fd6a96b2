#include "host_compositor.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "aura-shell-server-protocol.h"
#include "dmabuf_params.h"
#include "gaming-input-unstable-v2-server-protocol.h"
#include "linux-dmabuf-unstable-v1-server-protocol.h"
#include "linux-explicit-synchronization-unstable-v1-server-protocol.h"
#include "presentation-time-server-protocol.h"
#include "remote-shell-unstable-v1-server-protocol.h"
#include "remote-shell-unstable-v2-server-protocol.h"
#include "scene_render.h"
#include "surface-augmenter-server-protocol.h"
#include "text-input-unstable-v1-server-protocol.h"
#include "viewporter-server-protocol.h"
#include "vsync-feedback-unstable-v1-server-protocol.h"

namespace kel::testing {
namespace {

// Every interface the compositor can advertise as a global.
const wl_interface* const kGlobalInterfaces[] = {
    &wl_compositor_interface,
    &wl_subcompositor_interface,
    &wl_output_interface,
    &wl_seat_interface,
    &wl_shm_interface,
    &wl_shell_interface,
    &wl_data_device_manager_interface,
    &zwp_linux_dmabuf_v1_interface,
    &zwp_linux_explicit_synchronization_v1_interface,
    &wp_viewporter_interface,
    &wp_presentation_interface,
    &zwp_text_input_manager_v1_interface,
    &zcr_vsync_feedback_v1_interface,
    &surface_augmenter_interface,
    &zaura_shell_interface,
    &zcr_gaming_input_v2_interface,
    &zcr_remote_shell_v1_interface,
    &zcr_remote_shell_v2_interface,
};

const wl_interface* FindGlobalInterface(const std::string& name) {
  for (const wl_interface* iface : kGlobalInterfaces) {
    if (name == iface->name) return iface;
  }
  return nullptr;
}

bool IsDestructor(const wl_message* msg) {
  return strcmp(msg->name, "destroy") == 0 || strcmp(msg->name, "release") == 0;
}

int FindEvent(const wl_interface* iface, const std::string& name) {
  for (int i = 0; i < iface->event_count; ++i) {
    if (name == iface->events[i].name) return i;
  }
  return -1;
}

uint32_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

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

}  // namespace

const SurfaceInfo* Scene::Surface(uint32_t id) const {
  for (const auto& s : surfaces) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const BufferInfo* Scene::Buffer(uint32_t id) const {
  for (const auto& b : buffers) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

std::vector<GlobalSpec> HostCompositorOptions::DefaultGlobals() {
  return {
      {"wl_compositor", 0},
      {"zwp_linux_dmabuf_v1", 0},
      {"wl_subcompositor", 0},
      {"wl_output", 0},
      {"zcr_vsync_feedback_v1", 0},
      {"surface_augmenter", 0},
      {"wp_viewporter", 0},
      {"wp_presentation", 0},
      {"wl_seat", 0},
      {"zwp_linux_explicit_synchronization_v1", 0},
      {"zaura_shell", 0},
      {"wl_shell", 0},
      {"zcr_gaming_input_v2", 0},
      {"zcr_remote_shell_v1", 0},
      {"zcr_remote_shell_v2", 0},
      {"zwp_text_input_manager_v1", 0},
      {"wl_shm", 0},
  };
}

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

    // wl_subsurface, wp_viewport, zcr_remote_surface_v2: the surface they belong to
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

  explicit Impl(HostCompositorOptions options) : options_(std::move(options)) {
    display_ = wl_display_create();
    loop_ = wl_display_get_event_loop(display_);
    logger_ = wl_display_add_protocol_logger(display_, &Impl::Log, this);
    wake_fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    wake_source_ =
        wl_event_loop_add_fd(loop_, wake_fd_.get(), WL_EVENT_READABLE, &Impl::OnWake, this);
    vsync_timer_ = wl_event_loop_add_timer(loop_, &Impl::OnVsync, this);
    for (const auto& g : options_.globals) AddGlobalOnLoop(g.interface, g.version);
    if (options_.vsync_period.count() > 0) ArmVsync();
    thread_ = std::thread([this] { Loop(); });
    loop_thread_ = thread_.get_id();
  }

  ~Impl() {
    Run([this] { stop_ = true; });
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_protocol_logger_destroy(logger_);
    // The loop frees neither its sources nor their duplicated descriptors by itself.
    wl_event_source_remove(vsync_timer_);
    wl_event_source_remove(wake_source_);
    if (listen_source_) wl_event_source_remove(listen_source_);
    wl_display_destroy(display_);
    globals_.clear();
    clients_.clear();
  }

  // ---- thread and task marshalling ----

  void Loop() {
    while (!stop_) {
      wl_display_flush_clients(display_);
      wl_event_loop_dispatch(loop_, -1);
    }
    wl_display_flush_clients(display_);
  }

  static int OnWake(int fd, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    uint64_t n;
    while (read(fd, &n, sizeof(n)) > 0) {
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(self->tasks_mu_);
      tasks.swap(self->tasks_);
    }
    for (auto& t : tasks) t();
    return 0;
  }

  void Run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == loop_thread_) {
      fn();
      return;
    }
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(tasks_mu_);
      tasks_.push_back([&] {
        fn();
        done.set_value();
      });
    }
    uint64_t one = 1;
    if (write(wake_fd_.get(), &one, sizeof(one)) < 0) {
      // The counter cannot overflow with one task per write; nothing to do.
    }
    done.get_future().wait();
  }

  // ---- clients ----

  int AddClientOnLoop(int fd) {
    wl_client* client = wl_client_create(display_, fd);
    if (!client) {
      close(fd);
      return -1;
    }
    auto rec = std::make_unique<ClientRec>();
    rec->client = client;
    rec->impl = this;
    rec->destroy_listener.notify = &Impl::OnClientDestroyed;
    wl_client_add_destroy_listener(client, &rec->destroy_listener);
    std::lock_guard<std::mutex> lock(mu_);
    rec->index = static_cast<int>(clients_.size());
    clients_.push_back(std::move(rec));
    return clients_.back()->index;
  }

  static void OnClientDestroyed(wl_listener* listener, void*) {
    ClientRec* rec = wl_container_of(listener, rec, destroy_listener);
    wl_list_remove(&listener->link);
    std::lock_guard<std::mutex> lock(rec->impl->mu_);
    rec->client = nullptr;
    rec->impl->cv_.notify_all();
  }

  int ClientIndex(wl_client* client) const {
    for (const auto& c : clients_) {
      if (c->client == client) return c->index;
    }
    return -1;
  }

  // Only on the loop thread, or with mu_ held.
  wl_client* ClientAt(int index) const {
    if (index < 0) {
      for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        if ((*it)->client) return (*it)->client;
      }
      return nullptr;
    }
    if (index >= static_cast<int>(clients_.size())) return nullptr;
    return clients_[index]->client;
  }

  static int OnListen(int fd, uint32_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) self->AddClientOnLoop(client);
    return 0;
  }

  // ---- globals ----

  uint32_t AddGlobalOnLoop(const std::string& name, uint32_t version) {
    const wl_interface* iface = FindGlobalInterface(name);
    if (!iface) return 0;
    if (version == 0 || version > static_cast<uint32_t>(iface->version)) {
      version = iface->version;
    }
    auto rec = std::make_unique<GlobalRec>();
    rec->impl = this;
    rec->iface = iface;
    rec->global = wl_global_create(display_, iface, version, rec.get(), &Impl::Bind);
    if (!rec->global) return 0;
    rec->name = RegistryName(rec->global);
    std::lock_guard<std::mutex> lock(mu_);
    globals_.push_back(std::move(rec));
    return globals_.back()->name;
  }

  // libwayland assigns names from 1 upwards in creation order and never reuses them.
  uint32_t RegistryName(wl_global*) { return ++registry_names_; }

  static void Bind(wl_client* client, void* data, uint32_t version, uint32_t id) {
    auto* g = static_cast<GlobalRec*>(data);
    Impl* self = g->impl;
    wl_resource* res = self->CreateResource(client, g->iface, version, id);
    if (!res) return;
    self->OnBound(res);
  }

  void OnBound(wl_resource* res) {
    const std::string iface = wl_resource_get_class(res);
    const uint32_t version = wl_resource_get_version(res);
    if (iface == "wl_seat") {
      Post(res, "capabilities", {WireArg::Uint(options_.seat_capabilities)});
      if (version >= 2) Post(res, "name", {WireArg::String("seat0")});
    } else if (iface == "wl_shm") {
      Post(res, "format", {WireArg::Uint(WL_SHM_FORMAT_ARGB8888)});
      Post(res, "format", {WireArg::Uint(WL_SHM_FORMAT_XRGB8888)});
    } else if (iface == "zwp_linux_dmabuf_v1") {
      for (uint32_t f : options_.dmabuf_formats) {
        Post(res, "format", {WireArg::Uint(f)});
        if (version >= 3) {
          Post(res, "modifier", {WireArg::Uint(f), WireArg::Uint(0), WireArg::Uint(0)});
        }
      }
    } else if (iface == "wl_output") {
      Post(res, "geometry",
           {WireArg::Int(0), WireArg::Int(0), WireArg::Int(340), WireArg::Int(190),
            WireArg::Int(WL_OUTPUT_SUBPIXEL_UNKNOWN), WireArg::String("kel"),
            WireArg::String("reference"), WireArg::Int(WL_OUTPUT_TRANSFORM_NORMAL)});
      Post(res, "mode",
           {WireArg::Uint(WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED),
            WireArg::Int(options_.display_width), WireArg::Int(options_.display_height),
            WireArg::Int(60000)});
      if (version >= 2) {
        Post(res, "scale", {WireArg::Int(static_cast<int32_t>(options_.display_scale))});
        Post(res, "done", {});
      }
    } else if (iface == "zcr_remote_shell_v2" && options_.announce_display) {
      Post(res, "default_device_scale_factor",
           {WireArg::Int(static_cast<int32_t>(options_.display_scale * (1 << 24)))});
      Post(res, "layout_mode", {WireArg::Uint(1)});
      Post(res, "display_info",
           {WireArg::Uint(0), WireArg::Uint(1), WireArg::Int(options_.display_width),
            WireArg::Int(options_.display_height), WireArg::Fixed(options_.display_scale),
            WireArg::Int(1), WireArg::Array({})});
    }
  }

  // ---- resources ----

  wl_resource* CreateResource(wl_client* client, const wl_interface* iface, uint32_t version,
                              uint32_t id) {
    wl_resource* res = wl_resource_create(client, iface, static_cast<int>(version), id);
    if (!res) {
      wl_client_post_no_memory(client);
      return nullptr;
    }
    auto* obj = new Obj;
    obj->impl = this;
    obj->res = res;
    obj->client = ClientIndex(client);
    obj->iface = iface->name;
    obj->interface = iface;
    wl_resource_set_dispatcher(res, &Impl::Dispatch, this, obj, &Impl::OnResourceDestroyed);
    objects_.insert(obj);
    return res;
  }

  static Obj* ObjOf(wl_resource* res) {
    return res ? static_cast<Obj*>(wl_resource_get_user_data(res)) : nullptr;
  }

  // Only resources this compositor created carry an Obj (not wl_display or wl_registry).
  Obj* OurObj(wl_resource* res) const {
    if (!res) return nullptr;
    Obj* obj = ObjOf(res);
    return objects_.count(obj) ? obj : nullptr;
  }

  static void OnResourceDestroyed(wl_resource* res) {
    Obj* obj = ObjOf(res);
    Impl* self = obj->impl;
    self->Forget(obj);
    self->objects_.erase(obj);
    delete obj;
  }

  void Forget(Obj* obj) {
    if (obj->is_surface) {
      if (Obj* parent = OurObj(obj->parent)) {
        std::erase(parent->children, obj->res);
      }
      for (wl_resource* child : obj->children) {
        if (Obj* c = OurObj(child)) c->parent = nullptr;
      }
      if (Obj* role = OurObj(obj->role)) role->target = nullptr;
      if (Obj* vp = OurObj(obj->viewport)) vp->target = nullptr;
      if (Obj* remote = OurObj(obj->remote)) remote->target = nullptr;
    }
    if (obj->iface == "zcr_remote_surface_v2") {
      if (Obj* surface = OurObj(obj->target)) {
        surface->remote = nullptr;
        surface->bounds.reset();
        surface->pending_bounds.reset();
      }
    }
    if (obj->iface == "wl_subsurface") {
      if (Obj* surface = OurObj(obj->target)) {
        if (Obj* parent = OurObj(surface->parent)) std::erase(parent->children, surface->res);
        surface->parent = nullptr;
        surface->role = nullptr;
      }
    }
    if (obj->iface == "wp_viewport") {
      if (Obj* surface = OurObj(obj->target)) {
        surface->viewport = nullptr;
        surface->source = surface->pending_source = {-1, -1, -1, -1};
        surface->dst_w = surface->dst_h = surface->pending_dst_w = surface->pending_dst_h = -1;
      }
    }
    if (obj->iface == "wl_callback") {
      for (Obj* o : objects_) std::erase(o->frame_callbacks, obj->res);
    }
    if (obj->is_buffer) {
      for (Obj* o : objects_) {
        if (o->buffer == obj->res) o->buffer = nullptr;
        if (o->pending_buffer == obj->res) o->pending_buffer = nullptr;
      }
    }
  }

  static int Dispatch(const void* impl, void* target, uint32_t opcode, const wl_message* msg,
                      wl_argument* args) {
    auto* self = static_cast<Impl*>(const_cast<void*>(impl));
    self->HandleRequest(static_cast<wl_resource*>(target), opcode, msg, args);
    return 0;
  }

  void PostError(wl_resource* res, uint32_t code, const char* text) {
    wl_resource_post_error(res, code, "%s", text);
  }

  void HandleRequest(wl_resource* res, uint32_t, const wl_message* msg, wl_argument* args) {
    Obj* obj = ObjOf(res);
    const std::string types = SignatureTypes(msg->signature);
    wl_client* client = wl_resource_get_client(res);
    std::vector<wl_resource*> created(types.size(), nullptr);
    std::vector<Fd> fds(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i] == 'n' && msg->types[i]) {
        created[i] = CreateResource(client, msg->types[i], wl_resource_get_version(res), args[i].n);
        if (!created[i]) return;
      } else if (types[i] == 'h') {
        fds[i] = Fd(args[i].h);
      }
    }
    auto arg_obj = [&](size_t i) { return OurObj(reinterpret_cast<wl_resource*>(args[i].o)); };
    const std::string& iface = obj->iface;
    const std::string name = msg->name;

    if (iface == "wl_compositor" && name == "create_surface") {
      ObjOf(created[0])->is_surface = true;
    } else if (iface == "wl_subcompositor" && name == "get_subsurface") {
      Obj* sub = ObjOf(created[0]);
      Obj* surface = arg_obj(1);
      Obj* parent = arg_obj(2);
      if (!surface || !parent || surface == parent || surface->role) {
        PostError(res, WL_SUBCOMPOSITOR_ERROR_BAD_SURFACE, "bad surface for a sub-surface");
        return;
      }
      sub->target = surface->res;
      surface->role = sub->res;
      surface->parent = parent->res;
      parent->children.push_back(surface->res);
    } else if (iface == "wl_subsurface") {
      Obj* surface = OurObj(obj->target);
      if (surface && name == "set_position") {
        surface->pending_x = args[0].i;
        surface->pending_y = args[1].i;
        surface->pending_position = true;
      } else if (surface && (name == "set_desync" || name == "set_sync")) {
        surface->desync = name == "set_desync";
      } else if (surface && (name == "place_above" || name == "place_below")) {
        Obj* parent = OurObj(surface->parent);
        Obj* sibling = arg_obj(0);
        if (parent && sibling) {
          auto& kids = parent->children;
          std::erase(kids, surface->res);
          // The parent itself sits below all of its sub-surfaces here.
          auto it =
              sibling == parent ? kids.begin() : std::find(kids.begin(), kids.end(), sibling->res);
          if (name == "place_above" && it != kids.end() && sibling != parent) ++it;
          kids.insert(it, surface->res);
        }
      }
    } else if (iface == "wl_surface") {
      if (name == "attach") {
        obj->pending_buffer = args[0].o ? reinterpret_cast<wl_resource*>(args[0].o) : nullptr;
        obj->pending_attach = true;
      } else if (name == "set_buffer_transform") {
        obj->pending_transform = args[0].i;
      } else if (name == "damage" || name == "damage_buffer") {
        ++obj->damage_requests;
      } else if (name == "frame") {
        obj->frame_callbacks.push_back(created[0]);
      } else if (name == "commit") {
        Commit(obj);
      }
    } else if (iface == "wp_viewporter" && name == "get_viewport") {
      Obj* surface = arg_obj(1);
      if (!surface || surface->viewport) {
        PostError(res, WP_VIEWPORTER_ERROR_VIEWPORT_EXISTS, "the surface already has a viewport");
        return;
      }
      ObjOf(created[0])->target = surface->res;
      surface->viewport = created[0];
    } else if (iface == "wp_viewport") {
      Obj* surface = OurObj(obj->target);
      if (surface && name == "set_source") {
        surface->pending_source = {wl_fixed_to_double(args[0].f), wl_fixed_to_double(args[1].f),
                                   wl_fixed_to_double(args[2].f), wl_fixed_to_double(args[3].f)};
      } else if (surface && name == "set_destination") {
        surface->pending_dst_w = args[0].i;
        surface->pending_dst_h = args[1].i;
      }
    } else if (iface == "zwp_linux_buffer_params_v1") {
      if (name == "add") {
        const uint32_t index = args[1].u;
        if (index >= kMaxDmabufPlanes) {
          PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_IDX, "plane index out of bounds");
          return;
        }
        for (const auto& p : obj->planes) {
          if (p.index == index) {
            PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_SET, "plane already set");
            return;
          }
        }
        obj->planes.push_back(
            {index, args[2].u, args[3].u, (static_cast<uint64_t>(args[4].u) << 32) | args[5].u});
        obj->plane_fds.push_back(std::move(fds[0]));
      } else if (name == "create_immed" || name == "create") {
        const bool immed = name == "create_immed";
        const int32_t width = args[immed ? 1 : 0].i, height = args[immed ? 2 : 1].i;
        const uint32_t format = args[immed ? 3 : 2].u;
        if (!CheckDmabuf(res, obj, width, height, format)) return;
        wl_resource* buffer =
            immed ? created[0] : CreateResource(client, &wl_buffer_interface, 1, 0);
        if (buffer) {
          MakeDmabuf(obj, ObjOf(buffer), width, height, format);
          if (!immed) zwp_linux_buffer_params_v1_send_created(res, buffer);
        }
      }
    } else if (iface == "surface_augmenter" && name == "create_solid_color_buffer") {
      Obj* buffer = ObjOf(created[0]);
      buffer->is_buffer = true;
      buffer->kind = BufferInfo::Kind::kSolidColor;
      wl_array* color = args[1].a;
      if (color && color->size >= sizeof(float) * 4) {
        memcpy(buffer->color.data(), color->data, sizeof(float) * 4);
      }
      buffer->width = args[2].i;
      buffer->height = args[3].i;
    } else if (iface == "wl_shm" && name == "create_pool") {
      auto pool = std::make_shared<Pool>();
      pool->fd = std::move(fds[1]);
      pool->size = args[2].i;
      ObjOf(created[0])->pool = std::move(pool);
    } else if (iface == "wl_shm_pool") {
      if (name == "create_buffer") {
        Obj* buffer = ObjOf(created[0]);
        buffer->is_buffer = true;
        buffer->kind = BufferInfo::Kind::kShm;
        buffer->pool = obj->pool;
        buffer->planes.push_back(
            {0, static_cast<uint32_t>(args[1].i), static_cast<uint32_t>(args[4].i), 0});
        buffer->width = args[2].i;
        buffer->height = args[3].i;
        buffer->format = args[5].u;
      } else if (name == "resize" && obj->pool) {
        obj->pool->size = args[0].i;
      }
    } else if (iface == "zcr_remote_shell_v2" && name == "get_remote_surface") {
      Obj* surface = arg_obj(1);
      if (!surface || surface->remote) {
        PostError(res, ZCR_REMOTE_SHELL_V2_ERROR_ROLE, "the surface already has a role");
        return;
      }
      ObjOf(created[0])->target = surface->res;
      surface->remote = created[0];
      surface->window_order = ++windows_made_;
    } else if (iface == "zcr_remote_surface_v2" && name == "set_bounds_in_output") {
      if (Obj* surface = OurObj(obj->target)) {
        surface->pending_bounds =
            std::array<int32_t, 4>{args[1].i, args[2].i, args[3].i, args[4].i};
      }
    } else if (iface == "zcr_remote_shell_v2" && name == "get_remote_output" &&
               options_.announce_display) {
      wl_resource* out = created[0];
      Post(out, "display_id", {WireArg::Uint(0), WireArg::Uint(1)});
      Post(out, "port", {WireArg::Uint(0)});
      const auto& in = options_.insets;
      Post(out, "insets",
           {WireArg::Int(in[0]), WireArg::Int(in[1]), WireArg::Int(in[2]), WireArg::Int(in[3])});
    }

    if (IsDestructor(msg)) wl_resource_destroy(res);
  }

  // The checks a linux-dmabuf compositor makes before it imports; a failure is the protocol
  // error it raises.
  bool CheckDmabuf(wl_resource* res, Obj* params, int32_t width, int32_t height, uint32_t format) {
    if (params->params_used) {
      PostError(res, ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_ALREADY_USED, "parameters already used");
      return false;
    }
    params->params_used = true;
    std::vector<DmabufPlane> planes;
    for (size_t i = 0; i < params->planes.size(); ++i) {
      const auto& p = params->planes[i];
      planes.push_back({p.index, p.offset, p.stride, params->plane_fds[i].get()});
    }
    if (auto error = CheckDmabufParams(planes, width, height, format, options_.dmabuf_formats)) {
      PostError(res, error->code, error->message.c_str());
      return false;
    }
    return true;
  }

  void MakeDmabuf(Obj* params, Obj* buffer, int32_t width, int32_t height, uint32_t format) {
    // Planes in index order, whatever order they were added in.
    std::vector<size_t> order(params->planes.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return params->planes[a].index < params->planes[b].index;
    });
    for (size_t i : order) {
      buffer->planes.push_back(params->planes[i]);
      buffer->plane_fds.push_back(std::move(params->plane_fds[i]));
    }
    params->planes.clear();
    params->plane_fds.clear();
    buffer->is_buffer = true;
    buffer->kind = BufferInfo::Kind::kDmabuf;
    buffer->width = width;
    buffer->height = height;
    buffer->format = format;
  }

  void Commit(Obj* surface) {
    if (surface->pending_attach) {
      wl_resource* old = surface->buffer;
      surface->buffer = surface->pending_buffer;
      surface->pending_attach = false;
      surface->pending_buffer = nullptr;
      if (options_.release_buffers && old && old != surface->buffer && !BufferInUse(old)) {
        wl_buffer_send_release(old);
      }
    }
    surface->transform = surface->pending_transform;
    if (surface->pending_bounds) surface->bounds = surface->pending_bounds;
    surface->source = surface->pending_source;
    surface->dst_w = surface->pending_dst_w;
    surface->dst_h = surface->pending_dst_h;
    for (wl_resource* child : surface->children) {
      Obj* c = OurObj(child);
      if (c && c->pending_position) {
        c->x = c->pending_x;
        c->y = c->pending_y;
        c->pending_position = false;
      }
    }
    ++surface->commits;
    const uint32_t now = NowMs();
    for (wl_resource* cb : surface->frame_callbacks) {
      wl_callback_send_done(cb, now);
      wl_resource_destroy(cb);
    }
    surface->frame_callbacks.clear();
  }

  bool BufferInUse(wl_resource* buffer) const {
    for (Obj* o : objects_) {
      if (o->is_surface && o->buffer == buffer) return true;
    }
    return false;
  }

  // ---- rendering ----

  Image RenderOnLoop() {
    std::vector<Obj*> windows;
    for (Obj* o : objects_) {
      if (o->is_surface && o->remote) windows.push_back(o);
    }
    std::sort(windows.begin(), windows.end(),
              [](Obj* a, Obj* b) { return a->window_order < b->window_order; });
    std::map<Obj*, RenderBuffer> buffers;
    std::vector<RenderItem> items;
    for (Obj* window : windows) {
      const int32_t x = window->bounds ? (*window->bounds)[0] : 0;
      const int32_t y = window->bounds ? (*window->bounds)[1] : 0;
      AddItems(window, x, y, buffers, items);
    }
    return RenderScene(options_.display_width, options_.display_height, items);
  }

  // The surface, then its sub-surfaces bottom to top, each followed by its own.
  void AddItems(Obj* surface, int32_t x, int32_t y, std::map<Obj*, RenderBuffer>& buffers,
                std::vector<RenderItem>& items) {
    if (Obj* buffer = OurObj(surface->buffer)) {
      auto [it, made] = buffers.try_emplace(buffer);
      if (made) it->second = RenderBufferOf(buffer);
      items.push_back({&it->second, x, y, surface->source, surface->dst_w, surface->dst_h});
    }
    for (wl_resource* child : surface->children) {
      if (Obj* c = OurObj(child)) AddItems(c, x + c->x, y + c->y, buffers, items);
    }
  }

  static RenderBuffer RenderBufferOf(const Obj* buffer) {
    RenderBuffer r;
    r.solid = buffer->kind == BufferInfo::Kind::kSolidColor;
    r.width = buffer->width;
    r.height = buffer->height;
    r.format = buffer->format;
    r.color = buffer->color;
    if (buffer->kind == BufferInfo::Kind::kShm) {
      // wl_shm names its two mandatory formats with codes of its own.
      if (r.format == WL_SHM_FORMAT_ARGB8888) r.format = 0x34325241;
      if (r.format == WL_SHM_FORMAT_XRGB8888) r.format = 0x34325258;
      if (buffer->pool && !buffer->planes.empty()) {
        r.planes.push_back(
            {buffer->pool->fd.get(), buffer->planes[0].offset, buffer->planes[0].stride, 0});
      }
    } else {
      for (size_t i = 0; i < buffer->planes.size(); ++i) {
        r.planes.push_back({buffer->plane_fds[i].get(), buffer->planes[i].offset,
                            buffer->planes[i].stride, buffer->planes[i].modifier});
      }
    }
    return r;
  }

  // ---- events ----

  // Posts an event by name; converts the arguments to the event's signature.
  bool Post(wl_resource* res, const std::string& event, const std::vector<WireArg>& in,
            uint32_t* new_id = nullptr) {
    Obj* target_obj = OurObj(res);
    if (!target_obj) return false;
    const wl_interface* iface = target_obj->interface;
    const int opcode = FindEvent(iface, event);
    if (opcode < 0) return false;
    const wl_message& msg = iface->events[opcode];
    const std::string types = SignatureTypes(msg.signature);
    if (types.size() != in.size()) return false;
    wl_client* client = wl_resource_get_client(res);
    std::vector<wl_argument> args(types.size());
    std::vector<std::unique_ptr<wl_array>> arrays;
    for (size_t i = 0; i < types.size(); ++i) {
      const WireArg& a = in[i];
      if (a.type != types[i]) return false;
      switch (types[i]) {
        case 'i':
          args[i].i = static_cast<int32_t>(a.number);
          break;
        case 'u':
          args[i].u = static_cast<uint32_t>(a.number);
          break;
        case 'f':
          args[i].f = wl_fixed_from_double(a.fixed);
          break;
        case 's':
          args[i].s = a.str ? a.str->c_str() : nullptr;
          break;
        case 'o': {
          wl_resource* target = a.number ? wl_client_get_object(client, a.Id()) : nullptr;
          if (a.number && !target) return false;
          args[i].o = reinterpret_cast<wl_object*>(target);
          break;
        }
        case 'n': {
          if (!msg.types[i]) return false;
          wl_resource* created =
              CreateResource(client, msg.types[i], wl_resource_get_version(res), 0);
          if (!created) return false;
          if (new_id) *new_id = wl_resource_get_id(created);
          args[i].o = reinterpret_cast<wl_object*>(created);
          break;
        }
        case 'a': {
          auto arr = std::make_unique<wl_array>();
          arr->size = arr->alloc = a.array.size();
          arr->data = const_cast<uint8_t*>(a.array.data());
          args[i].a = arr.get();
          arrays.push_back(std::move(arr));
          break;
        }
        case 'h':
          args[i].h = static_cast<int32_t>(a.number);
          break;
        default:
          return false;
      }
    }
    wl_resource_post_event_array(res, static_cast<uint32_t>(opcode), args.data());
    return true;
  }

  void ArmVsync() {
    wl_event_source_timer_update(
        vsync_timer_, std::max<int>(1, static_cast<int>(options_.vsync_period.count() / 1000)));
  }

  static int OnVsync(void* data) {
    auto* self = static_cast<Impl*>(data);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now_us = static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    const uint64_t period = static_cast<uint64_t>(self->options_.vsync_period.count());
    for (Obj* o : self->objects_) {
      if (o->iface != "zcr_vsync_timing_v1") continue;
      zcr_vsync_timing_v1_send_update(
          o->res, static_cast<uint32_t>(now_us), static_cast<uint32_t>(now_us >> 32),
          static_cast<uint32_t>(period), static_cast<uint32_t>(period >> 32));
    }
    self->ArmVsync();
    return 0;
  }

  // ---- the record ----

  static void Log(void* data, wl_protocol_logger_type direction,
                  const wl_protocol_logger_message* m) {
    auto* self = static_cast<Impl*>(data);
    const char* iface = wl_resource_get_class(m->resource);
    if (direction == WL_PROTOCOL_LOGGER_EVENT) {
      if (strcmp(iface, "wl_display") == 0 && strcmp(m->message->name, "error") == 0) {
        auto* target = reinterpret_cast<wl_resource*>(m->arguments[0].o);
        std::string text = std::string(target ? wl_resource_get_class(target) : "?") + "@" +
                           std::to_string(target ? wl_resource_get_id(target) : 0) + ": " +
                           std::to_string(m->arguments[1].u) + ": " +
                           (m->arguments[2].s ? m->arguments[2].s : "");
        std::lock_guard<std::mutex> lock(self->mu_);
        self->errors_.push_back(std::move(text));
      }
      return;
    }
    Request r;
    r.client = self->ClientIndex(wl_resource_get_client(m->resource));
    r.object_id = wl_resource_get_id(m->resource);
    r.interface = iface;
    r.version = static_cast<uint32_t>(wl_resource_get_version(m->resource));
    r.name = m->message->name;
    const std::string types = SignatureTypes(m->message->signature);
    for (int i = 0; i < m->arguments_count && i < static_cast<int>(types.size()); ++i) {
      WireArg a;
      a.type = types[i];
      const wl_argument& v = m->arguments[i];
      switch (a.type) {
        case 'i':
          a.number = v.i;
          break;
        case 'u':
          a.number = v.u;
          break;
        case 'f':
          a.fixed = wl_fixed_to_double(v.f);
          break;
        case 's':
          if (v.s) a.str = v.s;
          break;
        case 'o':
          if (v.o) {
            auto* o = reinterpret_cast<wl_resource*>(v.o);
            a.number = wl_resource_get_id(o);
            a.interface = wl_resource_get_class(o);
          }
          break;
        case 'n':
          a.number = v.n;
          if (m->message->types[i]) {
            a.interface = m->message->types[i]->name;
          } else if (i >= 2 && r.args[i - 2].str) {
            a.interface = *r.args[i - 2].str;  // wl_registry.bind: "usun"
          }
          break;
        case 'a':
          if (v.a && v.a->size) {
            const auto* p = static_cast<const uint8_t*>(v.a->data);
            a.array.assign(p, p + v.a->size);
          }
          break;
        case 'h':
          a.number = v.h;
          break;
      }
      r.args.push_back(std::move(a));
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    r.seq = ++self->seq_;
    self->requests_.push_back(std::move(r));
    self->cv_.notify_all();
  }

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
  uint64_t seq_ = 0;
};

HostCompositor::HostCompositor(HostCompositorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HostCompositor::~HostCompositor() {
  std::string path = impl_->listen_path_;
  impl_.reset();
  if (!path.empty()) unlink(path.c_str());
}

bool HostCompositor::ListenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path[0] != '/' || path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      listen(fd.get(), 16) < 0) {
    return false;
  }
  bool ok = false;
  Run([&] {
    impl_->listen_source_ = wl_event_loop_add_fd(impl_->loop_, fd.get(), WL_EVENT_READABLE,
                                                 &Impl::OnListen, impl_.get());
    ok = impl_->listen_source_ != nullptr;
    if (ok) {
      impl_->listen_fd_ = std::move(fd);
      impl_->listen_path_ = path;
    }
  });
  return ok;
}

int HostCompositor::ConnectClient() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return -1;
  int index = -1;
  Run([&] { index = impl_->AddClientOnLoop(sv[0]); });
  if (index < 0) {
    close(sv[1]);
    return -1;
  }
  return sv[1];
}

int HostCompositor::ExportClientSocket() {
  int fd = ConnectClient();
  if (fd < 0) return -1;
  // The client library takes the descriptor over (and closes it) on connect.
  int flags = fcntl(fd, F_GETFD);
  fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
  setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);
  return ClientCount() - 1;
}

void HostCompositor::DisconnectClients() {
  Run([&] {
    std::vector<wl_client*> alive;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      for (auto& c : impl_->clients_) {
        if (c->client) alive.push_back(c->client);
      }
    }
    for (wl_client* c : alive) wl_client_destroy(c);
  });
}

int HostCompositor::ClientCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return static_cast<int>(impl_->clients_.size());
}

bool HostCompositor::ClientConnected(int client) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->ClientAt(client) != nullptr;
}

bool HostCompositor::WaitForDisconnect(int client, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  return impl_->cv_.wait_for(lock, timeout, [&] {
    return client >= 0 && client < static_cast<int>(impl_->clients_.size()) &&
           impl_->clients_[client]->client == nullptr;
  });
}

uint32_t HostCompositor::AddGlobal(const std::string& interface, uint32_t version) {
  uint32_t name = 0;
  Run([&] { name = impl_->AddGlobalOnLoop(interface, version); });
  return name;
}

bool HostCompositor::RemoveGlobal(uint32_t name) {
  bool ok = false;
  Run([&] {
    Impl::GlobalRec* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      for (auto& g : impl_->globals_) {
        if (g->name == name && !g->removed) found = g.get();
      }
    }
    if (!found) return;
    // Announces the removal; the global itself stays until shutdown so that binds already on
    // their way still succeed.
    wl_global_remove(found->global);
    std::lock_guard<std::mutex> lock(impl_->mu_);
    found->removed = true;
    ok = true;
  });
  return ok;
}

uint32_t HostCompositor::GlobalName(const std::string& interface, int nth) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  for (const auto& g : impl_->globals_) {
    if (interface == g->iface->name && nth-- == 0) return g->name;
  }
  return 0;
}

std::vector<Request> HostCompositor::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->requests_;
}

std::vector<Request> HostCompositor::Requests(const std::string& interface,
                                              const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::vector<Request> out;
  for (const auto& r : impl_->requests_) {
    if (r.Is(interface, name)) out.push_back(r);
  }
  return out;
}

uint64_t HostCompositor::LastSequence() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->seq_;
}

std::vector<Request> HostCompositor::RequestsAfter(uint64_t after) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  const auto& record = impl_->requests_;
  auto first = std::partition_point(record.begin(), record.end(),
                                    [&](const Request& r) { return r.seq <= after; });
  return std::vector<Request>(first, record.end());
}

void HostCompositor::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->requests_.clear();
}

std::optional<Request> HostCompositor::WaitFor(const std::function<bool(const Request&)>& pred,
                                               std::chrono::milliseconds timeout) const {
  return WaitForAfter(0, pred, timeout);
}

std::optional<Request> HostCompositor::WaitForAfter(uint64_t after,
                                                    const std::function<bool(const Request&)>& pred,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  std::optional<Request> found;
  // The record is in arrival order, so the requests after the mark are a tail of it.
  const auto& record = impl_->requests_;
  size_t checked = std::partition_point(record.begin(), record.end(),
                                        [&](const Request& r) { return r.seq <= after; }) -
                   record.begin();
  impl_->cv_.wait_for(lock, timeout, [&] {
    for (; checked < record.size(); ++checked) {
      if (pred(record[checked])) {
        found = record[checked];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Request> HostCompositor::WaitForRequest(const std::string& interface,
                                                      const std::string& name,
                                                      std::chrono::milliseconds timeout) const {
  return WaitFor([&](const Request& r) { return r.Is(interface, name); }, timeout);
}

uint32_t HostCompositor::BoundObject(const std::string& interface, int client) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  if (client < 0) client = static_cast<int>(impl_->clients_.size()) - 1;
  for (auto it = impl_->requests_.rbegin(); it != impl_->requests_.rend(); ++it) {
    if (it->client == client && it->Is("wl_registry", "bind") && it->args.size() == 4 &&
        it->args[1].str == interface) {
      return it->args[3].Id();
    }
  }
  return 0;
}

uint32_t HostCompositor::BoundVersion(const std::string& interface, int client) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  if (client < 0) client = static_cast<int>(impl_->clients_.size()) - 1;
  for (auto it = impl_->requests_.rbegin(); it != impl_->requests_.rend(); ++it) {
    if (it->client == client && it->Is("wl_registry", "bind") && it->args.size() == 4 &&
        it->args[1].str == interface) {
      return it->args[2].Uint();
    }
  }
  return 0;
}

bool HostCompositor::SendEvent(uint32_t object_id, const std::string& event,
                               const std::vector<WireArg>& args, uint32_t* new_id, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      c = impl_->ClientAt(client);
    }
    if (!c) return;
    wl_resource* res = wl_client_get_object(c, object_id);
    if (!res) return;
    ok = impl_->Post(res, event, args, new_id);
    wl_client_flush(c);
  });
  return ok;
}

std::vector<std::string> HostCompositor::ProtocolErrors() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->errors_;
}

Scene HostCompositor::GetScene(int client) const {
  Scene scene;
  const_cast<HostCompositor*>(this)->Run([&] {
    wl_client* c;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      c = impl_->ClientAt(client);
    }
    if (!c) return;
    auto id = [](wl_resource* r) { return r ? wl_resource_get_id(r) : 0u; };
    for (Impl::Obj* o : impl_->objects_) {
      if (wl_resource_get_client(o->res) != c) continue;
      if (o->is_surface) {
        SurfaceInfo s;
        s.id = id(o->res);
        s.buffer = id(o->buffer);
        s.transform = o->transform;
        s.commits = o->commits;
        s.damage_requests = o->damage_requests;
        s.parent = id(o->parent);
        s.x = o->x;
        s.y = o->y;
        s.desync = o->desync;
        for (wl_resource* child : o->children) s.children.push_back(id(child));
        s.has_viewport = o->viewport != nullptr;
        s.source = o->source;
        s.destination_width = o->dst_w;
        s.destination_height = o->dst_h;
        s.window = o->remote != nullptr;
        if (o->bounds) s.bounds = *o->bounds;
        scene.surfaces.push_back(std::move(s));
      } else if (o->is_buffer) {
        BufferInfo b;
        b.id = id(o->res);
        b.kind = o->kind;
        b.width = o->width;
        b.height = o->height;
        b.format = o->format;
        b.planes = o->planes;
        b.color = o->color;
        scene.buffers.push_back(std::move(b));
      }
    }
  });
  auto by_id = [](const auto& a, const auto& b) { return a.id < b.id; };
  std::sort(scene.surfaces.begin(), scene.surfaces.end(), by_id);
  std::sort(scene.buffers.begin(), scene.buffers.end(), by_id);
  return scene;
}

bool HostCompositor::ReleaseBuffer(uint32_t buffer_id, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c;
    {
      std::lock_guard<std::mutex> lock(impl_->mu_);
      c = impl_->ClientAt(client);
    }
    if (!c) return;
    Impl::Obj* buffer = impl_->OurObj(wl_client_get_object(c, buffer_id));
    if (!buffer || !buffer->is_buffer) return;
    wl_buffer_send_release(buffer->res);
    wl_client_flush(c);
    ok = true;
  });
  return ok;
}

Image HostCompositor::Render() const {
  Image image;
  const_cast<HostCompositor*>(this)->Run([&] { image = impl_->RenderOnLoop(); });
  return image;
}

bool HostCompositor::RenderPng(const std::string& path) const { return WritePng(Render(), path); }

void HostCompositor::Run(const std::function<void()>& fn) { impl_->Run(fn); }

}  // namespace kel::testing
