#pragma once
// The settings writes under way in one provider container, so that a quit
// can let the ones already started end before the container goes: the
// settings repository's own vault writes, and writes that still wait for
// what they store (the automatic-connection suppression record waits for the
// network read). Single UI thread.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::settings {

// How long a quit waits for the settings writes already started.
inline constexpr std::chrono::milliseconds kQuitSettleLimit{2'000};

class PendingSettingsWrites {
 public:
  // Runs `write`, counted as under way until it ends; gives its outcome.
  QCoro::Task<void> track(QCoro::Task<void> write);
  // Ends once every write started before the call has ended, or once
  // `limit` has passed on `clock`, whichever comes first; never fails.
  QCoro::Task<void> settle(Scheduler& clock, std::chrono::milliseconds limit);

 private:
  std::shared_ptr<std::vector<SharedResult<void>>> pending_ =
      std::make_shared<std::vector<SharedResult<void>>>();
};

extern const Provider<std::shared_ptr<PendingSettingsWrites>> pendingSettingsWritesProvider;

// Calls `then` once the settings writes already started in `container` have
// ended, at most kQuitSettleLimit later on the container's clock; at once
// when the container has nothing to wait for or is gone.
void settleBeforeQuit(ProviderContainer& container, std::function<void()> then);

}  // namespace qm::client::settings
