#pragma once

// Reference-counted handles. The platform's intrusive counting is replaced by shared ownership,
// which gives the same lifetime rules for the objects the daemon shares (buses, task runners,
// sequencers).

#include <memory>
#include <utility>

template <typename T>
using scoped_refptr = std::shared_ptr<T>;

namespace base {

template <typename T, typename... Args>
scoped_refptr<T> MakeRefCounted(Args&&... args) {
  return std::make_shared<T>(std::forward<Args>(args)...);
}

template <typename T>
class RefCounted : public std::enable_shared_from_this<T> {};

template <typename T>
class RefCountedThreadSafe : public std::enable_shared_from_this<T> {};

}  // namespace base
