#pragma once

// Describes a fast message queue's shared memory so that another thread or process can map the
// same queue: a native handle with the memory's descriptor, and one grantor (offset and extent in
// that memory) per region: read counter, write counter, ring, optional event-flag word.

#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>
#include <stddef.h>
#include <stdint.h>

namespace android::hardware {

enum MQFlavor : uint32_t {
  kSynchronizedReadWrite = 0x01,  // one reader, one writer; a full queue refuses writes
  kUnsynchronizedWrite = 0x02,
};

struct GrantorDescriptor {
  uint32_t flags = 0;
  uint32_t fdIndex = 0;
  uint32_t offset = 0;
  uint64_t extent = 0;
};

template <typename T, MQFlavor flavor>
class MQDescriptor {
 public:
  enum GrantorType : int { READPTRPOS = 0, WRITEPTRPOS, DATAPTRPOS, EVFLAGWORDPOS };

  MQDescriptor() = default;
  // Takes ownership of handle.
  MQDescriptor(const std::vector<GrantorDescriptor>& grantors, native_handle_t* handle, size_t size)
      : mGrantors(grantors), mHandle(handle), mQuantum(sizeof(T)), mSize(size) {}
  // Copies hold their own duplicates of the descriptors.
  MQDescriptor(const MQDescriptor& other) { *this = other; }
  MQDescriptor& operator=(const MQDescriptor& other) {
    if (this == &other) return *this;
    freeHandle();
    mGrantors = other.mGrantors;
    mHandle = other.mHandle ? native_handle_clone(other.mHandle) : nullptr;
    mQuantum = other.mQuantum;
    mSize = other.mSize;
    return *this;
  }
  MQDescriptor(MQDescriptor&& other) noexcept { *this = std::move(other); }
  MQDescriptor& operator=(MQDescriptor&& other) noexcept {
    if (this == &other) return *this;
    freeHandle();
    mGrantors = std::move(other.mGrantors);
    mHandle = other.mHandle;
    mQuantum = other.mQuantum;
    mSize = other.mSize;
    other.mHandle = nullptr;
    other.mSize = 0;
    return *this;
  }
  ~MQDescriptor() { freeHandle(); }

  // Size of the ring in bytes.
  size_t getSize() const { return mSize; }
  size_t getQuantum() const { return mQuantum; }
  int32_t getFlags() const { return flavor; }
  bool isHandleValid() const { return mHandle != nullptr; }
  size_t countGrantors() const { return mGrantors.size(); }
  const hidl_vec<GrantorDescriptor>& grantors() const { return mGrantors; }
  const native_handle_t* handle() const { return mHandle; }

 private:
  void freeHandle() {
    if (mHandle != nullptr) {
      native_handle_close(mHandle);
      native_handle_delete(mHandle);
      mHandle = nullptr;
    }
  }

  hidl_vec<GrantorDescriptor> mGrantors;
  native_handle_t* mHandle = nullptr;
  uint32_t mQuantum = sizeof(T);
  size_t mSize = 0;
};

template <typename T>
using MQDescriptorSync = MQDescriptor<T, kSynchronizedReadWrite>;
template <typename T>
using MQDescriptorUnsync = MQDescriptor<T, kUnsynchronizedWrite>;

}  // namespace android::hardware
