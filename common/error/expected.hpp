// qm::expected / qm::unexpected: std::expected where the standard library has
// it. The fuzz build uses clang 14, whose front end cannot instantiate
// libstdc++ 12's <expected>; for that build alone a minimal stand-in with the
// same interface subset is used.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
namespace qm {
using std::expected;
using std::unexpect;
using std::unexpect_t;
using std::unexpected;
}  // namespace qm
#else
#include <cassert>
#include <concepts>
#include <type_traits>
#include <utility>
#include <variant>

namespace qm {

// Marks a value as an error, so expected can tell the two arms apart even when T and E are the
// same type.
template <class E>
class unexpected {
 public:
  template <class Err = E>
    requires std::is_constructible_v<E, Err>
  constexpr explicit unexpected(Err&& e) : value_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return value_; }
  constexpr E& error() & noexcept { return value_; }
  // Lets the expected constructors that take an rvalue unexpected move the error out instead of
  // copying it.
  constexpr E&& error() && noexcept { return std::move(value_); }

 private:
  E value_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor keeps a plain {} from turning into this tag by accident.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Holds either a T at variant index 0 or an E at index 1. Access goes by index, not by type, so T
// and E may be the same.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  // Implicit, so a function can simply return a value. The constraints leave copies and moves to
  // their own constructors and send an unexpected<E> to the error arm.
  template <class U = T>
    requires(!std::is_same_v<std::remove_cvref_t<U>, expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>> &&
             std::is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // G may differ from E; the error is converted while it is built in place.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(std::in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // std::get checks the index, so value, operator*, operator-> and error all throw
  // std::bad_variant_access when the other arm is held.
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(d));
  }
  // As std::expected: equal to a value when it holds an equal value.
  template <class U>
    requires(!std::is_same_v<U, expected> && requires(const T& t, const U& u) {
      { t == u } -> std::convertible_to<bool>;
    })
  friend constexpr bool operator==(const expected& x, const U& v) {
    // has_value comes first because *x would throw on an error; an expected holding an error
    // therefore equals no value.
    return x.has_value() && static_cast<bool>(*x == v);
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, success is only a flag beside the error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // err_ exists on success too, so E must be default-constructible for this constructor.
  constexpr expected() : err_(), ok_(true) {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : err_(u.error()), ok_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : err_(std::move(u).error()), ok_(false) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : err_(std::forward<A>(a)...), ok_(false) {}

  constexpr bool has_value() const noexcept { return ok_; }
  constexpr explicit operator bool() const noexcept { return ok_; }
  // Checked by assert alone, so with NDEBUG defined it does nothing.
  constexpr void value() const { assert(ok_); }
  constexpr void operator*() const noexcept {}
  // Does not look at ok_: after success it gives the default-constructed E, where the primary
  // template would throw.
  constexpr E& error() & { return err_; }
  constexpr const E& error() const& { return err_; }
  constexpr E&& error() && { return std::move(err_); }

 private:
  E err_;
  // Kept apart from err_ because a failure may carry a default-constructed E, which looks just
  // like success.
  bool ok_;
};

}  // namespace qm
#endif
