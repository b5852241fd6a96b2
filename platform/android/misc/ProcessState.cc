/*
 * Keeps one ProcessState for the whole process. The first initWithDriver or self call creates it,
 * and it is never freed. One mutex guards both its creation and its thread-pool flag.
 */
#include <binder/ProcessState.h>

#include <mutex>

namespace android {

namespace {
std::mutex g_mutex;
// Lives for the process, as the platform's does.
ProcessState* g_process = nullptr;
}  // namespace

ProcessState::ProcessState(const char* driver) : mDriverName(driver) {}

sp<ProcessState> ProcessState::initWithDriver(const char* driver) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_process == nullptr) {
    g_process = new ProcessState(driver != nullptr ? driver : "/dev/binder");
    // This extra strong reference keeps the object alive after every returned sp is dropped.
    g_process->incStrong(&g_process);  // never released
  }
  return sp<ProcessState>(g_process);
}

// Passes /dev/binder, so if self() is called first, that becomes the driver.
sp<ProcessState> ProcessState::self() { return initWithDriver("/dev/binder"); }

void ProcessState::startThreadPool() {
  std::lock_guard<std::mutex> lock(g_mutex);
  mThreadPoolStarted = true;
}

bool ProcessState::isThreadPoolStarted() const {
  std::lock_guard<std::mutex> lock(g_mutex);
  return mThreadPoolStarted;
}

}  // namespace android
