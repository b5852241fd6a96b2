/*
 * Builds once and repeating callbacks from a callable plus leading bound arguments. BindTraits
 * reads the target's return and parameter types through FunctorTraits, drops as many leading
 * parameters as were bound (one fewer for a method, whose receiver is not among its parameters),
 * and names the resulting signature. BindState stores the callable and decayed copies of the bound
 * values. When run, it appends the unbound arguments and goes through InvokeBound, which unwraps
 * Unretained and Owned receivers, skips a dead WeakPtr receiver and runs nested callbacks through
 * their Run. The state is then type-erased into the callback classes of callback.h.
 */
#pragma once

// BindOnce / BindRepeating: bind leading arguments to a function, method, lambda or callback.
// A method bound to a WeakPtr receiver is skipped once the receiver is gone (such methods must
// return void, since there is nothing to return then).

#include <base/functional/callback.h>
#include <base/memory/weak_ptr.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace base {

// Holds a raw pointer with no ownership; Unwrap replaces the wrapper with get() at call time, so
// the bound target receives a plain T*.
template <typename T>
class UnretainedWrapper {
 public:
  explicit UnretainedWrapper(T* ptr) : ptr_(ptr) {}
  T* get() const { return ptr_; }

 private:
  T* ptr_;
};

// The caller guarantees the object outlives every run of the callback.
template <typename T>
UnretainedWrapper<T> Unretained(T* ptr) {
  return UnretainedWrapper<T>(ptr);
}

template <typename T>
class OwnedWrapper {
 public:
  explicit OwnedWrapper(std::unique_ptr<T> ptr) : ptr_(std::move(ptr)) {}
  T* get() const { return ptr_.get(); }

 private:
  // The unique_ptr becomes a shared_ptr so the wrapper, and a BindState holding it, stays
  // copyable, which RepeatingCallback requires; every copy shares the one object, deleted with the
  // last copy.
  std::shared_ptr<T> ptr_;
};

// The callback owns the object; it is deleted with the callback.
template <typename T>
OwnedWrapper<T> Owned(T* ptr) {
  return OwnedWrapper<T>(std::unique_ptr<T>(ptr));
}
template <typename T>
OwnedWrapper<T> Owned(std::unique_ptr<T> ptr) {
  return OwnedWrapper<T>(std::move(ptr));
}

namespace internal {

template <typename... T>
struct TypeList {};

// Strips the first N types from a TypeList; for N of 0 the primary template returns the list
// unchanged. Example: DropTypes<1, TypeList<int, bool>> gives TypeList<bool>.
template <size_t N, typename List, typename = void>
struct DropTypes {
  using Type = List;
};
template <size_t N, typename First, typename... Rest>
struct DropTypes<N, TypeList<First, Rest...>, std::enable_if_t<(N > 0)>> {
  using Type = typename DropTypes<N - 1, TypeList<Rest...>>::Type;
};

template <typename R, typename List>
struct MakeSignature;
template <typename R, typename... A>
struct MakeSignature<R, TypeList<A...>> {
  using Type = R(A...);
};

template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};
template <typename R, typename... A>
struct FunctorTraits<R(A...)> : FunctorTraits<R (*)(A...)> {};
// For a pointer to member, Args leaves out the receiver, which is why BindTraits drops one fewer
// bound argument for methods.
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) const> : FunctorTraits<R (C::*)(A...)> {};
// A callback used as the target reports the traits of its signature through the matching function
// pointer type.
template <typename S>
struct FunctorTraits<OnceCallback<S>> : FunctorTraits<S*> {};
template <typename S>
struct FunctorTraits<RepeatingCallback<S>> : FunctorTraits<S*> {};

template <typename R, typename C, typename... A>
struct LambdaTraits {
  using Return = R;
  using Args = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};
template <typename Op>
struct OperatorTraits;
template <typename R, typename C, typename... A>
struct OperatorTraits<R (C::*)(A...)> : LambdaTraits<R, C, A...> {};
template <typename R, typename C, typename... A>
struct OperatorTraits<R (C::*)(A...) const> : LambdaTraits<R, C, A...> {};
// Lambdas and other objects with one non-overloaded operator() are read through that operator; the
// class type C is discarded and kIsMethod is false, so no bound value is treated as a receiver.
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>>
    : OperatorTraits<decltype(&F::operator())> {};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

template <typename T>
struct IsPointerWrapper : std::false_type {};
template <typename T>
struct IsPointerWrapper<UnretainedWrapper<T>> : std::true_type {};
template <typename T>
struct IsPointerWrapper<OwnedWrapper<T>> : std::true_type {};

// decltype(auto) returns a wrapper's raw pointer by value and keeps the forwarded reference
// category for anything else.
template <typename T>
decltype(auto) Unwrap(T&& value) {
  if constexpr (IsPointerWrapper<std::decay_t<T>>::value) {
    return value.get();
  } else {
    return std::forward<T>(value);
  }
}

