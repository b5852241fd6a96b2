/*
 * Connects to the system or session bus with sdbus-c++ and drives the connection from the calling
 * thread's SingleThreadTaskExecutor. Connect creates the connection and a Watcher that waits with
 * Asio on the connection's descriptor and time-out, then processes pending requests; as a task
 * observer the Watcher also processes after every loop task. Name ownership and bus daemon queries
 * are blocking calls, and one ObjectProxy per service name and path is cached until shutdown.
 * Connect must run on a thread with an executor, and GetObjectProxy and connection() need a
 * connected bus.
 */
#include <dbus/bus.h>
#include <dbus/object_proxy.h>

#include <base/functional/bind.h>
#include <base/logging.h>
#include <base/task/single_thread_task_executor.h>

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>

namespace dbus {

// Runs the connection inside the origin thread's message loop: waits on the bus descriptor (and
// the library's time-out) with Asio, dispatches what is pending, and checks again after every
// task, since a task may have queued outgoing messages or a blocking call may have received
// messages meant for later dispatch.
class Bus::Watcher : public std::enable_shared_from_this<Watcher>, public base::TaskObserver {
 public:
  Watcher(sdbus::IConnection* connection, base::SingleThreadTaskExecutor* executor)
      : connection_(connection),
        executor_(executor),
        descriptor_(executor->io_context()),
        timer_(executor->io_context()) {}

  ~Watcher() override {
    // Removes itself only if Start added it.
    if (attached_) executor_->RemoveTaskObserver(this);
    std::error_code ignored;
    descriptor_.cancel(ignored);
    // The descriptor belongs to the connection.
    descriptor_.release();
  }

  void Start() {
    int fd = connection_->getEventLoopPollData().fd;
    descriptor_.assign(fd);
    executor_->AddTaskObserver(this);
    attached_ = true;
    Process();
  }

  void Process() {
    if (processing_) return;  // dispatching is not reentrant
    processing_ = true;
    try {
      // Loops until processPendingRequest reports that nothing more was processed.
      while (connection_->processPendingRequest()) {
      }
    } catch (const sdbus::Error& e) {
      LOG(ERROR) << "D-Bus dispatch failed: " << e.what();
    }
    processing_ = false;
    // Re-armed after every pass because the events and time-out the connection wants can change.
    Arm();
  }

  void DidProcessTask() override { Process(); }

 private:
  void Arm() {
    std::error_code ignored;
    // Old waits are cancelled and their handlers see an error, so only the waits armed now call
    // Process.
    descriptor_.cancel(ignored);
    timer_.cancel();
    sdbus::IConnection::PollData data = connection_->getEventLoopPollData();
    // Held weakly: a wait completing after the Watcher is destroyed does nothing.
    std::weak_ptr<Watcher> weak = weak_from_this();
    auto on_ready = [weak](const std::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->Process();
    };
    if (data.events & POLLIN)
      descriptor_.async_wait(asio::posix::descriptor_base::wait_read, on_ready);
    if (data.events & POLLOUT) {
      descriptor_.async_wait(asio::posix::descriptor_base::wait_write, on_ready);
    }
    // UINT64_MAX means the connection wants no time-out.
    if (data.timeout_usec != UINT64_MAX) {
      // The time-out is absolute on CLOCK_MONOTONIC, which is the steady clock here.
      auto deadline = std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::microseconds(data.timeout_usec)));
      timer_.expires_at(deadline);
      timer_.async_wait(on_ready);
    }
  }

  sdbus::IConnection* connection_;
  base::SingleThreadTaskExecutor* executor_;
  asio::posix::stream_descriptor descriptor_;
  asio::steady_timer timer_;
  bool attached_ = false;
  bool processing_ = false;
};

Bus::Bus(const Options& options) : options_(options) {}

Bus::~Bus() { ShutdownAndBlock(); }

bool Bus::Connect() {
  if (connection_) return true;
  base::SingleThreadTaskExecutor* executor = base::SingleThreadTaskExecutor::Current();
  CHECK(executor) << "A bus needs a message loop on its thread";
  try {
    // Creation throws sdbus::Error on failure, leaving the bus unconnected.
    connection_ = options_.bus_type == SYSTEM ? sdbus::createSystemBusConnection()
                                              : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    LOG(ERROR) << "Failed to connect to the bus: " << e.what();
    return false;
  }
  // The loop thread's runner becomes the origin runner, where callbacks such as registration
  // results are posted.
  origin_task_runner_ = executor->task_runner();
  watcher_ = std::make_shared<Watcher>(connection_.get(), executor);
  watcher_->Start();
  return true;
}

