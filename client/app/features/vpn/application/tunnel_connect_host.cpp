// The connect road's host stages: the active tunnel's reprofile, the host
// call with its time limit, the runtime lease, and the reconciliation of the
// host's own snapshot that follows the call.

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using tunnel::TunnelHostBridge;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

// ---------------------------------------------------------------------------
// Active reprofile

bool TunnelController::shouldDelegateActiveRuntimeSwitchToHost() const {
  // On these platforms the host replaces the runtime under a running tunnel. On any other,
  // reprofileActiveTunnel stops the tunnel first and waits for the host to confirm it.
  const auto p = clientPlatform();
  return p == QLatin1String("linux") || p == QLatin1String("windows") ||
         p == QLatin1String("macos") || p == QLatin1String("ios");
}

// Only prepares the controller's state: it sends nothing to the host. The switch itself happens
// when the later connect call hands over the new runtime.
void TunnelController::stageHostOwnedActiveRuntimeSwitch(const QString& protocol,
                                                         const QString& routingMode,
                                                         const QString& serverId,
                                                         const TunnelSnapshot& cur) {
  if (!isTunnelPresent(cur.phase())) return;
  // Takes the old tunnel's snapshot, not the target's, since it is the old one whose ending is to
  // be expected.
  stageReconnectDisconnectTailSuppression(cur);
  hostOwnedSwitch_ = true;
  // The six values go into one arg call, which fills the places in a single pass; with chained
  // calls, a value containing "%2" would itself be filled in.
  log().info(QStringLiteral("Delegating active runtime switch to native host (platform=%1, "
                            "phase=%2, serverId=%3, protocol=%4, targetServerId=%5, "
                            "targetProtocol=%6).")
                 .arg(clientPlatform(), phaseLogText(cur.phase()),
                      cur.serverId().value_or(QString()), hostProtocolText(cur), serverId,
                      protocol));
  // Built from the old snapshot, so fields not listed are kept during the switch. The old error is
  // cleared so it does not appear to belong to the new attempt.
  setValueWithoutTrace(cur.copyWith(Changes{.phase = TunnelPhase::reconnecting,
                                            .serverId = serverId,
                                            .selectedProtocol = protocol,
                                            .routingMode = routingMode,
                                            .clearLastErrorCode = true,
                                            .clearLastErrorMessage = true}));
}

// A failed read is not treated as an error: the caller gets its own last known snapshot back. The
// parameters are taken by value because they must outlive the suspension.
QCoro::Task<TunnelSnapshot> TunnelController::readActiveReprofilePreflightSnapshot(
    std::shared_ptr<TunnelHostBridge> bridge, TunnelSnapshot fallback) {
  try {
    co_return co_await bridge->getSnapshot();
  } catch (...) {
    log().warning(QStringLiteral("Host snapshot preflight failed before reprofile: ") +
                  errorText(std::current_exception()));
  }
  co_return fallback;
}

