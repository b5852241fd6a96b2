// The D-Bus daemon layer against a real private bus: exported methods, responses answered from
// other threads or not at all, error replies, signals, the start-up sequence and the name claim,
// proxies' subscription reports, and stopping on SIGTERM.

#include <base/functional/bind.h>
#include <base/logging_testing.h>
#include <base/task/thread_pool.h>
#include <brillo/daemons/dbus_daemon.h>
#include <brillo/dbus/async_event_sequencer.h>
#include <brillo/dbus/dbus_method_response.h>
#include <brillo/dbus/dbus_object.h>
#include <dbus/object_proxy.h>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sysexits.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "fake_power_manager.h"
#include "private_bus.h"

namespace {

using brillo::dbus_utils::AsyncEventSequencer;
using brillo::dbus_utils::DBusMethodResponse;
using brillo::dbus_utils::DBusObject;
using brillo::dbus_utils::DBusSignal;

// The service name the test daemon claims, and the object and interface it exports; clients and
// signal subscribers address the daemon through these same three.
constexpr char kService[] = "kel.test.Service";
constexpr char kPath[] = "/kel/test/Object";
constexpr char kInterface[] = "kel.test.Interface";

// What one client call ended with.
struct CallResult {
  std::string error_name;  // empty on success
  std::string error_message;
  // Stays 0 when the call throws, which is why every error case in the method test expects a value
  // of 0.
  int32_t value = 0;
};

// Makes one blocking call on a fresh system-bus connection, which the fixture points at the
// private bus. Any sdbus::Error, whether an error reply or a time-out, is caught and its name and
// message are stored, so tests compare outcomes instead of handling exceptions.
CallResult CallEcho(const std::string& method, int32_t argument) {
  CallResult result;
  try {
    auto connection = sdbus::createSystemBusConnection();
    auto proxy = sdbus::createProxy(*connection, kService, kPath);
    // The 10 s limit bounds the wait if a reply never comes; with it, a missing reply shows up as
    // an error result rather than a hung test.
    proxy->callMethod(method)
        .onInterface(kInterface)
        .withTimeout(std::chrono::seconds(10))
        .withArguments(argument)
        .storeResultsTo(result.value);
  } catch (const sdbus::Error& e) {
    result.error_name = e.getName();
    result.error_message = e.getMessage();
  }
  return result;
}

// A service whose methods answer in the ways a daemon may: at once, later from the pool, with
// an error, or never. Registration can be held back to observe when the name is claimed.
class TestService : public brillo::DBusServiceDaemon {
 public:
  // The base daemon is told to own kService, and the name test checks when that claim happens
  // relative to registration.
  TestService() : DBusServiceDaemon(kService) {}

  // Called once per run, through the origin task runner, after RegisterDBusObjectsAsync has
  // started registration.
  std::function<void(TestService*)> on_registered;  // runs on the main thread
  // When true, the sequencer handler is stored instead of being run, so start-up stays pending
  // until the test runs held_handler itself.
  bool hold_registration = false;
  AsyncEventSequencer::Handler held_handler;
  // Weak, so tasks on the pool can find out with lock() whether the signal still exists before
  // they send.
  std::weak_ptr<DBusSignal<int32_t>> signal;
  std::unique_ptr<DBusObject> object;

  scoped_refptr<dbus::Bus> bus() { return bus_; }

