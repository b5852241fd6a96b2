#define LOG_TAG "wayland.kel"

#include "kel_input_manager.h"

#include <log/log.h>
#include <time.h>

#include <new>

#include "wayland_platform.h"

namespace peloos {

using ::android::hardware::EventFlag;
using ::android::hardware::MQDescriptorSync;
using ::android::hardware::Return;
using ::android::hardware::Void;

KelInputManager::Outbox::Outbox(std::unique_ptr<Queue> q) : queue(std::move(q)) {
  if (queue && queue->isValid() && queue->getEventFlagWord() != nullptr &&
      EventFlag::createEventFlag(queue->getEventFlagWord(), &flag) != ::android::OK) {
    flag = nullptr;
  }
}

KelInputManager::Outbox::~Outbox() {
  if (flag != nullptr) EventFlag::deleteEventFlag(&flag);
}

KelInputManager::KelInputManager() = default;

KelInputManager::~KelInputManager() = default;

std::shared_ptr<KelInputManager::Outbox> KelInputManager::CurrentOutbox() {
  std::lock_guard<std::mutex> lock(mOutboxLock);
  return mOutbox;
}

Return<void> KelInputManager::configureClientInboxSyncReadWrite(
    configureClientInboxSyncReadWrite_cb _hidl_cb) {
  // A closed manager makes no queue: nothing would ever write to it.
  std::shared_ptr<Outbox> outbox;
  if (!mClosed) {
    std::unique_ptr<Queue> queue(new (std::nothrow) Queue(kQueueElements, true));
    outbox = std::make_shared<Outbox>(std::move(queue));
  }
  bool valid = outbox && outbox->valid();

  std::shared_ptr<Outbox> replaced;
  {
    std::lock_guard<std::mutex> lock(mOutboxLock);
    if (mClosed) {
      valid = false;  // closed meanwhile
    } else {
      replaced = std::move(mOutbox);
      if (valid) mOutbox = outbox;
    }
  }
  if (replaced) {
    // A writer waiting for room on the old queue would wait for a reader that has moved on:
    // tell it to take its batch to the new queue. The old queue goes with its last writer.
    replaced->replaced = true;
    replaced->flag->wake(kEventFlagRead);
    replaced.reset();
  }

  if (valid) {
    ALOGI("KelInputManager FmqOutbox is ready");
    _hidl_cb(true, *outbox->queue->getDesc());
  } else {
    ALOGE("KelInputManager FmqOutbox is not ready");
    _hidl_cb(false, MQDescriptorSync<CompatEvent>());
  }
  return Void();
}

bool KelInputManager::requestWrite(const std::vector<CompatEvent>& events) {
  std::lock_guard<std::mutex> writer(mWriteLock);
  while (!mClosed) {
    std::shared_ptr<Outbox> outbox = CurrentOutbox();
    if (!outbox) break;
    Queue& queue = *outbox->queue;
    if (events.size() > queue.getQuantumCount()) {
      ALOGE("KelInputManager wayland requestWrite can not write");
      return false;
    }
    // The blocking write: wait on the read bit until the whole batch fits, write it, wake the
    // reader. Leaves the wait when the queue is replaced or the manager closes.
    while (!outbox->replaced && !mClosed) {
      if (queue.write(events.data(), events.size())) {
        outbox->flag->wake(kEventFlagWrite);
        return true;
      }
      uint32_t state = 0;
      outbox->flag->wait(kEventFlagRead, &state, 0, true /* retry */);
    }
  }
  ALOGE("KelInputManager wayland requestWrite can not write");
  return false;
}

void KelInputManager::Close() {
  // The service stays registered after the platform is gone; it must not keep the queue's memory
  // and descriptor with it. A writer still waiting holds the queue until it has left.
  std::shared_ptr<Outbox> outbox;
  {
    std::lock_guard<std::mutex> lock(mOutboxLock);
    mClosed = true;
    outbox = std::move(mOutbox);
  }
  if (outbox) outbox->flag->wake(kEventFlagRead);
}

CompatEvent KelInputManager::MakeEvent(int32_t deviceId, uint16_t type, uint32_t code,
                                       int32_t value, int64_t monotonicNanos) {
  CompatEvent event{};
  event.timeSec = monotonicNanos / 1000000000;
  event.timeNsec = monotonicNanos % 1000000000;
  event.deviceId = deviceId;
  event.type = type;
  event.code = code;
  event.value = value;
  return event;
}

int64_t KelInputManager::Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SendToAndroid(const std::vector<CompatEvent>& events) {
  std::shared_ptr<Globals> globals = WaylandPlatform::GetSharedGlobals();
  ::android::sp<KelInputManager> input = globals ? globals->GetInputManager() : nullptr;
  if (!input) {
    ALOGE("KelInputManager wayland requestWrite can not write");
    return false;
  }
  return input->requestWrite(events);
}

}  // namespace peloos
