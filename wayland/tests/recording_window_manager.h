#pragma once

// Android's window manager as the library's tests and the demo see it: it records every report
// as one line of text, answers removeTask as told, may act from inside a report (as Android's
// does, calling back into the display service), and keeps the death recipient the library
// links, so a test can tell the library that it died.

#include <stdio.h>
#include <vendor/kel/display/1.0/IWindowManager.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace peloos {

class RecordingWindowManager : public ::vendor::kel::display::V1_0::IWindowManager {
 public:
  using TaskInfo = ::vendor::kel::display::V1_0::TaskInfo;
  using Rect = ::vendor::kel::display::V1_0::Rect;
  template <typename T>
  using Return = ::android::hardware::Return<T>;

  // "5:Gallery"
  static std::string Task(const TaskInfo& task) {
    return std::to_string(task.taskId) + ":" + std::string(task.taskName);
  }

  Return<void> onTaskBoundsChanged(const TaskInfo& task, const Rect& r) override {
    Record("onTaskBoundsChanged(" + Task(task) + ", [" + std::to_string(r.left) + "," +
           std::to_string(r.top) + "," + std::to_string(r.right) + "," + std::to_string(r.bottom) +
           "])");
    return ::android::hardware::Void();
  }
  Return<bool> removeTask(const TaskInfo& task) override {
    Record("removeTask(" + Task(task) + ")");
    std::lock_guard<std::mutex> lock(mu_);
    return removeTaskAnswer;
  }
  Return<void> onTaskActivated(const TaskInfo& task) override {
    Record("onTaskActivated(" + Task(task) + ")");
    return ::android::hardware::Void();
  }
  Return<void> onActivationChanged(const TaskInfo& gained, const TaskInfo& lost) override {
    Record("onActivationChanged(" + Task(gained) + ", " + Task(lost) + ")");
    return ::android::hardware::Void();
  }
  Return<void> onDisplayInfoChanged(
      int32_t width, int32_t height, float scale,
      const ::android::hardware::hidl_array<int32_t, 4>& insets) override {
    char text[160];
    snprintf(text, sizeof(text), "onDisplayInfoChanged(%d, %d, %g, [%d,%d,%d,%d])", width, height,
             scale, insets[0], insets[1], insets[2], insets[3]);
    Record(text);
    return ::android::hardware::Void();
  }

  Return<bool> linkToDeath(const ::android::sp<::android::hardware::hidl_death_recipient>& r,
                           uint64_t cookie) override {
    std::lock_guard<std::mutex> lock(mu_);
    recipient_ = r;
    cookie_ = cookie;
    return true;
  }
  Return<bool> unlinkToDeath(
      const ::android::sp<::android::hardware::hidl_death_recipient>& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (recipient_ != r) return false;
    recipient_.clear();
    return true;
  }
  // Tells the linked recipient that this window manager died; false when none is linked.
  bool Die() {
    ::android::sp<::android::hardware::hidl_death_recipient> recipient;
    uint64_t cookie;
    {
      std::lock_guard<std::mutex> lock(mu_);
      recipient = recipient_;
      cookie = cookie_;
    }
    if (!recipient) return false;
    recipient->serviceDied(cookie, this);
    return true;
  }
  bool Linked() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recipient_ != nullptr;
  }

  std::vector<std::string> Reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.clear();
  }
  // Waits until at least count reports are in; false after the time-out.
  bool WaitForReports(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
  }
  void SetRemoveTaskAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(mu_);
    removeTaskAnswer = answer;
  }
  // Runs inside every report, after it is recorded, on the thread that reports.
  void SetOnReport(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    onReport_ = std::move(hook);
  }

 private:
  void Record(const std::string& report) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(report);
      hook = onReport_;
      changed_.notify_all();
    }
    if (hook) hook(report);
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  bool removeTaskAnswer = true;
  std::function<void(const std::string&)> onReport_;
  ::android::sp<::android::hardware::hidl_death_recipient> recipient_;
  uint64_t cookie_ = 0;
};

}  // namespace peloos