 protected:
  // Builds the exported object, adds four methods and one signal, then registers it either
  // asynchronously or, when held, synchronously while withholding the sequencer handler.
  void RegisterDBusObjectsAsync(AsyncEventSequencer* sequencer) override {
    object = std::make_unique<DBusObject>(nullptr, bus_, dbus::ObjectPath(kPath));
    auto& o = object->sdbus_object();
    o.registerMethod("Echo").onInterface(kInterface).implementedAs([](int32_t v) { return v; });
    // Takes over the sdbus result and answers from a pool thread with twice the argument, so 21
    // comes back as 42. The origin runner is passed along because, per bus.h, work on the
    // connection belongs to the origin thread.
    o.registerMethod("Later")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t v) {
          auto response = std::make_unique<DBusMethodResponse<int32_t>>(
              std::move(result), "Later", bus_->GetOriginTaskRunner());
          base::ThreadPool::PostTask(
              FROM_HERE, base::BindOnce([](std::unique_ptr<DBusMethodResponse<int32_t>> r,
                                           int32_t v) { r->Return(v * 2); },
                                        std::move(response), v));
        });
    // The test expects the client to get org.freedesktop.DBus.Error.Failed with "error occurred in
    // Never" when this response is destroyed without an answer.
    o.registerMethod("Never")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t) {
          // Dropped on a pool thread, unanswered.
          auto response = std::make_unique<DBusMethodResponse<int32_t>>(
              std::move(result), "Never", bus_->GetOriginTaskRunner());
          base::ThreadPool::PostTask(
              FROM_HERE, base::BindOnce([](std::unique_ptr<DBusMethodResponse<int32_t>>) {},
                                        std::move(response)));
        });
    // Answers with a brillo error at once; the client sees it as a generic Failed error whose
    // message reads "domain/code: message", here "AiCameraDBusDomain/-5: USB I/O error".
    o.registerMethod("Fail")
        .onInterface(kInterface)
        .implementedAs([this](sdbus::Result<int32_t>&& result, int32_t) {
          DBusMethodResponse<int32_t> response(std::move(result), "Fail",
                                               bus_->GetOriginTaskRunner());
          response.ReplyWithError(FROM_HERE, "AiCameraDBusDomain", "-5", "USB I/O error");
        });
    // The signal is declared on the sdbus object first, and then RegisterSignal returns the sender
    // the tests use.
    o.registerSignal("Tick").onInterface(kInterface).withParameters<int32_t>("value");
    signal = object->RegisterSignal<int32_t>(kInterface, "Tick");
    // Fatal: the death test further down shows that running such a handler with false aborts with
    // this message.
    auto handler = sequencer->GetHandler("Register() failed ", true);
    // RegisterAndBlock exports the object right away, but the sequencer does not complete until
    // held_handler runs, so the name test can look at the bus in between.
    if (hold_registration) {
      held_handler = handler;
      object->RegisterAndBlock();
    } else {
      object->RegisterAsync(handler);
    }
    // Posting instead of calling means the callback runs after this method returns, once the
    // daemon's loop is dispatching tasks.
    if (on_registered) {
      bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::BindOnce(on_registered, this));
    }
  }

  // The object is dropped before the base shutdown runs; the SIGTERM test checks that object is
  // null after Run returns.
  void OnShutdown(int* exit_code) override {
    object.reset();
    DBusServiceDaemon::OnShutdown(exit_code);
  }
};

class BrilloDBusTest : public ::testing::Test {
 protected:
  // Starts the private bus and points the system-bus address at it for the test's lifetime, then
  // creates the thread pool that the services and tests post to.
  void SetUp() override {
    bus_ = kel::testing::PrivateBus::Start();
    ASSERT_TRUE(bus_);
    address_.emplace(bus_->address());
    base::ThreadPoolInstance::CreateAndStartWithDefaultParams("brillo_test_pool");
  }
  // Undoes SetUp in reverse order: the pool goes first, then the address override, then the
  // private bus.
  void TearDown() override {
    base::ThreadPoolInstance::Set(nullptr);
    address_.reset();
    bus_.reset();
  }

  // Runs the daemon on this thread and client on another; the client's end stops the daemon.
  int RunWithClient(TestService* service, std::function<void()> client) {
    // Declared outside the callback and captured by reference, so it can be joined here after Run
    // returns. It stays unjoinable if registration never reached on_registered.
    std::thread thread;
    service->on_registered = [&thread, client](TestService* s) {
      thread = std::thread([client, s] {
        client();
        // Quit runs on the client thread once the client finishes, which makes Run below return
        // its exit code.
        s->Quit();
      });
    };
    int code = service->Run();
    if (thread.joinable()) thread.join();
    return code;
  }

