/*
 * Keeps an unowned, ordered list of observer pointers that can be walked while observers are
 * removed. Each live Iter raises iterating_, and while it is above zero a removal or Clear only
 * nulls slots and sets needs_compaction_. Iterators skip null slots, and when the last one is
 * destroyed the nulls are erased. Erasing in place would shift the indices held by live iterators,
 * which is why removal waits until no Iter is live.
 */
#pragma once

// A list of non-owned observers. Adding the same observer twice is a programming error.

#include <base/logging.h>

#include <algorithm>
#include <vector>

namespace base {

template <typename ObserverType, bool kCheckEmpty = false>
class ObserverList {
 public:
  using Unchecked = ObserverList<ObserverType, false>;

  ObserverList() = default;
  ~ObserverList() {
    if constexpr (kCheckEmpty) {
      CHECK(observers_.empty()) << "Observers still registered";
    }
  }
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  void AddObserver(ObserverType* observer) {
    CHECK(observer);
    // HasObserver is a linear search, so each add costs O(n), and a duplicate pointer ends the
    // process.
    if (HasObserver(observer)) {
      LOG(FATAL) << "Observers can only be added once!";
    }
    observers_.push_back(observer);
  }

  // Removal during a notification takes effect for the observers not yet notified.
  void RemoveObserver(const ObserverType* observer) {
    auto it = std::find(observers_.begin(), observers_.end(), observer);
    if (it == observers_.end()) return;
    // Erasing while an Iter is live would shift later elements under its index and skip one.
    // Nulling the slot keeps the indices stable, and Skip passes over the hole.
    if (iterating_ > 0) {
      *it = nullptr;
      needs_compaction_ = true;
    } else {
      observers_.erase(it);
    }
  }

  bool HasObserver(const ObserverType* observer) const {
    return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }
  // Nulled slots that are waiting for compaction are ignored here, so this returns true after a
  // Clear made during iteration.
  bool empty() const {
    return std::none_of(observers_.begin(), observers_.end(),
                        [](const ObserverType* o) { return o != nullptr; });
  }
  void Clear() {
    if (iterating_ > 0) {
      // Every slot is nulled rather than the vector being cleared, for the same index-stability
      // reason as in RemoveObserver.
      std::fill(observers_.begin(), observers_.end(), nullptr);
      needs_compaction_ = true;
    } else {
      observers_.clear();
    }
  }

  class Iter {
   public:
    Iter(ObserverList* list, size_t index) : list_(list), index_(index) {
      if (list_) {
        ++list_->iterating_;
        Skip();
      }
    }
    Iter(const Iter&) = delete;
    Iter& operator=(const Iter&) = delete;
    ~Iter() {
      // Only the last live iterator compacts, so nested notifications never see the vector shrink
      // under them.
      if (list_ && --list_->iterating_ == 0 && list_->needs_compaction_) {
        auto& v = list_->observers_;
        v.erase(std::remove(v.begin(), v.end(), nullptr), v.end());
        list_->needs_compaction_ = false;
      }
    }
    ObserverType& operator*() const { return *list_->observers_[index_]; }
    ObserverType* operator->() const { return list_->observers_[index_]; }
    Iter& operator++() {
      ++index_;
      Skip();
      return *this;
    }
    // The end sentinel has no list, so its AtEnd is always true and this reduces to whether this
    // iterator is done. With [a, null], ++ after a skips index 1 to index 2, which equals the
    // size, so the loop ends.
    bool operator!=(const Iter& end) const { return !AtEnd() || !end.AtEnd(); }
    bool operator==(const Iter& end) const { return !(*this != end); }

   private:
    bool AtEnd() const { return !list_ || index_ >= list_->observers_.size(); }
    void Skip() {
      while (!AtEnd() && list_->observers_[index_] == nullptr) ++index_;
    }
    ObserverList* list_;
    size_t index_;
  };

  // Observers added during a notification are not notified by it.
  Iter begin() { return Iter(this, 0); }
  // A null list makes this sentinel leave iterating_ untouched and skip compaction in its
  // destructor.
  Iter end() { return Iter(nullptr, 0); }

 private:
  std::vector<ObserverType*> observers_;
  // Counts live Iter objects, including nested ones; compaction waits until it drops back to zero.
  int iterating_ = 0;
  bool needs_compaction_ = false;
};

}  // namespace base
