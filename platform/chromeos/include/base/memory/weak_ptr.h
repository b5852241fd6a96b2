#pragma once

// Non-owning references that turn null once their factory (or the object owning it) is gone,
// so a task posted with one does nothing when its target no longer exists.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace base {

namespace internal {

// Shared between a factory and every WeakPtr it handed out.
struct WeakReferenceFlag {
  std::atomic<bool> valid{true};
};

}  // namespace internal

template <typename T>
class WeakPtrFactory;

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}  // NOLINT(runtime/explicit)

  // Converting copy, for a WeakPtr<Derived> handed out as WeakPtr<Base>.
  template <typename U>
  WeakPtr(const WeakPtr<U>& other)  // NOLINT(runtime/explicit)
      : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const {
    return (flag_ && flag_->valid.load(std::memory_order_acquire)) ? ptr_ : nullptr;
  }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }
  // True once the referent is known to be gone (a null WeakPtr counts as gone).
  bool WasInvalidated() const { return flag_ && !flag_->valid.load(std::memory_order_acquire); }

 private:
  template <typename U>
  friend class WeakPtr;
  friend class WeakPtrFactory<T>;

  WeakPtr(std::shared_ptr<internal::WeakReferenceFlag> flag, T* ptr)
      : flag_(std::move(flag)), ptr_(ptr) {}

  std::shared_ptr<internal::WeakReferenceFlag> flag_;
  T* ptr_ = nullptr;
};

template <typename T>
bool operator==(const WeakPtr<T>& weak, std::nullptr_t) {
  return weak.get() == nullptr;
}

// Place as the last member so it is destroyed (and the references invalidated) first. Weak
// pointers may be taken, and the factory invalidated, from any thread: the flag is made up front
// and swapped under a lock, so no pointer handed out before an invalidation outlives it.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr)
      : ptr_(ptr), flag_(std::make_shared<internal::WeakReferenceFlag>()) {}
  ~WeakPtrFactory() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_->valid.store(false, std::memory_order_release);
  }
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() {
    std::lock_guard<std::mutex> lock(mutex_);
    return WeakPtr<T>(flag_, ptr_);
  }

  // Pointers handed out so far turn null; later ones are valid again.
  void InvalidateWeakPtrs() {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_->valid.store(false, std::memory_order_release);
    flag_ = std::make_shared<internal::WeakReferenceFlag>();
  }

  bool HasWeakPtrs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flag_.use_count() > 1;
  }

 private:
  T* const ptr_;
  mutable std::mutex mutex_;
  std::shared_ptr<internal::WeakReferenceFlag> flag_;
};

}  // namespace base
