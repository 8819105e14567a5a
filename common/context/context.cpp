#include "common/context/context.hpp"

#include <condition_variable>
#include <mutex>

namespace qm {

const Error& contextCanceled() {
  static const Error err("context canceled");
  return err;
}

const Error& contextDeadlineExceeded() {
  static const Error err("context deadline exceeded");
  return err;
}

bool isContextError(const Error& err) {
  return is(err, contextCanceled()) || is(err, contextDeadlineExceeded());
}

struct Context::State {
  // Roots are never done and accept no callbacks.
  bool cancellable = false;
  std::optional<TimePoint> deadline;
  // A derived context keeps its parent alive, so the parent's deadline
  // timer (which this context may rely on) keeps running.
  std::shared_ptr<State> parent;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  Error err;            // set once, under mu, before done
  Error cause;          // likewise: why it ended (err when no cause given)
  Timer deadlineTimer;  // guarded by mu

  std::stop_source source;
  // A second context this one also ends with (Context::linked), kept
  // alive as the parent is.
  std::shared_ptr<State> other;
  // This context's links in its parent's and the other context's
  // callbacks. Last members: they must be torn down first, while the rest
  // of the state is still whole.
  std::optional<std::stop_callback<std::function<void()>>> otherLink;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  ~State() {
    parentLink.reset();
    otherLink.reset();
    deadlineTimer.stop();
  }

  void end(const Error& why, const Error& reason = {}) {
    Timer timer;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = why;
      cause = reason ? reason : why;
      done.store(true, std::memory_order_release);
      timer = deadlineTimer;
    }
    cv.notify_all();
    timer.stop();
    // Runs onDone callbacks and ends the children, on this thread.
    source.request_stop();
  }
};

Context::Context() : Context(background()) {}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

Context Context::background() {
  static const Context* root = [] {
    auto* c = new Context(std::make_shared<State>());
    c->clock_ = systemClock();
    return c;
  }();
  return *root;
}

Context Context::background(std::shared_ptr<Clock> clock) {
  Context c(std::make_shared<State>());
  c.clock_ = clock ? std::move(clock) : systemClock();
  return c;
}

Context Context::detached(const Context& from) {
  return background(from.clock_);
}

Context Context::withCancel(const Context& parent) {
  return derive(parent, std::nullopt);
}

Context Context::withDeadline(const Context& parent, TimePoint deadline) {
  return derive(parent, deadline);
}

Context Context::withTimeout(const Context& parent, Duration timeout) {
  return derive(parent, addSaturating(parent.clock().now(), timeout));
}

Context Context::withDeadlineCause(const Context& parent, TimePoint deadline, Error cause) {
  return derive(parent, deadline, std::move(cause));
}

Context Context::withTimeoutCause(const Context& parent, Duration timeout, Error cause) {
  return derive(parent, addSaturating(parent.clock().now(), timeout), std::move(cause));
}

Context Context::derive(const Context& parent, std::optional<TimePoint> deadline,
                        Error deadlineCause) {
  auto state = std::make_shared<State>();
  state->cancellable = true;
  state->parent = parent.state_;
  state->deadline = parent.state_->deadline;
  const bool ownDeadline = deadline && (!state->deadline || *deadline < *state->deadline);
  if (ownDeadline) state->deadline = deadline;

  Context child(state);
  child.clock_ = parent.clock_;

  if (parent.state_->cancellable) link(state, parent.state_, true);

  if (ownDeadline && !state->done.load(std::memory_order_acquire)) {
    const Duration left = *deadline - child.clock().now();
    if (left <= Duration::zero()) {
      state->end(contextDeadlineExceeded(), deadlineCause);
    } else {
      std::weak_ptr<State> weak = state;
      Timer timer = child.clock().afterFunc(left, [weak, deadlineCause] {
        if (auto s = weak.lock()) s->end(contextDeadlineExceeded(), deadlineCause);
      });
      std::lock_guard lock(state->mu);
      if (state->done.load(std::memory_order_relaxed)) {
        timer.stop();
      } else {
        state->deadlineTimer = timer;
      }
    }
  }
  return child;
}

void Context::link(const std::shared_ptr<State>& child, const std::shared_ptr<State>& from,
                   bool asParent) {
  // Runs at once if from has already ended. Holds the child weakly: a
  // child nobody holds any more just drops out of from's callbacks.
  std::weak_ptr<State> weak = child;
  State* fromState = from.get();
  auto& slot = asParent ? child->parentLink : child->otherLink;
  slot.emplace(from->source.get_token(), std::function<void()>([weak, fromState] {
                 if (auto s = weak.lock()) {
                   Error why;
                   Error reason;
                   {
                     std::lock_guard lock(fromState->mu);
                     why = fromState->err;
                     reason = fromState->cause;
                   }
                   s->end(why, reason);
                 }
               }));
}

Context Context::linked(const Context& parent, const Context& other) {
  Context child = derive(parent, std::nullopt);
  // Reported only: other's own timer ends other, and so this context.
  const auto& theirs = other.state_->deadline;
  auto& mine = child.state_->deadline;
  if (theirs && (!mine || *theirs < *mine)) mine = theirs;
  if (other.state_->cancellable && !child.done()) {
    child.state_->other = other.state_;
    link(child.state_, other.state_, false);
  }
  return child;
}

void Context::cancel() const {
  if (state_->cancellable) state_->end(contextCanceled());
}

void Context::cancelWithCause(Error cause) const {
  if (state_->cancellable) state_->end(contextCanceled(), cause);
}

Error Context::cause() const {
  if (!done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

bool Context::done() const noexcept {
  return state_->done.load(std::memory_order_acquire);
}

Error Context::err() const {
  if (!done()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::deadline() const {
  return state_->deadline;
}

bool Context::waitFor(Duration d) const {
  (void)clock_->sleep(*this, d);
  return done();
}

void Context::wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done.load(std::memory_order_relaxed); });
}

DoneRegistration Context::onDone(std::function<void()> fn) const {
  if (!state_->cancellable) return DoneRegistration();
  return DoneRegistration(
      std::make_unique<DoneRegistration::Callback>(state_->source.get_token(), std::move(fn)));
}

std::stop_token Context::stopToken() const {
  if (!state_->cancellable) return std::stop_token();
  return state_->source.get_token();
}

Status sleep(const Context& ctx, Duration d) {
  return ctx.clock().sleep(ctx, d);
}

}  // namespace qm
