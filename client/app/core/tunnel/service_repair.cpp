/*
 * Runs child processes as awaitable tasks and builds the recovery of the tunnel service on them.
 * The Windows bridge asks its ProcessRunner to start the service and, if that does not succeed, to
 * open the Services console. ServiceCommandStandInRunner wraps another runner and intercepts those
 * two commands, which it recognises by comparing with the same argument builders the bridge uses,
 * so both sides change together. Managed profile recovery starts no process here: it awaits the
 * tunnel host bridge and then one or both of its callbacks.
 */
#include "client/app/core/tunnel/service_repair.hpp"

#include <QProcess>

#include <stdexcept>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {

namespace {
const QString kServiceName = QStringLiteral("QuellmarkTunnelService");
// The service manager's answer to starting a service that already runs; repairService counts it as
// success.
constexpr int kServiceAlreadyRunning = 1056;
// What the service manager answers for a service that is not installed.
constexpr int kServiceDoesNotExist = 1060;

// Argument lists are built outside the coroutines: string literals inside a
// coroutine body trip a compiler fault.
QStringList serviceStartArguments() {
  return {QStringLiteral("start"), kServiceName};
}
// `start` is built into cmd and is no program of its own, hence cmd with /c.
QStringList servicesConsoleArguments() {
  return {QStringLiteral("/c"), QStringLiteral("start"), QString(), QStringLiteral("services.msc")};
}
QStringList startVerb() {
  return {QStringLiteral("start")};
}

// The match is exact: another spelling of the program or one extra argument sends the command to
// the inner runner.
bool isServiceStartCommand(const QString& program, const QStringList& arguments) {
  return program == QLatin1String("sc.exe") && arguments == serviceStartArguments();
}

bool isServicesConsoleCommand(const QString& program, const QStringList& arguments) {
  return program == QLatin1String("cmd") && arguments == servicesConsoleArguments();
}
}  // namespace

namespace {
// Starts the program with the given channel mode and settles with its exit
// code and whatever it wrote to channels it did not forward. Finished and
// failed-to-start both settle the outcome. The outcome may resume this
// coroutine inside the process's own signal, so the process is deleted
// later, never inside it.
QCoro::Task<ProcessOutput> runProcess(QString program, QStringList arguments,
                                      QProcess::ProcessChannelMode channels) {
  auto* process = new QProcess();
  struct DeleteLater {
    QProcess* p;
    ~DeleteLater() { p->deleteLater(); }
  } owner{process};
  SharedResult<ProcessOutput> outcome;
  QObject::connect(process, &QProcess::finished, process,
                   [outcome, raw = process](int code, QProcess::ExitStatus status) mutable {
                     ProcessOutput output;
                     output.exitCode = status == QProcess::NormalExit ? code : -1;
                     output.standardOutput = QString::fromLocal8Bit(raw->readAllStandardOutput());
                     output.standardError = QString::fromLocal8Bit(raw->readAllStandardError());
                     outcome.setValue(std::move(output));
                   });
  QObject::connect(
      process, &QProcess::errorOccurred, process,
      [outcome, program, raw = process](QProcess::ProcessError error) mutable {
        // A program that failed to start never emits finished, so the outcome has to be settled
        // here. A crash is reported here too, but finished follows it and settles the outcome with
        // -1.
        if (error == QProcess::FailedToStart) {
          outcome.setException(std::make_exception_ptr(
              StateError(QStringLiteral("Cannot start %1: %2").arg(program, raw->errorString()))));
        }
      });
  // Takes effect only if set before start. With forwarded channels the output goes to this
  // process's own streams, so both captured strings stay empty.
  process->setProcessChannelMode(channels);
  // Both signals are connected by now because a failed start can be reported from inside this
  // call.
  process->start(program, arguments);
  co_return co_await outcome.get();
}
}  // namespace

QCoro::Task<int> QProcessRunner::run(QString program, QStringList arguments) {
  const ProcessOutput output =
      co_await runProcess(std::move(program), std::move(arguments), QProcess::ForwardedChannels);
  co_return output.exitCode;
}

// Contains no co_return or co_await, so it is no coroutine and throws from the call itself, before
// there is a task to await.
QCoro::Task<ProcessOutput> ProcessRunner::runForOutput(QString program, QStringList) {
  throw UnsupportedOperationError(QStringLiteral("Output capture of ") + program);
}

QCoro::Task<ProcessOutput> QProcessRunner::runForOutput(QString program, QStringList arguments) {
  return runProcess(std::move(program), std::move(arguments), QProcess::SeparateChannels);
}

