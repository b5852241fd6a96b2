#pragma once

// The library's IKelInputManager service: the queue that carries host input to Android. The
// input devices write batches of CompatEvent with requestWrite; Android's reader fetches the
// queue with configureClientInboxSyncReadWrite and maps it from the descriptor.

#include <fmq/EventFlag.h>
#include <fmq/MessageQueue.h>
#include <vendor/kel/input/1.0/IKelInputManager.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace peloos {

using ::vendor::kel::input::V1_0::CompatEvent;

// The virtual devices the records come from.
inline constexpr int32_t kDeviceKeyboard = -5;
inline constexpr int32_t kDevicePointer = -6;
inline constexpr int32_t kDeviceTouch = -7;
inline constexpr int32_t kDeviceGamepad = -8;
// The queue's event-flag bits, and its size in records.
inline constexpr uint32_t kEventFlagRead =
    static_cast<uint32_t>(::vendor::kel::input::V1_0::EventFlagBits::READ);
inline constexpr uint32_t kEventFlagWrite =
    static_cast<uint32_t>(::vendor::kel::input::V1_0::EventFlagBits::WRITE);
inline constexpr size_t kQueueElements = 16384;

class KelInputManager : public ::vendor::kel::input::V1_0::IKelInputManager {
 public:
  using Queue =
      ::android::hardware::MessageQueue<CompatEvent, ::android::hardware::kSynchronizedReadWrite>;

  KelInputManager();
  ~KelInputManager() override;

  // Makes a fresh queue, which replaces the one in use, and hands its descriptor out.
  ::android::hardware::Return<void> configureClientInboxSyncReadWrite(
      configureClientInboxSyncReadWrite_cb _hidl_cb) override;

  // Writes the whole batch, waiting for room as long as the reader is behind; true when written.
  bool requestWrite(const std::vector<CompatEvent>& events);

  // Ends every wait of requestWrite for good and lets the queue go (orderly shutdown); later
  // batches are dropped.
  void Close();

  // An event stamped with a monotonic clock reading in nanoseconds.
  static CompatEvent MakeEvent(int32_t deviceId, uint16_t type, uint32_t code, int32_t value,
                               int64_t monotonicNanos);
  // The monotonic clock in nanoseconds.
  static int64_t Now();

 private:
  // One queue with the event flag over its flag word. A replaced outbox lives on only while a
  // writer still holds it.
  struct Outbox {
    explicit Outbox(std::unique_ptr<Queue> q);
    ~Outbox();
    bool valid() const { return flag != nullptr; }

    std::unique_ptr<Queue> queue;
    ::android::hardware::EventFlag* flag = nullptr;
    std::atomic<bool> replaced{false};
  };

  std::shared_ptr<Outbox> CurrentOutbox();

  // Guards mOutbox (the pointer, not the queue); never held while waiting.
  std::mutex mOutboxLock;
  std::shared_ptr<Outbox> mOutbox;
  // The queue has one writer: batches from different threads go one after the other.
  std::mutex mWriteLock;
  std::atomic<bool> mClosed{false};
};

// Writes a device's batch into the platform's queue (WaylandPlatform::GetAndroidInput()); the
// batch is dropped, with the manager's message, while there is no manager.
bool SendToAndroid(const std::vector<CompatEvent>& events);

}  // namespace peloos
