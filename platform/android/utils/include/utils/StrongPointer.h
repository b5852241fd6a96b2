/*
 * Keeps one strong count on the pointee for as long as an sp holds a non-null pointer. Acquiring a
 * pointer calls incStrong(this) and releasing it calls decStrong(this), and the pointee's own
 * counting decides when it dies. Copies add a count, moves hand the existing count over and null
 * the source, and reassignment takes the new count before dropping the old one. wp is a friend so
 * it can read m_ptr directly.
 */
#pragma once

// sp<T>: a strong reference to an object with incStrong/decStrong (RefBase, LightRefBase).

#include <atomic>
#include <cstddef>
#include <functional>
#include <type_traits>
#include <utility>

namespace android {

template <typename T>
class wp;

template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}          // NOLINT: implicit, as Android
  sp(T* other) : m_ptr(other) {  // NOLINT
    if (m_ptr) m_ptr->incStrong(this);
  }
  sp(const sp<T>& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->incStrong(this);
  }
  // Moves transfer the count already held, so neither incStrong nor decStrong is called.
  sp(sp<T>&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(U* other) : m_ptr(other) {  // NOLINT
    if (m_ptr) m_ptr->incStrong(this);
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(const sp<U>& other) : m_ptr(other.m_ptr) {  // NOLINT
    if (m_ptr) m_ptr->incStrong(this);
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  sp(sp<U>&& other) noexcept : m_ptr(other.m_ptr) {  // NOLINT
    other.m_ptr = nullptr;
  }
  ~sp() { clear(); }

  template <typename... Args>
  static sp<T> make(Args&&... args) {
    // The new object starts with no strong references; the sp constructed here takes the first
    // one.
    return sp<T>(new T(std::forward<Args>(args)...));
  }
  // A strong reference to an object that already has one elsewhere.
  static sp<T> fromExisting(T* other) { return sp<T>(other); }
  template <typename U>
  static sp<T> cast(const sp<U>& other) {
    // static_cast does no runtime type check; the result takes its own count, and other keeps its
    // own.
    return sp<T>(static_cast<T*>(other.get()));
  }

  // Incrementing the new pointee before releasing the old one keeps self-assignment from dropping
  // the count to zero and destroying the object in between.
  sp& operator=(const sp<T>& other) {
    T* old = m_ptr;
    if (other.m_ptr) other.m_ptr->incStrong(this);
    m_ptr = other.m_ptr;
    if (old) old->decStrong(this);
    return *this;
  }
  sp& operator=(sp<T>&& other) noexcept {
    if (this != &other) {
      T* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old) old->decStrong(this);
    }
    return *this;
  }
  template <typename U>
  sp& operator=(const sp<U>& other) {
    // Converts through a temporary sp<T> and then move-assigns it, so the counting happens once,
    // in the converting constructor.
    return *this = sp<T>(other);
  }
  sp& operator=(T* other) {
    T* old = m_ptr;
    if (other) other->incStrong(this);
    m_ptr = other;
    if (old) old->decStrong(this);
    return *this;
  }
  sp& operator=(std::nullptr_t) {
    clear();
    return *this;
  }

  void clear() {
    T* old = m_ptr;
    // m_ptr is nulled before decStrong, so any code run by the release already sees this sp as
    // empty.
    m_ptr = nullptr;
    if (old) old->decStrong(this);
  }
  void force_set(T* other) {
    other->forceIncStrong(this);
    m_ptr = other;
  }

  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  T* get() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

 private:
  template <typename U>
  friend class sp;
  template <typename U>
  friend class wp;

  T* m_ptr = nullptr;
};

template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) {
  return a.get() == b.get();
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const sp<U>& b) {
  return a.get() != b.get();
}
template <typename T, typename U>
bool operator==(const sp<T>& a, const U* b) {
  return a.get() == b;
}
template <typename T, typename U>
bool operator!=(const sp<T>& a, const U* b) {
  return a.get() != b;
}
template <typename T>
bool operator==(const sp<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const sp<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}
template <typename T, typename U>
bool operator<(const sp<T>& a, const sp<U>& b) {
  return a.get() < b.get();
}

}  // namespace android

template <typename T>
struct std::hash<android::sp<T>> {
  // Hashes the address, which is consistent with operator==.
  size_t operator()(const android::sp<T>& p) const { return std::hash<T*>()(p.get()); }
};
