/*
 * Drives the stable transport through two routing lanes in turn and fails the run at the first
 * check that does not hold. The baseline measured at the start is shared by both lanes, as is the
 * set of connection start times already seen, which is how a reused connection is noticed. Within
 * a lane, a wait yields the snapshot of the new connection, and each later traffic proof is tied
 * back to that snapshot. The order matters: a lane begins on an idle tunnel and ends with the
 * tunnel down, which is what lets the next one begin.
 */
#include "client/app/features/vpn/application/native_release_smoke_runners.hpp"

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Two absent start times compare equal, so this says nothing about being connected. It relies on
// the lane snapshot having passed requireNewEpoch(), which demands a start time.
bool sameConnection(const TunnelSnapshot& a, const TunnelSnapshot& b) {
  return a.fields().connectedSince == b.fields().connectedSince &&
         a.fields().serverId == b.fields().serverId;
}

}  // namespace

void NativeStableReleaseSmokeRunner::readExpectations() {
  expectedDigests_ = readNativeStableSmokeExpectedDigests(environment_);
}

bool NativeStableReleaseSmokeRunner::isExpectedEgress(const QString& address) const {
  return expectedDigests_.contains(nativeSmokeEgressDigest(address));
}

void NativeStableReleaseSmokeRunner::addFailureDetails(Json& data,
                                                       std::optional<TunnelSnapshot>& snapshot) {
  // What the controller can tell is extra: a read that fails leaves it out
  // but keeps the failure itself on record.
  Json stages = Json::object();
  try {
    if (services_.connectStageMs) {
      for (const auto& stage : services_.connectStageMs()) {
        stages[stage.first.toStdString()] = stage.second;
      }
    }
  } catch (...) {
    // Drops stages copied before the read failed, so a partial list is not taken for a full one.
    stages = Json::object();
  }
  data["connect_stage_ms"] = std::move(stages);
  try {
    if (services_.tunnelState) snapshot = services_.tunnelState();
  } catch (...) {
    snapshot.reset();
  }
}

// Events recorded after this no longer carry the last lane's routing mode.
void NativeStableReleaseSmokeRunner::beforeFinish() {
  result_.setLane(std::nullopt);
}

// The baseline comes first because the traffic proofs and the closing egress check of each lane
// compare against it. "pass" is set only after both lanes return; a check that raises skips it.
QCoro::Task<void> NativeStableReleaseSmokeRunner::runSteps() {
  co_await baseline();
  co_await runLane(runtime::RoutingMode::fullTunnel);
  co_await runLane(runtime::RoutingMode::smartTunnel);
  result_.setStatus(QStringLiteral("pass"));
}