// Returns true when this call stopped a tunnel and false when the host had none to stop; a
// refused, failed or unconfirmed stop throws ActiveReprofileException. The result becomes the
// attempt's tunnelStopped, which rules out a later restore.
QCoro::Task<bool> TunnelController::disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
    std::shared_ptr<TunnelHostBridge> bridge, QString protocol, QString routingMode,
    QString serverId, TunnelSnapshot cur) {
  // The host's answer takes precedence over the controller's snapshot: if the controller still
  // shows connected but the host says idle, no disconnect is sent.
  const auto pre = co_await readActiveReprofilePreflightSnapshot(bridge, cur);
  // Blocked counts as nothing to stop at this point. In the wait loop below the same phase means
  // that the stop itself went wrong.
  if (pre.phase() == TunnelPhase::idle || pre.phase() == TunnelPhase::permissionRequired ||
      pre.phase() == TunnelPhase::blocked) {
    co_return false;
  }
  // Must come before disconnect is sent, so a refusal leaves the running tunnel untouched.
  if (blocksAndroidActiveReprofile(pre)) {
    throw ActiveReprofileException(kAndroidLockdownReprofile);
  }
  log().info(QStringLiteral("Stopping active tunnel before applying a fresh runtime bundle "
                            "(phase=%1, serverId=%2, protocol=%3, targetServerId=%4, "
                            "targetProtocol=%5).")
                 .arg(phaseLogText(pre.phase()), pre.serverId().value_or(QString()),
                      hostProtocolText(pre), serverId, protocol));
  stageReconnectDisconnectTailSuppression(pre);
  // Set before the disconnect is awaited, so code that runs during the suspension sees a reconnect
  // to the target rather than the old connected state.
  setValueWithoutTrace(pre.copyWith(Changes{.phase = TunnelPhase::reconnecting,
                                            .serverId = serverId,
                                            .selectedProtocol = protocol,
                                            .routingMode = routingMode,
                                            .clearLastErrorCode = true,
                                            .clearLastErrorMessage = true}));
  // Wraps the host's error in the type that has its own failure row, and keeps the original as the
  // cause for the log.
  try {
    co_await bridge->disconnect();
  } catch (...) {
    throw ActiveReprofileException(
        QStringLiteral("Не удалось безопасно остановить активный VPN перед сменой режима."),
        std::current_exception());
  }
  // The clock starts after disconnect has returned, so the time that call took does not use up the
  // wait for confirmation.
  const auto deadline = nowUtc() + ref_->read(activeReprofileDisconnectTimeoutProvider);
  const auto interval = ref_->read(activeReprofileDisconnectPollIntervalProvider);
  // The deadline is tested after each poll, so the host is asked at least once even with a zero
  // timeout. With a limit of 1000 ms, an interval of 400 ms and instant answers, polls fall at 0,
  // 400, 800 and 1200 ms; an idle answer at 1200 still counts, and anything else that is not final
  // then throws.
  while (mounted()) {
    std::optional<TunnelSnapshot> s;
    try {
      s = co_await bridge->getSnapshot();
    } catch (...) {
      // A failed poll leaves the optional empty, so both phase tests are skipped and the loop goes
      // on until the deadline.
      log().warning(QStringLiteral("Host snapshot poll failed while waiting to reprofile: ") +
                    errorText(std::current_exception()));
    }
    if (s && (s->phase() == TunnelPhase::idle || s->phase() == TunnelPhase::permissionRequired)) {
      log().info(QStringLiteral("Host reached %1 before applying fresh runtime bundle.")
                     .arg(phaseLogText(s->phase())));
      co_return true;
    }
    // Waiting longer would not help once the host reports a failed stop, so this ends the loop at
    // once, with the host's own message if it gave one.
    if (s && (s->phase() == TunnelPhase::error || s->phase() == TunnelPhase::blocked)) {
      throw ActiveReprofileException(s->lastErrorMessage().value_or(
          QStringLiteral("VPN-служба завершила остановку с ошибкой перед сменой режима.")));
    }
    if (nowUtc() > deadline) {
      throw ActiveReprofileException(
          QStringLiteral("VPN-служба не подтвердила остановку перед сменой режима."));
    }
    co_await sleepFor(clock(), interval);
  }
  // Reached only when the controller is no longer mounted. It throws instead of returning false,
  // because false would tell the caller that there had been no tunnel to stop.
  throw ActiveReprofileException(
      QStringLiteral("VPN-контроллер был остановлен до подтверждения остановки туннеля."));
}

