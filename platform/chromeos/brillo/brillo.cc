/*
 * Implements the brillo daemon framework on the base task loop and sdbus-c++. Daemon::Run keeps a
 * fixed order: OnInit, a posted OnEventLoopStarted, the RunLoop, OnShutdown, then one idle pass.
 * DBusDaemon extends OnInit to connect to the system bus, and DBusServiceDaemon waits until every
 * registration reported through an AsyncEventSequencer has finished before claiming its service
 * name. DBusObject exports an sdbus object and adds an sd-bus filter that answers calls whose
 * argument signature differs from the recorded one with InvalidArgs. Error and ToDBusError carry
 * error domains and turn them into D-Bus errors.
 */
#include <brillo/daemons/daemon.h>
#include <brillo/daemons/dbus_daemon.h>
#include <brillo/dbus/async_event_sequencer.h>
#include <brillo/dbus/dbus_method_response.h>
#include <brillo/dbus/dbus_object.h>
#include <brillo/errors/error.h>

#include <base/functional/bind.h>
#include <base/logging.h>

#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sysexits.h>
#include <systemd/sd-bus.h>
#include <asio/signal_set.hpp>

namespace brillo {

// Error

Error::Error(const base::Location& location, std::string domain, std::string code,
             std::string message)
    : location_(location),
      domain_(std::move(domain)),
      code_(std::move(code)),
      message_(std::move(message)) {}

ErrorPtr Error::Create(const base::Location& location, const std::string& domain,
                       const std::string& code, const std::string& message) {
  return std::make_unique<Error>(location, domain, code, message);
}

void Error::AddTo(ErrorPtr* error, const base::Location& location, const std::string& domain,
                  const std::string& code, const std::string& message) {
  // With a null error pointer nothing is created.
  if (error) *error = Create(location, domain, code, message);
}

// Daemon

class Daemon::SignalHandler {
 public:
  // The wait is armed at construction, for SIGTERM and SIGINT only, and completes on the
  // executor's io_context.
  SignalHandler(asio::io_context& io, Daemon* daemon) : signals_(io, SIGTERM, SIGINT) {
    Wait(daemon);
  }
  ~SignalHandler() {
    std::error_code ignored;
    signals_.cancel(ignored);
    signals_.clear(ignored);
  }

 private:
  void Wait(Daemon* daemon) {
    // Only one wait is armed, so Quit is called for the first signal received.
    signals_.async_wait([daemon](const std::error_code& ec, int signal_number) {
      // Cancellation from the destructor arrives as an error and is ignored.
      if (ec) return;
      LOG(INFO) << "Received signal " << signal_number << ", shutting down";
      daemon->Quit();
    });
  }

