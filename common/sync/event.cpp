#include "common/sync/event.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/context/context.hpp"

namespace qm {

namespace detail {

struct EventState {
  std::mutex mu;
  bool isSet = false;
  // Woken by set(); called after mu is released.
  std::map<std::uint64_t, std::function<void()>> listeners;
  std::uint64_t nextId = 0;
};

}  // namespace detail

namespace {

// What a wait sleeps on: woken by any of its events, its context or its
// timer. Shared with their callbacks, which may run after the wait returns.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mu);
      woken = true;
    }
    cv.notify_all();
  }
};

// Registers the waiter with an event; false when it is set already.
std::optional<std::uint64_t> listen(detail::EventState& st, const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(st.mu);
  if (st.isSet) return std::nullopt;
  const std::uint64_t id = st.nextId++;
  st.listeners.emplace(id, [w] { w->wake(); });
  return id;
}

void unlisten(detail::EventState& st, std::uint64_t id) {
  std::lock_guard lock(st.mu);
  st.listeners.erase(id);
}

bool isSetNow(detail::EventState& st) {
  std::lock_guard lock(st.mu);
  return st.isSet;
}

// The common wait: the position of the first set event, nullopt when the
// limit passed first, or the context's error.
Result<std::optional<std::size_t>> waitAny(const Context& ctx,
                                           const std::vector<detail::EventState*>& events,
                                           std::optional<Duration> limit) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (isSetNow(*events[i])) return std::optional<std::size_t>(i);
  }
  if (ctx.done()) return fail(ctx.err());
  if (limit && *limit <= Duration::zero()) return std::optional<std::size_t>();

  auto waiter = std::make_shared<Waiter>();
  std::vector<std::pair<detail::EventState*, std::uint64_t>> registered;
  bool early = false;
  for (auto* e : events) {
    auto id = listen(*e, waiter);
    if (!id) {
      early = true;
      break;
    }
    registered.emplace_back(e, *id);
  }
  Timer timer;
  if (!early) {
    if (limit) timer = ctx.clock().afterFunc(*limit, [waiter] { waiter->wake(); });
    // Ended before the lock below is taken again: ending it waits for a
    // running callback, which takes the lock.
    DoneRegistration onDone = ctx.onDone([waiter] { waiter->wake(); });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->woken; });
  }
  timer.stop();
  for (auto& [e, id] : registered) unlisten(*e, id);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (isSetNow(*events[i])) return std::optional<std::size_t>(i);
  }
  if (ctx.done()) return fail(ctx.err());
  return std::optional<std::size_t>();  // the limit passed
}

}  // namespace

Event::Event() : state_(std::make_shared<detail::EventState>()) {}

void Event::set() const {
  std::map<std::uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard lock(state_->mu);
    if (state_->isSet) return;
    state_->isSet = true;
    listeners.swap(state_->listeners);
  }
  for (auto& [id, fn] : listeners) fn();
}

bool Event::isSet() const {
  return isSetNow(*state_);
}

Status Event::wait(const Context& ctx) const {
  auto r = waitAny(ctx, {state_.get()}, std::nullopt);
  if (!r) return fail(r.error());
  return {};
}

Result<bool> Event::waitFor(const Context& ctx, Duration d) const {
  auto r = waitAny(ctx, {state_.get()}, d);
  if (!r) return fail(r.error());
  return r->has_value();
}

Result<std::size_t> firstOf(const Context& ctx, std::initializer_list<Event> events) {
  if (events.size() == 0) return fail("no events to wait for");
  std::vector<detail::EventState*> states;
  states.reserve(events.size());
  for (const auto& e : events) states.push_back(e.state_.get());
  auto r = waitAny(ctx, states, std::nullopt);
  if (!r) return fail(r.error());
  return **r;
}

}  // namespace qm