// Puts the controller back on the host's view of a tunnel that was never stopped. The arguments
// are copies, since the snapshot read below suspends.
QCoro::Task<void> TunnelController::restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
    TunnelSnapshot cur, QString reason, std::optional<QString> displayName,
    std::optional<QString> serverId) {
  onConnectFailure();
  // The values saved for a restore come first; the old snapshot only fills in what is absent.
  const auto id = serverId ? serverId : cur.serverId();
  const auto name = displayName ? displayName : cur.serverDisplayName();
  // Id and name are replaced together or not at all, so the name of one server is never paired
  // here with the id of another.
  if (!isBlank(id) && !isBlank(name)) {
    preparedServerId_ = id;
    preparedServerDisplayName_ = name;
  }
  clearReconnectDisconnectTailSuppression();
  auto b = bridge();
  auto s = co_await readActiveReprofilePreflightSnapshot(b, cur);
  // The tunnel is still up, so an error left on its snapshot is dropped. A rollback done by the
  // host is the exception: its error says why the old engine is running again.
  if (isTunnelPresent(s.phase()) && !s.isHostOwnedEngineRollback()) {
    s = s.copyWith(Changes{.clearLastErrorCode = true, .clearLastErrorMessage = true});
  }
  s = withPreparedServerDisplayName(s);
  log().warning(QStringLiteral("Fresh runtime preflight failed before the active tunnel was "
                               "stopped; preserving host-owned tunnel snapshot (%1).")
                    .arg(reason));
  setValueWithoutTrace(s);
  syncStatsPolling(b, s);
}

// Returns without waiting, and a failed disconnect is only logged, so it cannot disturb the
// failure the caller is about to publish.
void TunnelController::requestHostDisconnectAfterConnectTimeout(
    std::shared_ptr<TunnelHostBridge> bridge, std::chrono::milliseconds timeout) {
  log().info(QStringLiteral("Requesting host disconnect: the host did not answer the connect "
                            "within %1ms.")
                 .arg(timeout.count()));
  // The lambda captures nothing on purpose: captures live in the closure object, which is gone
  // once this function returns, while parameters are copied into the coroutine's own frame. The
  // scheduler is passed as a plain pointer and must outlive the task.
  auto task = [](std::shared_ptr<TunnelHostBridge> bridge, Scheduler* clock,
                 std::chrono::milliseconds timeout) -> QCoro::Task<void> {
    try {
      // This wait has a limit of its own, 5 seconds, independent of the connect timeout, which is
      // passed along only for the log.
      co_await withTimeout(*clock, bridge->disconnect(), std::chrono::milliseconds{5000});
    } catch (...) {
      log().warning(QStringLiteral("best-effort host disconnect after connect timeout failed "
                                   "(connect_timeout=%1ms, error=%2)")
                        .arg(timeout.count())
                        .arg(errorTypeName(std::current_exception())));
    }
  };
  detach(task(std::move(bridge), &clock(), timeout));
}

// Returns normally once the host accepts. A host error passes through unchanged, while running out
// of time gives BridgeConnectTimeoutException, which rowOf sorts into the bridgeTimeout row.
QCoro::Task<void> TunnelController::callBridgeConnect(std::shared_ptr<TunnelHostBridge> bridge,
                                                      QString handoff,
                                                      std::chrono::milliseconds timeout) {
  // The host call keeps running past the bound; only its late outcome is dropped.
  // Built in a statement of its own: g++ 12 mishandles temporaries inside a
  // co_await expression.
  auto call = withTimeout(clock(), bridge->connect(handoff), timeout, [timeout] {
    return std::make_exception_ptr(BridgeConnectTimeoutException(timeout));
  });
  co_await std::move(call);
}

