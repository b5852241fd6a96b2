/*
 * The value types are self-contained: hidl_string wraps std::string and turns null C strings into
 * empty ones, and hidl_vec manages a raw buffer together with an ownership flag. hidl_array is a
 * fixed, zero-initialised array, and hidl_handle tracks whether its native handle must be closed
 * and freed. Copies of a vec or a handle own their data even when the source was external or
 * borrowed.
 */
#pragma once

// HIDL value types: hidl_string, hidl_vec<T>, hidl_array<T, N> and hidl_handle.

#include <cutils/native_handle.h>
#include <hidl/Status.h>
#include <stddef.h>
#include <stdint.h>
#include <utils/RefBase.h>
#include <utils/StrongPointer.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

namespace android::hardware {

class hidl_string {
 public:
  hidl_string() = default;
  // A null pointer becomes the empty string instead of undefined behaviour.
  hidl_string(const char* s) : mString(s != nullptr ? s : "") {}  // NOLINT: implicit, as HIDL
  hidl_string(const char* s, size_t length) : mString(s, length) {}
  hidl_string(const std::string& s) : mString(s) {}  // NOLINT

  const char* c_str() const { return mString.c_str(); }
  size_t size() const { return mString.size(); }
  bool empty() const { return mString.empty(); }
  void clear() { mString.clear(); }
  // Despite the name, the bytes are copied, so data need not outlive the string.
  void setToExternal(const char* data, size_t size) { mString.assign(data, size); }

  operator std::string() const { return mString; }  // NOLINT
  explicit operator const char*() const { return mString.c_str(); }

  hidl_string& operator=(const char* s) {
    mString = s != nullptr ? s : "";
    return *this;
  }
  hidl_string& operator=(const std::string& s) {
    mString = s;
    return *this;
  }

  bool operator==(const hidl_string& o) const { return mString == o.mString; }
  bool operator!=(const hidl_string& o) const { return mString != o.mString; }
  bool operator<(const hidl_string& o) const { return mString < o.mString; }
  friend bool operator==(const hidl_string& a, const char* b) {
    // A null C string is never equal, not even to the empty string.
    return b != nullptr && a.mString == b;
  }
  friend bool operator==(const char* a, const hidl_string& b) { return b == a; }
  friend bool operator!=(const hidl_string& a, const char* b) { return !(a == b); }
  friend bool operator==(const hidl_string& a, const std::string& b) { return a.mString == b; }
  friend bool operator!=(const hidl_string& a, const std::string& b) { return a.mString != b; }

 private:
  std::string mString;
};

std::string toString(const hidl_string& s);

// A vector that either owns its elements or points at memory its caller owns (setToExternal).
template <typename T>
class hidl_vec {
 public:
  hidl_vec() = default;
  explicit hidl_vec(size_t size) { resize(size); }
  hidl_vec(std::initializer_list<T> list) { assign(list.begin(), list.size()); }
  hidl_vec(const std::vector<T>& v) { assign(v.data(), v.size()); }  // NOLINT: implicit, as HIDL
  template <typename It>
  hidl_vec(It begin, It end) {
    // Copied into a std::vector first, so single-pass iterators of unknown length still reach
    // assign.
    std::vector<T> copy(begin, end);
    assign(copy.data(), copy.size());
  }
  hidl_vec(const hidl_vec& other) { assign(other.mBuffer, other.mSize); }
  hidl_vec(hidl_vec&& other) noexcept { take(other); }
  ~hidl_vec() { release(); }

