#pragma once

// Test hooks of the HIDL runtime.

#ifdef KEL_HIDE_STANDIN_EXTRAS
#error "a test hook of the stand-in: the platform has no such header"
#endif

#include <chrono>
#include <string>

namespace android::hardware::testing {

// Removes one registration; false when there was none.
bool UnregisterService(const std::string& descriptor, const std::string& name);
// Removes every registration and passthrough factory.
void ResetServiceRegistry();
// How long getService() waits for a registration (default 5 s).
void SetGetServiceWait(std::chrono::milliseconds wait);
// Threads currently inside joinRpcThreadpool().
size_t JoinedRpcThreads();
// Waits until at least count threads are inside joinRpcThreadpool(); false on time-out.
bool WaitForJoinedRpcThreads(size_t count, std::chrono::milliseconds timeout);

}  // namespace android::hardware::testing
