// The tunnel controller's statistics polling, and what it does when the
// host is lost or the session expires under a running tunnel.

#include "client/app/features/vpn/application/tunnel_controller.hpp"

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;

namespace {

using namespace phase_rules;

}  // namespace

// ---------------------------------------------------------------------------
// Statistics polling, host loss and session expiry

bool TunnelController::shouldPollStats(const TunnelSnapshot& s) const {
  switch (s.phase()) {
    case TunnelPhase::connected:
    case TunnelPhase::degraded:
      return true;
    case TunnelPhase::idle:
      return s.pauseUntilEpochMs().has_value();
    case TunnelPhase::handshaking:
      return s.connectedSince().has_value();
    case TunnelPhase::reconnecting:
      if (s.connectedSince()) return true;
      return statsBaseline_ && hasSameRuntimeIdentity(s, *statsBaseline_);
    default:
      return false;
  }
}

void TunnelController::syncStatsPolling(const std::shared_ptr<TunnelHostBridge>& bridge,
                                        const TunnelSnapshot& s) {
  if (statsTimer_ && statsTimer_->bridge != bridge.get()) cancelStatsPolling();
  if (!mounted() || !bridge || !shouldPollStats(s)) {
    cancelStatsPolling();
    return;
  }
  std::optional<TunnelSnapshot> baseline;
  if (connectedSessionKey(s)) {
    baseline = s;
  } else if (s.phase() == TunnelPhase::reconnecting) {
    baseline = statsBaseline_;
  }
  if (!statsTimer_) {
    cancelStatsPolling();
    statsBaseline_ = baseline;
    const auto interval = ref_->read(tunnelStatsPollIntervalProvider);
    const auto generation = ++statsPollGeneration_;
    std::weak_ptr<TunnelController> weak = weak_from_this();
    std::weak_ptr<TunnelHostBridge> weakBridge = bridge;
    auto handle = clock().periodic(interval, [weak, weakBridge, generation] {
      auto c = weak.lock();
      auto b = weakBridge.lock();
      if (c && b) detach(c->pollStatsSnapshot(std::move(b), generation));
    });
    statsTimer_ = StatsTimer{handle, bridge.get()};
  } else {
    statsBaseline_ = baseline;
  }
}

void TunnelController::cancelStatsPolling() {
  if (statsTimer_) statsTimer_->handle.cancel();
  statsTimer_.reset();
  statsBaseline_.reset();
  ++statsPollGeneration_;
  statsPollInFlight_ = false;
  failedStatsPolls_ = 0;
}

QCoro::Task<void> TunnelController::pollStatsSnapshot(std::shared_ptr<TunnelHostBridge> bridge,
                                                      std::int64_t generation) {
  auto self = shared_from_this();
  if (statsPollInFlight_) co_return;
  const auto sameTimer = [&] {
    return generation == statsPollGeneration_ && statsTimer_ && statsTimer_->bridge == bridge.get();
  };
  if (!mounted() || !sameTimer()) co_return;
  const auto version = stateVersion_;
  const Ref ref = *ref_;
  const TunnelSnapshot cur = current();
  if (!shouldPollStats(cur)) {
    cancelStatsPolling();
    co_return;
  }
  const auto g = operationGeneration_;
  statsPollInFlight_ = true;
  std::optional<TunnelSnapshot> in;
  std::exception_ptr error;
  try {
    in.emplace(co_await bridge->getSnapshot());
  } catch (...) {
    error = std::current_exception();
  }
  const bool stillCurrent =
      ref.mounted() && g == operationGeneration_ && sameTimer() && version == stateVersion_;
  const auto clearInFlight = [&] {
    if (sameTimer()) statsPollInFlight_ = false;
  };
  if (error) {
    if (!stillCurrent) {
      clearInFlight();
      co_return;
    }
    ++failedStatsPolls_;
    log().warning(QStringLiteral("Host stats snapshot poll failed: ") + errorText(error));
    clearInFlight();
    if (failedStatsPolls_ >= 3) publishHostUnavailable(error);
    co_return;
  }
  const bool includeLease = isConnectedLike(cur.phase());
  const auto p = failClosedConnectedSnapshotWithoutProof(*in, includeLease);
  if (!stillCurrent) {
    clearInFlight();
    co_return;
  }
  clearInFlight();
  if (shouldIgnoreReconnectSnapshot(p, cur)) co_return;
  if (shouldIgnoreIdleSnapshotDuringConnectReconciliation(p, cur)) co_return;
  if (shouldSuppressSteadyConnectedTransientSnapshot(p, cur)) {
    recordStateTrace(QStringLiteral("host_stats_poll_suppressed_transient"), p,
                     QStringLiteral("current_phase=") + phaseName(cur.phase()), false);
    co_return;
  }
  const auto d = withPreparedServerDisplayName(p);
  if (isConnectedLike(d.phase()) &&
      tunnelSnapshotPublicationSignature(d) == tunnelSnapshotPublicationSignature(cur) &&
      d.bytesUp() == cur.bytesUp() && d.bytesDown() == cur.bytesDown() &&
      d.lastHandshakeAt() == cur.lastHandshakeAt() && d.connectedSince() == cur.connectedSince()) {
    syncStatsPolling(bridge, cur);
    co_return;
  }
  // Counters change without changing the state signature: the value is set
  // even when the trace deduplicates the record.
  publish(QStringLiteral("host_stats_poll"), d);
  if (isFinalAfterConnect(p.phase())) clearReconnectFlags();
  failedStatsPolls_ = 0;
  syncStatsPolling(bridge, d);
  reconcileSubscriptionBlockedSnapshot(p);
}

