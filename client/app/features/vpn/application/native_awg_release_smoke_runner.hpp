#pragma once
// The AmneziaWG release self-check: on a lab machine with a signed-in
// session it connects over the fast transport with full-tunnel routing,
// proves with an HTTPS echo that traffic leaves through a production egress
// while the tunnel's counters grow, holds for 45 s, reconnects to a new
// connection, exports the host's diagnostics, disconnects and proves the
// machine's own egress is back. Every step lands in `latest.json`.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QUrl>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"
#include "client/app/features/vpn/application/native_smoke_result_file.hpp"
#include "client/app/features/vpn/application/vpn_connect_policy.hpp"

namespace qm::client::tunnel {
class TunnelHostBridge;
}

namespace qm::client::vpn {

// What the runner drives: the connection coordinator's connect (allowed
// while active), reconnect and disconnect (not user-initiated), the session
// and tunnel states it waits for, the kill-switch preference, the egress
// measurement and the process exit.
struct NativeSmokeServices {
  std::function<QCoro::Task<void>(VpnTransportMode, runtime::RoutingMode)> connect;
  std::function<QCoro::Task<void>(VpnTransportMode, runtime::RoutingMode)> reconnect;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<QCoro::Task<bool>()> sessionAuthenticated;
  std::function<QCoro::Task<void>()> tunnelStateLoaded;
  KillSwitchPreferenceAccess killSwitch;
  // Empty: the HTTPS egress probe against the probe address.
  std::function<QCoro::Task<QString>(QUrl probe)> measureEgress;
  std::function<void(int code)> exitProcess;
};

class NativeAwgReleaseSmokeRunner {
 public:
  NativeAwgReleaseSmokeRunner(Scheduler& scheduler,
                              std::shared_ptr<tunnel::TunnelHostBridge> bridge,
                              QProcessEnvironment environment, NativeSmokeServices services);

  // Never fails: the outcome is the result file's status.
  QCoro::Task<void> run();
  const NativeSmokeResultFile& result() const { return result_; }

 private:
  QCoro::Task<void> runSteps();
  QCoro::Task<void> baseline();
  QCoro::Task<void> requestKillSwitch();
  QCoro::Task<tunnel::TunnelSnapshot> readSnapshot();
  QCoro::Task<QString> measureEgress();
  QCoro::Task<tunnel::TunnelSnapshot> waitForAwg(UtcMicros start);
  QCoro::Task<void> proveProtectedTraffic(QString event, UtcMicros start);
  QCoro::Task<void> exportDiagnostics();
  QCoro::Task<void> disconnect();
  QCoro::Task<void> restorePreference();

  Scheduler* scheduler_;
  std::shared_ptr<tunnel::TunnelHostBridge> bridge_;
  QProcessEnvironment environment_;
  NativeSmokeServices services_;
  NativeSmokeResultFile result_;
  QString directory_;
  QUrl probe_;
  NativeAwgSmokeExpectations expected_;
  QString baseline_;
  bool connectRequested_ = false;
  std::optional<QString> savedKillSwitchMode_;
};

}  // namespace qm::client::vpn
