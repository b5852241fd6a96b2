// The simulator's shared core: the state of every device behind one lock, the worker that runs
// delayed actions, the usbdevfs request handling umockdev calls, and the URB and opening records.
// Internal to the simulator.
#ifndef TESTING_CAMERA_SIM_SIM_CORE_H_
#define TESTING_CAMERA_SIM_SIM_CORE_H_

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_sim.h"

namespace camera_sim {

// Shared by the simulator, its devices and the ioctl handlers. `mu` guards every device's
// state. umockdev calls are never made with `mu` held: the testbed waits for its worker
// thread, which may be inside one of our handlers waiting for `mu`.
struct SimCore {
  using Clock = std::chrono::steady_clock;
  // A link that handed over a URB this recently counts as busy (see Options::busy_reap_hold).
  static constexpr std::chrono::milliseconds kBusyLink{20};

  struct Completion {
    UMockdevIoctlClient* client;
    long result;
    int error;
    std::vector<gpointer> unrefs;
  };

  struct Handler {
    SimCore* core;
    std::shared_ptr<SimDevice> device;
    UMockdevIoctlBase* base = nullptr;
  };

  // Holds `mu`; completions queued meanwhile are sent once it is released.
  class Locked {
   public:
    explicit Locked(SimCore* core) : core_(core), lock_(core->mu) {}
    ~Locked() {
      std::vector<Completion> completions;
      completions.swap(core_->completions);
      core_->changed.notify_all();
      lock_.unlock();
      for (auto& c : completions) {
        umockdev_ioctl_client_complete(c.client, c.result, c.error);
        g_object_unref(c.client);
        for (gpointer p : c.unrefs) g_object_unref(p);
      }
    }

   private:
    SimCore* core_;
    std::unique_lock<std::mutex> lock_;
  };

  explicit SimCore(Simulator::Options opts) : options(opts) {
    worker = std::thread([this] { RunWorker(); });
  }

  ~SimCore() { StopWorker(); }

  void StopWorker() {
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      stopping = true;
    }
    actions_cv.notify_all();
    if (worker.joinable()) worker.join();
    // Actions left unrun may hold devices, which hold this core: drop them, outside the lock.
    std::multimap<Clock::time_point, std::function<void()>> left;
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      left.swap(actions);
    }
  }

  void Complete(UMockdevIoctlClient* client, long result, int error,
                std::vector<gpointer> unrefs = {}) {
    g_object_ref(client);
    completions.push_back({client, result, error, std::move(unrefs)});
  }

  void Post(std::chrono::microseconds delay, std::function<void()> action) {
    {
      std::lock_guard<std::mutex> lock(actions_mu);
      actions.emplace(Clock::now() + delay, std::move(action));
    }
    actions_cv.notify_all();
  }

  void RunWorker() {
    std::unique_lock<std::mutex> lock(actions_mu);
    while (!stopping) {
      if (actions.empty()) {
        actions_cv.wait(lock);
        continue;
      }
      auto first = actions.begin();
      if (first->first > Clock::now()) {
        actions_cv.wait_until(lock, first->first);
        continue;
      }
      std::function<void()> action = std::move(first->second);
      actions.erase(first);
      lock.unlock();
      action();
      lock.lock();
    }
  }

  // Hands the oldest reapable URB to a waiting reap, if both exist.
  static void FinishReapLocked(SimCore* core, SimDevice::Client* client);
  static gboolean HandleIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data);
  static void ClientVanished(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer data);
  static void Submit(SimCore* core, SimDevice* device, SimDevice::Client* client,
                     UMockdevIoctlClient* ioctl_client, UMockdevIoctlData* arg);
  static void Control(SimDevice* device, SimDevice::Urb* urb);

  const Simulator::Options options;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Completion> completions;
  std::map<uint8_t, std::shared_ptr<SimDevice>> devices;
  uint64_t reap_generation = 0;

  std::mutex testbed_mu;  // serialises testbed calls; never taken inside `mu`
  UMockdevTestbed* testbed = nullptr;
  std::map<std::string, std::unique_ptr<Handler>> handlers;  // by device node
  std::vector<std::unique_ptr<Handler>> retired_handlers;
  Simulator* simulator = nullptr;

  std::mutex actions_mu;
  std::condition_variable actions_cv;
  std::multimap<Clock::time_point, std::function<void()>> actions;
  bool stopping = false;
  std::thread worker;
};

struct SimDevice::Urb {
  UMockdevIoctlData* urb = nullptr;     // the host's struct usbdevfs_urb (owned ref)
  UMockdevIoctlData* buffer = nullptr;  // its data buffer (owned ref), null when empty
  size_t record = 0;                    // index into transfers_
  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
  uint8_t endpoint() const { return fields()->endpoint; }
  ~Urb() {
    if (buffer) g_object_unref(buffer);
    if (urb) g_object_unref(urb);
  }
};

struct SimDevice::Client {
  // umockdev keeps no reference to a client whose request is left pending, so each opening
  // holds one until it vanishes.
  explicit Client(UMockdevIoctlClient* c)
      : client(G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(c), umockdev_ioctl_client_get_type(),
                                          UMockdevIoctlClient)) {}
  ~Client() {
    if (reap_arg) g_object_unref(reap_arg);
    g_object_unref(client);
  }
  int handle = 0;
  UMockdevIoctlClient* client = nullptr;
  std::vector<std::unique_ptr<Urb>> in_flight;
  std::deque<std::unique_ptr<Urb>> reapable;
  UMockdevIoctlData* reap_arg = nullptr;  // owned ref while a reap waits
  uint64_t reap_generation = 0;
  std::chrono::steady_clock::time_point last_reaped;  // when a reap last handed over a URB
};

}  // namespace camera_sim

#endif  // TESTING_CAMERA_SIM_SIM_CORE_H_
