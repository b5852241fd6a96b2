#pragma once

#include <utils/String8.h>

#include "unique_fd.h"

namespace peloos {

// Owns a sync-file fence descriptor, with the UniqueFd rules.
class UniqueFence {
 public:
  UniqueFence() = default;
  explicit UniqueFence(int fd) : fd_(fd) {}
  UniqueFence(UniqueFence&& other) noexcept = default;
  UniqueFence& operator=(UniqueFence&& other) = default;
  UniqueFence(const UniqueFence&) = delete;
  UniqueFence& operator=(const UniqueFence&) = delete;

  // Closes the fence and becomes empty.
  void Reset() { fd_.Reset(); }
  UniqueFence Dup() const { return UniqueFence(GetUnowned()); }
  int Get() const { return fd_.Get(); }
  int GetUnowned() const { return fd_.GetUnowned(); }
  explicit operator bool() const { return static_cast<bool>(fd_); }

  // 0 once the fence has signalled, negative with errno set otherwise. -1 waits without limit,
  // with a warning and a dump of the fence if that takes longer than two seconds.
  int Wait(int timeout_ms);
  // A new fence that signals when both valid inputs have; always a new descriptor.
  static UniqueFence Merge(const char* name, const UniqueFence& a, const UniqueFence& b);
  void GetDebugStateDump(android::String8& out) const;

 private:
  UniqueFd fd_;
};

}  // namespace peloos
