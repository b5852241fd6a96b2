/*
 * Keeps one process-wide registry of services keyed by descriptor and name, plus passthrough
 * factories and the RPC pool's stopped flag, all under one mutex whose condition variable wakes
 * waiters on registration and pool changes. Lookup tries the local table, then a socket served by
 * another process, then waits for a local registration. Objects leaving the table are released
 * after the lock is dropped, because their destructors may call back into the registry.
 */
#include <dlfcn.h>
#include <hidl/HidlRemoteService.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LegacySupport.h>
#include <hidl/hidl_testing.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace android::hardware {

using ::android::hidl::base::V1_0::IBase;

namespace {

// joined counts the threads now blocked in joinRpcThreadpool; get_service_wait bounds each of the
// waits in getRawServiceInternal.
struct Runtime {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, sp<IBase>> services;
  std::map<std::string, PassthroughFactory> factories;
  std::chrono::milliseconds get_service_wait{5000};
  bool pool_stopped = false;
  size_t joined = 0;
};

Runtime& GetRuntime() {
  // Never destroyed: services may still be released from static destructors of other libraries.
  static Runtime* runtime = new Runtime;
  return *runtime;
}

}  // namespace

status_t configureRpcThreadpool(size_t maxThreads, bool /*callerWillJoin*/) {
  // Only a zero thread count is refused; callerWillJoin is ignored and no thread is started here.
  return maxThreads == 0 ? BAD_VALUE : OK;
}

void joinRpcThreadpool() {
  Runtime& rt = GetRuntime();
  std::unique_lock<std::mutex> lock(rt.mutex);
  ++rt.joined;
  // Wakes WaitForJoinedRpcThreads, which waits on the same condition for this count.
  rt.changed.notify_all();
  // Blocks until stopRpcThreadpool; if the pool is already stopped, it returns at once.
  rt.changed.wait(lock, [&] { return rt.pool_stopped; });
  --rt.joined;
  rt.changed.notify_all();
}

void stopRpcThreadpool() {
  {
    Runtime& rt = GetRuntime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    rt.pool_stopped = true;
    rt.changed.notify_all();
  }
  // Serving other processes stops with the pool: no new client, every connection closed and
  // the objects it held released.
  remote::stopExports();
}

void resumeRpcThreadpool() {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  rt.pool_stopped = false;
}

namespace details {

status_t registerAsServiceInternal(const sp<IBase>& service, const std::string& descriptor,
                                   const std::string& name) {
  if (service == nullptr || descriptor.empty() || name.empty()) return BAD_VALUE;
  Runtime& rt = GetRuntime();
  sp<IBase> replaced;
  {
    std::lock_guard<std::mutex> lock(rt.mutex);
    // operator[] creates an empty slot for a new pair, so first registration and replacement take
    // the same path.
    sp<IBase>& slot = rt.services[{descriptor, name}];
    replaced = std::move(slot);  // released outside the lock: its destructor may call back in
    slot = service;
    rt.changed.notify_all();
  }
  const status_t exported = remote::exportService(service, descriptor, name);
  // A failed export leaves the pair unregistered; it is not restored to the service it held
  // before.
  if (exported != OK) {
    std::lock_guard<std::mutex> lock(rt.mutex);
    replaced = std::move(rt.services[{descriptor, name}]);
    rt.services.erase({descriptor, name});
  }
  return exported;
}

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& name, bool wait) {
  Runtime& rt = GetRuntime();
  std::unique_lock<std::mutex> lock(rt.mutex);
  auto find = [&]() -> sp<IBase> {
    auto it = rt.services.find({descriptor, name});
    return it == rt.services.end() ? nullptr : it->second;
  };
  sp<IBase> found = find();
  if (found == nullptr) {
    // Served by another process? Waits there for the service's socket instead.
    const auto remoteWait = wait ? rt.get_service_wait : std::chrono::milliseconds(0);
    // Unlocked during the remote attempt, so registrations and other lookups are not held up for
    // the whole wait.
    lock.unlock();
    found = remote::connectService(descriptor, name, remoteWait);
    if (found != nullptr) return found;
    lock.lock();
    // Looked up again, because a local registration may have landed while the lock was dropped.
    found = find();
  }
  if (found == nullptr && wait) {
    // With wait, the socket wait and this wait add up: at the default 5000 ms a lookup can take
    // about 10 s before it returns null. The predicate stores the match in found.
    rt.changed.wait_for(lock, rt.get_service_wait, [&] { return (found = find()) != nullptr; });
  }
  return found;
}

}  // namespace details