// Polls the host after an accepted connect until it reports a final phase, a newer operation takes
// over, the local phase no longer calls for it, or time runs out. Only the last of these publishes
// an error from here.
QCoro::Task<void> TunnelController::reconcileHostSnapshotAfterConnect(
    std::shared_ptr<TunnelHostBridge> bridge, std::int64_t g) {
  // Runs detached, so it has to hold its own reference; otherwise the controller could be
  // destroyed during a suspension and the member accesses after it would be invalid.
  auto self = shared_from_this();
  if (!ref_) co_return;
  // A copy is kept so that the mounted check in moved does not depend on the member still being
  // set after a suspension.
  const Ref ref = *ref_;
  const auto timeout = ref.read(connectSnapshotFallbackTimeoutProvider);
  const auto interval = ref.read(connectSnapshotFallbackPollIntervalProvider);
  const auto start = nowUtc();
  // A fixed ceiling counted from the start, so repeated profile-installation answers cannot extend
  // the deadline for ever.
  const auto outerLimit = start + std::chrono::seconds{120};
  auto deadline = start + timeout;
  TunnelSnapshot cur = current();
  // Has to be asked again after every suspension, because a newer operation may have started
  // meanwhile and its state must not be overwritten.
  const auto moved = [&] { return !ref.mounted() || operationGeneration_ != g; };
  for (;;) {
    if (moved()) co_return;
    cur = current();
    // A phase changed elsewhere can end the polling quietly, without a timeout error. While fresh
    // reconnect proof is awaited, the phase alone does not end it.
    if (!awaitingFreshReconnectProof_ && !continuesReconciliation(cur.phase())) co_return;
    try {
      const auto s = co_await bridge->getSnapshot();
      if (moved()) co_return;
      startAppleXrayEgressProofIfNeeded(s);
      // The decisions below use this checked snapshot, not the raw answer. The flag says whether
      // the controller already showed a working tunnel before this poll.
      const auto p = failClosedConnectedSnapshotWithoutProof(
          s, cur.phase() == TunnelPhase::connected || cur.phase() == TunnelPhase::degraded);
      // Profile installation restarts the wait. With a 30 second timeout, such an answer at 25
      // seconds moves the deadline to 55, while one at 100 seconds gives 120 instead of 130.
      if (p.phase() == TunnelPhase::installingProfile) {
        deadline = std::min(nowUtc() + timeout, outerLimit);
      }
      // A snapshot ignored here or in the next branch neither changes the state nor ends the loop,
      // but the deadline keeps running, so a host that repeats stale answers still ends in the
      // timeout below.
      if (shouldIgnoreReconnectSnapshot(p, cur)) {
        log().fine(QStringLiteral("Ignoring stale host snapshot while reconnect stabilization is "
                                  "active (phase=%1, serverId=%2, protocol=%3)")
                       .arg(phaseLogText(p.phase()), p.serverId().value_or(QString()),
                            hostProtocolText(p)));
      } else if (isStaleHostReconnectConnectedSnapshot(p)) {
        log().fine(QStringLiteral("Ignoring host reconnect snapshot without fresh connected proof "
                                  "(phase=%1, serverId=%2, protocol=%3)")
                       .arg(phaseLogText(p.phase()), p.serverId().value_or(QString()),
                            hostProtocolText(p)));
      } else if (isFinalAfterConnect(p.phase())) {
        // The display name is added only to the copy that is published and used for stats polling;
        // the proxy and subscription steps get the snapshot without it.
        const auto d = withPreparedServerDisplayName(p);
        syncTunnelHttpProxy(p);
        publish(QStringLiteral("connect_reconcile_final"), d);
        clearReconnectDisconnectTailSuppression();
        clearReconnectFlags();
        syncStatsPolling(bridge, d);
        reconcileSubscriptionBlockedSnapshot(p);
        co_return;
      } else if (isTransientAcknowledgement(p.phase())) {
        // Publishes progress and keeps polling. The next pass reads the state again and decides
        // from it whether to go on.
        publish(QStringLiteral("connect_reconcile_transient"), withPreparedServerDisplayName(p));
      }
    } catch (...) {
      // The try block covers the handling of the snapshot as well as the read, so an error in
      // either costs one pass and the loop tries again until the deadline.
      log().warning(QStringLiteral("Host snapshot reconcile failed after connect: ") +
                    errorText(std::current_exception()));
    }
    if (moved()) co_return;
    if (nowUtc() > deadline) break;
    co_await sleepFor(clock(), interval);
  }
  if (moved()) co_return;
  // Starts from idle and keeps only the server and protocol that were current at the start of the
  // last pass, so no detail of an unconfirmed connection remains.
  publish(QStringLiteral("connect_reconcile_timeout"),
          defaultIdleSnapshot().copyWith(Changes{.phase = TunnelPhase::error,
                                                 .serverId = cur.serverId(),
                                                 .selectedProtocol = cur.selectedProtocol(),
                                                 .lastErrorCode = TunnelErrorCode::hostStartFailed,
                                                 .lastErrorMessage = kHostNotConfirmed}));
  clearReconnectDisconnectTailSuppression();
  awaitingFreshReconnectProof_ = false;
}

