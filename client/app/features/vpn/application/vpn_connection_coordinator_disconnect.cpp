// Disconnect and host idle: one shared disconnect flight that supersedes any
// connect, the wait until the host reports `idle` (also the teardown between
// failover candidates), and the reaction to a disconnect the user made in
// the system's own VPN controls.

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using namespace std::chrono_literals;

namespace {

struct RequestOutcome {
  std::exception_ptr error;
};

// One disconnect request; its failure is handed back, not thrown.
QCoro::Task<RequestOutcome> sendDisconnectRequest(std::shared_ptr<CoordinatorTunnelControl> tunnel,
                                                  bool forFailover) {
  RequestOutcome outcome;
  try {
    if (forFailover) {
      co_await tunnel->prepareForFailover();
    } else {
      co_await tunnel->disconnect(true);
    }
  } catch (...) {
    outcome.error = std::current_exception();
  }
  co_return outcome;
}

QCoro::Task<void> awaitIgnoringFailure(SharedResult<void> result) {
  try {
    co_await result.get();
  } catch (...) {
    // Each side effect reports its own failure.
  }
}

QCoro::Task<void> joinIgnoringFailures(SharedResult<void> a, SharedResult<void> b) {
  co_await awaitIgnoringFailure(a);
  co_await awaitIgnoringFailure(b);
}

}  // namespace

QCoro::Task<void> VpnConnectionCoordinator::driveFlight(SharedResult<void> flight,
                                                        QCoro::Task<void> body,
                                                        std::function<void()> beforeCompletion) {
  std::exception_ptr error;
  try {
    co_await body;
  } catch (...) {
    error = std::current_exception();
  }
  beforeCompletion();
  if (error) {
    flight.setException(error);
  } else {
    flight.setValue();
  }
}

SharedResult<void> VpnConnectionCoordinator::startDisconnectFlight(
    std::function<QCoro::Task<void>()> body) {
  SharedResult<void> flight;
  const auto id = ++flightSerial_;
  disconnectFlight_ = flight;
  disconnectFlightId_ = id;
  std::weak_ptr<VpnConnectionCoordinator> weak = weak_from_this();
  auto clear = [weak, id] {
    auto c = weak.lock();
    if (!c || c->disconnectFlightId_ != id) return;
    c->disconnectFlight_.reset();
    c->disconnectFlightId_ = 0;
  };
  detach(driveFlight(flight, body(), clear));
  return flight;
}

QCoro::Task<void> VpnConnectionCoordinator::disconnect(bool userInitiated) {
  return disconnectFor(userInitiated, QString());
}

QCoro::Task<void> VpnConnectionCoordinator::disconnectFor(bool userInitiated, QString cause) {
  auto self = shared_from_this();
  ++commandMark_.disconnects;
  if (disconnectFlight_) {
    auto flight = *disconnectFlight_;
    co_await flight.get();
    co_return;
  }
  auto flight = startDisconnectFlight(
      [this, userInitiated, cause] { return runDisconnectFlight(userInitiated, cause); });
  co_await flight.get();
}

SharedResult<void> VpnConnectionCoordinator::startUserDisconnectSideEffects() {
  const auto hooks = ref_.container().read(autoConnectSuppressionHooksProvider);
  SharedResult<void> suppression;
  if (hooks.suppressForUserDisconnect) {
    suppression = SharedResult<void>::fromTask(hooks.suppressForUserDisconnect());
  } else {
    suppression.setValue();
  }
  auto disarm = SharedResult<void>::fromTask(disarmAutoConnectAfterUserDisconnect());
  return SharedResult<void>::fromTask(joinIgnoringFailures(suppression, disarm));
}

QCoro::Task<void> VpnConnectionCoordinator::disarmAutoConnectAfterUserDisconnect() {
  auto self = shared_from_this();
  try {
    co_await ref_.container().read(settings::settingsRepositoryProvider)->clearAutoConnectArmed();
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[AUTO-CONNECT] Failed to disarm after user disconnect: ") +
                        errorText(std::current_exception()));
  }
}

