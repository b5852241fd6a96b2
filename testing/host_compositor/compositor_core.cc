// The compositor's event loop and what every object shares: tasks from other threads, clients,
// resources and their request routing, events by name, and the record of requests.

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <wayland-server-protocol.h>

#include <cstring>
#include <future>

#include "compositor_impl.h"

namespace kel::testing {
namespace {

// Requests named destroy or release are treated as destructors: HandleRequest destroys the
// resource after the handlers have run.
bool IsDestructor(const wl_message* msg) {
  return strcmp(msg->name, "destroy") == 0 || strcmp(msg->name, "release") == 0;
}

// An event's opcode is its index in the interface's event table; -1 when the name is absent.
int FindEvent(const wl_interface* iface, const std::string& name) {
  for (int i = 0; i < iface->event_count; ++i) {
    if (name == iface->events[i].name) return i;
  }
  return -1;
}

}  // namespace

HostCompositor::Impl::Impl(HostCompositorOptions options) : options_(std::move(options)) {
  // The display and loop come first, then the wake eventfd and timers attached to the loop, then
  // the globals, and the loop thread starts last, so setup touches the loop from one thread only.
  display_ = wl_display_create();
  loop_ = wl_display_get_event_loop(display_);
  logger_ = wl_display_add_protocol_logger(display_, &Impl::Log, this);
  // Non-blocking, so OnWake can drain the counter by reading until a read fails.
  wake_fd_ = Fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  wake_source_ =
      wl_event_loop_add_fd(loop_, wake_fd_.get(), WL_EVENT_READABLE, &Impl::OnWake, this);
  vsync_timer_ = wl_event_loop_add_timer(loop_, &Impl::OnVsync, this);
  fence_timer_ = wl_event_loop_add_timer(loop_, &Impl::OnFenceTimer, this);
  explicit_release_ = options_.explicit_release;
  release_fence_delay_ = options_.release_fence_delay;
  for (const auto& g : options_.globals) AddGlobalOnLoop(g.interface, g.version);
  // A period of zero or less leaves the vsync timer unarmed.
  if (options_.vsync_period.count() > 0) ArmVsync();
  thread_ = std::thread([this] { Loop(); });
  // Run compares against this id to run a task inline when it is already on the loop thread.
  loop_thread_ = thread_.get_id();
}

HostCompositor::Impl::~Impl() {
  // stop_ is set on the loop thread, so the loop leaves after the current dispatch; the join must
  // come before this thread touches display state.
  Run([this] { stop_ = true; });
  thread_.join();
  // Clients are destroyed while the logger and event sources they may still use are alive.
  wl_display_destroy_clients(display_);
  wl_protocol_logger_destroy(logger_);
  // The loop frees neither its sources nor their duplicated descriptors by itself.
  wl_event_source_remove(vsync_timer_);
  wl_event_source_remove(fence_timer_);
  pending_fences_.clear();  // their timelines close, so the fences signal
  wl_event_source_remove(wake_source_);
  if (listen_source_) wl_event_source_remove(listen_source_);
  wl_display_destroy(display_);
  // Cleared only after the display is gone, because destroying clients calls OnClientDestroyed,
  // which uses the records in clients_.
  globals_.clear();
  clients_.clear();
}

// ---- loop and tasks ----

void HostCompositor::Impl::Loop() {
  while (!stop_) {
    wl_display_flush_clients(display_);
    // Dispatch waits with no timeout; the eventfd write in Run wakes it so stop_ is checked again.
    wl_event_loop_dispatch(loop_, -1);
  }
  // A last flush sends the events queued by the final tasks.
  wl_display_flush_clients(display_);
}

int HostCompositor::Impl::OnWake(int fd, uint32_t, void* data) {
  auto* self = static_cast<Impl*>(data);
  uint64_t n;
  // Drains the eventfd; several writes collapse into one wakeup.
  while (read(fd, &n, sizeof(n)) > 0) {
  }
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(self->tasks_mu_);
    // Swapping under the lock lets the tasks run unlocked, so other threads can keep queueing
    // meanwhile.
    tasks.swap(self->tasks_);
  }
  for (auto& t : tasks) t();
  return 0;
}