  std::unique_ptr<kel::testing::PrivateBus> bus_;
  std::optional<kel::testing::ScopedSystemBusAddress> address_;
};

TEST_F(BrilloDBusTest, MethodsAnswerAtOnceLaterWithErrorsOrWithAGenericFailureWhenDropped) {
  struct Case {
    const char* method;
    int32_t argument;
    CallResult expected;
  };
  // Each case covers one way of answering: Echo 7 returns 7, Later 21 returns 42 from the pool,
  // Never is dropped unanswered, and Fail replies with a brillo error.
  const Case kCases[] = {
      {"Echo", 7, {"", "", 7}},
      {"Later", 21, {"", "", 42}},
      {"Never", 1, {"org.freedesktop.DBus.Error.Failed", "error occurred in Never", 0}},
      {"Fail", 1, {"org.freedesktop.DBus.Error.Failed", "AiCameraDBusDomain/-5: USB I/O error", 0}},
  };
  TestService service;
  std::vector<CallResult> results;
  // All calls run in order on the one client thread, so results[i] belongs to kCases[i]. results
  // is read only after Run returns and the thread is joined.
  EXPECT_EQ(RunWithClient(&service,
                          [&] {
                            for (const Case& c : kCases) {
                              results.push_back(CallEcho(c.method, c.argument));
                            }
                          }),
            EX_OK);
  // ASSERT stops the test before the loop can index past a short results vector.
  ASSERT_EQ(results.size(), std::size(kCases));
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(kCases[i].method);
    EXPECT_EQ(results[i].error_name, kCases[i].expected.error_name);
    EXPECT_EQ(results[i].error_message, kCases[i].expected.error_message);
    EXPECT_EQ(results[i].value, kCases[i].expected.value);
  }
}

TEST_F(BrilloDBusTest, NameIsClaimedOnlyOnceEveryRegistrationHasCompleted) {
  TestService service;
  service.hold_registration = true;
  // Optional, so "never checked" stays distinct from "not owned".
  std::optional<bool> owned_before, owned_after;
  service.on_registered = [&](TestService* s) {
    owned_before = s->bus()->NameHasOwner(kService);
    // Running the held handler completes the sequencer, and owned_after becoming true shows that
    // the name is claimed during this call, not earlier.
    s->held_handler.Run(true);
    owned_after = s->bus()->NameHasOwner(kService);
    s->Quit();
  };
  EXPECT_EQ(service.Run(), EX_OK);
  EXPECT_EQ(owned_before, false);
  EXPECT_EQ(owned_after, true);
}