// ---------------------------------------------------------------------------
// Runtime refresh leases

std::optional<RuntimeRefreshLease> TunnelController::runtimeRefreshLeaseFrom(
    const runtime::RuntimeConfig& config, const QString& protocol, const QString& serverId,
    const std::optional<QString>& transportRescue) const {
  // Without a refresh section there is no lease. On the active road this empty result also
  // replaces the lease of the previous runtime.
  if (!config.refresh()) return std::nullopt;
  std::optional<QString> rescue = transportRescue;
  // The request's own choice wins. Without one, a config whose Xray network is "xhttp" records
  // "xhttp", and any other network leaves the field empty.
  if (!rescue && config.xray() && config.xray()->transport().network() == QLatin1String("xhttp")) {
    rescue = QStringLiteral("xhttp");
  }
  // The expiry comes from the config itself, while the other three timing values come from its
  // refresh section.
  return RuntimeRefreshLease{.recommendedAfter = config.refresh()->recommendedAfter(),
                             .staleAfter = config.refresh()->staleAfter(),
                             .expiresAt = config.expiresAt(),
                             .retryAfter = config.refresh()->retryAfter(),
                             .serverId = serverId,
                             .protocol = protocol,
                             .routingMode = config.routing().mode().wireName(),
                             .transportRescue = rescue};
}

QCoro::Task<void> TunnelController::reprofileActiveTunnel(Attempt& a,
                                                          std::shared_ptr<TunnelHostBridge> b,
                                                          QString hostMode) {
  // A connect over an active tunnel either hands the switch to the host or
  // stops the tunnel first; a connect from idle does nothing here.
  const auto& req = a.req;
  // Leaves tunnelStopped untouched, since the old tunnel keeps running until the host switches. A
  // later failure can therefore still restore it.
  if (req.allowWhileActive && shouldDelegateActiveRuntimeSwitchToHost()) {
    stageHostOwnedActiveRuntimeSwitch(req.protocol, hostMode, req.serverId, a.cur);
  } else if (req.allowWhileActive) {
    const auto stageStart = nowUtc();
    // Assigned only if the call returns. If it throws, the flag keeps its earlier value and the
    // stage time below is not recorded.
    a.tunnelStopped = co_await disconnectActiveTunnelBeforeFreshRuntimeIfNeeded(
        b, req.protocol, hostMode, req.serverId, a.cur);
    recordStage(a, QStringLiteral("disconnect_active_tunnel_before_reprofile_ms"), stageStart);
  }
}