void HostCompositor::Impl::Run(const std::function<void()>& fn) {
  // On the loop thread the task runs inline; queueing it would deadlock, since the loop could not
  // run it while this call waits.
  if (std::this_thread::get_id() == loop_thread_) {
    fn();
    return;
  }
  std::promise<void> done;
  {
    std::lock_guard<std::mutex> lock(tasks_mu_);
    // Capturing by reference holds because this call blocks until the task has set the promise.
    tasks_.push_back([&] {
      fn();
      done.set_value();
    });
  }
  uint64_t one = 1;
  if (write(wake_fd_.get(), &one, sizeof(one)) < 0) {
    // The counter cannot overflow with one task per write; nothing to do.
  }
  // Blocks the caller until the loop has run fn.
  done.get_future().wait();
}

// ---- clients ----

int HostCompositor::Impl::AddClientOnLoop(int fd) {
  wl_client* client = wl_client_create(display_, fd);
  if (!client) {
    // On failure the accepted descriptor is closed here, and -1 is returned.
    close(fd);
    return -1;
  }
  auto rec = std::make_unique<ClientRec>();
  rec->client = client;
  rec->impl = this;
  rec->destroy_listener.notify = &Impl::OnClientDestroyed;
  wl_client_add_destroy_listener(client, &rec->destroy_listener);
  // mu_ guards clients_ against readers on other threads; an index is the record's position at
  // append, and this file only ever appends.
  std::lock_guard<std::mutex> lock(mu_);
  rec->index = static_cast<int>(clients_.size());
  clients_.push_back(std::move(rec));
  return clients_.back()->index;
}

void HostCompositor::Impl::OnClientDestroyed(wl_listener* listener, void*) {
  // The record stays in clients_ with a null client, so indices stay valid and ClientAt returns
  // null for it; notify_all wakes anything waiting on cv_.
  ClientRec* rec = wl_container_of(listener, rec, destroy_listener);
  // Unlinks the listener from the client's list before the client goes away.
  wl_list_remove(&listener->link);
  std::lock_guard<std::mutex> lock(rec->impl->mu_);
  rec->client = nullptr;
  rec->impl->cv_.notify_all();
}

int HostCompositor::Impl::ClientIndex(wl_client* client) const {
  for (const auto& c : clients_) {
    if (c->client == client) return c->index;
  }
  // -1 for a client that was never recorded.
  return -1;
}

wl_client* HostCompositor::Impl::ClientAt(int index) const {
  // A negative index selects the most recently added client that is still connected.
  if (index < 0) {
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
      if ((*it)->client) return (*it)->client;
    }
    return nullptr;
  }
  if (index >= static_cast<int>(clients_.size())) return nullptr;
  return clients_[index]->client;
}

int HostCompositor::Impl::OnListen(int fd, uint32_t, void* data) {
  auto* self = static_cast<Impl*>(data);
  int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  // A failed accept4 is ignored and the listening source stays registered.
  if (client >= 0) self->AddClientOnLoop(client);
  return 0;
}

// ---- resources and requests ----

wl_resource* HostCompositor::Impl::CreateResource(wl_client* client, const wl_interface* iface,
                                                  uint32_t version, uint32_t id) {
  wl_resource* res = wl_resource_create(client, iface, static_cast<int>(version), id);
  if (!res) {
    // On failure the client is sent a no-memory error and the caller gets null.
    wl_client_post_no_memory(client);
    return nullptr;
  }
  auto* obj = new Obj;
  obj->impl = this;
  obj->res = res;
  obj->client = ClientIndex(client);
  obj->iface = iface->name;
  obj->interface = iface;
  // made counts every object created, giving one creation order across all clients.
  obj->made = ++objects_made_;
  // Every request on this resource goes through Dispatch, and OnResourceDestroyed frees the Obj.
  wl_resource_set_dispatcher(res, &Impl::Dispatch, this, obj, &Impl::OnResourceDestroyed);
  objects_.insert(obj);
  return res;
}

void HostCompositor::Impl::OnResourceDestroyed(wl_resource* res) {
  Obj* obj = ObjOf(res);
  Impl* self = obj->impl;
  // Each area drops its references to obj before it is deleted; the buffer step clears surfaces'
  // pointers to a dying buffer.
  self->ForgetSyncState(obj);
  self->ForgetSurfaceState(obj);
  self->ForgetShellState(obj);
  self->ForgetBufferState(obj);
  self->objects_.erase(obj);
  delete obj;
}