  asio::signal_set signals_;
};

// Created with the daemon, so this thread has a current executor from construction on.
Daemon::Daemon() : executor_(std::make_unique<base::SingleThreadTaskExecutor>()) {}

Daemon::~Daemon() {
  // The signal handler goes first because its signal_set lives on the executor's io_context.
  signal_handler_.reset();
  executor_.reset();
}

int Daemon::Run() {
  run_loop_ = std::make_unique<base::RunLoop>();
  // A quit requested before Run is kept: the new RunLoop is quit at once, so Run returns right
  // after init.
  if (quit_requested_) run_loop_->Quit();
  // A failed init returns without running the loop or OnShutdown.
  int exit_code = OnInit();
  if (exit_code != EX_OK) return exit_code;
  // Posted rather than called, so the hook runs from inside the loop once Run has started.
  executor_->task_runner()->PostTask(FROM_HERE, base::BindOnce(
                                                    [](Daemon* self) {
                                                      int code = self->OnEventLoopStarted();
                                                      if (code != EX_OK)
                                                        self->QuitWithExitCode(code);
                                                    },
                                                    this));
  run_loop_->Run();
  // Holds the code given to QuitWithExitCode, or EX_OK; OnShutdown may still change it.
  exit_code = exit_code_;
  OnShutdown(&exit_code);
  // Let tasks posted during shutdown (replies, releases) run before the loop goes away.
  base::RunLoop().RunUntilIdle();
  signal_handler_.reset();
  return exit_code;
}

void Daemon::Quit() { QuitWithExitCode(EX_OK); }

void Daemon::QuitWithExitCode(int exit_code) {
  exit_code_ = exit_code;
  quit_requested_ = true;
  // Before Run exists, quit_requested_ alone carries the request.
  if (run_loop_) run_loop_->Quit();
}

int Daemon::OnInit() {
  // Overrides must call Daemon::OnInit, or no signal handling is set up.
  signal_handler_ = std::make_unique<SignalHandler>(executor_->io_context(), this);
  return EX_OK;
}

int Daemon::OnEventLoopStarted() { return EX_OK; }

void Daemon::OnShutdown(int* /*exit_code*/) {}

// DBusDaemon

DBusDaemon::~DBusDaemon() {
  // The bus is shut down here, before the other members are destroyed.
  if (bus_) bus_->ShutdownAndBlock();
}

int DBusDaemon::OnInit() {
  int exit_code = Daemon::OnInit();
  if (exit_code != EX_OK) return exit_code;
  dbus::Bus::Options options;
  // Always the system bus.
  options.bus_type = dbus::Bus::SYSTEM;
  bus_ = std::make_shared<dbus::Bus>(options);
  // Connect needs this thread's executor, which the Daemon constructor created.
  if (!bus_->Connect()) {
    LOG(ERROR) << "Failed to connect to the system bus";
    return EX_UNAVAILABLE;
  }
  return EX_OK;
}

// DBusServiceDaemon

DBusServiceDaemon::DBusServiceDaemon(const std::string& service_name)
    : service_name_(service_name) {}

DBusServiceDaemon::DBusServiceDaemon(const std::string& service_name,
                                     const dbus::ObjectPath& object_manager_path)
    : service_name_(service_name), object_manager_path_(object_manager_path) {}

int DBusServiceDaemon::OnInit() {
  int exit_code = DBusDaemon::OnInit();
  if (exit_code != EX_OK) return exit_code;
  auto sequencer = std::make_shared<dbus_utils::AsyncEventSequencer>();
  RegisterDBusObjectsAsync(sequencer.get());
  // If nothing is outstanding the completion runs right here, inside OnInit and before the loop
  // starts; handlers keep the sequencer alive after this local goes away.
  sequencer->OnAllTasksCompletedCall(
      base::BindOnce(&DBusServiceDaemon::TakeServiceOwnership, base::Unretained(this)));
  return EX_OK;
}

void DBusServiceDaemon::OnShutdown(int* exit_code) {
  // The name is released only while the bus is still connected.
  if (bus_ && bus_->IsConnected()) bus_->ReleaseOwnership(service_name_);
  DBusDaemon::OnShutdown(exit_code);
}

void DBusServiceDaemon::RegisterDBusObjectsAsync(dbus_utils::AsyncEventSequencer*) {}

void DBusServiceDaemon::TakeServiceOwnership(bool success) {
  if (!success) {
    LOG(ERROR) << "Service initialization failed.";
    QuitWithExitCode(EX_SOFTWARE);
    return;
  }
  if (!bus_->RequestOwnershipAndBlock(service_name_, dbus::Bus::REQUIRE_PRIMARY)) {
    LOG(ERROR) << "Unable to take ownership of " << service_name_;
    QuitWithExitCode(EX_UNAVAILABLE);
  }
}

namespace dbus_utils {

// AsyncEventSequencer

AsyncEventSequencer::Handler AsyncEventSequencer::GetHandler(const std::string& descriptive_message,
                                                             bool failure_is_fatal) {
  // Each handler gets a fresh id from the counter and must run exactly once; a second run fails
  // the CHECK in HandleFinish.
  CHECK(!completed_) << "Cannot add handlers after the sequence has completed";
  int unique_registration_id = ++registration_counter_;
  outstanding_registrations_.insert(unique_registration_id);
  // The handler keeps the sequencer alive until it runs or is destroyed.
  return Handler([self = shared_from_this(), unique_registration_id, descriptive_message,
                  failure_is_fatal](bool success) {
    self->HandleFinish(unique_registration_id, descriptive_message, failure_is_fatal, success);
  });
}

AsyncEventSequencer::ExportHandler AsyncEventSequencer::GetExportHandler(
    const std::string& interface_name, const std::string& method_name,
    const std::string& descriptive_message, bool failure_is_fatal) {
  Handler handler = GetHandler(descriptive_message, failure_is_fatal);
  return ExportHandler([handler, interface_name, method_name](const std::string& expected_interface,
                                                              const std::string& expected_method,
                                                              bool success) {
    // Exporting another method than the one registered counts as a failure of this step.
    if (expected_interface != interface_name || expected_method != method_name) {
      LOG(ERROR) << "Exported " << expected_interface << "." << expected_method << " where "
                 << interface_name << "." << method_name << " was expected";
      success = false;
    }
    handler.Run(success);
  });
}

void AsyncEventSequencer::OnAllTasksCompletedCall(CompletionAction action) {
  std::vector<CompletionAction> actions;
  actions.push_back(std::move(action));
  OnAllTasksCompletedCall(std::move(actions));
}

void AsyncEventSequencer::OnAllTasksCompletedCall(std::vector<CompletionAction> actions) {
  // Completion waits for this call even if every handler already finished; in that case the
  // actions run before it returns.
  CHECK(!started_) << "OnAllTasksCompletedCall called twice";
  started_ = true;
  for (auto& action : actions) completion_actions_.push_back(std::move(action));
  PossiblyRunCompletionActions();
}

AsyncEventSequencer::CompletionAction AsyncEventSequencer::WrapCompletionTask(CompletionTask task) {
  return CompletionAction([task = std::move(task)](bool) mutable { std::move(task).Run(); });
}

AsyncEventSequencer::CompletionAction AsyncEventSequencer::GetDefaultCompletionAction() {
  return CompletionAction(
      [](bool all_succeeded) { CHECK(all_succeeded) << "A registration step failed"; });
}

void AsyncEventSequencer::HandleFinish(int registration_number, const std::string& error_message,
                                       bool failure_is_fatal, bool success) {
  // erase returns how many ids it removed, so a repeated or unknown id gives 0 and fails.
  CHECK(outstanding_registrations_.erase(registration_number) == 1)
      << "A handler of the sequence ran twice";
  if (!success) {
    // A fatal failure aborts with its message; a non-fatal one is logged and makes the completion
    // actions receive false.
    CHECK(!failure_is_fatal) << error_message;
    LOG(ERROR) << error_message;
    had_failures_ = true;
  }
  PossiblyRunCompletionActions();
}

void AsyncEventSequencer::PossiblyRunCompletionActions() {
  // Completion runs once, and only after OnAllTasksCompletedCall with no handler outstanding.
  if (!started_ || completed_ || !outstanding_registrations_.empty()) return;
  completed_ = true;
  // Moved out first, so the stored list is already empty while the actions run.
  std::vector<CompletionAction> actions = std::move(completion_actions_);
  // Actions receive true only if no step failed.
  for (auto& action : actions) std::move(action).Run(!had_failures_);
}

// DBusObject

DBusObject::DBusObject(ExportedObjectManager*, const scoped_refptr<dbus::Bus>& bus,
                       const dbus::ObjectPath& object_path)
    : bus_(bus),
      object_path_(object_path),
      sdbus_object_(sdbus::createObject(bus->connection(), object_path.value())) {}

namespace {

// sdbus-c++ keeps the sd-bus connection to itself; any message made on it leads there.
struct RawMessage : sdbus::Message {
  static sd_bus_message* Of(const sdbus::Message& message) {
    // Taking the member pointer inside a type derived from sdbus::Message gives access to msg_ of
    // any Message, which holds the raw sd-bus message.
    return static_cast<sd_bus_message*>(message.*(&RawMessage::msg_));
  }
};

}  // namespace

DBusObject::~DBusObject() {
  // Signals are detached before the object goes away.
  for (auto& signal : signals_) signal->Detach();
  if (filter_slot_) sd_bus_slot_unref(filter_slot_);
}

void DBusObject::AddMethodSignature(const std::string& interface_name,
                                    const std::string& method_name, const std::string& signature) {
  // A multimap keyed by method name, so methods of the same name on different interfaces are kept
  // apart.
  signatures_.emplace(method_name, std::make_pair(interface_name, signature));
}

struct DBusObjectFilter {
  static int FilterCall(sd_bus_message* message, void* user_data, sd_bus_error* error);
};

int DBusObjectFilter::FilterCall(sd_bus_message* message, void* user_data, sd_bus_error*) {
  auto* self = static_cast<DBusObject*>(user_data);
  // Returning 0 lets sd-bus dispatch the message as usual; 1 marks it handled.
  if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
  const char* path = sd_bus_message_get_path(message);
  const char* member = sd_bus_message_get_member(message);
  if (!path || !member || self->object_path_.value() != path) return 0;
  const char* interface = sd_bus_message_get_interface(message);
  const char* signature = sd_bus_message_get_signature(message, 1);
  auto [begin, end] = self->signatures_.equal_range(member);
  for (auto it = begin; it != end; ++it) {
    // A call without an interface goes to the first method of that name.
    if (interface && it->second.first != interface) continue;
    // A matching signature passes on: with "s" recorded, a call carrying "s" is dispatched and one
    // carrying "i" gets InvalidArgs. A missing signature compares as "".
    if (it->second.second == (signature ? signature : "")) return 0;
    // Answered here and returning 1, so the object's own dispatch never sees the call.
    sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "failed to read arguments");
    return 1;
  }
  // Methods without a recorded signature are never checked.
  return 0;
}

void DBusObject::RegisterAsync(CompletionAction completion_callback) {
  // Registration is synchronous; only the callback is posted to the bus's origin runner, so it
  // runs from the loop and never inside this call.
  bool success = RegisterAndBlock();
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE,
                                        base::BindOnce(std::move(completion_callback), success));
}

