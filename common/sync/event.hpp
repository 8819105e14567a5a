// A one-shot event: set once, waited for by any number of threads, each
// wait bounded by a context (and optionally a duration on its clock).
// Event is a cheap shared handle; copies refer to the same event.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"

namespace qm {

class Context;

namespace detail {
struct EventState;
}

class Event {
 public:
  Event();

  // Sets the event and wakes every waiter; later calls do nothing.
  void set() const;
  bool isSet() const;

  // Succeeds once the event is set (at once when it already is); fails with
  // the context's error when the context ends first.
  Status wait(const Context& ctx) const;
  // As wait, but gives up after d on the context's clock: true when the
  // event was set, false when d passed first.
  Result<bool> waitFor(const Context& ctx, Duration d) const;

 private:
  friend Result<std::size_t> firstOf(const Context& ctx, std::initializer_list<Event> events);
  std::shared_ptr<detail::EventState> state_;
};

// Waits until one of the events is set and returns its position in the
// list (the lowest when several are set already); fails with the context's
// error when the context ends first, and with "no events to wait for" for
// an empty list.
Result<std::size_t> firstOf(const Context& ctx, std::initializer_list<Event> events);

}  // namespace qm
