#pragma once

// Intrusive reference counting: RefBase holds a strong and a weak count; sp<T> is a strong
// reference, wp<T> a weak one that can be promoted while the object lives.
//
// The object is destroyed when its last strong reference goes. The count block outlives it while
// weak references remain, so promoting a stale wp<T> safely yields an empty sp<T>.

#include <stdint.h>
#include <utils/StrongPointer.h>

#include <functional>

namespace android {

class RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  // Takes a strong reference even when the object never had one (no onFirstRef check differs).
  void forceIncStrong(const void* id) const;
  int32_t getStrongCount() const;

  class weakref_type {
   public:
    RefBase* refBase() const;
    void incWeak(const void* id);
    void decWeak(const void* id);
    // Takes a strong reference if the object still lives.
    bool attemptIncStrong(const void* id);
    int32_t getWeakCount() const;

   protected:
    weakref_type() = default;
    ~weakref_type() = default;
  };

  weakref_type* createWeak(const void* id) const;
  weakref_type* getWeakRefs() const;

 protected:
  RefBase();
  virtual ~RefBase();

  // Called when the first strong reference is taken.
  virtual void onFirstRef();
  // Called when the last strong reference goes, just before the object is destroyed.
  virtual void onLastStrongRef(const void* id);
  virtual void onLastWeakRef(const void* id);

 private:
  friend class weakref_type;
  class weakref_impl;

  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  weakref_impl* const mRefs;
};

// Reference counting for a class that does not derive from RefBase; no weak references.
template <typename T>
class LightRefBase {
 public:
  LightRefBase() = default;
  void incStrong(const void*) const { mCount.fetch_add(1, std::memory_order_relaxed); }
  void decStrong(const void*) const {
    if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      delete static_cast<const T*>(this);
    }
  }
  int32_t getStrongCount() const { return mCount.load(std::memory_order_relaxed); }

 protected:
  ~LightRefBase() = default;

 private:
  mutable std::atomic<int32_t> mCount{0};
};

template <typename T>
class wp {
 public:
  typedef RefBase::weakref_type weakref_type;

  wp() = default;
  wp(T* other) { set(other); }  // NOLINT: implicit, as Android
  wp(const wp<T>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    if (m_ptr) m_refs->incWeak(this);
  }
  wp(wp<T>&& other) noexcept : m_ptr(other.m_ptr), m_refs(other.m_refs) {
    other.m_ptr = nullptr;
    other.m_refs = nullptr;
  }
  wp(const sp<T>& other) { set(other.get()); }  // NOLINT
  template <typename U>
  wp(const sp<U>& other) {  // NOLINT
    set(other.get());
  }
  template <typename U>
  wp(const wp<U>& other) : m_ptr(other.m_ptr), m_refs(other.m_refs) {  // NOLINT
    if (m_ptr) m_refs->incWeak(this);
  }
  ~wp() { clear(); }

  wp& operator=(const wp<T>& other) {
    if (this != &other) {
      if (other.m_ptr) other.m_refs->incWeak(this);
      clear();
      m_ptr = other.m_ptr;
      m_refs = other.m_refs;
    }
    return *this;
  }
  wp& operator=(wp<T>&& other) noexcept {
    if (this != &other) {
      clear();
      m_ptr = other.m_ptr;
      m_refs = other.m_refs;
      other.m_ptr = nullptr;
      other.m_refs = nullptr;
    }
    return *this;
  }
  wp& operator=(T* other) {
    wp<T> tmp(other);
    *this = std::move(tmp);
    return *this;
  }
  wp& operator=(const sp<T>& other) { return *this = other.get(); }

  sp<T> promote() const {
    sp<T> result;
    if (m_ptr && m_refs->attemptIncStrong(&result)) result.m_ptr = m_ptr;
    return result;
  }
  void clear() {
    if (m_ptr) {
      m_refs->decWeak(this);
      m_ptr = nullptr;
      m_refs = nullptr;
    }
  }
  // The raw pointer, for comparisons only: the object may be gone.
  T* unsafe_get() const { return m_ptr; }
  weakref_type* get_refs() const { return m_refs; }

  bool operator==(const wp<T>& o) const { return m_ptr == o.m_ptr; }
  bool operator!=(const wp<T>& o) const { return m_ptr != o.m_ptr; }
  bool operator<(const wp<T>& o) const { return m_ptr < o.m_ptr; }
  bool operator==(const T* o) const { return m_ptr == o; }

 private:
  template <typename U>
  friend class wp;
  template <typename U>
  friend class sp;

  void set(T* other) {
    m_ptr = other;
    m_refs = other ? other->createWeak(this) : nullptr;
  }

  T* m_ptr = nullptr;
  weakref_type* m_refs = nullptr;
};

}  // namespace android