void TunnelController::publishHostUnavailable(const std::exception_ptr& lastError) {
  cancelStatsPolling();
  // The last refusal's code goes with the loss: a service stopped under the
  // tunnel is then offered to be started, not diagnosed.
  const TunnelSnapshot lost =
      current().copyWith(Changes{.phase = TunnelPhase::error,
                                 .lastErrorCode = TunnelErrorCode::engineCrashed,
                                 .lastErrorMessage = kHostUnavailableMessage,
                                 .clearConnectedSince = true,
                                 .clearLastHandshakeAt = true,
                                 .clearRawLastErrorCode = true});
  // Traced like every other change of the tunnel state: the log says when
  // home began to show the loss (the same loss again writes nothing).
  publish(QStringLiteral("host_unavailable"), withHostRefusalCode(lost, lastError));
}

// ---------------------------------------------------------------------------
// Reads of a lost host

bool TunnelController::showsLostHost(const TunnelSnapshot& s) const {
  if (s.phase() != TunnelPhase::error) return false;
  if (s.lastErrorCode() == TunnelErrorCode::engineCrashed &&
      s.lastErrorMessage() == kHostUnavailableMessage) {
    return true;
  }
  return product_truth::customerSystemSettingsRecoveryRequired(s, clientPlatform());
}

void TunnelController::syncLostHostReads(const TunnelSnapshot& s) {
  if (!mounted() || !showsLostHost(s)) {
    cancelLostHostReads();
    return;
  }
  if (lostHostReads_.timer) return;
  startPeriodic(lostHostReads_, ref_->read(lostHostReadIntervalProvider),
                &TunnelController::readLostHost);
}

void TunnelController::PeriodicRead::cancel() {
  if (timer) timer->cancel();
  timer.reset();
  ++generation;
  inFlight = false;
}

void TunnelController::startPeriodic(PeriodicRead& reads, std::chrono::milliseconds interval,
                                     QCoro::Task<void> (TunnelController::*read)(std::int64_t)) {
  const auto generation = ++reads.generation;
  reads.inFlight = false;
  std::weak_ptr<TunnelController> weak = weak_from_this();
  reads.timer = clock().periodic(interval, [weak, generation, read] {
    if (auto c = weak.lock()) detach(((*c).*read)(generation));
  });
}

void TunnelController::cancelLostHostReads() {
  lostHostReads_.cancel();
}

QCoro::Task<void> TunnelController::readLostHost(std::int64_t generation) {
  auto self = shared_from_this();
  if (lostHostReads_.inFlight || generation != lostHostReads_.generation || !mounted()) co_return;
  const Ref ref = *ref_;
  const auto version = stateVersion_;
  const auto g = operationGeneration_;
  auto b = bridge();
  lostHostReads_.inFlight = true;
  std::optional<TunnelSnapshot> read;
  std::exception_ptr error;
  try {
    read.emplace(co_await b->getSnapshot());
  } catch (...) {
    error = std::current_exception();
  }
  if (!ref.mounted()) co_return;
  if (generation == lostHostReads_.generation) lostHostReads_.inFlight = false;
  if (error) {
    logHostReadFailure(QStringLiteral("Lost host still unreadable"), error);
    co_return;
  }
  noteHostAnswered(*read);
  // Anything published meanwhile (an operation, the stream, another read)
  // is newer than this read.
  if (generation != lostHostReads_.generation || version != stateVersion_ ||
      g != operationGeneration_) {
    co_return;
  }
  publishHostRead(QStringLiteral("lost_host_reread"), b, settleOwedDisconnect(*read));
}

