// How a failed connect ends: the failure table, the snapshot each row
// publishes, the active reprofile's failure and the host's timeout.

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_connect_steps.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {

using product_truth::CustomerConnectFailureReason;
using Changes = TunnelSnapshot::Changes;
using namespace connect_steps;

namespace {

// Where a connect failure falls in the failure table.
enum class FailureRow {
  // Raised when the old tunnel could not be stopped for a new runtime. This row and bridgeTimeout
  // leave handleConnectFailure before the table is consulted.
  activeReprofile,
  bridgeTimeout,
  updateRequired,
  subscriptionBlocked,
  protocolUnsupported,
  sessionExpired,
  controlPlane,
  format,
  unsupported,
  other,
};

// Rethrows the stored exception so the catch clauses can sort it by type. They are tried from top
// to bottom and the first match wins, so a type derived from a listed one must stand above its
// base to get a row of its own. The pointer must not be null: rethrowing a null one is undefined.
FailureRow rowOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ActiveReprofileException&) {
    return FailureRow::activeReprofile;
  } catch (const BridgeConnectTimeoutException&) {
    return FailureRow::bridgeTimeout;
  } catch (const product_truth::UpdateRequiredException&) {
    return FailureRow::updateRequired;
  } catch (const product_truth::SubscriptionBlockedException&) {
    return FailureRow::subscriptionBlocked;
  } catch (const product_truth::PlatformProtocolUnsupportedException&) {
    return FailureRow::protocolUnsupported;
  } catch (const session::SessionExpiredException&) {
    return FailureRow::sessionExpired;
  } catch (const network::ControlPlaneException&) {
    return FailureRow::controlPlane;
  } catch (const FormatException&) {
    return FailureRow::format;
  } catch (const UnsupportedOperationError&) {
    return FailureRow::unsupported;
  } catch (...) {
    return FailureRow::other;
  }
}

// Starts from the idle snapshot, not the current one, so a failed attempt carries over nothing of
// the earlier state beyond what a row sets on top.
TunnelSnapshot base(TunnelPhase phase) {
  return defaultIdleSnapshot().copyWith(Changes{.phase = phase});
}

// What a failure row publishes: its label, the reason logged when an active
// tunnel is restored instead, and the snapshot (the rows that take
// connectFailureSnapshot have theirs replaced by the caller).
struct ConnectFailureOutcome {
  // Serves both as the publish label and as the result in the connect summary, so the two traces
  // of one failure can be matched.
  QString label;
  QString restoreText;
  // The subscriptionBlocked and controlPlane rows leave this plain idle value, so the caller has
  // to replace it before publishing.
  TunnelSnapshot snapshot = defaultIdleSnapshot();
};

