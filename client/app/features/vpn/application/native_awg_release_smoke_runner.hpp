#pragma once
// The AmneziaWG release self-check: on a lab machine with a signed-in
// session it connects over the fast transport with full-tunnel routing,
// proves with an HTTPS echo that traffic leaves through a production egress
// while the tunnel's counters grow, holds for 45 s, reconnects to a new
// connection, exports the host's diagnostics, disconnects and proves the
// machine's own egress is back. Every step lands in `latest.json`.

#include <memory>

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>

#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

namespace qm::client::vpn {

class NativeAwgReleaseSmokeRunner final : public NativeReleaseSmokeRunnerBase {
 public:
  NativeAwgReleaseSmokeRunner(Scheduler& scheduler,
                              std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                              QProcessEnvironment environment, NativeSmokeServices services);

 private:
  QCoro::Task<void> runSteps() override;
  void readExpectations() override;
  bool isExpectedEgress(const QString& address) const override;
  QCoro::Task<tunnel::TunnelSnapshot> waitForAwg(UtcMicros start);
  QCoro::Task<void> proveProtectedTraffic(QString event, UtcMicros start);
  QCoro::Task<void> exportDiagnostics();

  NativeAwgSmokeExpectations expected_;
};

}  // namespace qm::client::vpn
