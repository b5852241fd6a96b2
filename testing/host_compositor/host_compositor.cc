// The reference compositor's public face: every call is marshalled onto the compositor's thread
// (compositor_impl.h) or reads what it records under its lock.

#include "host_compositor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <cstring>

#include "compositor_impl.h"

namespace kel::testing {

// Linear search by object id. The pointer stays valid while the scene's vectors are unchanged; it
// is nullptr when the id is absent.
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

HostCompositor::HostCompositor(HostCompositorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

HostCompositor::~HostCompositor() {
  // The path is copied first because impl_ owns listen_path_. The socket file is unlinked only
  // after impl_ is gone.
  std::string path = impl_->listen_path_;
  impl_.reset();
  if (!path.empty()) unlink(path.c_str());
}

bool HostCompositor::ListenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be absolute, and shorter than sun_path so that the terminating NUL, copied by
  // the memcpy below, fits.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof(addr.sun_path)) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A socket file left over at the path would make bind fail, so it is removed first.
  unlink(path.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) < 0 ||
      listen(fd.get(), 16) < 0) {
    return false;
  }
  bool ok = false;
  // The loop's fd source is added on the compositor's thread. The descriptor moves into impl_ only
  // on success; otherwise it stays in this function's Fd.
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
  // sv[0] goes to the compositor and sv[1] is handed to the caller. If the loop refuses the
  // client, the caller's end is closed here.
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
  // The index of the client just added, taken as the last entry in clients_.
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
  // Includes entries whose connection is gone (client null), so client indices stay stable.
  return static_cast<int>(impl_->clients_.size());
}

bool HostCompositor::ClientConnected(int client) const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  return impl_->ClientAt(client) != nullptr;
}

bool HostCompositor::WaitForDisconnect(int client, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  // Returns the predicate's value: false on timeout or for an index out of range.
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
        // A global already marked removed is skipped, so removing the same name twice returns
        // false the second time.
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
    // nth counts down over matches, so nth 1 gives the second global of that interface. Globals
    // marked removed are counted too.
    if (interface == g->iface->name && nth-- == 0) return g->name;
  }
  return 0;
}

std::vector<Request> HostCompositor::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  // Returns a copy taken under the lock, safe to read after the lock is released.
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
  // partition_point relies on seq rising in arrival order. For example, with seqs 3..8 and after
  // 5, it returns 6, 7 and 8.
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
  // after 0 takes in the whole record, since the first request is numbered above 0.
  return WaitForAfter(0, pred, timeout);
}

std::optional<Request> HostCompositor::WaitForAfter(uint64_t after,
                                                    const std::function<bool(const Request&)>& pred,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu_);
  std::optional<Request> found;
  // The record is in arrival order, so the requests after the mark are a tail of it.
  const auto& record = impl_->requests_;
  // checked carries over between wake-ups, so each request is tested once. pred runs with mu_
  // held, so it must not call methods that lock mu_.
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
  // client -1 stands for the latest client, the last index in clients_.
  if (client < 0) client = static_cast<int>(impl_->clients_.size()) - 1;
  // Searches newest first. Bind arguments are registry name, interface, version and new id, so
  // args[1] is the interface, args[2] the version and args[3] the client's object id.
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
    wl_client* c = impl_->LockedClientAt(client);
    if (!c) return;
    wl_resource* res = wl_client_get_object(c, object_id);
    if (!res) return;
    ok = impl_->Post(res, event, args, new_id);
    // Flushing here delivers the event without waiting for the loop's next flush.
    wl_client_flush(c);
  });
  return ok;
}

bool HostCompositor::SendToWindow(const std::string& app_id, const std::string& event,
                                  const std::vector<WireArg>& args, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    Impl::Obj* window = c ? impl_->WindowByAppId(c, app_id) : nullptr;
    if (!window) return;
    ok = impl_->Post(window->remote, event, args);
    wl_client_flush(c);
  });
  return ok;
}

bool HostCompositor::ActivateWindows(const std::string& gained_app_id,
                                     const std::string& lost_app_id, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    if (!c) return;
    Impl::Obj* shell = nullptr;
    for (Impl::Obj* o : impl_->objects_) {
      // When the client has several zaura_shell objects, the last one in objects_ is used.
      if (o->iface == "zaura_shell" && wl_resource_get_client(o->res) == c) shell = o;
    }
    Impl::Obj* gained = gained_app_id.empty() ? nullptr : impl_->WindowByAppId(c, gained_app_id);
    Impl::Obj* lost = lost_app_id.empty() ? nullptr : impl_->WindowByAppId(c, lost_app_id);
    // Fails, sending nothing, when the client has no shell or either named window is missing; an
    // empty id sends object 0, that is, no window.
    if (!shell || (!gained_app_id.empty() && !gained) || (!lost_app_id.empty() && !lost)) return;
    auto id = [](Impl::Obj* o) { return o ? wl_resource_get_id(o->res) : 0u; };
    // window_order is raised before the event is posted, even if posting then fails.
    if (gained) gained->window_order = ++impl_->windows_made_;  // the active window is on top
    ok = impl_->Post(shell->res, "activated",
                     {WireArg::Object(id(gained)), WireArg::Object(id(lost))});
    wl_client_flush(c);
  });
  return ok;
}

bool HostCompositor::PostError(uint32_t object_id, uint32_t code, const std::string& message,
                               int client) {
  bool ok = false;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    wl_resource* res = c ? wl_client_get_object(c, object_id) : nullptr;
    if (!res) return;
    impl_->PostError(res, code, message.c_str());
    wl_client_flush(c);
    ok = true;
  });
  return ok;
}

bool HostCompositor::SendEvents(const std::vector<Event>& events, int client) {
  bool ok = false;
  Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    if (!c) return;
    ok = true;
    for (const Event& e : events) {
      wl_resource* res = wl_client_get_object(c, e.object_id);
      if (!res || !impl_->Post(res, e.event, e.args)) {
        ok = false;
        break;
      }
    }
    // The flush runs even after a failure, so events posted before the failing one still reach the
    // client.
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
  // Run is non-const, hence the const_cast. Objects are gathered on the loop thread and sorted
  // outside it, which gives Scene its by-id order.
  const_cast<HostCompositor*>(this)->Run([&] {
    wl_client* c = impl_->LockedClientAt(client);
    if (!c) return;
    for (Impl::Obj* o : impl_->objects_) {
      if (wl_resource_get_client(o->res) != c) continue;
      if (o->is_surface) {
        scene.surfaces.push_back(impl_->SurfaceInfoOf(o));
      } else if (o->is_buffer) {
        scene.buffers.push_back(impl_->BufferInfoOf(o));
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
    wl_client* c = impl_->LockedClientAt(client);
    if (!c) return;
    Impl::Obj* buffer = impl_->OurObj(wl_client_get_object(c, buffer_id));
    // Only objects the compositor marked as buffers get the release.
    if (!buffer || !buffer->is_buffer) return;
    wl_buffer_send_release(buffer->res);
    wl_client_flush(c);
    ok = true;
  });
  return ok;
}

Image HostCompositor::Render() const {
  Image image;
  // Rendering runs on the loop thread, so the scene cannot change while it is drawn.
  const_cast<HostCompositor*>(this)->Run([&] { image = impl_->RenderOnLoop(); });
  return image;
}

bool HostCompositor::RenderPng(const std::string& path) const { return WritePng(Render(), path); }

void HostCompositor::Run(const std::function<void()>& fn) { impl_->Run(fn); }

}  // namespace kel::testing