// Only builds values and touches no controller state. That lets handleConnectFailure call it
// before it acts on the restore decision, and then use either restoreText or the label and
// snapshot.
ConnectFailureOutcome connectFailureOutcome(FailureRow row, const std::exception_ptr& error,
                                            const ConnectRequest& req) {
  // Names the requested server and protocol. The rows about the target or its runtime use it; the
  // update, session and unexpected-error rows leave both as the idle snapshot has them.
  const auto withTarget = [&](TunnelSnapshot s) {
    return s.copyWith(Changes{.serverId = req.serverId, .selectedProtocol = req.protocol});
  };
  const QString message = errorMessage(error);
  ConnectFailureOutcome out;
  switch (row) {
    case FailureRow::activeReprofile:
    case FailureRow::bridgeTimeout:
      // Handled on their own roads before this table.
      break;
    case FailureRow::updateRequired:
      out.label = QStringLiteral("update_required");
      out.restoreText = QStringLiteral("required update blocked active tunnel reprofile");
      out.snapshot = base(TunnelPhase::blocked)
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::updateRequired,
                                           .lastErrorMessage = message});
      break;
    // Sets no snapshot because the error code depends on the failure reason, which
    // connectFailureSnapshot works out.
    case FailureRow::subscriptionBlocked:
      out.label = QStringLiteral("subscription_blocked");
      out.restoreText = QStringLiteral("subscription blocked before active tunnel reprofile");
      break;
    case FailureRow::protocolUnsupported:
      out.label = QStringLiteral("protocol_unsupported");
      out.restoreText = QStringLiteral("platform protocol guard blocked active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::blocked))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::protocolUnsupported,
                                           .lastErrorMessage = message});
      break;
    // The message is a fixed text, so the exception's own wording does not reach the snapshot
    // here.
    case FailureRow::sessionExpired:
      out.label = QStringLiteral("session_expired");
      out.restoreText = QStringLiteral("session expired before active tunnel reprofile");
      out.snapshot = base(TunnelPhase::blocked)
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::authenticationFailed,
                                           .lastErrorMessage = QStringLiteral("Сессия истекла.")});
      break;
    // The row already implies the type, so the null check is only a guard. A refusal with status
    // 503 gives "(status=503)"; without the typed exception the text would say 0.
    case FailureRow::controlPlane: {
      const auto* e = as<network::ControlPlaneException>(error);
      out.label = QStringLiteral("control_plane_error");
      out.restoreText =
          QStringLiteral("control plane error before active tunnel reprofile (status=%1)")
              .arg(e ? e->statusCode() : 0);
      break;
    }
    // The snapshot gets a general message; the validation detail goes to the log in
    // handleConnectFailure.
    case FailureRow::format:
      out.label = QStringLiteral("runtime_bundle_invalid");
      out.restoreText =
          QStringLiteral("runtime bundle validation failed before active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::error))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::runtimeBundleInvalid,
                                           .lastErrorMessage =
                                               QStringLiteral("Ошибка runtime-конфигурации VPN.")});
      break;
    // Shares its error code with the protocolUnsupported row. The label and the message are what
    // tell the two apart afterwards.
    case FailureRow::unsupported:
      out.label = QStringLiteral("runtime_unsupported");
      out.restoreText =
          QStringLiteral("native host reported unsupported runtime before active tunnel reprofile");
      out.snapshot = withTarget(base(TunnelPhase::blocked))
                         .copyWith(Changes{.lastErrorCode = TunnelErrorCode::protocolUnsupported,
                                           .lastErrorMessage = message});
      break;
    case FailureRow::other:
      out.label = QStringLiteral("unexpected_error");
      out.restoreText = QStringLiteral("unexpected error before active tunnel reprofile (%1)")
                            .arg(errorTypeName(error));
      // No typed error code is set here, only the raw one derived from the failure reason, because
      // an unexpected error fits none of the typed codes used by the rows above.
      out.snapshot =
          base(TunnelPhase::error)
              .copyWith(Changes{
                  .rawLastErrorCode = product_truth::stableCode(
                      product_truth::customerConnectFailureReasonFromError(error)),
                  .lastErrorMessage = QStringLiteral("Не удалось установить VPN-соединение.")});
      // The tunnel service's own refusal keeps its code: a stopped service is
      // then offered to be started.
      if (isLocalHostChannelFailure(error)) out.snapshot = withHostRefusalCode(out.snapshot, error);
      break;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Failure snapshots, host timeout and reconciliation

