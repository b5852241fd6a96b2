#include <utils/RefBase.h>

#include <atomic>

namespace android {

namespace {
// Strong count of an object that never had a strong reference.
constexpr int32_t kInitialStrongValue = 1 << 28;
}  // namespace

class RefBase::weakref_impl : public RefBase::weakref_type {
 public:
  explicit weakref_impl(RefBase* base) : mBase(base) {}

  std::atomic<int32_t> mStrong{kInitialStrongValue};
  std::atomic<int32_t> mWeak{0};
  RefBase* const mBase;
  // Set when an object that never had a strong reference is deleted directly while weak
  // references remain; the last of them frees this block.
  std::atomic<bool> mBaseDestroyed{false};
};

RefBase::RefBase() : mRefs(new weakref_impl(this)) {}

RefBase::~RefBase() {
  if (mRefs->mStrong.load(std::memory_order_acquire) == kInitialStrongValue) {
    // Never managed by sp<>: the owner deletes it directly.
    if (mRefs->mWeak.load(std::memory_order_acquire) == 0) {
      delete mRefs;
    } else {
      mRefs->mBaseDestroyed.store(true, std::memory_order_release);
    }
  }
  // Otherwise the last strong reference destroyed us and the pending decWeak frees the block.
}

void RefBase::incStrong(const void* id) const {
  mRefs->incWeak(id);
  int32_t c = mRefs->mStrong.fetch_add(1, std::memory_order_relaxed);
  if (c != kInitialStrongValue) return;
  mRefs->mStrong.fetch_sub(kInitialStrongValue, std::memory_order_relaxed);
  const_cast<RefBase*>(this)->onFirstRef();
}

void RefBase::forceIncStrong(const void* id) const { incStrong(id); }

void RefBase::decStrong(const void* id) const {
  weakref_impl* const refs = mRefs;
  int32_t c = refs->mStrong.fetch_sub(1, std::memory_order_acq_rel);
  if (c == 1) {
    const_cast<RefBase*>(this)->onLastStrongRef(id);
    delete this;
  }
  refs->decWeak(id);
}

int32_t RefBase::getStrongCount() const {
  int32_t c = mRefs->mStrong.load(std::memory_order_relaxed);
  return c == kInitialStrongValue ? 0 : c;
}

RefBase::weakref_type* RefBase::createWeak(const void* id) const {
  mRefs->incWeak(id);
  return mRefs;
}

RefBase::weakref_type* RefBase::getWeakRefs() const { return mRefs; }

void RefBase::onFirstRef() {}
void RefBase::onLastStrongRef(const void*) {}
void RefBase::onLastWeakRef(const void*) {}

RefBase* RefBase::weakref_type::refBase() const {
  return static_cast<const weakref_impl*>(this)->mBase;
}

void RefBase::weakref_type::incWeak(const void*) {
  static_cast<weakref_impl*>(this)->mWeak.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::weakref_type::decWeak(const void* id) {
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  if (impl->mWeak.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (impl->mStrong.load(std::memory_order_relaxed) != kInitialStrongValue) {
    // Weak references reach zero only after every strong one, so the object is gone.
    delete impl;
    return;
  }
  if (impl->mBaseDestroyed.load(std::memory_order_acquire)) {
    delete impl;
    return;
  }
  // Never strongly referenced and still alive: its owner deletes it directly.
  impl->mBase->onLastWeakRef(id);
}

bool RefBase::weakref_type::attemptIncStrong(const void* id) {
  incWeak(id);
  weakref_impl* impl = static_cast<weakref_impl*>(this);
  int32_t c = impl->mStrong.load(std::memory_order_relaxed);
  while (c > 0 && c != kInitialStrongValue) {
    if (impl->mStrong.compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) return true;
  }
  if (c == kInitialStrongValue && !impl->mBaseDestroyed.load(std::memory_order_acquire)) {
    // First strong reference through a weak one.
    c = impl->mStrong.fetch_add(1, std::memory_order_relaxed);
    if (c == kInitialStrongValue) {
      impl->mStrong.fetch_sub(kInitialStrongValue, std::memory_order_relaxed);
      impl->mBase->onFirstRef();
    }
    return true;
  }
  decWeak(id);
  return false;
}

int32_t RefBase::weakref_type::getWeakCount() const {
  return static_cast<const weakref_impl*>(this)->mWeak.load(std::memory_order_relaxed);
}

}  // namespace android
