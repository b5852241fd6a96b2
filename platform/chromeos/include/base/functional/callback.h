/*
 * Type-erased callables behind a fixed signature. A lambda or functor is stored in a Callable and
 * reached through the virtual Run of CallableBase. OnceCallback owns it alone through a
 * unique_ptr, while copies of a RepeatingCallback share one through a shared_ptr. A repeating
 * callback converts into a once callback by being wrapped; the reverse is not offered.
 */
#pragma once

// Once and repeating callbacks: type-erased callables with a fixed signature. A once callback is
// moved into the call and is null afterwards; a repeating one can be copied and run many times.

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace base {

template <typename Signature>
class OnceCallback;
template <typename Signature>
class RepeatingCallback;

namespace internal {

// The callback classes hold only this interface, fixed by the signature, and dispatch through the
// virtual Run.
template <typename R, typename... Args>
class CallableBase {
 public:
  virtual ~CallableBase() = default;
  virtual R Run(Args... args) = 0;
};

template <typename F, typename R, typename... Args>
class Callable final : public CallableBase<R, Args...> {
 public:
  explicit Callable(F f) : f_(std::move(f)) {}
  // Arguments are forwarded to f_ invoked as an lvalue, which matches the is_invocable_r check on
  // std::decay_t<F>& in the constructors.
  R Run(Args... args) override {
    if constexpr (std::is_void_v<R>) {
      std::invoke(f_, std::forward<Args>(args)...);
    } else {
      return std::invoke(f_, std::forward<Args>(args)...);
    }
  }

 private:
  F f_;
};

// Keeps the converting constructors from wrapping another callback, so callbacks move, copy or
// convert through their own constructors; bind.h also uses it to run a callback target through
// Run.
template <typename T>
struct IsCallback : std::false_type {};
template <typename S>
struct IsCallback<OnceCallback<S>> : std::true_type {};
template <typename S>
struct IsCallback<RepeatingCallback<S>> : std::true_type {};

}  // namespace internal

template <typename R, typename... Args>
class OnceCallback<R(Args...)> {
 public:
  using RunType = R(Args...);

  OnceCallback() = default;
  OnceCallback(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  // Accepts any callable whose lvalue can be called with Args and converted to R; with a void R,
  // is_invocable_r admits any return type and the result is discarded.
  template <typename F, typename = std::enable_if_t<
                            std::conjunction_v<std::negation<internal::IsCallback<std::decay_t<F>>>,
                                               std::is_invocable_r<R, std::decay_t<F>&, Args...>>>>
  OnceCallback(F&& f)  // NOLINT(runtime/explicit)
      : impl_(
            std::make_unique<internal::Callable<std::decay_t<F>, R, Args...>>(std::forward<F>(f))) {
  }
  OnceCallback(RepeatingCallback<R(Args...)> other);  // NOLINT(runtime/explicit)

  OnceCallback(OnceCallback&&) noexcept = default;
  OnceCallback& operator=(OnceCallback&&) noexcept = default;
  OnceCallback(const OnceCallback&) = delete;
  OnceCallback& operator=(const OnceCallback&) = delete;

  bool is_null() const { return !impl_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }
  void Reset() { impl_.reset(); }

  // The implementation moves into a local before the call, so the callback is already null while
  // it runs and the callable is destroyed when Run returns.
  R Run(Args... args) && {
    std::unique_ptr<internal::CallableBase<R, Args...>> impl = std::move(impl_);
    return impl->Run(std::forward<Args>(args)...);
  }

 private:
  std::unique_ptr<internal::CallableBase<R, Args...>> impl_;
};

template <typename R, typename... Args>
class RepeatingCallback<R(Args...)> {
 public:
  using RunType = R(Args...);

  RepeatingCallback() = default;
  RepeatingCallback(std::nullptr_t) {}  // NOLINT(runtime/explicit)
  // Also requires a copyable callable, so any bound state, such as an OwnedWrapper, must be
  // copyable.
  template <typename F, typename = std::enable_if_t<
                            std::conjunction_v<std::negation<internal::IsCallback<std::decay_t<F>>>,
                                               std::is_invocable_r<R, std::decay_t<F>&, Args...>,
                                               std::is_copy_constructible<std::decay_t<F>>>>>
  RepeatingCallback(F&& f)  // NOLINT(runtime/explicit)
      : impl_(
            std::make_shared<internal::Callable<std::decay_t<F>, R, Args...>>(std::forward<F>(f))) {
  }

  bool is_null() const { return !impl_; }
  explicit operator bool() const { return static_cast<bool>(impl_); }
  void Reset() { impl_.reset(); }

  // Runs the shared callable in place; copies share it, so state kept inside the callable, such as
  // a mutable lambda's captures, is seen by every copy.
  R Run(Args... args) const& { return impl_->Run(std::forward<Args>(args)...); }
  R Run(Args... args) && {
    std::shared_ptr<internal::CallableBase<R, Args...>> impl = std::move(impl_);
    return impl->Run(std::forward<Args>(args)...);
  }

  // Compares identity, not behavior: copies of one callback are equal, while two callbacks built
  // from the same lambda are not.
  bool operator==(const RepeatingCallback& other) const { return impl_ == other.impl_; }

 private:
  friend class OnceCallback<R(Args...)>;
  std::shared_ptr<internal::CallableBase<R, Args...>> impl_;
};

template <typename R, typename... Args>
OnceCallback<R(Args...)>::OnceCallback(RepeatingCallback<R(Args...)> other) {
  // A null repeating callback yields a null once callback; otherwise the copy is captured and run
  // through its const& Run, keeping its share of the callable alive until the once callback is run
  // or destroyed.
  if (other.impl_) {
    auto run = [other = std::move(other)](Args... args) -> R {
      return other.Run(std::forward<Args>(args)...);
    };
    impl_ = std::make_unique<internal::Callable<decltype(run), R, Args...>>(std::move(run));
  }
}

using OnceClosure = OnceCallback<void()>;
using RepeatingClosure = RepeatingCallback<void()>;

}  // namespace base
