/*
 * Turns launching at login on or off. On Windows the packaged startup task is tried first over the
 * tunnel host's channel, and the Run value in the registry is written through the reg program if
 * that task does not apply. Failures surface as StateError with a short detail from the host or
 * the process output. A separate migration rewrites an existing Run value that lacks the login
 * switch. The macOS counterpart just answers with a default status.
 */
#include "client/app/features/preferences/application/launch_on_startup.hpp"

#include <QCoreApplication>
#include <QRegularExpression>

#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/core/errors.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::settings {
namespace {

using tunnel_api::HostApiError;
using tunnel_api::WindowsStartupTaskState;
using tunnel_api::WindowsStartupTaskStatus;

// Counted in UTF-16 units of process output; the trailing dots come on top, so a shortened summary
// is 243 long.
constexpr qsizetype kSummaryLimit = 240;

// `unknown` leaves the switch and shares the fallback with values outside the enum.
QString stateName(WindowsStartupTaskState state) {
  switch (state) {
    case WindowsStartupTaskState::unavailable:
      return QStringLiteral("unavailable");
    case WindowsStartupTaskState::disabled:
      return QStringLiteral("disabled");
    case WindowsStartupTaskState::disabledByUser:
      return QStringLiteral("disabledByUser");
    case WindowsStartupTaskState::disabledByPolicy:
      return QStringLiteral("disabledByPolicy");
    case WindowsStartupTaskState::enabled:
      return QStringLiteral("enabled");
    case WindowsStartupTaskState::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// The quotes keep a path with spaces in one piece when the stored command line is run, apart from
// the switch that follows it.
QString quoted(const QString& path) {
  return QLatin1Char('"') + path + QLatin1Char('"');
}

}  // namespace

// Without a host it throws a channel error instead of dereferencing a null pointer; the service
// can take that as a sign to use the registry.
QCoro::Task<WindowsStartupTaskStatus> ChannelWindowsStartupTaskBridge::setEnabled(bool enabled) {
  if (!host_) {
    throw HostApiError::channelError(
        tunnel_api::hostApiChannel(u"WindowsStartupTaskApi", u"setStartupTaskEnabled"));
  }
  // The bridge this call holds keeps its messenger alive until the answer.
  const auto self = shared_from_this();
  auto host = host_;
  tunnel_api::WindowsStartupTaskApi api(host->messenger());
  co_return co_await api.setStartupTaskEnabled(enabled);
}

// Both `runner` and `startupTask` must be non-null, as they are called without a check.
WindowsLaunchOnStartupService::WindowsLaunchOnStartupService(
    std::shared_ptr<vpn::ProcessRunner> runner,
    std::shared_ptr<WindowsStartupTaskBridge> startupTask, QString executable, QString regProgram)
    : runner_(std::move(runner)),
      startupTask_(std::move(startupTask)),
      executable_(std::move(executable)),
      regProgram_(std::move(regProgram)) {}

// /f overwrites an existing value without asking; a prompt would leave the process waiting for an
// answer. The data has the form "C:\Apps\app.exe" in quotes, a space, then the login switch.
QStringList WindowsLaunchOnStartupService::enableArguments() const {
  return {QStringLiteral("add"), kRunKey.toString(),
          QStringLiteral("/v"),  kRunValueName.toString(),
          QStringLiteral("/t"),  QStringLiteral("REG_SZ"),
          QStringLiteral("/d"),  quoted(executable_) + QLatin1Char(' ') + kLoginSwitch.toString(),
          QStringLiteral("/f")};
}

// Must name the same key and value as enableArguments(), or disabling would leave the entry
// behind.
QStringList WindowsLaunchOnStartupService::disableArguments() {
  return {QStringLiteral("delete"), kRunKey.toString(), QStringLiteral("/v"),
          kRunValueName.toString(), QStringLiteral("/f")};
}

QStringList WindowsLaunchOnStartupService::queryArguments() {
  return {QStringLiteral("query"), kRunKey.toString(), QStringLiteral("/v"),
          kRunValueName.toString()};
}

bool WindowsLaunchOnStartupService::looksLikePackagedExecutable() const {
  QString path = executable_;
  path.replace(QLatin1Char('/'), QLatin1Char('\\'));
  return path.toLower().contains(QStringLiteral("\\windowsapps\\"));
}

// Falls back to the exit code when both streams are blank, so the error text still says something.
QString WindowsLaunchOnStartupService::safeProcessOutput(const vpn::ProcessOutput& output) {
  const QString joined =
      (output.standardOutput + QLatin1Char('\n') + output.standardError).trimmed();
  if (joined.isEmpty()) return QStringLiteral("exit_code=") + QString::number(output.exitCode);
  if (joined.size() <= kSummaryLimit) return joined;
  return joined.left(kSummaryLimit) + QStringLiteral("...");
}

// reg exits with the same code for an absent value as for other failures, so the message text
// decides, in English or Russian. The text is lowercased first, so phrases added here must be
// lowercase.
bool WindowsLaunchOnStartupService::isMissingValueDelete(const vpn::ProcessOutput& output) {
  const QString text = (output.standardOutput + QLatin1Char('\n') + output.standardError).toLower();
  return text.contains(QStringLiteral("unable to find")) ||
         text.contains(QStringLiteral("could not find")) ||
         text.contains(QString::fromUtf8("не удается найти")) ||
         text.contains(QString::fromUtf8("не найден"));
}

// True means the startup task took the setting, false sends the caller to the registry, and an
// exception means a packaged task exists or is expected but could not be set.
QCoro::Task<bool> WindowsLaunchOnStartupService::tryApplyPackagedStartupTask(bool enabled) {
  // Keeps the service alive across the await if the caller drops it; this requires the service to
  // be owned by a shared_ptr.
  const auto self = shared_from_this();
  WindowsStartupTaskStatus status;
  try {
    status = co_await startupTask_->setEnabled(enabled);
  } catch (const HostApiError& error) {
    // A missing channel is acceptable for an ordinary install. Under WindowsApps it is an error,
    // because falling back would register a packaged executable through the Run key.
    if (error.code() == QLatin1String("channel-error") && !looksLikePackagedExecutable()) {
      co_return false;
    }
    // The optional is dereferenced only once value_or has shown it holds a non-empty message.
    const QString detail =
        error.hostMessage().value_or(QString()).isEmpty() ? error.code() : *error.hostMessage();
    throw StateError(QStringLiteral("Windows packaged startup task bridge failed: ") + detail);
  }
  if (!status.packaged) co_return false;
  if (status.available) {
    // Windows can decline the request, for example with disabledByUser, so an answered call alone
    // does not prove that launching is on.
    if (enabled && status.state != WindowsStartupTaskState::enabled) {
      throw StateError(QStringLiteral("Windows packaged startup task was not enabled: ") +
                       stateName(status.state));
    }
    co_return true;
  }
  const QString detail =
      status.message.value_or(QString()).isEmpty() ? stateName(status.state) : *status.message;
  throw StateError(QStringLiteral("Windows packaged startup task is unavailable: ") + detail);
}

// The startup task goes first, and its success ends the call, so the same request does not also
// add a Run value. An exception from it ends the call too, without trying the registry.
QCoro::Task<void> WindowsLaunchOnStartupService::setEnabled(bool enabled) {
  const auto self = shared_from_this();
  const bool applied = co_await tryApplyPackagedStartupTask(enabled);
  if (applied) co_return;
  // Named first: g++ 12 mishandles a conditional inside a co_await expression.
  const QStringList arguments = enabled ? enableArguments() : disableArguments();
  const vpn::ProcessOutput output = co_await runner_->runForOutput(regProgram_, arguments);
  if (output.exitCode == 0) co_return;
  // Disabling what is already absent counts as done, so it can be repeated; the same message while
  // enabling is still a failure.
  if (!enabled && isMissingValueDelete(output)) co_return;
  throw StateError(QStringLiteral("Windows launch-on-startup update failed: ") +
                   safeProcessOutput(output));
}

// Updates an existing entry and does not create one, so a user who had launching off keeps it off.
QCoro::Task<void> WindowsLaunchOnStartupService::migrateExistingLoginRegistration() {
  const auto self = shared_from_this();
  if (looksLikePackagedExecutable()) co_return;
  const vpn::ProcessOutput query = co_await runner_->runForOutput(regProgram_, queryArguments());
  // Also covers the ordinary case of no Run value at all.
  if (query.exitCode != 0) co_return;
  static const QRegularExpression valueLine(QStringLiteral("^Quellmark\\s+REG_SZ\\s+(.*)$"));
  std::optional<QString> data;
  for (const QString& line : query.standardOutput.split(QLatin1Char('\n'))) {
    // Trimming removes the indent reg prints and any carriage return; with the indent left on, the
    // anchored pattern would not match.
    const auto match = valueLine.match(line.trimmed());
    if (match.hasMatch()) {
      QString value = match.captured(1);
      while (!value.isEmpty() && value.back().isSpace()) value.chop(1);
      data = value;
      break;
    }
  }
  // Only the bare quoted path of this executable qualifies, compared without letter case. An entry
  // for another path, or one that already has the switch, is left alone, so a second run after a
  // successful migration changes nothing.
  if (!data || data->toLower() != quoted(executable_).toLower()) co_return;
  const vpn::ProcessOutput output = co_await runner_->runForOutput(regProgram_, enableArguments());
  if (output.exitCode != 0) {
    throw StateError(QStringLiteral("Windows startup registration migration failed: ") +
                     safeProcessOutput(output));
  }
}

QCoro::Task<WindowsStartupTaskStatus> MacosLoginItemService::setEnabled(bool) {
  co_return WindowsStartupTaskStatus{};
}

const Provider<std::shared_ptr<WindowsLaunchOnStartupService>>
    windowsLaunchOnStartupServiceProvider{
        "windowsLaunchOnStartupServiceProvider",
        [](Ref ref) -> std::shared_ptr<WindowsLaunchOnStartupService> {
          // The cast gives null for another kind of bridge. The startup task call then fails as a
          // channel error, which lets an executable outside WindowsApps use the registry.
          auto channel = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
              ref.read(tunnel::tunnelHostBridgeProvider));
          return std::make_shared<WindowsLaunchOnStartupService>(
              ref.read(vpn::processRunnerProvider),
              std::make_shared<ChannelWindowsStartupTaskBridge>(std::move(channel)),
              QCoreApplication::applicationFilePath());
        }};

const Provider<std::shared_ptr<MacosLoginItemService>> macosLoginItemServiceProvider{
    "macosLoginItemServiceProvider", [](Ref) { return std::make_shared<MacosLoginItemService>(); }};

}  // namespace qm::client::settings
