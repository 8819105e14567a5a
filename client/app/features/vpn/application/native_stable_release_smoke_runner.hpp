#pragma once
// The stable release self-check: on a lab machine with a signed-in session it
// runs the stable (Xray Reality) transport in two lanes, full-tunnel and then
// smart-tunnel routing. Each lane connects, proves with an HTTPS echo that
// traffic leaves through a production egress (known only by its digest) on
// the same connection it started with, holds for at least 45 s, reconnects to
// a new connection, disconnects and proves the machine's own egress is back.
// Every connection must be new to the run. Every step lands in `latest.json`.

#include <memory>
#include <optional>
#include <set>

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QSet>

#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

namespace qm::client::vpn {

class NativeStableReleaseSmokeRunner final : public NativeReleaseSmokeRunnerBase {
 public:
  NativeStableReleaseSmokeRunner(Scheduler& scheduler,
                                 std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                                 QProcessEnvironment environment, NativeSmokeServices services);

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
