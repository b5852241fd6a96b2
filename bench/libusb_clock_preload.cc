// A preload library for a benchmark's daemon: counts the CPU time the process's threads spend
// inside libusb (and so in the USB link under it: under umockdev, the emulated usbfs and its
// socket round trips), less the time in the daemon's own callbacks that libusb calls from there
// (transfer completions, hot-plug), so that the daemon's own CPU time is the rest.
//
// KEL_LIBUSB_CLOCK_FILE names a file of at least 16 bytes that the benchmark has made: two 64-bit
// counters, updated atomically, are kept there: the total in nanoseconds, and the turns of the
// USB event loop (calls that handle events). Without it the library only passes the calls on.
#include <dlfcn.h>
#include <fcntl.h>
#include <libusb.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

std::atomic<uint64_t>* Counter() {
  static std::atomic<uint64_t>* counter = []() -> std::atomic<uint64_t>* {
    const char* path = std::getenv("KEL_LIBUSB_CLOCK_FILE");
    if (!path) return nullptr;
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* map = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return map == MAP_FAILED ? nullptr : static_cast<std::atomic<uint64_t>*>(map);
  }();
  return counter;
}

uint64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// This thread's place: how deep in libusb calls (libusb calls itself through its exported
// names), and since when the clock runs.
thread_local int t_depth = 0;
thread_local uint64_t t_since = 0;

void Add(uint64_t ns) {
  if (std::atomic<uint64_t>* counter = Counter()) counter->fetch_add(ns, std::memory_order_relaxed);
}

void CountTurn() {
  if (std::atomic<uint64_t>* counter = Counter())
    counter[1].fetch_add(1, std::memory_order_relaxed);
}

// Runs a libusb call with the clock running (once, for the outermost call).
template <typename Next, typename... Args>
auto Timed(Next next, Args... args) {
  if (t_depth++ == 0) t_since = ThreadCpuNs();
  const auto result = next(args...);
  if (--t_depth == 0) Add(ThreadCpuNs() - t_since);
  return result;
}

// Runs the daemon's callback with the clock stopped.
template <typename Fn>
void Outside(Fn&& fn) {
  const int depth = t_depth;
  if (depth > 0) Add(ThreadCpuNs() - t_since);
  t_depth = 0;
  fn();
  t_depth = depth;
  if (depth > 0) t_since = ThreadCpuNs();
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The daemon's own completion callbacks of the transfers it submitted.
std::mutex g_lock;
std::unordered_map<libusb_transfer*, libusb_transfer_cb_fn>& Callbacks() {
  static auto* callbacks = new std::unordered_map<libusb_transfer*, libusb_transfer_cb_fn>;
  return *callbacks;
}

void LIBUSB_CALL TransferDone(libusb_transfer* transfer) {
  libusb_transfer_cb_fn callback = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Callbacks().find(transfer);
    if (it != Callbacks().end()) {
      callback = it->second;
      Callbacks().erase(it);
    }
  }
  // As it was: the callback may look at it, submit it again or free it.
  transfer->callback = callback;
  if (callback) Outside([&] { callback(transfer); });
}

struct Hotplug {
  libusb_hotplug_callback_fn callback;
  void* data;
};

int LIBUSB_CALL HotplugEvent(libusb_context* context, libusb_device* device,
                             libusb_hotplug_event event, void* data) {
  auto* hotplug = static_cast<Hotplug*>(data);
  int result = 0;
  Outside([&] { result = hotplug->callback(context, device, event, hotplug->data); });
  return result;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
  static auto next = Next<decltype(&libusb_submit_transfer)>("libusb_submit_transfer");
  // Only the daemon's own transfers: libusb's synchronous calls submit theirs from inside.
  if (t_depth == 0 && transfer->callback && transfer->callback != TransferDone) {
    std::lock_guard<std::mutex> lock(g_lock);
    Callbacks()[transfer] = transfer->callback;
    transfer->callback = TransferDone;
  }
  const int result = Timed(next, transfer);
  if (result != 0 && transfer->callback == TransferDone) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Callbacks().find(transfer);
    if (it != Callbacks().end()) {
      transfer->callback = it->second;
      Callbacks().erase(it);
    }
  }
  return result;
}

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* context, int events, int flags,
                                                 int vendor, int product, int device_class,
                                                 libusb_hotplug_callback_fn callback, void* data,
                                                 libusb_hotplug_callback_handle* handle) {
  static auto next =
      Next<decltype(&libusb_hotplug_register_callback)>("libusb_hotplug_register_callback");
  // Kept for the life of the process: libusb may call it until the context goes.
  static std::vector<std::unique_ptr<Hotplug>> hotplugs;
  Hotplug* hotplug;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    hotplugs.push_back(std::make_unique<Hotplug>(Hotplug{callback, data}));
    hotplug = hotplugs.back().get();
  }
  return Timed(next, context, events, flags, vendor, product, device_class,
               static_cast<libusb_hotplug_callback_fn>(HotplugEvent), static_cast<void*>(hotplug),
               handle);
}

#define KEL_TIMED(type, name, params, args)          \
  type LIBUSB_CALL name params {                     \
    static auto next = Next<decltype(&name)>(#name); \
    return Timed args;                               \
  }

KEL_TIMED(int, libusb_init, (libusb_context * *context), (next, context))
KEL_TIMED(ssize_t, libusb_get_device_list, (libusb_context * context, libusb_device*** list),
          (next, context, list))
KEL_TIMED(int, libusb_open, (libusb_device * device, libusb_device_handle** handle),
          (next, device, handle))
KEL_TIMED(int, libusb_get_active_config_descriptor,
          (libusb_device * device, libusb_config_descriptor** config), (next, device, config))
KEL_TIMED(int, libusb_get_string_descriptor_ascii,
          (libusb_device_handle * handle, uint8_t index, unsigned char* data, int length),
          (next, handle, index, data, length))
KEL_TIMED(int, libusb_clear_halt, (libusb_device_handle * handle, unsigned char endpoint),
          (next, handle, endpoint))
KEL_TIMED(int, libusb_reset_device, (libusb_device_handle * handle), (next, handle))
KEL_TIMED(int, libusb_cancel_transfer, (libusb_transfer * transfer), (next, transfer))
KEL_TIMED(int, libusb_bulk_transfer,
          (libusb_device_handle * handle, unsigned char endpoint, unsigned char* data, int length,
           int* transferred, unsigned int timeout),
          (next, handle, endpoint, data, length, transferred, timeout))

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, timeval* tv) {
  static auto next = Next<decltype(&libusb_handle_events_timeout)>("libusb_handle_events_timeout");
  if (t_depth == 0) CountTurn();
  return Timed(next, context, tv);
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* context, timeval* tv,
                                                       int* completed) {
  static auto next = Next<decltype(&libusb_handle_events_timeout_completed)>(
      "libusb_handle_events_timeout_completed");
  if (t_depth == 0) CountTurn();
  return Timed(next, context, tv, completed);
}

#undef KEL_TIMED

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  static auto next = Next<decltype(&libusb_close)>("libusb_close");
  if (t_depth++ == 0) t_since = ThreadCpuNs();
  next(handle);
  if (--t_depth == 0) Add(ThreadCpuNs() - t_since);
}

}  // extern "C"