// ---------------------------------------------------------------------------
// Checks of the service while nothing else reads the host

bool TunnelController::checksServiceWhileIdle(const TunnelSnapshot& s) const {
  switch (s.phase()) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::error:
    case TunnelPhase::blocked:
      break;
    default:
      // A tunnel on its way up or down: its own operation reads the host.
      return false;
  }
  return !shouldPollStats(s) && !showsLostHost(s);
}

void TunnelController::syncServiceChecks(const TunnelSnapshot& s) {
  if (!mounted() || !checksServiceWhileIdle(s)) {
    cancelServiceChecks();
    return;
  }
  if (serviceChecks_.timer) return;
  if (!dynamic_cast<tunnel::TunnelServiceStatusHostBridge*>(bridge().get())) return;
  startPeriodic(serviceChecks_, ref_->read(idleServiceCheckIntervalProvider),
                &TunnelController::checkServiceWhileIdle);
}

void TunnelController::cancelServiceChecks() {
  serviceChecks_.cancel();
}

QCoro::Task<void> TunnelController::checkServiceWhileIdle(std::int64_t generation) {
  auto self = shared_from_this();
  if (serviceChecks_.inFlight || generation != serviceChecks_.generation || !mounted()) co_return;
  const Ref ref = *ref_;
  auto b = bridge();
  auto* manager = dynamic_cast<tunnel::TunnelServiceStatusHostBridge*>(b.get());
  if (!manager) co_return;
  const auto version = stateVersion_;
  const auto g = operationGeneration_;
  // Anything published meanwhile (an operation, the stream, another read)
  // is newer than this check, and ended it.
  const auto stillCurrent = [&] {
    return ref.mounted() && generation == serviceChecks_.generation && version == stateVersion_ &&
           g == operationGeneration_;
  };
  const auto finish = [&] {
    if (ref.mounted() && generation == serviceChecks_.generation) serviceChecks_.inFlight = false;
  };
  serviceChecks_.inFlight = true;
  std::optional<tunnel_api::TunnelInstallStatus> status;
  std::exception_ptr error;
  try {
    status.emplace(co_await manager->installStatus());
  } catch (...) {
    error = std::current_exception();
  }
  if (!ref.mounted()) co_return;
  if (error) {
    finish();
    const QString failure = errorText(error);
    if (failure != loggedServiceCheckFailure_) {
      loggedServiceCheckFailure_ = failure;
      log().warning(QStringLiteral("Tunnel service status unreadable (%1)").arg(failure));
    }
    co_return;
  }
  loggedServiceCheckFailure_.clear();
  if (status->running || !stillCurrent()) {
    finish();
    co_return;
  }
  // The service manager says the service does not run: what the state
  // shows is the pipe's own refusal, as wherever else the host is lost.
  std::exception_ptr refusal;
  try {
    co_await b->getSnapshot();
  } catch (...) {
    refusal = std::current_exception();
  }
  if (!ref.mounted()) co_return;
  finish();
  // The service answered after all (started again meanwhile).
  if (!refusal || !isStoppedServiceFailure(refusal) || !stillCurrent()) co_return;
  logHostReadFailure(QStringLiteral("The tunnel service stopped while no tunnel ran"), refusal);
  markHostGone(refusal);
}

void TunnelController::noteHostAnswered(const TunnelSnapshot& in) {
  if (loggedHostReadFailure_.isEmpty()) return;
  loggedHostReadFailure_.clear();
  log().info(QStringLiteral("Host answers again (phase=%1)").arg(phaseName(in.phase())));
}

// ---------------------------------------------------------------------------
// A disconnect owed to a stopped service

