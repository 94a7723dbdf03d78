// A small stand-in for std::expected, for a standard library that lacks it
// (libstdc++ 12 offers <expected> only to a compiler that reports the full
// C++20 concepts, which Debian 12's clang does not, and the fuzzing build
// uses that clang). It holds what the program asks of std::expected: a
// value or an error, has_value and bool, *, ->, value, error, value_or, and
// construction from a value, from Unexpected and (for void) from nothing.
// error.h chooses between the two; this one is always compiled and tested.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::fallback {

template <class E>
class Unexpected {
 public:
  explicit Unexpected(E error) : error_(std::move(error)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};

template <class T, class E>
class Expected;

namespace detail {
template <class U>
struct IsExpectedKind : std::false_type {};
template <class G>
struct IsExpectedKind<Unexpected<G>> : std::true_type {};
template <class T, class G>
struct IsExpectedKind<Expected<T, G>> : std::true_type {};

// Reaching a value or an error that is not there is a bug in the caller; the
// standard type throws bad_expected_access, and here nothing may throw.
[[noreturn]] inline void BadAccess() { std::abort(); }
}  // namespace detail

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!detail::IsExpectedKind<std::remove_cvref_t<U>>::value &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           std::is_constructible_v<T, U&&>) explicit(!std::is_convertible_v<U&&, T>)
      Expected(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& failure)
      : state_(std::in_place_index<1>, failure.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G>&& failure)
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  T& value() & {
    if (!has_value()) detail::BadAccess();
    return **this;
  }
  const T& value() const& {
    if (!has_value()) detail::BadAccess();
    return **this;
  }
  T&& value() && {
    if (!has_value()) detail::BadAccess();
    return std::move(**this);
  }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

  E& error() & {
    if (has_value()) detail::BadAccess();
    return std::get<1>(state_);
  }
  const E& error() const& {
    if (has_value()) detail::BadAccess();
    return std::get<1>(state_);
  }
  E&& error() && {
    if (has_value()) detail::BadAccess();
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  requires std::is_constructible_v<E, const G&> Expected(const Unexpected<G>& failure)
      : state_(std::in_place_index<1>, failure.error()) {}
  template <class G>
  requires std::is_constructible_v<E, G&&> Expected(Unexpected<G>&& failure)
      : state_(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {
    if (!has_value()) detail::BadAccess();
  }

  E& error() & {
    if (has_value()) detail::BadAccess();
    return std::get<1>(state_);
  }
  const E& error() const& {
    if (has_value()) detail::BadAccess();
    return std::get<1>(state_);
  }
  E&& error() && {
    if (has_value()) detail::BadAccess();
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<std::monostate, E> state_;
};

}  // namespace platform::fallback
