#pragma once

// The process's binder state. HIDL calls are served in-process here, so there is no driver to
// open and no binder thread to start; the calls keep their meaning for the caller (the driver name
// is recorded, the pool counts as started).

#include <utils/RefBase.h>
#include <utils/String8.h>

#include <string>

namespace android {

class ProcessState : public virtual RefBase {
 public:
  static sp<ProcessState> self();
  // The first call chooses the driver; later calls return the same object.
  static sp<ProcessState> initWithDriver(const char* driver);

  void startThreadPool();
  bool isThreadPoolStarted() const;
#ifndef KEL_HIDE_STANDIN_EXTRAS
  // The platform's answers a String8; the tests read this one.
  const std::string& getDriverName() const { return mDriverName; }
#endif

 private:
  explicit ProcessState(const char* driver);
  std::string mDriverName;
  bool mThreadPoolStarted = false;
};

}  // namespace android
