// Cancellation and deadlines for blocking work.
//
// A Context is a cheap shared handle. Every blocking call takes one and
// returns early, with the context's error, once it is done. Contexts form a
// tree: a derived context is done when its parent is (with the parent's
// error), and ending a child never touches its parent. A deadline is
// measured on the context's clock, so a context built on a FakeClock expires
// when the test advances that clock past its deadline.
//
// Lock waits ignore contexts: a context only interrupts the waits written
// for it (sleep, waitFor, onDone callbacks, stopToken).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"

namespace qm {

// The two errors a context ends with. Compare by identity:
// qm::is(err, qm::contextCanceled()).
const Error& contextCanceled();          // "context canceled"
const Error& contextDeadlineExceeded();  // "context deadline exceeded"
// True when err is, or wraps, either of them.
bool isContextError(const Error& err);

// Keeps a callback registered with Context::onDone; ending the registration
// (unregister() or destruction) removes the callback. If the callback is
// running on another thread at that moment, ending the registration waits
// for it, so a callback may safely use objects that live as long as its
// registration. Never end a registration while holding a lock the callback
// takes.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&&) noexcept = default;

  void unregister() { callback_.reset(); }

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit DoneRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

class Context {
 public:
  // The background context on the system clock: never done, no deadline.
  Context();

  static Context background();
  static Context background(std::shared_ptr<Clock> clock);
  // A new root on from's clock that neither from's cancellation nor its
  // deadline reaches: for clean-up that must run even though the caller's
  // context has ended (usually wrapped in withTimeout).
  static Context detached(const Context& from);
  static Context withCancel(const Context& parent);
  // The earlier of deadline and the parent's deadline applies. A deadline
  // already past gives a context that is done at once.
  static Context withDeadline(const Context& parent, TimePoint deadline);
  static Context withTimeout(const Context& parent, Duration timeout);
  // As withDeadline / withTimeout, but when this context's own deadline
  // passes, its cause (below) is `cause` rather than the plain expiry; err()
  // still reads contextDeadlineExceeded().
  static Context withDeadlineCause(const Context& parent, TimePoint deadline, Error cause);
  static Context withTimeoutCause(const Context& parent, Duration timeout, Error cause);
  // A child of parent (its clock, its deadline) that also ends when other
  // does, with other's error: for work that serves two owners, such as a
  // check started under a caller's context that must also stop when the
  // session it checks is closed. The earlier of the two deadlines applies.
  static Context linked(const Context& parent, const Context& other);

  // Ends this context and every context derived from it with
  // contextCanceled(). No effect on a root or on a context already done.
  void cancel() const;
  // As cancel(), but the context and those derived from it record `cause`
  // as the reason it ended (see cause()); err() still reads
  // contextCanceled(). A null cause is a plain cancel.
  void cancelWithCause(Error cause) const;

  bool done() const noexcept;
  // No error until done; then contextCanceled(), contextDeadlineExceeded(),
  // or the error its parent ended with.
  Error err() const;
  // Why the context ended: the cause given to cancelWithCause or to a
  // deadline with a cause, taken over from the parent when the parent ended
  // it, else the same as err(). No error until done.
  Error cause() const;
  std::optional<TimePoint> deadline() const;
  Clock& clock() const noexcept { return *clock_; }
  const std::shared_ptr<Clock>& clockPtr() const noexcept { return clock_; }

  // Waits up to d on the context's clock; true when the context is done.
  bool waitFor(Duration d) const;
  // Waits until the context is done (forever for a root).
  void wait() const;

  // Calls fn once when the context ends: at once on this thread if it
  // already has, else on the thread that ends it. A root never ends, so fn
  // is never called. fn must be short and must not block: it is meant to
  // wake other waits (notify a condition variable, write to an eventfd, kill
  // a process).
  [[nodiscard]] DoneRegistration onDone(std::function<void()> fn) const;
  // Stop is requested when the context ends; works with
  // std::condition_variable_any and std::jthread.
  std::stop_token stopToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  static Context derive(const Context& parent, std::optional<TimePoint> deadline,
                        Error deadlineCause = {});
  // Ends child with from's error once from ends (at once if it has).
  static void link(const std::shared_ptr<State>& child, const std::shared_ptr<State>& from,
                   bool asParent);

  std::shared_ptr<State> state_;
  std::shared_ptr<Clock> clock_;
};

// clock-of-ctx.sleep(ctx, d): fails with the context's error when it ends
// before d has passed.
Status sleep(const Context& ctx, Duration d);

}  // namespace qm
