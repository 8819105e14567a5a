/*
 * Drives the AmneziaWG self-check from a measured baseline through connect, hold and reconnect to
 * a restored machine. Each stage waits for an acceptable host snapshot, then proves traffic by
 * comparing one measured egress and the counters around it with a reference snapshot. A failed
 * check throws, which ends the steps and leaves the cleanup to the base class's `run()`. That
 * cleanup relies on the connect flag being set before the connect call.
 */
#include "client/app/features/vpn/application/native_release_smoke_runners.hpp"

#include <QDir>
#include <QFile>

#include <cstdint>

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/async.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tunnel::TunnelSnapshot;

// `to - from` for `to` > `from`.
std::uint64_t growth(std::int64_t from, std::int64_t to) {
  // Subtracting as unsigned avoids signed overflow: from the lowest int64 to the highest gives
  // 2^64 - 1, which a signed result could not hold.
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

}  // namespace

void NativeAwgReleaseSmokeRunner::readExpectations() {
  expected_ = readNativeAwgSmokeExpectations(environment_);
}

bool NativeAwgReleaseSmokeRunner::isExpectedEgress(const QString& address) const {
  return expected_.matches(address);
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::runSteps() {
  co_await baseline();
  co_await requestKillSwitch();

  const UtcMicros connectStart = scheduler_->nowUtc();
  // Set before the call, so that a connect which times out or throws halfway is still disconnected
  // by the cleanup.
  connectRequested_ = true;
  co_await withTimeout(*scheduler_,
                       services_.connect(VpnTransportMode::fast, runtime::RoutingMode::fullTunnel),
                       90'000ms);
  co_await waitForAwg(connectStart);
  co_await proveProtectedTraffic(QStringLiteral("connected"), connectStart);

  const UtcMicros holdStart = scheduler_->nowUtc();
  // The time is tested before each round, so a round begun at 44 s still sleeps 5 s and takes its
  // sample after the 45 s mark.
  while (since(holdStart) < 45s) {
    co_await sleepFor(*scheduler_, 5000ms);
    co_await proveProtectedTraffic(QStringLiteral("stability_sample"), connectStart);
  }
  result_.record(QStringLiteral("stability_pass"));

  // Read before the reconnect, because the old connection time is what shows below that a new
  // connection was made.
  const TunnelSnapshot beforeReconnect = co_await readSnapshot();
  const UtcMicros reconnectStart = scheduler_->nowUtc();
  co_await withTimeout(
      *scheduler_, services_.reconnect(VpnTransportMode::fast, runtime::RoutingMode::fullTunnel),
      90'000ms);
  const TunnelSnapshot reconnected = co_await waitForAwg(reconnectStart);
  if (reconnected.fields().connectedSince == beforeReconnect.fields().connectedSince) {
    failCheck(QStringLiteral("reconnect_reused_old_native_connection"));
  }
  co_await proveProtectedTraffic(QStringLiteral("reconnected"), reconnectStart);

  co_await exportDiagnostics();
  // The order matters: restoring the preference demands an idle tunnel, and the egress can match
  // the baseline only once the tunnel is down.
  co_await disconnect();
  co_await restorePreference();
  co_await requireBaselineEgress();
  result_.setStatus(QStringLiteral("pass"));
}

QCoro::Task<TunnelSnapshot> NativeAwgReleaseSmokeRunner::waitForAwg(UtcMicros start) {
  SnapshotBlocker blocker = [start](UtcMicros now, const TunnelSnapshot& snapshot) {
    return nativeAwgSmokeSnapshotBlocker(now, start, snapshot);
  };
  co_return co_await waitForReady(std::move(blocker), QStringLiteral("native_awg_not_ready:"));
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::proveProtectedTraffic(QString event,
                                                                     UtcMicros start) {
  // The reference must come before the probe, so that the probe's own traffic shows up as counter
  // growth.
  const TunnelSnapshot reference = co_await waitForAwg(start);
  const QString egress = co_await measureEgress();
  const UtcMicros began = scheduler_->nowUtc();
  QString blocker;
  // The egress is measured once; later rounds only read the snapshot again. If the counters stood
  // at 1000 before the probe and still read 1000, the loop looks again each second until 20 s have
  // passed, while any other blocker ends it at once.
  while (true) {
    const TunnelSnapshot snapshot = co_await readSnapshot();
    const auto& f = snapshot.fields();
    const auto& r = reference.fields();
    std::optional<QString> found =
        nativeAwgSmokeSnapshotBlocker(scheduler_->nowUtc(), start, snapshot);
    if (!found) {
      if (!isIpLiteral(egress)) {
        found = QStringLiteral("invalid_egress_ip");
      } else if (egress == baseline_) {
        found = QStringLiteral("egress_did_not_change");
      } else if (!expected_.matches(egress)) {
        found = QStringLiteral("unexpected_egress_ip");
      } else if (f.connectedSince != r.connectedSince || f.serverId != r.serverId) {
        // Counters of two different connections cannot be compared, so this test precedes the
        // counter test.
        found = QStringLiteral("native_connection_changed_during_probe");
      } else if (!(f.bytesUp > r.bytesUp && f.bytesDown > r.bytesDown)) {
        found = QStringLiteral("native_traffic_counters_did_not_advance");
      }
    }
    if (!found) {
      Json proof = protectedHttpsProof();
      proof["expected_awg_egress_matches"] = true;
      // The host's counters grew (checked above); their difference always
      // fits unsigned, whatever values the host reports.
      proof["native_tx_delta"] = growth(r.bytesUp, f.bytesUp);
      proof["native_rx_delta"] = growth(r.bytesDown, f.bytesDown);
      result_.record(event, snapshot, std::move(proof));
      co_return;
    }
    blocker = *found;
    // Only lagging counters are worth another look.
    if (blocker != u"native_traffic_counters_did_not_advance" || since(began) >= 20s) {
      break;
    }
    co_await sleepFor(*scheduler_, 1000ms);
  }
  failCheck(QStringLiteral("protected_https_proof_failed:") + blocker);
}

QCoro::Task<void> NativeAwgReleaseSmokeRunner::exportDiagnostics() {
  const QString exported =
      co_await withTimeout(*scheduler_, bridge_->exportDiagnostics(), 15'000ms);
  QFile file(QDir(directory_).filePath(QStringLiteral("diagnostics.json")));
  // Redaction happens before the text reaches the disk. The flush is part of the check because a
  // buffered write can report full length and fail later.
  const QByteArray bytes = diagnostics::redactUnstructuredDiagnostics(exported).toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush()) {
    failCheck(QStringLiteral("native smoke diagnostics file cannot be written"));
  }
  result_.record(QStringLiteral("diagnostics_exported"));
}

}  // namespace qm::client::vpn