template <typename R, typename F, typename... A>
R InvokeFunctor(F&& f, A&&... args) {
  using D = std::decay_t<F>;
  // A callback target runs through Run: an rvalue one uses the &&-qualified Run, which
  // OnceCallback needs and which leaves it null, while an lvalue one needs the const& overload
  // that only RepeatingCallback has.
  if constexpr (IsCallback<D>::value) {
    if constexpr (std::is_rvalue_reference_v<F&&>) {
      return std::move(f).Run(std::forward<A>(args)...);
    } else {
      return f.Run(std::forward<A>(args)...);
    }
  } else {
    return std::invoke(std::forward<F>(f), std::forward<A>(args)...);
  }
}

template <typename R, bool kIsMethod, typename F, typename First, typename... Rest>
R InvokeBound(F&& f, First&& first, Rest&&... rest) {
  // Only the first bound argument of a method is checked as a receiver; a null or invalidated
  // WeakPtr returns before the call and the remaining arguments go unused.
  if constexpr (kIsMethod && IsWeakPtr<std::decay_t<First>>::value) {
    static_assert(std::is_void_v<R>, "methods bound to a WeakPtr must return void");
    auto* receiver = first.get();
    if (!receiver) return;
    std::invoke(std::forward<F>(f), receiver, std::forward<Rest>(rest)...);
  } else {
    return InvokeFunctor<R>(std::forward<F>(f), Unwrap(std::forward<First>(first)),
                            std::forward<Rest>(rest)...);
  }
}

// Overload for a call with no arguments at all, which the first-and-rest overload cannot match.
template <typename R, bool kIsMethod, typename F>
R InvokeBound(F&& f) {
  return InvokeFunctor<R>(std::forward<F>(f));
}

template <bool kOnce, typename R, bool kIsMethod, typename F, typename... Bound>
class BindState {
 public:
  template <typename FF, typename... BB>
  explicit BindState(FF&& f, BB&&... bound)
      : f_(std::forward<FF>(f)), bound_(std::forward<BB>(bound)...) {}

  template <typename... U>
  R operator()(U&&... unbound) {
    return std::apply(
        [&](auto&... bound) -> R {
          // A once state moves the callable and the bound values into the call, so it must not run
          // again; a repeating state passes them as lvalues, leaving them intact for later runs (a
          // by-value parameter gets a copy each time).
          if constexpr (kOnce) {
            return InvokeBound<R, kIsMethod>(std::move(f_), std::move(bound)...,
                                             std::forward<U>(unbound)...);
          } else {
            return InvokeBound<R, kIsMethod>(f_, bound..., std::forward<U>(unbound)...);
          }
        },
        bound_);
  }

 private:
  F f_;
  std::tuple<Bound...> bound_;
};

template <typename F, typename... Bound>
struct BindTraits {
  using Traits = FunctorTraits<std::decay_t<F>>;
  using Return = typename Traits::Return;
  // Example: a method void C::F(int, bool) bound to (weak pointer, 5) has two bound values, kDrop
  // 1 and Args <int, bool>, giving void(bool); a free function void F(int, bool) bound to 5 also
  // gives void(bool).
  static constexpr size_t kDrop = Traits::kIsMethod ? sizeof...(Bound) - 1 : sizeof...(Bound);
  using Signature =
      typename MakeSignature<Return, typename DropTypes<kDrop, typename Traits::Args>::Type>::Type;
};

}  // namespace internal

// Bound values are stored decayed, so references are copied or moved into the state rather than
// kept.
template <typename F, typename... Bound>
auto BindOnce(F&& f, Bound&&... bound) {
  using BT = internal::BindTraits<F, Bound...>;
  using State = internal::BindState<true, typename BT::Return, BT::Traits::kIsMethod,
                                    std::decay_t<F>, std::decay_t<Bound>...>;
  return OnceCallback<typename BT::Signature>(
      State(std::forward<F>(f), std::forward<Bound>(bound)...));
}

template <typename F, typename... Bound>
auto BindRepeating(F&& f, Bound&&... bound) {
  using BT = internal::BindTraits<F, Bound...>;
  using State = internal::BindState<false, typename BT::Return, BT::Traits::kIsMethod,
                                    std::decay_t<F>, std::decay_t<Bound>...>;
  return RepeatingCallback<typename BT::Signature>(
      State(std::forward<F>(f), std::forward<Bound>(bound)...));
}

// A callback of any void signature that does nothing.
class DoNothing {
 public:
  // A is deduced from the callback type being initialized; OnceCallback<void(int)> cb =
  // DoNothing() yields a lambda that takes and ignores one int.
  template <typename... A>
  operator OnceCallback<void(A...)>() const {  // NOLINT(runtime/explicit)
    return OnceCallback<void(A...)>([](A...) {});
  }
  template <typename... A>
  operator RepeatingCallback<void(A...)>() const {  // NOLINT(runtime/explicit)
    return RepeatingCallback<void(A...)>([](A...) {});
  }
};

}  // namespace base