  hidl_vec& operator=(const hidl_vec& other) {
    if (this != &other) {
      // The copy is made before release, so a throwing allocation leaves this vector unchanged.
      hidl_vec copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  hidl_vec& operator=(hidl_vec&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  hidl_vec& operator=(const std::vector<T>& v) { return *this = hidl_vec(v); }

  // Points at caller-owned memory; with shouldOwn the vector frees it with delete[].
  void setToExternal(T* data, size_t size, bool shouldOwn = false) {
    release();
    mBuffer = data;
    mSize = size;
    mOwnsBuffer = shouldOwn;
  }

  size_t size() const { return mSize; }
  bool empty() const { return mSize == 0; }
  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  T* begin() { return mBuffer; }
  T* end() { return mBuffer + mSize; }
  const T* begin() const { return mBuffer; }
  const T* end() const { return mBuffer + mSize; }

  void resize(size_t size) {
    // New elements are value-initialised, so plain types get zero. For example, resizing {1,2,3}
    // to 5 moves 1, 2 and 3 and gives {1,2,3,0,0}, while resizing to 2 keeps {1,2}.
    T* buffer = size ? new T[size]() : nullptr;
    for (size_t i = 0; i < std::min(size, mSize); ++i) buffer[i] = std::move(mBuffer[i]);
    // An external buffer is let go without delete[]; the vector owns the new buffer from here, so
    // resize also turns an external view into an owned copy.
    release();
    mBuffer = buffer;
    mSize = size;
    mOwnsBuffer = true;
  }

  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }  // NOLINT

  bool operator==(const hidl_vec& o) const {
    // The four-iterator form makes vectors of different sizes compare unequal.
    return std::equal(begin(), end(), o.begin(), o.end());
  }
  bool operator!=(const hidl_vec& o) const { return !(*this == o); }

 private:
  void assign(const T* data, size_t size) {
    // Fills default-constructed elements by assignment; it is called only from constructors, so no
    // old buffer needs releasing.
    mBuffer = size ? new T[size] : nullptr;
    std::copy(data, data + size, mBuffer);
    mSize = size;
    mOwnsBuffer = true;
  }
  void take(hidl_vec& other) {
    mBuffer = other.mBuffer;
    mSize = other.mSize;
    mOwnsBuffer = other.mOwnsBuffer;
    other.mBuffer = nullptr;
    other.mSize = 0;
    // The source is left empty and owning, the same state as a default vector; delete[] of null
    // does nothing.
    other.mOwnsBuffer = true;
  }
  void release() {
    if (mOwnsBuffer) delete[] mBuffer;
    mBuffer = nullptr;
    mSize = 0;
    mOwnsBuffer = true;
  }

  T* mBuffer = nullptr;
  size_t mSize = 0;
  bool mOwnsBuffer = true;
};

template <typename T, size_t N>
class hidl_array {
 public:
  hidl_array() = default;
  // source must hold at least N elements.
  explicit hidl_array(const T* source) { std::copy(source, source + N, mBuffer); }
  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  static constexpr size_t size() { return N; }
  bool operator==(const hidl_array& o) const { return std::equal(mBuffer, mBuffer + N, o.mBuffer); }
  bool operator!=(const hidl_array& o) const { return !(*this == o); }

 private:
  // The = {} zero-initialises the elements even under the default constructor.
  T mBuffer[N] = {};
};

// A native handle, owned (closed and freed with the wrapper) or borrowed.
class hidl_handle {
 public:
  hidl_handle() = default;
  // Borrowed: this wrapper never closes or frees the handle.
  hidl_handle(const native_handle_t* handle) : mHandle(handle) {}  // NOLINT: borrowed, as HIDL
  // Copies own a clone of the other's descriptors.
  hidl_handle(const hidl_handle& other);
  hidl_handle(hidl_handle&& other) noexcept;
  ~hidl_handle() { freeHandle(); }

  hidl_handle& operator=(const hidl_handle& other);
  hidl_handle& operator=(hidl_handle&& other) noexcept;
  hidl_handle& operator=(const native_handle_t* handle);

  // Without shouldOwn the handle is borrowed; any handle held before is freed first, if it was
  // owned.
  void setTo(native_handle_t* handle, bool shouldOwn = false);
  const native_handle_t* getNativeHandle() const { return mHandle; }
  operator const native_handle_t*() const { return mHandle; }  // NOLINT
  const native_handle_t* operator->() const { return mHandle; }

 private:
  void freeHandle();

  const native_handle_t* mHandle = nullptr;
  // False for borrowed handles and for null; freeHandle resets it to false.
  bool mOwnsHandle = false;
};

}  // namespace android::hardware