QCoro::Task<void> VpnConnectionCoordinator::runDisconnectFlight(bool userInitiated, QString cause) {
  auto self = shared_from_this();
  cancelAutoConnectArming();
  const auto connectFlight = connectFlight_;
  if (connectFlight) disconnectAwaitingConnectFlightId_ = disconnectFlightId_;
  ++commandGeneration_;
  queuedConnectRequest_.reset();
  std::optional<SharedResult<void>> sideEffects;
  if (userInitiated) sideEffects = startUserDisconnectSideEffects();

  std::exception_ptr error;
  try {
    HostIdleOptions options;
    options.connectFlight = connectFlight;
    if (!cause.isEmpty()) {
      options.cause = cause;
    } else {
      options.cause = userInitiated ? QStringLiteral("the person turned the VPN off")
                                    : QStringLiteral("a caller turned the VPN off");
    }
    co_await disconnectHostUntilIdle(std::move(options));
    lastCompletedConnectAdmittedAtMs_.reset();
  } catch (...) {
    error = std::current_exception();
  }
  if (sideEffects) co_await awaitIgnoringFailure(*sideEffects);
  if (error) std::rethrow_exception(error);
}

QCoro::Task<bool> VpnConnectionCoordinator::disconnectHostUntilIdle(HostIdleOptions options) {
  // Yields true once the host confirmed idle, false when a failover teardown
  // found a host that neither prepares nor releases the failed attempt;
  // throws when the host never confirmed idle.
  auto self = shared_from_this();
  auto tunnel = controller();
  ensureHostIdleCurrent(options.commandGeneration);
  // One line per request, whatever the polls resend.
  if (options.forFailover) {
    diagLine(QStringLiteral("[CONNECT] Host release requested (") +
             (options.cause.isEmpty() ? QStringLiteral("no cause given") : options.cause) +
             QLatin1Char(')'));
  } else {
    diagLine(tunnel::disconnectRequestedLine(options.cause));
  }
  const HostDisconnectStart start = co_await startHostDisconnect(tunnel, options);
  if (!start.proceed) co_return false;

  // The superseded connect finishes its last steps before the polling starts.
  if (options.connectFlight) {
    try {
      co_await options.connectFlight->get();
    } catch (...) {
      debugPrintThrottled(QStringLiteral("[CONNECT] Superseded connect completed with ") +
                          errorTypeName(std::current_exception()));
    }
  }
  co_return co_await pollHostUntilIdle(tunnel, options, start);
}

void VpnConnectionCoordinator::ensureHostIdleCurrent(std::optional<std::int64_t> generation) const {
  throwIfDisposed();
  if (generation) throwIfConnectSuperseded(*generation);
}

QCoro::Task<VpnConnectionCoordinator::HostDisconnectStart>
VpnConnectionCoordinator::startHostDisconnect(std::shared_ptr<CoordinatorTunnelControl> tunnel,
                                              const HostIdleOptions& options) {
  // A failover teardown first asks the host to prepare; a host that cannot
  // may still release the failed initial attempt by its id. Any other
  // teardown sends the disconnect request.
  auto self = shared_from_this();
  HostDisconnectStart start;
  if (options.forFailover) {
    const bool prepared = co_await tunnel->prepareForFailover();
    if (!prepared) {
      auto channel = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(bridge());
      if (!options.initialAttemptId || !channel) {
        start.proceed = false;
        co_return start;
      }
      ensureHostIdleCurrent(options.commandGeneration);
      std::optional<bool> answer;
      std::exception_ptr releaseError;
      try {
        answer = co_await withTimeout(
            clock(), channel->releaseFailedInitialAttempt(*options.initialAttemptId), 5000ms);
      } catch (...) {
        releaseError = std::current_exception();
      }
      if (releaseError) {
        ensureHostIdleCurrent(options.commandGeneration);
        tunnel->markDisconnectUnverified();
        std::rethrow_exception(releaseError);
      }
      start.proceed = answer == true;
      start.released = start.proceed;
    }
  } else {
    start.lastError = (co_await sendDisconnectRequest(tunnel, false)).error;
  }
  co_return start;
}