ServiceCommandStandInRunner::ServiceCommandStandInRunner(QString serviceProgram,
                                                         std::shared_ptr<ProcessRunner> inner)
    : serviceProgram_(std::move(serviceProgram)), inner_(std::move(inner)) {}

QCoro::Task<int> ServiceCommandStandInRunner::run(QString program, QStringList arguments) {
  if (isServiceStartCommand(program, arguments)) {
    // Through repairService this 1060 is neither 0 nor 1056, so the console command follows,
    // servicesConsoleOpenings_ goes up by one and the repair answers false.
    if (serviceProgram_.isEmpty()) co_return kServiceDoesNotExist;
    co_return co_await inner_->run(serviceProgram_, startVerb());
  }
  if (isServicesConsoleCommand(program, arguments)) {
    ++servicesConsoleOpenings_;
    co_return 0;
  }
  co_return co_await inner_->run(program, arguments);
}

QCoro::Task<ProcessOutput> ServiceCommandStandInRunner::runForOutput(QString program,
                                                                     QStringList arguments) {
  co_return co_await inner_->runForOutput(std::move(program), std::move(arguments));
}

const Provider<std::shared_ptr<ProcessRunner>> processRunnerProvider{
    "processRunnerProvider",
    [](Ref) -> std::shared_ptr<ProcessRunner> { return std::make_shared<QProcessRunner>(); }};

QCoro::Task<bool> WindowsServiceSettingsBridge::repairService() const {
  // The copy in the coroutine frame keeps the runner alive while suspended; the bridge itself must
  // still exist for the openServices call below.
  auto runner = runner_;
  try {
    const int code = co_await runner->run(QStringLiteral("sc.exe"), serviceStartArguments());
    if (code == 0 || code == kServiceAlreadyRunning) co_return true;
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[WINDOWS-SERVICES] service recovery launch failed"));
  }
  // Reached after a bad exit code and after an exception alike; it stands behind the try because
  // co_await is not allowed in a catch handler. Its answer is dropped, since an opened console is
  // not a started service.
  co_await openServices(true);
  co_return false;
}

QCoro::Task<bool> WindowsServiceSettingsBridge::openServices() const {
  return openServices(std::nullopt);
}

QCoro::Task<bool> WindowsServiceSettingsBridge::openServices(std::optional<bool> isWindows) const {
  // Only an explicit false stops here; an unset value goes on to launch the console.
  if (isWindows && !*isWindows) co_return false;
  auto runner = runner_;
  try {
    const int code = co_await runner->run(QStringLiteral("cmd"), servicesConsoleArguments());
    co_return code == 0;
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[WINDOWS-SERVICES] failed to open Services: ") +
                        errorTypeName(std::current_exception()));
    co_return false;
  }
}

QCoro::Task<bool> MacosSystemSettingsBridge::openPane(MacosSystemSettingsPane) const {
  co_return false;
}

QCoro::Task<bool> MacosSystemSettingsBridge::openNetworkExtensions() const {
  co_return co_await openPane(MacosSystemSettingsPane::networkExtensions);
}

QCoro::Task<bool> AndroidVpnSettingsBridge::openVpnSettings() const {
  co_return false;
}

// Every condition must hold: an action starting with "skipped_" is rejected even with no error
// code and a reload count of 1.
bool isProvenManagedProfileRepair(const tunnel::AppleNetworkExtensionRepairResult& r) {
  return r.supported && !r.errorCode && r.profileReloadCount > 0 && r.thirdPartyProfilesUntouched &&
         !r.action.startsWith(QLatin1String("skipped_")) &&
         r.action != QLatin1String("repair_failed");
}

// The fallback also runs when a proven repair is followed by a failing retry. A std::logic_error,
// including derived types such as std::out_of_range, skips it and reaches the caller.
QCoro::Task<ManagedProfileRecoveryOutcome> runManagedProfileRecovery(
    std::shared_ptr<tunnel::TunnelHostBridge> bridge, std::function<QCoro::Task<void>()> fallback,
    std::function<QCoro::Task<void>()> retry) {
  try {
    const auto result = co_await bridge->repairAppleNetworkExtension();
    if (isProvenManagedProfileRepair(result)) {
      co_await retry();
      co_return ManagedProfileRecoveryOutcome::repairedAndRetried;
    }
  } catch (const std::logic_error&) {
    throw;  // a programming error
  } catch (...) {
    // A failed repair or retry ends in the diagnostics fallback.
  }
  // Outside the try, so an exception from the fallback itself goes to the caller.
  co_await fallback();
  co_return ManagedProfileRecoveryOutcome::diagnosticsFallback;
}

}  // namespace qm::client::vpn