QCoro::Task<std::optional<std::chrono::milliseconds>> TunnelController::admitHostStart(
    Attempt& a, const runtime::RuntimeConfig& parsed, QString hostMode) {
  // Publishes starting_host and yields the host call's time limit, or
  // nothing when a newer operation or a withdrawn admission ends the attempt.
  const auto& req = a.req;
  const auto N = a.generation;
  const auto superseded = [&] {
    pendingLease_.reset();
    logConnectSummary(a, QStringLiteral("superseded_before_host_start"));
  };
  // This attempt has not set a pending lease yet, so the exit only logs and does not go through
  // the lambda above.
  if (operationGeneration_ != N) {
    logConnectSummary(a, QStringLiteral("superseded_before_host_start"));
    co_return std::nullopt;
  }
  publish(QStringLiteral("connect_starting_host"),
          current().copyWith(Changes{.phase = TunnelPhase::startingHost,
                                     .serverId = req.serverId,
                                     .selectedProtocol = req.protocol,
                                     .routingMode = hostMode,
                                     .clearLastErrorCode = true,
                                     .clearLastErrorMessage = true}));
  // The stage starts before the admission check, so its wait is included in both bridge_connect_ms
  // and the timeout stage. The limit for the host call only starts running in callBridgeConnect.
  a.bridgeStageStart = nowUtc();
  const Ref ref = *ref_;
  const auto timeout = ref.read(connectBridgeCallTimeoutProvider);
  // Held apart from the active lease until the host has answered, so a failed start leaves the
  // active lease as it was.
  pendingLease_ = runtimeRefreshLeaseFrom(parsed, req.protocol, req.serverId, req.transportRescue);
  // Geo rule sets: this system has no client-side cache of them (the tunnel
  // service fetches its own), so there is nothing to prepare.
  if (operationGeneration_ != N) {
    superseded();
    co_return std::nullopt;
  }
  // Optional: without a callback the attempt goes straight on. The callback may suspend for a
  // while, which is why the generation is compared again after it.
  if (req.beforeHostConnect) {
    const bool admitted = co_await req.beforeHostConnect();
    if (!admitted) {
      pendingLease_.reset();
      // Only the attempt that still owns the state may undo starting_host by putting back its
      // earlier snapshot. If a newer operation has taken over, its state is left alone.
      if (operationGeneration_ == N) {
        onConnectFailure();
        setValueWithoutTrace(a.cur);
      }
      logConnectSummary(a, QStringLiteral("auto_connect_admission_withdrawn"));
      co_return std::nullopt;
    }
  }
  if (operationGeneration_ != N) {
    superseded();
    co_return std::nullopt;
  }
  co_return timeout;
}

QCoro::Task<void> TunnelController::startConnectHost(Attempt& a,
                                                     std::shared_ptr<TunnelHostBridge> b,
                                                     QString handoff,
                                                     std::shared_ptr<runtime::RuntimeConfig> parsed,
                                                     QString hostMode) {
  // Hands the hand-off to the host; once it accepted, the runtime lease is
  // active and the host's own snapshot is reconciled in the background.
  const auto& req = a.req;
  const auto N = a.generation;
  const auto timeout = co_await admitHostStart(a, *parsed, hostMode);
  if (!timeout) co_return;
  // The error is stored rather than handled in the catch block so that the pending lease is
  // cleared on success and failure alike before the exception goes on to the failure handling.
  std::exception_ptr hostError;
  try {
    co_await callBridgeConnect(b, handoff, *timeout);
  } catch (...) {
    hostError = std::current_exception();
  }
  pendingLease_.reset();
  if (hostError) std::rethrow_exception(hostError);
  // The host accepted, but a newer operation has begun. Going on would install the lease of an
  // outdated runtime and start a reconciliation that would end at once.
  if (operationGeneration_ != N) {
    logConnectSummary(a, QStringLiteral("superseded_after_bridge_connect"));
    co_return;
  }

  // Installed only now that the host has accepted, so the lease describes the runtime that was
  // actually handed over.
  activeLease_ = runtimeRefreshLeaseFrom(*parsed, req.protocol, req.serverId, req.transportRescue);
  // Counts each replacement, including one by an empty lease, so a serial remembered earlier no
  // longer matches after it.
  ++activeLeaseSerial_;
  runtimeRefreshRetryAt_.reset();
  warmRoutingAssetCache(*parsed);
  recordStage(a, QStringLiteral("bridge_connect_ms"), a.bridgeStageStart);
  logConnectSummary(a, QStringLiteral("bridge_connect_returned"));
  // Detached, so connect returns on the host's acceptance, not on a working tunnel; the final
  // phase is published by the reconciliation. Passing the generation lets that task stop once a
  // newer operation starts.
  detach(reconcileHostSnapshotAfterConnect(b, N));
}
}  // namespace qm::client::vpn