bool DBusObject::RegisterAndBlock() {
  if (registered_) return true;
  try {
    if (!signatures_.empty() && !filter_slot_) {
      // Filters see each message before sd-bus's object dispatch, which would answer a call
      // with the wrong arguments itself.
      sdbus::Signal probe = sdbus_object_->createSignal("org.freedesktop.DBus.Peer", "Probe");
      // The probe signal is never emitted; it only leads to the sd_bus handle the filter is added
      // to.
      sd_bus* bus = sd_bus_message_get_bus(RawMessage::Of(probe));
      int result =
          bus ? sd_bus_add_filter(bus, &filter_slot_, &DBusObjectFilter::FilterCall, this) : -1;
      // A filter that cannot be added is only logged; registration continues without argument
      // checks.
      if (result < 0) LOG(WARNING) << "Unable to check the arguments of calls: " << result;
    }
    sdbus_object_->finishRegistration();
    // Set only after finishRegistration succeeds, so a failed attempt can be repeated.
    registered_ = true;
  } catch (const sdbus::Error& e) {
    LOG(ERROR) << "Unable to export " << object_path_.value() << ": " << e.what();
  }
  return registered_;
}

// Responses

sdbus::Error ToDBusError(const std::string& domain, const std::string& code,
                         const std::string& message) {
  // Errors in the D-Bus domain use their code as the error name; any other is folded into the
  // failed error, e.g. domain "x", code "y", message "z" give "x/y: z".
  if (domain == errors::dbus::kDomain) return sdbus::Error(code, message);
  return sdbus::Error(kDBusErrorFailed, domain + "/" + code + ": " + message);
}

}  // namespace dbus_utils
}  // namespace brillo