TunnelSnapshot TunnelController::connectFailureSnapshot(const std::exception_ptr& error) {
  // Stays empty unless the error is a control plane refusal or a blocked subscription; for other
  // errors the snapshot relies on its codes.
  std::optional<QString> message;
  if (const auto* refusal = as<network::ControlPlaneException>(error)) {
    auto code = refusal->apiErrorCode().value_or(QStringLiteral("unknown"));
    // Bounds the text taken from the server's answer before it is logged: a code of 96 characters
    // is kept, one of 97 is replaced by "unknown", the same word that stands for a missing code.
    if (code.size() > 96) code = QStringLiteral("unknown");
    const QString line =
        QStringLiteral("[TUNNEL-CONNECT] control_plane_failure status=%1 api_error_code=%2")
            .arg(refusal->statusCode())
            .arg(code);
    log().warning(line);
    debugPrintThrottled(line);
    // Only the status goes into the snapshot's message, so 403 becomes "HTTP 403". The API error
    // code is written to the log line above.
    message = QStringLiteral("HTTP %1").arg(refusal->statusCode());
  } else if (const auto* blocked = as<product_truth::SubscriptionBlockedException>(error)) {
    message = blocked->message();
  }
  // From here on the reason, not the C++ type, decides the phase, the typed code and the raw code.
  const auto reason = product_truth::customerConnectFailureReasonFromError(error);
  // A side effect beyond building the snapshot: the update controller is told as well. Together
  // with the warning above, this means the function should run once per failure, and only when its
  // result is going to be published.
  if (reason == CustomerConnectFailureReason::updateRequired) {
    try {
      ref_->read(settings::updateRequirementControllerProvider)->requireRuntimeUpdate();
    } catch (...) {
      // The snapshot below still says an update is required.
    }
  }
  // Stays empty for reasons the switch does not list. The raw code set below still names such a
  // reason.
  std::optional<TunnelErrorCode> code;
  switch (reason) {
    // Four reasons share one typed code. A device limit, for example, gives subscriptionBlocked
    // here, while the raw code still says it was the device limit.
    case CustomerConnectFailureReason::subscriptionExpired:
    case CustomerConnectFailureReason::subscriptionSuspended:
    case CustomerConnectFailureReason::subscriptionUnavailable:
    case CustomerConnectFailureReason::deviceLimit:
      code = TunnelErrorCode::subscriptionBlocked;
      break;
    case CustomerConnectFailureReason::authenticationRequired:
      code = TunnelErrorCode::authenticationFailed;
      break;
    case CustomerConnectFailureReason::updateRequired:
      code = TunnelErrorCode::updateRequired;
      break;
    // The one mapped code that is absent from the blocked test below, so an invalid runtime ends
    // in the error phase.
    case CustomerConnectFailureReason::runtimeInvalid:
      code = TunnelErrorCode::runtimeBundleInvalid;
      break;
    case CustomerConnectFailureReason::protocolUnsupported:
      code = TunnelErrorCode::protocolUnsupported;
      break;
    default:
      break;
  }
  // An empty optional compares unequal to each of these codes, so an unlisted reason ends in error
  // rather than blocked. A new code in the switch that should block must be added here too.
  const bool blockedPhase = code == TunnelErrorCode::subscriptionBlocked ||
                            code == TunnelErrorCode::authenticationFailed ||
                            code == TunnelErrorCode::updateRequired ||
                            code == TunnelErrorCode::protocolUnsupported;
  Changes changes{.phase = blockedPhase ? TunnelPhase::blocked : TunnelPhase::error,
                  .lastErrorCode = code,
                  .rawLastErrorCode = product_truth::stableCode(reason),
                  .lastErrorMessage = message};
  return defaultIdleSnapshot().copyWith(changes);
}

