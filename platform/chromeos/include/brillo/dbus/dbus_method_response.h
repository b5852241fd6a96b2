#pragma once

// The pending answer of an asynchronous method. Return or ReplyWithError answers the caller
// (from any thread: the reply is sent on the bus's origin thread). A response destroyed without
// an answer answers with a generic failure, so no caller waits for its time-out.

#include <base/location.h>
#include <base/logging.h>
#include <base/memory/scoped_refptr.h>
#include <base/task/single_thread_task_runner.h>
#include <brillo/errors/error.h>

#include <sdbus-c++/Error.h>
#include <sdbus-c++/MethodResult.h>

#include <string>
#include <tuple>
#include <utility>

namespace brillo::dbus_utils {

// D-Bus error name of a generic failure.
inline constexpr char kDBusErrorFailed[] = "org.freedesktop.DBus.Error.Failed";

// Maps an error to the D-Bus error it is sent as: errors of the "dbus" domain carry their own
// name; any other is a generic failure whose message names domain and code.
sdbus::Error ToDBusError(const std::string& domain, const std::string& code,
                         const std::string& message);

template <typename... Types>
class DBusMethodResponse {
 public:
  DBusMethodResponse(sdbus::Result<Types...>&& result, std::string method_name,
                     scoped_refptr<base::SingleThreadTaskRunner> origin)
      : result_(std::move(result)),
        method_name_(std::move(method_name)),
        origin_(std::move(origin)) {}
  ~DBusMethodResponse() {
    if (!answered_) {
      Answer(sdbus::Error(kDBusErrorFailed, "error occurred in " + method_name_));
    }
  }
  DBusMethodResponse(const DBusMethodResponse&) = delete;
  DBusMethodResponse& operator=(const DBusMethodResponse&) = delete;

  void Return(const Types&... values) {
    CHECK(!answered_) << method_name_ << " answered twice";
    answered_ = true;
    Send([values = std::make_tuple(values...)](sdbus::Result<Types...>& result) {
      std::apply([&](const Types&... v) { result.returnResults(v...); }, values);
    });
  }

  void ReplyWithError(const base::Location&, const std::string& domain, const std::string& code,
                      const std::string& message) {
    CHECK(!answered_) << method_name_ << " answered twice";
    answered_ = true;
    Answer(ToDBusError(domain, code, message));
  }

  void ReplyWithError(const Error* error) {
    ReplyWithError(error->GetLocation(), error->GetDomain(), error->GetCode(), error->GetMessage());
  }

  const std::string& method_name() const { return method_name_; }

 private:
  void Answer(sdbus::Error error) {
    answered_ = true;
    Send(
        [error = std::move(error)](sdbus::Result<Types...>& result) { result.returnError(error); });
  }

  template <typename F>
  void Send(F send) {
    if (origin_ && origin_->RunsTasksInCurrentSequence()) {
      SendNow(result_, send);
      return;
    }
    // The connection is only used on its own thread: hand the call over to it.
    if (origin_) {
      origin_->PostTask(FROM_HERE, base::OnceClosure([result = std::move(result_),
                                                      send = std::move(send)]() mutable {
                          SendNow(result, send);
                        }));
    }
  }

  template <typename F>
  static void SendNow(sdbus::Result<Types...>& result, F& send) {
    try {
      send(result);
    } catch (const sdbus::Error& e) {
      LOG(WARNING) << "Unable to send a method reply: " << e.what();
    }
  }

  sdbus::Result<Types...> result_;
  std::string method_name_;
  scoped_refptr<base::SingleThreadTaskRunner> origin_;
  bool answered_ = false;
};

}  // namespace brillo::dbus_utils