int HostCompositor::Impl::Dispatch(const void* impl, void* target, uint32_t opcode,
                                   const wl_message* msg, wl_argument* args) {
  auto* self = static_cast<Impl*>(const_cast<void*>(impl));
  self->HandleRequest(static_cast<wl_resource*>(target), opcode, msg, args);
  return 0;
}

HostCompositor::Impl::Obj* HostCompositor::Impl::Call::Arg(size_t i) const {
  // Null when the argument is not one of this compositor's objects.
  return obj->impl->OurObj(reinterpret_cast<wl_resource*>(args[i].o));
}

void HostCompositor::Impl::HandleRequest(wl_resource* res, uint32_t, const wl_message* msg,
                                         wl_argument* args) {
  Obj* obj = ObjOf(res);
  // One character per argument, indexed like args and msg->types.
  const std::string types = SignatureTypes(msg->signature);
  wl_client* client = wl_resource_get_client(res);
  std::vector<wl_resource*> created(types.size(), nullptr);
  std::vector<Fd> fds(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    // A new_id with a known interface becomes a resource before the handlers run; an untyped
    // new_id is left to the handlers.
    if (types[i] == 'n' && msg->types[i]) {
      // New objects take the version of the object that made them.
      created[i] = CreateResource(client, msg->types[i], wl_resource_get_version(res), args[i].n);
      // If creation failed, no-memory was already posted and no handler runs.
      if (!created[i]) return;
    } else if (types[i] == 'h') {
      // Received descriptors are wrapped so they are closed after the request unless a handler
      // moves them out.
      fds[i] = Fd(args[i].h);
    }
  }
  const std::string name = msg->name;
  const Call call{res, obj, name, args, created, fds};
  // Handlers run in this order, each returning true for requests it ignores; the first false ends
  // the chain.
  if (!HandleSurfaceRequest(call) || !HandleBufferRequest(call) || !HandleShellRequest(call) ||
      !HandleSeatRequest(call) || !HandleSyncRequest(call)) {
    return;  // a protocol error was posted
  }
  // The resource is destroyed only after every handler has seen the request and none posted an
  // error.
  if (IsDestructor(msg)) wl_resource_destroy(res);
}

// ---- events ----

bool HostCompositor::Impl::Post(wl_resource* res, const std::string& event,
                                const std::vector<WireArg>& in, uint32_t* new_id) {
  // Events go only to this compositor's objects and must match the event's signature in count and
  // type per argument; any mismatch returns false and sends nothing.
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
        // Object arguments are ids within the target's client; 0 stands for null.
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
        // The wl_array points at the WireArg's bytes without copying; both it and arrays live
        // until the event is posted below.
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

// ---- the record ----

void HostCompositor::Impl::Log(void* data, wl_protocol_logger_type direction,
                               const wl_protocol_logger_message* m) {
  auto* self = static_cast<Impl*>(data);
  // Called by libwayland for each request received and each event sent.
  const char* iface = wl_resource_get_class(m->resource);
  if (direction == WL_PROTOCOL_LOGGER_EVENT) {
    // Among events only protocol errors are kept; all other events go unrecorded.
    if (strcmp(iface, "wl_display") == 0 && strcmp(m->message->name, "error") == 0) {
      auto* target = reinterpret_cast<wl_resource*>(m->arguments[0].o);
      // The text reads interface@id: code: message, with "?" and 0 when the error names no object.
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
  // -1 when the client is not recorded.
  r.client = self->ClientIndex(wl_resource_get_client(m->resource));
  r.object_id = wl_resource_get_id(m->resource);
  r.interface = iface;
  r.version = static_cast<uint32_t>(wl_resource_get_version(m->resource));
  r.name = m->message->name;
  const std::string types = SignatureTypes(m->message->signature);
  // Stops at whichever runs out first, the arguments or the signature types.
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
  // seq numbers requests from 1 in arrival order under the lock that cv_ waiters hold, and
  // notify_all wakes threads waiting on cv_.
  r.seq = ++self->seq_;
  self->requests_.push_back(std::move(r));
  self->cv_.notify_all();
}

}  // namespace kel::testing
