// The active runtime refresh: a fresh runtime bundle for the running tunnel,
// at a safe boundary, through the connect road.

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {

using runtime::RoutingMode;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

namespace {

// The retry time as log lines write it: "2026-01-05 10:15:00.000Z".
QString retryAtText(UtcMicros t) {
  // Flooring to milliseconds and then to days leaves ms - day as a time within the day, from zero
  // up to just under 24 hours, also for times before 1970. The milliseconds that remain fill the
  // three digits before the Z, so 7 ms is written as .007.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss tod{ms - day};
  return QStringLiteral("%1-%2-%3 %4:%5:%6.%7Z")
      .arg(static_cast<int>(ymd.year()), 4, 10, QLatin1Char('0'))
      .arg(static_cast<unsigned>(ymd.month()), 2, 10, QLatin1Char('0'))
      .arg(static_cast<unsigned>(ymd.day()), 2, 10, QLatin1Char('0'))
      .arg(tod.hours().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.minutes().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.seconds().count(), 2, 10, QLatin1Char('0'))
      .arg(tod.subseconds().count(), 3, 10, QLatin1Char('0'));
}

// Both the type and the exact text must match; a FormatException with another message gives false,
// as does any other kind of error.
bool isFormatError(const std::exception_ptr& error, const char* message) {
  const auto* f = as<FormatException>(error);
  return f && f->message() == QLatin1String(message);
}

}  // namespace

// ---------------------------------------------------------------------------
// Active runtime refresh

RuntimeRefreshStatus TunnelController::runtimeRefreshStatus() const {
  // One reading of the clock serves the whole status. Without a lease the server, protocol and
  // lease times keep their defaults.
  const auto now = nowUtc();
  RuntimeRefreshStatus s;
  s.supported = true;
  s.hasLease = activeLease_.has_value();
  // A finished run can stay in the field until the caller that awaited it clears it, so its
  // presence alone does not mean that a refresh is running.
  s.inFlight = runtimeRefreshInFlight_.has_value() && !runtimeRefreshInFlight_->isCompleted();
  // Due looks at the lease alone. It can be true while retryAfter still lies ahead and holds the
  // next attempt back.
  s.due = activeLease_ && activeLease_->isRefreshDue(now);
  if (activeLease_) {
    s.serverId = activeLease_->serverId;
    s.protocol = activeLease_->protocol;
    s.recommendedAfter = activeLease_->recommendedAfter;
    s.expiresAt = activeLease_->expiresAt;
  }
  s.retryAfter = runtimeRefreshRetryAt_;
  s.lastCheckedAt = runtimeRefreshLastCheckedAt_;
  s.lastAttemptedAt = runtimeRefreshLastAttemptedAt_;
  s.lastSucceededAt = runtimeRefreshLastSucceededAt_;
  s.lastFailedAt = runtimeRefreshLastFailedAt_;
  s.lastFailureType = runtimeRefreshLastFailureType_;
  s.lastSource = runtimeRefreshLastSource_;
  return s;
}

// Calls that overlap share one run: a caller that finds a refresh under way waits for it and gets
// its result. The source of such a caller is not recorded, as the run keeps the one it was started
// with.
QCoro::Task<bool> TunnelController::refreshActiveRuntimeIfDue(QString source) {
  auto self = shared_from_this();
  if (runtimeRefreshInFlight_ && !runtimeRefreshInFlight_->isCompleted()) {
    auto running = *runtimeRefreshInFlight_;
    co_return co_await running.get();
  }
  auto flight = SharedResult<bool>::fromTask(runRuntimeRefresh(source));
  // A run that finishes without waiting, for instance because no lease is due, is complete already
  // and is never stored as in flight.
  if (flight.isCompleted()) co_return co_await flight.get();
  runtimeRefreshInFlight_ = flight;
  const bool result = co_await flight.get();
  // By the time this caller resumes, another may have stored a newer run. Checking for completion
  // clears a finished run and leaves one that is still going.
  if (runtimeRefreshInFlight_ && runtimeRefreshInFlight_->isCompleted()) {
    runtimeRefreshInFlight_.reset();
  }
  co_return result;
}

// The checks run from cheap to costly: the lease and the clock first, then a read of the host,
// then its proof, phase and identity. The reconnect, which disturbs the tunnel, comes last.
QCoro::Task<bool> TunnelController::runRuntimeRefresh(QString source) {
  // Yields true once the host runs a fresh runtime under a new lease; every
  // refusal and failure is recorded in the refresh status and yields false.
  auto self = shared_from_this();
  if (!mounted()) co_return false;
  const auto now = nowUtc();
  // Stamped before the checks below, so a call that finds nothing due still moves the last checked
  // time, but not the last attempted time.
  runtimeRefreshLastCheckedAt_ = now;
  runtimeRefreshLastSource_ = source;
  if (!activeLease_ || (runtimeRefreshRetryAt_ && now < *runtimeRefreshRetryAt_) ||
      !activeLease_->isRefreshDue(now)) {
    co_return false;
  }
  // The lease is copied and its serial kept because the reconnect can replace the active lease
  // while this run waits. The later steps still need the lease the refresh began with.
  const RuntimeRefreshLease lease = *activeLease_;
  const auto leaseSerial = activeLeaseSerial_;
  const std::optional<TunnelSnapshot> read = co_await readRuntimeRefreshHostSnapshot(source, now);
  if (!read) co_return false;
  const TunnelSnapshot h = *read;
  if (refusesRuntimeRefreshHostProof(h, lease, now)) co_return false;
  if (h.phase() != TunnelPhase::connected && h.phase() != TunnelPhase::degraded) co_return false;
  // Counted from the start of this check and not from the failure. With a retryAfter of 60 s, a
  // check at 10:15:00 whose reconnect fails at 10:15:20 is tried again from 10:16:00.
  const auto retryAt = now + lease.retryAfter;
  if (defersRuntimeRefresh(h, lease, source, now, retryAt)) co_return false;
  log().info(QStringLiteral("Refreshing active runtime at safe boundary (source=%1, platform=%2, "
                            "serverId=%3, protocol=%4).")
                 .arg(source, clientPlatform(), lease.serverId, lease.protocol));
  runtimeRefreshLastAttemptedAt_ = now;
  std::exception_ptr error;
  try {
    co_await reconnectForRuntimeRefresh(lease);
    // A connect that returns without throwing is not yet a success. The serial must have moved on,
    // which tells a new lease from the old one still in place, and the new lease must not be stale
    // already. The throw leads into the same failure path as a failed connect.
    if (!(activeLease_ && activeLeaseSerial_ != leaseSerial && !activeLease_->isStale(nowUtc()))) {
      throw StateError(QStringLiteral("No fresh runtime lease was accepted by the host"));
    }
    runtimeRefreshRetryAt_.reset();
    runtimeRefreshLastSucceededAt_ = nowUtc();
    runtimeRefreshLastFailureType_.reset();
    co_return true;
  } catch (...) {
    error = std::current_exception();
  }
  recordRuntimeRefreshFailure(h, lease, source, now, retryAt, error);
  co_return false;
}

// No retry time is set when the read fails, so the next call may ask the host again without
// waiting.
QCoro::Task<std::optional<TunnelSnapshot>> TunnelController::readRuntimeRefreshHostSnapshot(
    QString source, UtcMicros now) {
  // Yields the host's snapshot, or nothing (recorded as a failure) when the
  // host cannot be read.
  auto b = bridge();
  std::optional<TunnelSnapshot> read;
  try {
    read = co_await b->getSnapshot();
  } catch (...) {
    const auto type = errorTypeName(std::current_exception());
    log().warning(QStringLiteral("Runtime refresh skipped: host snapshot unavailable (source=%1, "
                                 "error=%2).")
                      .arg(source, type));
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("snapshot_unavailable:") + type;
    co_return std::nullopt;
  }
  co_return read;
}

// The guard returns its input unchanged when it has no objection, so comparing phase, code and
// message shows whether it stepped in. Passing false keeps the active lease out of its judgement:
// a lease that is merely stale must not stop the refresh that would replace it.
bool TunnelController::refusesRuntimeRefreshHostProof(const TunnelSnapshot& h,
                                                      const RuntimeRefreshLease& lease,
                                                      UtcMicros now) {
  // True when the host shows connected without its proof: the fail-closed
  // snapshot (blocked when the lease is stale) is published instead.
  auto f = failClosedConnectedSnapshotWithoutProof(h, false);
  if (f.phase() == h.phase() && f.lastErrorCode() == h.lastErrorCode() &&
      f.lastErrorMessage() == h.lastErrorMessage()) {
    return false;
  }
  // The guard has already objected here. If the lease is stale too and belongs to this tunnel, its
  // verdict is raised to blocked.
  if (lease.isStale(now) && lease.matches(h)) {
    f = h.copyWith(Changes{.phase = TunnelPhase::blocked,
                           .lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                           .lastErrorMessage = QStringLiteral(
                               "Active runtime bundle is stale; refusing connected tunnel "
                               "without fresh runtime proof.")});
  }
  publish(QStringLiteral("runtime_refresh_host_proof_guard"), f);
  runtimeRefreshLastFailedAt_ = now;
  runtimeRefreshLastFailureType_ = f.phase() == TunnelPhase::blocked
                                       ? QStringLiteral("stale_runtime_proof")
                                       : QStringLiteral("missing_connected_proof");
  return true;
}

bool TunnelController::defersRuntimeRefresh(const TunnelSnapshot& h,
                                            const RuntimeRefreshLease& lease, const QString& source,
                                            UtcMicros now, UtcMicros retryAt) {
  // True when the refresh waits until retryAt: the host runs another
  // identity than the lease's, or Android lockdown holds the tunnel.
  if (!lease.matches(h)) {
    runtimeRefreshRetryAt_ = retryAt;
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("runtime_identity_mismatch");
    // The retry time is already set, so the mismatch is looked at again later. Until then the
    // state turns to blocked if the lease is stale and otherwise stays as it is.
    blockIfRuntimeStale(
        h, lease, now,
        QStringLiteral("Active runtime bundle is stale and no longer matches the refresh "
                       "lease."));
    log().warning(QStringLiteral("Runtime refresh skipped because active host identity no longer "
                                 "matches the refresh lease (source=%1, retryAt=%2).")
                      .arg(source, retryAtText(retryAt)));
    return true;
  }
  // Unlike the mismatch above, this case does not block the state even when the lease is stale;
  // the refresh just waits for retryAt.
  if (clientPlatform() == QLatin1String("android") && h.lockdownEnabled()) {
    runtimeRefreshRetryAt_ = retryAt;
    runtimeRefreshLastFailedAt_ = now;
    runtimeRefreshLastFailureType_ = QStringLiteral("android_lockdown_active");
    log().warning(QStringLiteral("Runtime refresh skipped because Android lockdown proof is "
                                 "active; preserving the active tunnel until retry_after "
                                 "(source=%1, retryAt=%2).")
                      .arg(source, retryAtText(retryAt)));
    return true;
  }
  return false;
}

QCoro::Task<void> TunnelController::reconnectForRuntimeRefresh(RuntimeRefreshLease lease) {
  // Returns once the connect road ran for the lease's target over the active
  // tunnel; an xhttp rescue the backend no longer grants is retried without it.
  const auto mode = runtime::RoutingMode::fromWire(lease.routingMode);
  ConnectRequest request;
  request.allowWhileActive = true;
  request.protocol = lease.protocol;
  // A routing mode in the lease that cannot be parsed falls back to the full tunnel.
  request.routingMode = mode ? *mode : RoutingMode(RoutingMode::fullTunnel);
  request.serverId = lease.serverId;
  request.suppressDisconnectTailSnapshots = true;
  request.transportRescue = lease.transportRescue;
  // C++ does not allow co_await inside a catch handler, so the first failure is carried out of the
  // handler before the second connect is awaited.
  std::exception_ptr first;
  try {
    co_await connect(request);
  } catch (...) {
    first = std::current_exception();
  }
  if (first) {
    if (lease.transportRescue == QStringLiteral("xhttp") &&
        isFormatError(first, "transport_rescue_not_granted")) {
      // The second request differs in the missing rescue alone. If it fails as well, its exception
      // goes to runRuntimeRefresh, which records it.
      request.transportRescue.reset();
      co_await connect(request);
    } else {
      std::rethrow_exception(first);
    }
  }
}

void TunnelController::recordRuntimeRefreshFailure(const TunnelSnapshot& h,
                                                   const RuntimeRefreshLease& lease,
                                                   const QString& source, UtcMicros now,
                                                   UtcMicros retryAt, std::exception_ptr error) {
  // The refresh failed at the safe boundary: retried at retryAt, the tunnel
  // kept unless its lease is stale.
  runtimeRefreshRetryAt_ = retryAt;
  // Read afresh because the reconnect may have taken a while. The stale test below still uses the
  // time at which the check began.
  runtimeRefreshLastFailedAt_ = nowUtc();
  runtimeRefreshLastFailureType_ = errorTypeName(error);
  blockIfRuntimeStale(
      h, lease, now,
      QStringLiteral("Active runtime bundle is stale and refresh failed at safe boundary."));
  log().warning(QStringLiteral("Runtime refresh failed at safe boundary; preserving active tunnel "
                               "until retry_after (source=%1, retryAt=%2, error=%3).")
                    .arg(source, retryAtText(retryAt), errorTypeName(error)));
}

// Works on the snapshot read before the refresh, so server and protocol stay as the host gave them
// and the phase and error change. With a lease that is not stale it does nothing.
void TunnelController::blockIfRuntimeStale(const TunnelSnapshot& h,
                                           const RuntimeRefreshLease& lease, UtcMicros now,
                                           const QString& message) {
  if (lease.isStale(now)) {
    setValueWithoutTrace(h.copyWith(Changes{.phase = TunnelPhase::blocked,
                                            .lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                                            .lastErrorMessage = message}));
  }
}

}  // namespace qm::client::vpn