void Bus::ShutdownAndBlock() {
  // Proxies go first and then the Watcher, which removes its observer and releases the descriptor,
  // before the connection they both use.
  proxies_.clear();
  watcher_.reset();
  connection_.reset();
}

bool Bus::RequestOwnershipAndBlock(const std::string& service_name,
                                   ServiceOwnershipOptions /*options*/) {
  if (!connection_) return false;
  try {
    // Without queueing or replacement flags: fails at once when someone else owns the name.
    connection_->requestName(service_name);
    return true;
  } catch (const sdbus::Error& e) {
    // sd-bus reports a name this connection already owns as an error; it is not one here.
    if (GetNameOwner(service_name) == GetUniqueName()) return true;
    LOG(ERROR) << "Failed to own " << service_name << ": " << e.what();
    return false;
  }
}

std::string Bus::GetNameOwner(const std::string& service_name) {
  return AskBusDaemon<std::string>("GetNameOwner", service_name);
}

bool Bus::ReleaseOwnership(const std::string& service_name) {
  if (!connection_) return false;
  try {
    connection_->releaseName(service_name);
    return true;
  } catch (const sdbus::Error&) {
    return false;
  }
}

bool Bus::NameHasOwner(const std::string& service_name) {
  return AskBusDaemon<bool>("NameHasOwner", service_name);
}

template <typename Answer>
Answer Bus::AskBusDaemon(const char* method, const std::string& service_name) {
  // Value-initialized, so with no connection or on error the answer is "" or false, e.g.
  // GetNameOwner of an unowned name gives "".
  Answer answer{};
  if (!connection_) return answer;
  try {
    // A new proxy per query, and the call blocks until the bus daemon answers.
    auto proxy = sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    proxy->callMethod(method)
        .onInterface("org.freedesktop.DBus")
        .withArguments(service_name)
        .storeResultsTo(answer);
  } catch (const sdbus::Error&) {
    return Answer{};
  }
  return answer;
}

std::string Bus::GetUniqueName() const {
  return connection_ ? connection_->getUniqueName() : std::string();
}

ObjectProxy* Bus::GetObjectProxy(const std::string& service_name, const ObjectPath& path) {
  CHECK(connection_) << "Connect the bus first";
  // One proxy per service name and path; repeated calls return the same pointer, owned by the bus
  // until ShutdownAndBlock.
  auto& slot = proxies_[{service_name, path.value()}];
  if (!slot) slot = std::make_unique<ObjectProxy>(this, service_name, path);
  return slot.get();
}

void Bus::AssertOnOriginThread() const {
  CHECK(origin_task_runner_ && origin_task_runner_->RunsTasksInCurrentSequence());
}

sdbus::IConnection& Bus::connection() {
  CHECK(connection_) << "Connect the bus first";
  return *connection_;
}

void Bus::ProcessPending() {
  if (watcher_) watcher_->Process();
}

// ObjectProxy

ObjectProxy::ObjectProxy(Bus* bus, const std::string& service_name, const ObjectPath& path)
    : bus_(bus),
      service_name_(service_name),
      path_(path),
      proxy_(sdbus::createProxy(bus->connection(), service_name, path.value())) {}

ObjectProxy::~ObjectProxy() = default;

void ObjectProxy::ConnectToSignal(const std::string& interface_name, const std::string& signal_name,
                                  OnConnectedCallback on_connected) {
  // finishRegistration is tried once per proxy; after a failure subscribed_ stays false and it is
  // not retried.
  if (!registration_finished_) {
    registration_finished_ = true;
    try {
      proxy_->finishRegistration();
      subscribed_ = true;
    } catch (const sdbus::Error& e) {
      LOG(ERROR) << "Unable to subscribe to signals of " << service_name_ << ": " << e.what();
    }
  }
  // Success also needs the service to have an owner right now.
  bool success = subscribed_ && bus_->NameHasOwner(service_name_);
  // Posted, so on_connected runs later from the loop, never inside this call.
  bus_->GetOriginTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(on_connected), interface_name, signal_name, success));
}

}  // namespace dbus
