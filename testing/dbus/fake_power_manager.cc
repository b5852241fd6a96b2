/*
 * Serves a fake power manager on the system bus from a dedicated thread. Impl::Start spawns a
 * thread running Main and blocks on a promise until Main has connected, registered
 * PowerManagerObject and claimed the service name, or has failed. Later calls from other threads
 * either use the shared atomics directly (SetVolume, volume_queries) or go through Post. Post
 * queues a task on that thread's runner, so signals are always emitted from the bus thread.
 * Destroying Impl posts the run loop's quit closure and joins the thread; Main then tears down the
 * object and shuts the bus down.
 */
#include "fake_power_manager.h"

#include <base/functional/bind.h>
#include <base/logging.h>
#include <base/run_loop.h>
#include <base/task/single_thread_task_executor.h>
#include <dbus/bus.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <future>
#include <thread>

#include "power_manager_adaptor.h"  // generated from the power manager's interface description

namespace kel::testing {

namespace {
constexpr char kServiceName[] = "org.chromium.PowerManager";
constexpr char kObjectPath[] = "/org/chromium/PowerManager";
}  // namespace

// Lives on the fake's own thread; every bus operation happens there.
class PowerManagerObject final : public org::chromium::PowerManager_adaptor {
 public:
  // volume and queries point into Impl, which owns this object and outlives it. The two control
  // methods go on the same sdbus object the generated adaptor uses. finishRegistration comes after
  // both registerMethod calls.
  PowerManagerObject(sdbus::IObject& object, std::atomic<int32_t>* volume,
                     std::atomic<int>* queries)
      : PowerManager_adaptor(object), object_(object), volume_(volume), queries_(queries) {
    object_.registerMethod("SetHdmiVolume")
        .onInterface(FakePowerManager::kControlInterface)
        .withInputParamNames("volume")
        .implementedAs([this](const int32_t& v) { Volume(v); });
    object_.registerMethod("SetHdmiMute")
        .onInterface(FakePowerManager::kControlInterface)
        .withInputParamNames("muted")
        .implementedAs([this](const bool& muted) { emitHdmiMuteChanged(muted); });
    object_.finishRegistration();
  }

  void Volume(int32_t v) {
    // The volume is stored before emitting, so a client that calls GetHdmiVolume on receiving
    // HdmiVolumeChanged already sees the new value.
    volume_->store(v);
    emitHdmiVolumeChanged(v);
  }

 private:
  int32_t GetHdmiVolume() override {
    // Each answered GetHdmiVolume is counted here; volume_queries reports this count.
    ++*queries_;
    return volume_->load();
  }

  sdbus::IObject& object_;
  std::atomic<int32_t>* volume_;
  std::atomic<int>* queries_;
};

class FakePowerManager::Impl {
 public:
  ~Impl() {
    // runner_ is null only when Start failed, and in that case the thread has already been joined.
    // Quitting by a posted task makes the run loop exit on its own thread, where Main's teardown
    // then runs.
    if (runner_) runner_->PostTask(FROM_HERE, quit_);
    if (thread_.joinable()) thread_.join();
  }

  bool Start(int32_t volume) {
    volume_ = volume;
    // started lives on this stack frame and is captured by reference. This works because
    // result.get() blocks until Main calls set_value, which each of Main's paths does once before
    // returning or running the loop.
    std::promise<bool> started;
    auto result = started.get_future();
    thread_ = std::thread([this, &started] { Main(&started); });
    if (!result.get()) {
      // On failure Main has already returned, so this join only collects the finished thread.
      thread_.join();
      return false;
    }
    return true;
  }

  void Post(base::OnceCallback<void(PowerManagerObject*)> action) {
    // Needs a successful Start, since runner_ is set only then. object_ is read on the bus thread
    // when the task runs, not when it is posted.
    runner_->PostTask(FROM_HERE,
                      base::BindOnce(
                          [](Impl* self, base::OnceCallback<void(PowerManagerObject*)> a) {
                            std::move(a).Run(self->object_.get());
                          },
                          this, std::move(action)));
  }

  // Shared with the bus thread. unique_name_ is written by Main before set_value(true), so it is
  // ready once Start has returned.
  std::atomic<int32_t> volume_{0};
  std::atomic<int> queries_{0};
  std::string unique_name_;

 private:
  void Main(std::promise<bool>* started) {
    // The executor must exist before the RunLoop, and it supplies the task runner that Post and
    // ~Impl use.
    base::SingleThreadTaskExecutor executor;
    base::RunLoop run_loop;
    dbus::Bus::Options options;
    options.bus_type = dbus::Bus::SYSTEM;
    auto bus = std::make_shared<dbus::Bus>(options);
    if (!bus->Connect()) {
      started->set_value(false);
      return;
    }
    try {
      sdbus_object_ = sdbus::createObject(bus->connection(), kObjectPath);
      object_ = std::make_unique<PowerManagerObject>(*sdbus_object_, &volume_, &queries_);
    } catch (const sdbus::Error& e) {
      LOG(ERROR) << "fake power manager: " << e.what();
      started->set_value(false);
      return;
    }
    // The name is claimed only after the object is registered, so the first caller finds the
    // methods in place. Failing to become primary owner fails Start.
    if (!bus->RequestOwnershipAndBlock(kServiceName, dbus::Bus::REQUIRE_PRIMARY)) {
      object_.reset();
      sdbus_object_.reset();
      started->set_value(false);
      return;
    }
    unique_name_ = bus->GetUniqueName();
    // runner_ and quit_ are set before set_value(true), so Post and ~Impl can use them as soon as
    // Start returns.
    runner_ = executor.task_runner();
    quit_ = run_loop.QuitClosure();
    started->set_value(true);
    run_loop.Run();
    // After the quit, the adaptor object goes before the sdbus object it references, and both go
    // before the bus is shut down.
    object_.reset();
    sdbus_object_.reset();
    bus->ShutdownAndBlock();
  }

  std::thread thread_;
  scoped_refptr<base::SingleThreadTaskRunner> runner_;
  base::RepeatingClosure quit_;
  std::unique_ptr<sdbus::IObject> sdbus_object_;
  std::unique_ptr<PowerManagerObject> object_;
};

FakePowerManager::FakePowerManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakePowerManager::~FakePowerManager() = default;

std::unique_ptr<FakePowerManager> FakePowerManager::Start(int32_t volume) {
  auto impl = std::make_unique<Impl>();
  // A failed start yields null; the Impl is destroyed with nothing left to stop.
  if (!impl->Start(volume)) return nullptr;
  return std::unique_ptr<FakePowerManager>(new FakePowerManager(std::move(impl)));
}

// Changes only the stored value: no signal and no bus call. It takes effect on the next
// GetHdmiVolume.
void FakePowerManager::SetVolume(int32_t volume) { impl_->volume_ = volume; }

void FakePowerManager::EmitVolumeChanged(int32_t volume) {
  // Returns once the task is queued; the store and the signal happen later on the bus thread.
  impl_->Post(base::BindOnce([](int32_t v, PowerManagerObject* o) { o->Volume(v); }, volume));
}

void FakePowerManager::EmitMuteChanged(bool muted) {
  impl_->Post(
      base::BindOnce([](bool m, PowerManagerObject* o) { o->emitHdmiMuteChanged(m); }, muted));
}

// Reads the atomic that PowerManagerObject increments on the bus thread.
int FakePowerManager::volume_queries() const { return impl_->queries_; }

std::string FakePowerManager::unique_name() const { return impl_->unique_name_; }

}  // namespace kel::testing