TunnelSnapshot TunnelController::settleOwedDisconnect(const TunnelSnapshot& in) {
  if (!disconnectOwed_ || owedDisconnectSending_) return in;
  owedDisconnectSending_ = true;
  log().info(QStringLiteral("[TUNNEL] The tunnel service answers again (phase=%1); sending the "
                            "disconnect asked for while it was stopped")
                 .arg(phaseName(in.phase())));
  // Sent once the caller has published what it read, so that the
  // disconnect's own states come after it.
  std::weak_ptr<TunnelController> weak = weak_from_this();
  clock().post([weak] {
    if (auto c = weak.lock(); c && c->mounted()) {
      detach(c->sendOwedDisconnect());
    } else if (c) {
      c->owedDisconnectSending_ = false;
    }
  });
  // An idle service runs nothing yet, but it opens its pipe before it
  // resumes what it kept (a tunnel, a pause that ends later): it still
  // gets the disconnect, which is safe on an idle service.
  if (in.phase() == TunnelPhase::idle) return in;
  return in.copyWith(Changes{.phase = TunnelPhase::disconnecting,
                             .clearLastErrorCode = true,
                             .clearLastErrorMessage = true,
                             .clearRawLastErrorCode = true});
}

QCoro::Task<void> TunnelController::sendOwedDisconnect() {
  auto self = shared_from_this();
  // An operation the person began since the answer replaced the debt.
  if (!disconnectOwed_) {
    owedDisconnectSending_ = false;
    co_return;
  }
  // The disconnect begins an operation of its own, the next generation;
  // one begun after it replaces the debt.
  const std::int64_t sent = operationGeneration_ + 1;
  std::exception_ptr error;
  try {
    co_await disconnect(true);
  } catch (...) {
    error = std::current_exception();
  }
  owedDisconnectSending_ = false;
  // Received by the service: the debt is settled.
  if (!error || !mounted() || operationGeneration_ != sent) co_return;
  if (isStoppedServiceFailure(error)) {
    // Gone again before it could take the request: still owed, and the
    // loss is shown (and watched) again.
    markHostGone(error, true);
    co_return;
  }
  // Refused by the running service: still owed, sent again with its next
  // answer.
  disconnectOwed_ = true;
  log().warning(QStringLiteral("[TUNNEL] The tunnel service did not take the disconnect asked "
                               "for while it was stopped (%1); it is sent again with its next "
                               "answer")
                    .arg(errorTypeName(error)));
}

void TunnelController::reconcileSubscriptionBlockedSnapshot(const TunnelSnapshot& s) {
  if (s.phase() == TunnelPhase::blocked &&
      s.lastErrorCode() == TunnelErrorCode::subscriptionBlocked) {
    detach(handleSessionExpiredDuringTunnel(s));
  } else if (sessionExpiryDisconnectInFlight_ && s.phase() != TunnelPhase::disconnecting) {
    sessionExpiryDisconnectInFlight_ = false;
  }
}

QCoro::Task<void> TunnelController::handleSessionExpiredDuringTunnel(TunnelSnapshot s) {
  auto self = shared_from_this();
  if (sessionExpiryDisconnectInFlight_ || !ref_) co_return;
  const Ref ref = *ref_;
  bool authenticated = false;
  try {
    const auto session = ref.read(session::sessionControllerProvider);
    authenticated = session.hasValue() && session.valueOrNull()->isAuthenticated();
  } catch (...) {
    authenticated = false;
  }
  const QString reason =
      authenticated ? QStringLiteral("subscription block") : QStringLiteral("session expiry");
  if (clientPlatform() == QLatin1String("android") && s.lockdownEnabled()) {
    log().warning(QStringLiteral("Host reported %1 while Android lockdown proof is active. Leaving "
                                 "the native host running instead of issuing an app-driven "
                                 "disconnect that could expose direct traffic.")
                      .arg(reason));
    co_return;
  }
  sessionExpiryDisconnectInFlight_ = true;
  log().info(
      QStringLiteral("Host reported %1 during active tunnel. Requesting disconnect.").arg(reason));
  try {
    co_await bridge()->disconnect();
  } catch (...) {
    const auto error = std::current_exception();
    if (ref.mounted()) sessionExpiryDisconnectInFlight_ = false;
    log().severe(QStringLiteral("Failed to disconnect after %1: %2").arg(reason, errorText(error)));
  }
}

}  // namespace qm::client::vpn
