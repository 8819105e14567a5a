#pragma once
// The repair and platform-settings actions the home and settings screens
// offer when the tunnel service cannot be reached: on Windows, start the
// tunnel service and, failing that, open the Services console; the other
// platforms' settings bridges keep their shape and answer false here.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::client::tunnel {
class TunnelHostBridge;
struct AppleNetworkExtensionRepairResult;
}  // namespace qm::client::tunnel

namespace qm::client::vpn {

// What a finished child process left: its exit code (-1 after a crash) and
// both output streams, decoded with the system's console encoding.
struct ProcessOutput {
  int exitCode = 0;
  QString standardOutput;
  QString standardError;
};

// Starts a child process without a shell, inheriting the environment, and
// waits for its exit without blocking the UI thread. A program that cannot be
// started fails the task.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual QCoro::Task<int> run(QString program, QStringList arguments) = 0;
  // Like run, and keeps what the program wrote. Runners that cannot capture
  // fail with UnsupportedOperationError.
  virtual QCoro::Task<ProcessOutput> runForOutput(QString program, QStringList arguments);
};

// The process runner over QProcess.
class QProcessRunner final : public ProcessRunner {
 public:
  QCoro::Task<int> run(QString program, QStringList arguments) override;
  QCoro::Task<ProcessOutput> runForOutput(QString program, QStringList arguments) override;
};

// The desktop stand-in of the Windows service commands: "sc.exe start
// QuellmarkTunnelService" runs the service program's own `start` verb, whose
// exit code passes through; opening the Services console is only recorded
// (answered with exit code 0). Without a service program (the service is not
// installed) the start answers 1060, as the manager does. Anything else goes
// to the inner runner.
class ServiceCommandStandInRunner final : public ProcessRunner {
 public:
  ServiceCommandStandInRunner(QString serviceProgram, std::shared_ptr<ProcessRunner> inner);
  QCoro::Task<int> run(QString program, QStringList arguments) override;
  // Passes every command to the inner runner.
  QCoro::Task<ProcessOutput> runForOutput(QString program, QStringList arguments) override;
  int servicesConsoleOpenings() const { return servicesConsoleOpenings_; }

 private:
  QString serviceProgram_;
  std::shared_ptr<ProcessRunner> inner_;
  int servicesConsoleOpenings_ = 0;
};

extern const Provider<std::shared_ptr<ProcessRunner>> processRunnerProvider;

class WindowsServiceSettingsBridge {
 public:
  explicit WindowsServiceSettingsBridge(std::shared_ptr<ProcessRunner> runner)
      : runner_(std::move(runner)) {}
  // True when the tunnel service now runs or already ran.
  QCoro::Task<bool> repairService() const;
  // True when the Services console was launched.
  QCoro::Task<bool> openServices(std::optional<bool> isWindows) const;
  QCoro::Task<bool> openServices() const;

 private:
  std::shared_ptr<ProcessRunner> runner_;
};

enum class MacosSystemSettingsPane { networkExtensions, privacySecurityExtensions };

// Inert on this system: both answer false without a platform call.
class MacosSystemSettingsBridge {
 public:
  QCoro::Task<bool> openPane(MacosSystemSettingsPane pane) const;
  QCoro::Task<bool> openNetworkExtensions() const;
};
class AndroidVpnSettingsBridge {
 public:
  QCoro::Task<bool> openVpnSettings() const;
};

enum class ManagedProfileRecoveryOutcome { repairedAndRetried, diagnosticsFallback };

bool isProvenManagedProfileRepair(const tunnel::AppleNetworkExtensionRepairResult& r);

// Repairs the managed profile and retries when the repair is proven;
// otherwise runs the diagnostics fallback.
QCoro::Task<ManagedProfileRecoveryOutcome> runManagedProfileRecovery(
    std::shared_ptr<tunnel::TunnelHostBridge> bridge, std::function<QCoro::Task<void>()> fallback,
    std::function<QCoro::Task<void>()> retry);

}  // namespace qm::client::vpn