void setPassthroughFactory(const std::string& interfaceName, PassthroughFactory factory) {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  // An empty factory removes the entry, so later registrations fall back to the library.
  if (factory) {
    rt.factories[interfaceName] = std::move(factory);
  } else {
    rt.factories.erase(interfaceName);
  }
}

namespace {

// "pkg@1.0::IFoo" -> library "pkg@1.0-impl.so", entry point "HIDL_FETCH_IFoo".
sp<IBase> FetchFromLibrary(const std::string& interfaceName, const std::string& serviceName) {
  size_t sep = interfaceName.find("::");
  // A name without "::" has no library to derive, so it yields null.
  if (sep == std::string::npos) return nullptr;
  std::string library = interfaceName.substr(0, sep) + "-impl.so";
  std::string symbol = "HIDL_FETCH_" + interfaceName.substr(sep + 2);
  // The partitions' library folders, relative to the working directory: under "/" on a device,
  // under the build directory in tests. Kept loaded: the implementation's code must outlive the
  // service it returns.
  void* handle = nullptr;
  // The first folder whose library loads wins, so odm comes before vendor and vendor before
  // system.
  for (const char* dir : {"odm/lib64/hw/", "vendor/lib64/hw/", "system/lib64/hw/"}) {
    handle = dlopen((dir + library).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
  }
  if (handle == nullptr) return nullptr;
  using Fetch = IBase* (*)(const char*);
  auto fetch = reinterpret_cast<Fetch>(dlsym(handle, symbol.c_str()));
  if (fetch == nullptr) return nullptr;
  // The fetch function's raw pointer is adopted into a strong pointer; a null result becomes
  // NAME_NOT_FOUND in the caller.
  return sp<IBase>(fetch(serviceName.c_str()));
}

}  // namespace

status_t registerPassthroughServiceImplementation(const std::string& interfaceName,
                                                  const std::string& serviceName) {
  PassthroughFactory factory;
  {
    Runtime& rt = GetRuntime();
    std::lock_guard<std::mutex> lock(rt.mutex);
    auto it = rt.factories.find(interfaceName);
    // The factory is copied so it runs without the lock held: it may register services itself, and
    // the mutex is not recursive.
    if (it != rt.factories.end()) factory = it->second;
  }
  sp<IBase> service = factory ? factory(serviceName) : FetchFromLibrary(interfaceName, serviceName);
  if (service == nullptr) return NAME_NOT_FOUND;
  return details::registerAsServiceInternal(service, interfaceName, serviceName);
}

namespace testing {

bool UnregisterService(const std::string& descriptor, const std::string& name) {
  // Unexported first, so no client in another process can reach the service while it is being
  // removed.
  remote::unexportService(descriptor, name);
  Runtime& rt = GetRuntime();
  sp<IBase> removed;
  std::lock_guard<std::mutex> lock(rt.mutex);
  auto it = rt.services.find({descriptor, name});
  if (it == rt.services.end()) return false;
  removed = std::move(it->second);
  rt.services.erase(it);
  // removed is released after the lock (declared before the guard).
  return true;
}

void ResetServiceRegistry() {
  remote::stopExports();
  Runtime& rt = GetRuntime();
  std::map<std::pair<std::string, std::string>, sp<IBase>> removed;
  std::map<std::string, PassthroughFactory> removed_factories;
  std::lock_guard<std::mutex> lock(rt.mutex);
  // The tables are swapped into locals declared before the guard, so every service and factory is
  // released only after the lock is dropped.
  removed.swap(rt.services);
  removed_factories.swap(rt.factories);
}

void SetGetServiceWait(std::chrono::milliseconds wait) {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  rt.get_service_wait = wait;
}

size_t JoinedRpcThreads() {
  Runtime& rt = GetRuntime();
  std::lock_guard<std::mutex> lock(rt.mutex);
  return rt.joined;
}

bool WaitForJoinedRpcThreads(size_t count, std::chrono::milliseconds timeout) {
  Runtime& rt = GetRuntime();
  std::unique_lock<std::mutex> lock(rt.mutex);
  // True once at least count threads have joined, false if the timeout passes first.
  return rt.changed.wait_for(lock, timeout, [&] { return rt.joined >= count; });
}

}  // namespace testing
}  // namespace android::hardware
