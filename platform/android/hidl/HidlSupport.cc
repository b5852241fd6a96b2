/*
 * Implements hidl_string's quoted text and hidl_handle's ownership: copies clone the descriptors
 * and own the clone, moves pass the handle with its ownership flag, and every reassignment first
 * frees the old handle, but only if it was owned.
 */
#include <hidl/HidlSupport.h>

namespace android::hardware {

std::string toString(const hidl_string& s) {
  // Built from size() as well as c_str(), so embedded NUL bytes survive; an empty string gives
  // just the two quotes.
  return "\"" + std::string(s.c_str(), s.size()) + "\"";
}

hidl_handle::hidl_handle(const hidl_handle& other) { *this = other; }

hidl_handle::hidl_handle(hidl_handle&& other) noexcept { *this = std::move(other); }

hidl_handle& hidl_handle::operator=(const hidl_handle& other) {
  if (this == &other) return *this;
  native_handle_t* clone = other.mHandle ? native_handle_clone(other.mHandle) : nullptr;
  setTo(clone, true);
  return *this;
}

hidl_handle& hidl_handle::operator=(hidl_handle&& other) noexcept {
  if (this == &other) return *this;
  freeHandle();
  mHandle = other.mHandle;
  mOwnsHandle = other.mOwnsHandle;
  other.mHandle = nullptr;
  other.mOwnsHandle = false;
  return *this;
}

hidl_handle& hidl_handle::operator=(const native_handle_t* handle) {
  freeHandle();
  mHandle = handle;
  return *this;
}

void hidl_handle::setTo(native_handle_t* handle, bool shouldOwn) {
  freeHandle();
  mHandle = handle;
  mOwnsHandle = shouldOwn;
}

void hidl_handle::freeHandle() {
  if (mOwnsHandle && mHandle != nullptr) {
    // The const_cast is needed because the handle is stored const; only an owned handle gets here.
    auto* h = const_cast<native_handle_t*>(mHandle);
    native_handle_close(h);
    native_handle_delete(h);
  }
  mHandle = nullptr;
  mOwnsHandle = false;
}

}  // namespace android::hardware