// The exception pointer is taken by value so it stays alive across the suspensions below. The
// attempt is a reference, so the caller must keep it alive until the task is done.
QCoro::Task<void> TunnelController::handleConnectFailure(Attempt& a, std::exception_ptr error) {
  // Publishes the one snapshot a failed attempt ends in; where an active
  // tunnel was kept through a reprofile, restores it and rethrows instead.
  const auto row = rowOf(error);
  // Restoring makes sense only if the request ran over an active tunnel, that tunnel was not
  // stopped on the way, and the attempt's own snapshot shows one present. Once tunnelStopped is
  // true there is nothing left to go back to.
  const bool restore = a.req.allowWhileActive && !a.tunnelStopped && isTunnelPresent(a.cur.phase());

  // A refusal during the fetch steps with no tunnel to keep gets its own label. The same exception
  // outside those steps, or with a tunnel to restore, goes through the table as
  // control_plane_error.
  if (row == FailureRow::controlPlane && a.inFetchSteps && !restore) {
    onConnectFailure();
    publish(QStringLiteral("runtime_bundle_fetch_failed"), connectFailureSnapshot(error));
    noteConnectFailureBeforeHost(error);
    logConnectSummary(a, QStringLiteral("runtime_bundle_fetch_failed"));
    co_return;
  }
  // Tested before restore is acted on. When the stop throws, tunnelStopped is never assigned, so
  // restore can still be true here, yet the attempt has to end in the published failure.
  if (row == FailureRow::activeReprofile) {
    publishActiveReprofileFailure(a, error);
    co_return;
  }
  if (row == FailureRow::bridgeTimeout) {
    co_await handleBridgeConnectTimeout(a, error, restore);
    co_return;
  }

  ConnectFailureOutcome out = connectFailureOutcome(row, error, a.req);
  // The restore function calls onConnectFailure itself, which is why the call below comes after
  // this branch. Nothing is published under the row's label on this road; the caller learns of the
  // failure from the rethrown exception.
  if (restore) {
    co_await restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
        a.cur, out.restoreText, a.restoreDisplayName, a.restoreServerId);
    std::rethrow_exception(error);
  }
  onConnectFailure();
  // Done only after the restore branch, so a kept tunnel triggers neither the refusal warning nor
  // the update demand that connectFailureSnapshot can cause.
  if (row == FailureRow::subscriptionBlocked || row == FailureRow::controlPlane) {
    out.snapshot = connectFailureSnapshot(error);
  }
  // The unexpected row logs just the type name, while the format and unsupported rows log the
  // error's text. The remaining rows write no line of their own here.
  if (row == FailureRow::format) {
    log().severe(QStringLiteral("runtime bundle validation failed (%1)").arg(errorMessage(error)));
  } else if (row == FailureRow::unsupported) {
    log().warning(QStringLiteral("connect() failed because runtime is unsupported (%1)")
                      .arg(errorText(error)));
  } else if (row == FailureRow::other) {
    log().severe(QStringLiteral("connect() failed (%1)").arg(errorTypeName(error)));
  }
  publish(out.label, out.snapshot);
  // Comes after publish so that the note holds the state version as it stands once the failure
  // snapshot is out.
  noteConnectFailureBeforeHost(error);
  logConnectSummary(a, out.label);
}

// Marks the current failure by two counters instead of copying its snapshot. If it is noted at
// version 7 and generation 3, the note stops matching as soon as either counter moves, so it needs
// no explicit cleanup.
void TunnelController::noteConnectFailureBeforeHost(const std::exception_ptr& error) {
  if (isLocalHostChannelFailure(error)) {
    // The stopped or refusing service: its next answer is the news.
    connectFailureBeforeHost_.reset();
    return;
  }
  connectFailureBeforeHost_ = ConnectFailureBeforeHost{stateVersion_, operationGeneration_};
}

// True only while the noted failure is still the latest state and the incoming snapshot is a bare
// idle one. An error, a pause or an armed kill switch is information of its own, so such a
// snapshot gives false.
bool TunnelController::keepsConnectFailureBeforeHost(const TunnelSnapshot& in) const {
  // The test for a value must stay first, because the comparisons after it dereference the
  // optional.
  return connectFailureBeforeHost_ && connectFailureBeforeHost_->stateVersion == stateVersion_ &&
         connectFailureBeforeHost_->operationGeneration == operationGeneration_ &&
         in.phase() == TunnelPhase::idle && !in.lastErrorCode() && !in.rawLastErrorCode() &&
         !in.lastErrorMessage() && !in.pauseUntilEpochMs() && !in.killSwitchArmed();
}

