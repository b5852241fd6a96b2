// The audio HAL service: serves the devices factory as "default" and registers the platform's
// passthrough effects factory and sound-trigger HAL from this one process.
//
// The product never stops. Against the stand-ins, whose HIDL pool can be stopped, SIGTERM (or
// SIGINT) stops the pool, and the process then releases its services in order and exits 0, so
// that tests can start and stop it cleanly; an Android tree builds none of that.

#include <binder/ProcessState.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LegacySupport.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "devices_factory.h"

using ::android::OK;
using ::android::ProcessState;
using ::android::sp;
using ::android::hardware::configureRpcThreadpool;
using ::android::hardware::joinRpcThreadpool;
using ::android::hardware::registerPassthroughServiceImplementation;
using ::android::hardware::audio::V6_0::IDevicesFactory;
using ::android::hardware::audio::V6_0::implementation::DevicesFactory;

#ifdef KEL_HIDL_ORDERLY_STOP
namespace {

// Waits for a stop signal on its own thread (the signals are blocked everywhere else), so that
// the pool is stopped outside a signal handler.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&mSignals);
    sigaddset(&mSignals, SIGTERM);
    sigaddset(&mSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &mSignals, nullptr);
    mThread = std::thread([this] {
      int signal = 0;
      while (sigwait(&mSignals, &signal) != 0) {
      }
      if (!mQuit.load()) ::android::hardware::stopRpcThreadpool();
    });
  }
  ~StopSignals() {
    // Wakes the waiter if the pool ended without a signal.
    mQuit.store(true);
    pthread_kill(mThread.native_handle(), SIGTERM);
    mThread.join();
  }

 private:
  sigset_t mSignals;
  std::atomic<bool> mQuit{false};
  std::thread mThread;
};

}  // namespace
#endif

int main() {
#ifdef KEL_HIDL_ORDERLY_STOP
  // Before any thread starts, so that every thread inherits the blocked signals.
  StopSignals stopSignals;
#endif

  ProcessState::initWithDriver("/dev/vndbinder");
  ProcessState::self()->startThreadPool();
  configureRpcThreadpool(16, true /*callerWillJoin*/);

  sp<IDevicesFactory> factory = new DevicesFactory();
  if (factory->registerAsService("default") != OK ||
      registerPassthroughServiceImplementation("android.hardware.audio.effect@6.0::IEffectsFactory",
                                               "default") != OK ||
      registerPassthroughServiceImplementation("android.hardware.soundtrigger@2.2::ISoundTriggerHw",
                                               "default") != OK) {
    factory.clear();
    return -EINVAL;
  }

  joinRpcThreadpool();
  return 0;
}
