// Error values: an exact English text, an optional snake_case code, causes
// (one for a wrapped error, several for a joined one), a transient flag and a
// typed payload that callers can look for anywhere in the chain.
//
// An Error is a cheap, immutable, shared handle. A default-constructed Error
// means "no error" and is false in a boolean context; the builders return
// new handles and never change the one they are called on.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error/expected.hpp"

namespace qm {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The whole text of this error (for a wrapped error it already holds the
  // cause's text, for a joined one the causes' texts one per line).
  const std::string& text() const noexcept;
  // This node's own code; empty when none was set.
  const std::string& code() const noexcept;
  // This node's own transient mark (see anyTransient for the whole chain).
  bool transient() const noexcept;
  const std::vector<Error>& causes() const noexcept;

  // The payload of this node if it holds a T.
  template <class T>
  const T* payload() const noexcept {
    return node_ ? std::any_cast<T>(&node_->payload) : nullptr;
  }

  // Builders: each returns a new error with the change applied.
  Error withCode(std::string code) const;
  Error withTransient(bool transient = true) const;
  Error withCause(Error cause) const;
  Error withCauses(std::vector<Error> causes) const;
  template <class T>
  Error withPayload(T payload) const {
    auto n = cloneNode();
    n->payload = std::move(payload);
    return Error(std::move(n));
  }

  // Identity: true when both handles are the very same error (sentinels).
  bool sameAs(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::string code;
    bool transient = false;
    std::vector<Error> causes;
    std::any payload;
  };
  explicit Error(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> cloneNode() const;

  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = qm::expected<T, Error>;
using Status = qm::expected<void, Error>;

// fail(err) turns an error into the failure arm of a Result or Status.
inline qm::unexpected<Error> fail(Error err) { return qm::unexpected<Error>(std::move(err)); }
inline qm::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }

// A new error from a format string ("{}" placeholders).
template <class... A>
Error errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Wraps a cause: the text is given whole (it normally ends with the cause's
// text), the cause stays attached so is/as still find it.
inline Error wrap(Error cause, std::string text) { return Error(std::move(text)).withCause(std::move(cause)); }
template <class... A>
Error wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  return wrap(std::move(cause), fmt::format(f, std::forward<A>(args)...));
}

// Joins errors: absent ones are dropped; none left gives no error. The text
// is the texts of the remaining errors, one per line, in the order given.
Error join(std::vector<Error> errors);

// Walks the error and all its causes depth first, pre-order (the error
// itself, then each cause in order). Stops when the visitor returns true and
// returns the error it stopped at, else no error.
Error findInChain(const Error& err, const std::function<bool(const Error&)>& visit);

// True when target (by identity) is the error or any of its causes.
bool is(const Error& err, const Error& target);

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  const T* found = nullptr;
  findInChain(err, [&](const Error& e) {
    found = e.payload<T>();
    return found != nullptr;
  });
  return found;
}

// True when any error in the chain is marked transient.
bool anyTransient(const Error& err);

// The first non-empty code in the chain, or empty.
std::string firstCode(const Error& err);

}  // namespace qm

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