void TunnelController::publishActiveReprofileFailure(Attempt& a, const std::exception_ptr& error) {
  // The active tunnel could not be stopped for the new runtime: the attempt
  // ends blocked (lockdown) or in error, on the target server.
  const auto& req = a.req;
  const auto* e = as<ActiveReprofileException>(error);
  const QString message = errorMessage(error);
  onConnectFailure();
  // The state written before the stop already carries the requested routing mode, so the current
  // snapshot is preferred and the attempt's older one is the fallback.
  const auto routing = current().routingMode() ? current().routingMode() : a.cur.routingMode();
  // Lockdown is recognised by the message text alone, so the exception thrown for it must keep
  // using this same constant.
  const auto blocked = message == kAndroidLockdownReprofile;
  // Copies the attempt's snapshot rather than idle, so details not listed here stay as they were.
  // The connection and handshake times are cleared because they belong to the tunnel that was
  // being replaced.
  const TunnelSnapshot snapshot =
      a.cur.copyWith(Changes{.phase = blocked ? TunnelPhase::blocked : TunnelPhase::error,
                             .serverId = req.serverId,
                             .selectedProtocol = req.protocol,
                             .routingMode = routing,
                             .lastErrorCode = TunnelErrorCode::disconnectFailed,
                             .lastErrorMessage = message,
                             .clearConnectedSince = true,
                             .clearLastHandshakeAt = true});
  // A cause exists when the host's disconnect call itself threw. For a lockdown refusal or an
  // unconfirmed stop there is none, and the log says "null".
  log().severe(QStringLiteral("active tunnel reprofile failed (%1)")
                   .arg(e && e->cause() ? errorTypeName(e->cause()) : QStringLiteral("null")));
  publish(QStringLiteral("active_reprofile_failed"), snapshot);
  logConnectSummary(a, QStringLiteral("active_reprofile_failed"));
}

QCoro::Task<void> TunnelController::handleBridgeConnectTimeout(Attempt& a, std::exception_ptr error,
                                                               bool restore) {
  // The host did not answer in time: a kept active tunnel is restored;
  // otherwise the host is told to disconnect and the attempt ends in error.
  // A superseded attempt publishes nothing.
  if (!mounted() || operationGeneration_ != a.generation) co_return;
  // Measured from the moment starting_host was published, so it can exceed the host call's limit
  // when an admission check ran in between.
  recordStage(a, QStringLiteral("bridge_connect_timeout_ms"), a.bridgeStageStart);
  const auto* e = as<BridgeConnectTimeoutException>(error);
  // The zero is a fallback for the log texts and the disconnect request; it does not act as a time
  // limit.
  const auto timeout = e ? e->timeout() : std::chrono::milliseconds{0};
  const QString label = QStringLiteral("bridge_connect_timeout");
  if (restore) {
    const QString restoreText = QStringLiteral(
                                    "native bridge connect timed out before active tunnel "
                                    "reprofile (timeout=%1ms)")
                                    .arg(timeout.count());
    co_await restoreActiveSnapshotAfterPreDisconnectReprofileFailure(
        a.cur, restoreText, a.restoreDisplayName, a.restoreServerId);
    logConnectSummary(a, label);
    co_return;
  }
  onConnectFailure();
  // Starts a detached task and returns at once, so the error below is published without waiting
  // for a host that has just failed to answer.
  requestHostDisconnectAfterConnectTimeout(bridge(), timeout);
  log().severe(
      QStringLiteral("native bridge connect timed out (timeout=%1ms)").arg(timeout.count()));
  publish(label,
          base(TunnelPhase::error)
              .copyWith(Changes{.serverId = a.req.serverId, .selectedProtocol = a.req.protocol})
              .copyWith(Changes{.lastErrorCode = TunnelErrorCode::hostStartFailed,
                                .lastErrorMessage = kHostNoAnswer}));
  logConnectSummary(a, label);
}

}  // namespace qm::client::vpn