TEST_F(BrilloDBusTest, SignalsSentFromAnyThreadReachSubscribersUntilTheObjectIsGone) {
  TestService service;
  std::vector<int32_t> received;
  std::atomic<bool> subscribed{false};
  std::thread listener;
  // The listener connects and subscribes before the daemon starts; its event loop starts only in
  // on_registered, once the object is exported.
  std::unique_ptr<sdbus::IConnection> connection = sdbus::createSystemBusConnection();
  auto proxy = sdbus::createProxy(*connection, kService, kPath);
  proxy->uponSignal("Tick").onInterface(kInterface).call([&](int32_t v) {
    received.push_back(v);
    // Leaving the loop at 3 lets listener.join() return; 4 never arrives because its Send fails.
    if (v == 3) connection->leaveEventLoop();
  });
  proxy->finishRegistration();
  service.on_registered = [&](TestService* s) {
    listener = std::thread([&] { connection->enterEventLoop(); });
    auto weak = s->signal;
    // From the pool, then from the main thread; then the object goes and a late send is dropped.
    base::ThreadPool::PostTask(FROM_HERE, base::BindOnce(
                                              [](std::weak_ptr<DBusSignal<int32_t>> w) {
                                                if (auto sig = w.lock()) sig->Send(1);
                                              },
                                              weak));
    base::ThreadPool::PostTask(FROM_HERE, base::BindOnce(
                                              [](std::weak_ptr<DBusSignal<int32_t>> w) {
                                                if (auto sig = w.lock()) sig->Send(2);
                                              },
                                              weak));
    // The 100 ms delay gives the two pool sends time to go out before 3, which the expected order
    // {1, 2, 3} relies on.
    s->bus()->GetOriginTaskRunner()->PostDelayedTask(FROM_HERE,
                                                     base::BindOnce(
                                                         [](TestService* s) {
                                                           s->signal.lock()->Send(3);
                                                           // The strong reference keeps the sender alive after
                                                           // the object goes, so the late Send can be seen to
                                                           // return false.
                                                           auto kept = s->signal.lock();
                                                           s->object.reset();
                                                           EXPECT_FALSE(kept->Send(4));
                                                           s->Quit();
                                                         },
                                                         s),
                                                     base::Milliseconds(100));
  };
  EXPECT_EQ(service.Run(), EX_OK);
  // Joining before reading received orders the listener thread's writes before this thread's
  // reads.
  listener.join();
  // Only the first two entries are sorted, because the two pool tasks may run in either order; for
  // example {2, 1, 3} becomes {1, 2, 3}. min guards against fewer than two values.
  std::sort(received.begin(), received.begin() + std::min<size_t>(2, received.size()));
  EXPECT_EQ(received, (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(BrilloDBusTest, SigtermStopsTheLoopInOrderWithExitCodeZero) {
  TestService service;
  bool shut_down = false;
  // The signal is raised on the main thread once start-up is done; the daemon must quit its loop
  // and still return EX_OK.
  service.on_registered = [&](TestService*) { raise(SIGTERM); };
  logging::testing::LogCapture capture;
  EXPECT_EQ(service.Run(), EX_OK);
  shut_down = service.object == nullptr;
  EXPECT_TRUE(shut_down);
  EXPECT_TRUE(capture.CountContaining("Received signal 15"));
}

// A daemon may claim its name early (the camera daemon does, before touching any device) and the
// base claims it again later: owning it already is success; a second connection is refused.
TEST_F(BrilloDBusTest, ClaimingANameTwiceSucceedsAndAnotherConnectionIsRefused) {
  // Connect attaches to the calling thread's message loop, so this thread needs an executor before
  // either bus connects.
  base::SingleThreadTaskExecutor executor;
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  auto first = std::make_shared<dbus::Bus>(options);
  auto second = std::make_shared<dbus::Bus>(options);
  ASSERT_TRUE(first->Connect());
  ASSERT_TRUE(second->Connect());
  // Per bus.h, an empty string means no connection owns the name yet.
  EXPECT_EQ(first->GetNameOwner(kService), "");
  EXPECT_TRUE(first->RequestOwnershipAndBlock(kService, dbus::Bus::REQUIRE_PRIMARY));
  EXPECT_TRUE(first->RequestOwnershipAndBlock(kService, dbus::Bus::REQUIRE_PRIMARY));
  EXPECT_EQ(first->GetNameOwner(kService), first->GetUniqueName());
  // The capture starts just before the refused claim, so exactly one matching log line is
  // expected.
  logging::testing::LogCapture log;
  EXPECT_FALSE(second->RequestOwnershipAndBlock(kService, dbus::Bus::REQUIRE_PRIMARY));
  EXPECT_EQ(log.CountContaining("Failed to own kel.test.Service"), 1u);
  // After the first owner releases the name, the second connection's claim succeeds.
  EXPECT_TRUE(first->ReleaseOwnership(kService));
  EXPECT_TRUE(second->RequestOwnershipAndBlock(kService, dbus::Bus::REQUIRE_PRIMARY));
  second->ShutdownAndBlock();
  first->ShutdownAndBlock();
}

TEST_F(BrilloDBusTest, ProxyReportsSubscriptionsAndDeliversSignalsOnItsThread) {
  // With the service absent the subscription is reported as failed; with it present, as
  // succeeded, and its signals reach the handler.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    std::unique_ptr<kel::testing::FakePowerManager> fake;
    if (present) {
      // The fake starts only for the "present" pass, so in the other pass the power manager name
      // has no owner on the private bus.
      fake = kel::testing::FakePowerManager::Start(5);
      ASSERT_TRUE(fake);
    }
    base::SingleThreadTaskExecutor executor;
    base::RunLoop loop;
    dbus::Bus::Options options;
    options.bus_type = dbus::Bus::SYSTEM;
    auto bus = std::make_shared<dbus::Bus>(options);
    ASSERT_TRUE(bus->Connect());
    dbus::ObjectProxy* proxy = bus->GetObjectProxy("org.chromium.PowerManager",
                                                   dbus::ObjectPath("/org/chromium/PowerManager"));
    std::optional<int32_t> received;
    // The handler must be registered before ConnectToSignal, because ConnectToSignal subscribes
    // only the handlers registered so far.
    proxy->proxy()
        .uponSignal("HdmiVolumeChanged")
        .onInterface("org.chromium.PowerManager")
        .call([&](int32_t v) {
          received = v;
          loop.Quit();
        });
    std::vector<std::tuple<std::string, std::string, bool>> reports;
    proxy->ConnectToSignal(
        "org.chromium.PowerManager", "HdmiVolumeChanged",
        base::BindOnce([](decltype(reports)* r, const std::string& i, const std::string& s,
                          bool ok) { r->emplace_back(i, s, ok); },
                       &reports));
    // The report is posted to the origin thread, so it arrives only once pending tasks run.
    base::RunLoop().RunUntilIdle();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::make_tuple(std::string("org.chromium.PowerManager"),
                                          std::string("HdmiVolumeChanged"), present));
    if (present) {
      fake->EmitVolumeChanged(33);
      // The handler quits this loop after storing the value, so Run returns once the signal has
      // been delivered.
      loop.Run();
      EXPECT_EQ(received, 33);
    }
    bus->ShutdownAndBlock();
  }
}

// The completion callback fires only after both handlers run. A non-fatal failure makes the
// outcome false and is logged as an error, and an empty sequencer completes at once with true.
TEST(AsyncEventSequencerTest, CompletionWaitsForEveryHandlerAndReportsNonFatalFailures) {
  auto sequencer = std::make_shared<AsyncEventSequencer>();
  auto first = sequencer->GetHandler("first failed", false);
  auto second = sequencer->GetHandler("second failed", false);
  std::optional<bool> outcome;
  sequencer->OnAllTasksCompletedCall(
      base::BindOnce([](std::optional<bool>* o, bool ok) { *o = ok; }, &outcome));
  logging::testing::LogCapture capture;
  first.Run(true);
  EXPECT_FALSE(outcome.has_value());
  second.Run(false);
  EXPECT_EQ(outcome, false);
  EXPECT_TRUE(capture.Contains(logging::LOGGING_ERROR, "second failed"));

  auto empty = std::make_shared<AsyncEventSequencer>();
  std::optional<bool> at_once;
  empty->OnAllTasksCompletedCall(
      base::BindOnce([](std::optional<bool>* o, bool ok) { *o = ok; }, &at_once));
  EXPECT_EQ(at_once, true);
}

TEST(AsyncEventSequencerDeathTest, FatalHandlerAbortsWithItsMessage) {
  auto sequencer = std::make_shared<AsyncEventSequencer>();
  auto handler = sequencer->GetHandler("Register() failed ", true);
  sequencer->OnAllTasksCompletedCall(AsyncEventSequencer::GetDefaultCompletionAction());
  // The parentheses are escaped because EXPECT_DEATH treats the message as a regular expression.
  EXPECT_DEATH(handler.Run(false), "Register\\(\\) failed ");
}

}  // namespace
