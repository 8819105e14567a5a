#pragma once
// The wait from now until an instant read from outside (a reply or the
// vault), for a one-shot timer: never negative, rounded up to whole
// milliseconds so the timer does not fire a moment early, and without
// overflow however far apart the two instants are.

#include <chrono>
#include <cstdint>
#include <limits>

#include "client/core/scheduler.hpp"

namespace qm::client::onboarding {

inline std::chrono::milliseconds delayUntilInstant(UtcInstant at, UtcInstant now) {
  std::int64_t micros = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), now.time_since_epoch().count(),
                             &micros)) {
    micros = at > now ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  if (micros <= 0) return std::chrono::milliseconds{0};
  // Rounded up without the overflow of micros + 999.
  return std::chrono::milliseconds{micros / 1000 + (micros % 1000 != 0 ? 1 : 0)};
}

}  // namespace qm::client::onboarding
