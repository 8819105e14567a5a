/*
 * Keeps the settings writes that have started but not ended, so that a quit can wait for them up
 * to a limit. A write enters the shared list when it is tracked; settling waits on a copy of that
 * list. The quit helper finds the list and the clock in the provider container, waits, then runs
 * the caller's continuation.
 */
#include "client/app/features/preferences/data/pending_settings_writes.hpp"

#include <exception>
#include <utility>

#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings {

namespace {

QCoro::Task<void> awaitEach(std::vector<SharedResult<void>> started) {
  for (const auto& write : started) {
    try {
      co_await write.get();
    } catch (...) {
      // Its own caller hears of the failure.
    }
  }
}

QCoro::Task<void> settleThen(std::shared_ptr<PendingSettingsWrites> pending, Scheduler* clock,
                             std::function<void()> then) {
  co_await pending->settle(*clock, kQuitSettleLimit);
  then();
}

}  // namespace

QCoro::Task<void> PendingSettingsWrites::track(QCoro::Task<void> write) {
  auto pending = pending_;
  auto outcome = SharedResult<void>::fromTask(std::move(write));
  // Ended writes are dropped here, on the next call, not when they end; a write that ended at once
  // is not added.
  std::erase_if(*pending, [](const SharedResult<void>& w) { return w.isCompleted(); });
  if (!outcome.isCompleted()) pending->push_back(outcome);
  co_await outcome.get();
}

QCoro::Task<void> PendingSettingsWrites::settle(Scheduler& clock, std::chrono::milliseconds limit) {
  // A copy, so writes tracked during the wait neither extend it nor disturb the loop.
  std::vector<SharedResult<void>> started = *pending_;
  std::erase_if(started, [](const SharedResult<void>& w) { return w.isCompleted(); });
  if (started.empty()) co_return;
  try {
    co_await withTimeout(clock, awaitEach(std::move(started)), limit);
  } catch (...) {
    // The limit passed: the quit goes on without them.
  }
}

const Provider<std::shared_ptr<PendingSettingsWrites>> pendingSettingsWritesProvider{
    "pendingSettingsWritesProvider", [](Ref) { return std::make_shared<PendingSettingsWrites>(); }};

void settleBeforeQuit(ProviderContainer& container, std::function<void()> then) {
  std::shared_ptr<PendingSettingsWrites> pending;
  Scheduler* clock = nullptr;
  try {
    pending = container.read(pendingSettingsWritesProvider);
    clock = container.read(clockProvider);
  } catch (...) {
    // A container already gone has nothing left to wait for.
  }
  if (!pending) {
    then();
    return;
  }
  // With the list found but no clock, the system scheduler times the limit.
  detach(settleThen(std::move(pending), clock ? clock : &Scheduler::system(), std::move(then)));
}

}  // namespace qm::client::settings