QCoro::Task<bool> VpnConnectionCoordinator::pollHostUntilIdle(
    std::shared_ptr<CoordinatorTunnelControl> tunnel, const HostIdleOptions& options,
    HostDisconnectStart start) {
  // Yields true once a host read shows idle; resends the disconnect while
  // the host neither disconnects nor is read, and throws at the time-out.
  auto self = shared_from_this();
  std::exception_ptr lastError = start.lastError;
  const auto timeout = ref_.container().read(disconnectHostProofTimeoutProvider);
  const auto interval = ref_.container().read(disconnectHostProofPollIntervalProvider);
  Stopwatch stopwatch(clock());
  stopwatch.start();
  // A host read may outlive one poll: later polls await the same read again.
  std::optional<SlicedWait<TunnelSnapshot>> pending;
  std::optional<TunnelPhase> lastPhase;
  while (stopwatch.elapsed() < timeout) {
    ensureHostIdleCurrent(options.commandGeneration);
    if (!pending) {
      pending.emplace(tunnel->refreshHostSnapshot(
          QStringLiteral("disconnect_authoritative_idle_reconcile"), true));
    }
    std::optional<TunnelSnapshot> snapshot;
    std::exception_ptr readError;
    bool timedOut = false;
    try {
      const bool answered = co_await pending->within(clock(), 500ms);
      if (answered) {
        snapshot = co_await pending->get();
      } else {
        timedOut = true;
      }
    } catch (const ConnectSupersededException&) {
      throw;
    } catch (...) {
      readError = std::current_exception();
    }
    throwIfDisposed();
    if (snapshot) {
      pending.reset();
      if (snapshot->phase() == TunnelPhase::idle) {
        ensureHostIdleCurrent(options.commandGeneration);
        co_return true;
      }
      lastError = std::make_exception_ptr(StateError(QStringLiteral("Native host remained ") +
                                                     tunnel::toString(snapshot->phase()) +
                                                     QStringLiteral(" after disconnect.")));
      lastPhase = snapshot->phase();
    } else if (timedOut) {
      // The same read is awaited again in the next poll.
      lastError = std::make_exception_ptr(
          TimeoutException(QStringLiteral("Host snapshot read did not answer within 500ms")));
    } else {
      pending.reset();
      lastError = readError;
      lastPhase.reset();
      // The service is gone and the tunnel with it: there is nothing left
      // to take down, and asking again would only fail again. A service
      // that comes back resumes the tunnel it kept, so a disconnect (not a
      // failover's teardown, whose connect goes on) is owed to it.
      if (isStoppedServiceFailure(readError)) {
        ensureHostIdleCurrent(options.commandGeneration);
        tunnel->markHostGone(readError, !options.forFailover);
        co_return true;
      }
    }
    if (stopwatch.elapsed() >= timeout) break;
    if (!start.released && !pending && lastPhase != TunnelPhase::disconnecting) {
      ensureHostIdleCurrent(options.commandGeneration);
      lastError = (co_await sendDisconnectRequest(tunnel, options.forFailover)).error;
    }
    if (interval.count() > 0) co_await sleepFor(clock(), interval);
    throwIfDisposed();
  }

  ensureHostIdleCurrent(options.commandGeneration);
  tunnel->markDisconnectUnverified();
  throw StateError(QStringLiteral("Native host did not confirm idle after disconnect within ") +
                   QString::number(timeout.count()) + QStringLiteral("ms (last=") +
                   (lastError ? errorTypeName(lastError) : QStringLiteral("unknown")) +
                   QStringLiteral(")."));
}

void VpnConnectionCoordinator::observeNativeUserDisconnect(std::int64_t atMs) {
  if (atMs <= lastNativeUserDisconnectAtMs_) return;
  lastNativeUserDisconnectAtMs_ = atMs;
  ++commandMark_.disconnects;
  if (queuedConnectRequest_ && queuedConnectRequest_->admittedAtMs() <= atMs) {
    queuedConnectRequest_.reset();
  }
  // A connect the user asked for after the system's disconnect stands.
  if (activeConnectRequest_) {
    if (activeConnectRequest_->admittedAtMs() > atMs) return;
  } else if (lastCompletedConnectAdmittedAtMs_ && *lastCompletedConnectAdmittedAtMs_ > atMs) {
    return;
  }
  cancelAutoConnectArming();
  lastCompletedConnectAdmittedAtMs_.reset();
  if (activeConnectRequest_) {
    ++commandGeneration_;
    controller()->invalidatePendingOperationsForExternalDisconnect();
  }
  startNativeUserDisconnectReconciliation();
}

void VpnConnectionCoordinator::startNativeUserDisconnectReconciliation() {
  if (disconnectFlight_) return;
  auto sideEffects = startUserDisconnectSideEffects();
  startDisconnectFlight(
      [this, sideEffects] { return runNativeUserDisconnectReconciliation(sideEffects); });
}

QCoro::Task<void> VpnConnectionCoordinator::runNativeUserDisconnectReconciliation(
    SharedResult<void> sideEffects) {
  auto self = shared_from_this();
  std::exception_ptr error;
  try {
    HostIdleOptions options;
    options.cause = QStringLiteral("the system's VPN controls turned the VPN off");
    co_await disconnectHostUntilIdle(std::move(options));
  } catch (...) {
    error = std::current_exception();
  }
  co_await awaitIgnoringFailure(sideEffects);
  if (error) {
    debugPrintThrottled(QStringLiteral("[CONNECT] Native user disconnect reconciliation failed (") +
                        errorTypeName(error) + QStringLiteral(")"));
    std::rethrow_exception(error);
  }
}

}  // namespace qm::client::vpn