QCoro::Task<void> NativeStableReleaseSmokeRunner::runLane(runtime::RoutingMode lane) {
  result_.setLane(lane);
  const TunnelSnapshot idle = co_await readSnapshot();
  // A tunnel left up from before would blur which connection the lane is testing.
  if (idle.phase() != TunnelPhase::idle) failCheck(QStringLiteral("lane_requires_idle_tunnel"));
  result_.record(QStringLiteral("lane_started"));
  co_await requestKillSwitch();

  const UtcMicros connectStart = scheduler_->nowUtc();
  // Set before the await, so the flag already stands if the connect call raises or times out
  // halfway.
  connectRequested_ = true;
  co_await withTimeout(*scheduler_, services_.connect(VpnTransportMode::stable, lane), 90'000ms);
  const TunnelSnapshot laneSnapshot = co_await waitForStable(connectStart, lane);
  requireNewEpoch(laneSnapshot);
  co_await proveProtectedTraffic(QStringLiteral("connected"), lane, connectStart, laneSnapshot);

  const UtcMicros holdStart = scheduler_->nowUtc();
  // Both conditions must be met: at least two samples and at least 45 s. If a pass takes 6 s,
  // seven passes make 42 s and the eighth ends the hold at 48 s; if one pass took 50 s, a second
  // would still follow.
  for (int samples = 0; samples < 2 || since(holdStart) < 45s; ++samples) {
    co_await sleepFor(*scheduler_, 5000ms);
    co_await proveProtectedTraffic(QStringLiteral("stability_sample"), lane, connectStart,
                                   laneSnapshot);
  }
  result_.record(QStringLiteral("stability_pass"));
  const UtcMicros reconnectStart = scheduler_->nowUtc();
  result_.record(QStringLiteral("reconnect_requested"), laneSnapshot);

  co_await withTimeout(*scheduler_, services_.reconnect(VpnTransportMode::stable, lane), 90'000ms);
  const TunnelSnapshot reconnected = co_await waitForStable(reconnectStart, lane);
  // Checks the snapshot once more against the current clock before its start time is compared.
  if (const auto blocker = nativeStableSmokeSnapshotBlocker(scheduler_->nowUtc(), reconnectStart,
                                                            lane, reconnected)) {
    failCheck(*blocker);
  }
  // requireNewEpoch() would also refuse this start time, as the first connection's is already in
  // the set; testing it here first gives the failure its own code.
  if (reconnected.fields().connectedSince == laneSnapshot.fields().connectedSince) {
    failCheck(QStringLiteral("reconnect_reused_old_native_connection"));
  }
  requireNewEpoch(reconnected);
  co_await proveProtectedTraffic(QStringLiteral("reconnected"), lane, reconnectStart, reconnected);

  // The egress check needs the tunnel down, since it expects the address measured before any lane
  // ran.
  co_await disconnect();
  co_await restorePreference();
  co_await requireBaselineEgress();
  result_.record(QStringLiteral("lane_pass"));
}

QCoro::Task<TunnelSnapshot> NativeStableReleaseSmokeRunner::waitForStable(
    UtcMicros start, runtime::RoutingMode lane) {
  // Start and lane are captured by value, so the blocker holds no reference into this coroutine's
  // frame after it is moved away.
  SnapshotBlocker blocker = [start, lane](UtcMicros now, const TunnelSnapshot& snapshot) {
    return nativeStableSmokeSnapshotBlocker(now, start, lane, snapshot);
  };
  co_return co_await waitForReady(std::move(blocker), QStringLiteral("native_stable_not_ready:"));
}

void NativeStableReleaseSmokeRunner::requireNewEpoch(const TunnelSnapshot& snapshot) {
  const auto& epoch = snapshot.fields().connectedSince;
  // The set spans both lanes, so a full run has to insert four different start times: a connect
  // and a reconnect in each lane.
  if (!epoch || !epochs_.insert(*epoch).second) {
    failCheck(QStringLiteral("native_connection_epoch_reused"));
  }
}

// Takes one snapshot before the HTTPS echo and one after it, so the measured address can be tied
// to a single connection. The caller's `start` must belong to the same connection as
// `laneSnapshot`: connectStart during the hold, reconnectStart after the reconnect.
QCoro::Task<void> NativeStableReleaseSmokeRunner::proveProtectedTraffic(
    QString event, runtime::RoutingMode lane, UtcMicros start, TunnelSnapshot laneSnapshot) {
  const TunnelSnapshot before = co_await readSnapshot();
  if (const auto blocker =
          nativeStableSmokeSnapshotBlocker(scheduler_->nowUtc(), start, lane, before)) {
    failCheck(*blocker);
  }
  // Tested before the probe, so a connection swapped since the lane snapshot gets its own failure
  // code rather than a failed traffic proof.
  if (!sameConnection(before, laneSnapshot)) {
    failCheck(QStringLiteral("native_connection_changed_before_probe"));
  }
  const QString egress = co_await measureEgress();
  const TunnelSnapshot after = co_await readSnapshot();
  const NativeStableSmokeProbe probe{laneSnapshot, before, after, egress, baseline_};
  if (const auto blocker = nativeStableSmokeTrafficBlocker(scheduler_->nowUtc(), start, lane, probe,
                                                           expectedDigests_)) {
    failCheck(QStringLiteral("protected_https_proof_failed:") + *blocker);
  }
  Json proof = protectedHttpsProof();
  // Reached only when the traffic check named no blocker, so the flags are plain constants. The
  // address is added as a digest, not in clear.
  proof["expected_egress_matches"] = true;
  proof["same_native_epoch"] = true;
  proof["egress_ip_sha256"] = nativeSmokeEgressDigest(egress).toStdString();
  result_.record(event, after, std::move(proof));
}

}  // namespace qm::client::vpn
