#pragma once
// The two release self-check runners, over the steps and checks they share
// (native_release_smoke_checks.hpp).

#include <optional>
#include <set>

#include <QCoro/QCoroTask>
#include <QSet>

#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

namespace qm::client::vpn {

// The AmneziaWG release self-check: on a lab machine with a signed-in
// session it connects over the fast transport with full-tunnel routing,
// proves with an HTTPS echo that traffic leaves through a production egress
// while the tunnel's counters grow, holds for 45 s, reconnects to a new
// connection, exports the host's diagnostics, disconnects and proves the
// machine's own egress is back. Every step lands in `latest.json`.
class NativeAwgReleaseSmokeRunner final
    : public NativeReleaseSmokeRunnerOf<NativeSmokeRunner::awg> {
 public:
  using NativeReleaseSmokeRunnerOf::NativeReleaseSmokeRunnerOf;

 private:
  QCoro::Task<void> runSteps() override;
  void readExpectations() override;
  bool isExpectedEgress(const QString& address) const override;
  QCoro::Task<tunnel::TunnelSnapshot> waitForAwg(UtcMicros start);
  QCoro::Task<void> proveProtectedTraffic(QString event, UtcMicros start);
  QCoro::Task<void> exportDiagnostics();

  NativeAwgSmokeExpectations expected_;
};

// The stable release self-check: on a lab machine with a signed-in session it
// runs the stable (Xray Reality) transport in two lanes, full-tunnel and then
// smart-tunnel routing. Each lane connects, proves with an HTTPS echo that
// traffic leaves through a production egress (known only by its digest) on
// the same connection it started with, holds for at least 45 s, reconnects to
// a new connection, disconnects and proves the machine's own egress is back.
// Every connection must be new to the run. Every step lands in `latest.json`.
class NativeStableReleaseSmokeRunner final
    : public NativeReleaseSmokeRunnerOf<NativeSmokeRunner::stable> {
 public:
  using NativeReleaseSmokeRunnerOf::NativeReleaseSmokeRunnerOf;

 private:
  QCoro::Task<void> runSteps() override;
  void readExpectations() override;
  bool isExpectedEgress(const QString& address) const override;
  void addFailureDetails(nlohmann::ordered_json& data,
                         std::optional<tunnel::TunnelSnapshot>& snapshot) override;
  void beforeFinish() override;

  QCoro::Task<void> runLane(runtime::RoutingMode lane);
  QCoro::Task<tunnel::TunnelSnapshot> waitForStable(UtcMicros start, runtime::RoutingMode lane);
  // "native_connection_epoch_reused" unless the connection's start is known
  // and new to this run.
  void requireNewEpoch(const tunnel::TunnelSnapshot& snapshot);
  QCoro::Task<void> proveProtectedTraffic(QString event, runtime::RoutingMode lane, UtcMicros start,
                                          tunnel::TunnelSnapshot laneSnapshot);

  QSet<QString> expectedDigests_;
  std::set<UtcMicros> epochs_;
};

}  // namespace qm::client::vpn
