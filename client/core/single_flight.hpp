#pragma once
// One piece of work at a time that later callers join instead of starting
// another: a refresh, a sign-in, a sign-out. The flight is held while it
// runs, so that a caller who comes meanwhile can await the same outcome
// through `running()`; it is let go when it ends, unless something forgot it
// first (`forget()`, say for a new intent that must not join older work) and
// a newer flight took its place, which then stays held.
//
// Runs on the one UI thread, like everything in async.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"

namespace qm::client {

template <typename T>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Whether a flight is held now.
  bool active() const { return state_->held.has_value(); }
  explicit operator bool() const { return active(); }

  // The held flight's outcome, for a caller that joins it; none when no
  // flight is held.
  std::optional<SharedResult<T>> running() const {
    if (!state_->held) return std::nullopt;
    return state_->held->result;
  }

  // Lets go of the held flight: it runs on for those who await it, and the
  // next caller starts a new one.
  void forget() { state_->held.reset(); }

  // Runs `body` as the held flight and gives its outcome. A body that ended
  // before it was held is never held.
  QCoro::Task<T> run(QCoro::Task<T> body) { return runHeld(state_, std::move(body)); }

 private:
  struct Flight {
    std::uint64_t id = 0;
    SharedResult<T> result;
  };
  struct State {
    std::uint64_t lastId = 0;
    std::optional<Flight> held;
  };

  static QCoro::Task<T> runHeld(std::shared_ptr<State> state, QCoro::Task<T> body) {
    const std::uint64_t id = ++state->lastId;
    auto result = SharedResult<T>::fromTask(std::move(body));
    if (!result.isCompleted()) state->held = Flight{id, result};
    // Let go at the end, however it ends, when still this flight.
    struct Release {
      std::shared_ptr<State> state;
      std::uint64_t id;
      ~Release() {
        if (state->held && state->held->id == id) state->held.reset();
      }
    } release{state, id};
    co_return co_await result.get();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::client
