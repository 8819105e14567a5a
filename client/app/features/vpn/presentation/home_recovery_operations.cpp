/*
 * Carries out the home page's recovery steps that leave it, with every outside effect reached
 * through the functions and objects in the runner's inputs. Support and service status build their
 * address from the web base and the language, then share one path: allow-list, https check,
 * browser, and the clipboard with a brief message as the fallback. The captive-portal probe goes
 * straight to the launcher and falls back to diagnostics, while the service repair leads to a
 * connection retry. Failures of the launcher, the clipboard and the repair are logged by type name
 * and end here, and attached() is asked before the page is used again.
 */
#include "client/app/features/vpn/presentation/home_recovery_operations.hpp"

#include <QUrl>

#include "client/app/bootstrap/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/features/vpn/application/service_repair.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {

HomeRecoveryRunner::HomeRecoveryRunner(HomeRecoveryRunnerInputs inputs)
    : inputs_(std::move(inputs)) {}

// With no function given the page counts as still shown, so a runner without a page to ask takes
// its fallbacks too.
bool HomeRecoveryRunner::attached() const {
  return !inputs_.attached || inputs_.attached();
}

void HomeRecoveryRunner::log(const QString& line) const {
  if (inputs_.log) {
    inputs_.log(line);
  } else {
    debugPrintThrottled(line);
  }
}

namespace {

platform::ClientRecoveryLinks recoveryLinksOf(const HomeRecoveryRunnerInputs& inputs) {
  QString webBase;
  try {
    if (inputs.webBase) webBase = inputs.webBase();
  } catch (...) {
    // Without a usable web base the maker's own pages are offered.
  }
  // No language function leaves the language unset, which is kept apart from a function that
  // returns an empty text.
  std::optional<QString> language;
  if (inputs.languageCode) language = inputs.languageCode();
  return platform::ClientRecoveryLinks::fromWebBase(webBase, language);
}

}  // namespace

// Each operation that waits keeps its runner for its whole run: the page that
// holds the handlers may go before the wait ends.

QCoro::Task<void> HomeRecoveryRunner::openSupport() {
  const auto self = shared_from_this();
  co_await self->openFirstPartyRecoveryUrl(recoveryLinksOf(self->inputs_).supportUrl);
}

QCoro::Task<void> HomeRecoveryRunner::openServiceStatus() {
  const auto self = shared_from_this();
  co_await self->openFirstPartyRecoveryUrl(recoveryLinksOf(self->inputs_).statusUrl);
}

// Takes the address by value: the coroutine's frame then owns the text, and a caller's temporary
// may go.
QCoro::Task<void> HomeRecoveryRunner::openFirstPartyRecoveryUrl(QString url) {
  const bool approved =
      inputs_.isUrlApproved ? inputs_.isUrlApproved(url) : platform::isUrlApproved(url);
  if (!approved) co_return;
  // Strict mode makes a malformed address invalid instead of repairing it, so what is launched is
  // what the allow-list saw.
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme().toLower() != u"https") co_return;

  bool opened = false;
  try {
    // A missing launcher counts as a browser that did not open and leads on to the copy.
    opened = inputs_.launcher && inputs_.launcher->launch(parsed);
  } catch (...) {
    log(QStringLiteral("[HOME] Recovery URL launch failed: ") +
        errorTypeName(std::current_exception()));
  }
  // With the page gone, the person's clipboard is left as it was.
  if (opened || !attached()) co_return;
  // Without a clipboard nothing was copied, and saying so would be wrong.
  if (!inputs_.clipboard) co_return;
  try {
    inputs_.clipboard->setText(url);
  } catch (...) {
    log(QStringLiteral("[HOME] Recovery URL copy failed: ") +
        errorTypeName(std::current_exception()));
    // Stops before the message, which would claim a copy that was not made.
    co_return;
  }
  if (!attached() || !inputs_.showTransientMessage) co_return;
  const bool russian = inputs_.russian && inputs_.russian();
  inputs_.showTransientMessage(
      russian ? QStringLiteral("Не удалось открыть браузер. Ссылка скопирована.")
              : QStringLiteral("Couldn’t open the browser. Link copied."),
      kCopiedMessageDuration);
}

// Nothing here waits, so the work ends within the call and no hold on the runner is taken.
QCoro::Task<void> HomeRecoveryRunner::openCaptivePortal() {
  bool opened = false;
  try {
    opened = inputs_.launcher && inputs_.launcher->launch(QUrl(platform::captivePortalProbeUrl()));
  } catch (...) {
    log(QStringLiteral("[HOME] Failed to open captive portal: ") +
        errorTypeName(std::current_exception()));
  }
  if (!opened && attached() && inputs_.openDiagnostics) inputs_.openDiagnostics();
  co_return;
}

QCoro::Task<void> HomeRecoveryRunner::openSystemVpnSettings() {
  const auto self = shared_from_this();
  try {
    // Trimmed and lower-cased, so " Windows " matches too; a missing platform function gives an
    // empty text and nothing runs.
    const QString platform = inputs_.platform ? inputs_.platform().trimmed().toLower() : QString();
    // The other platforms' settings paths do not occur in this product.
    if (platform != u"windows" || !inputs_.repairService) co_return;
    const bool running = co_await inputs_.repairService();
    // False from the repair means the service does not run, and a retry is left out; the page may
    // also have gone during the wait.
    if (running && attached() && inputs_.retryConnection) co_await inputs_.retryConnection();
  } catch (...) {
    log(QStringLiteral("[HOME] Failed to open system VPN settings: ") +
        errorTypeName(std::current_exception()));
  }
}

HomeRecoveryRunnerHandlers HomeRecoveryRunner::handlers() {
  // Plain functions, not coroutines: what a closure captures dies with the
  // closure, so the operations hold the runner themselves.
  auto self = shared_from_this();
  HomeRecoveryRunnerHandlers h;
  h.openSupport = [self] { return self->openSupport(); };
  h.openServiceStatus = [self] { return self->openServiceStatus(); };
  h.openCaptivePortal = [self] { return self->openCaptivePortal(); };
  h.openSystemVpnSettings = [self] { return self->openSystemVpnSettings(); };
  return h;
}

// The closures keep a reference to the container, which must therefore outlive the runner. The
// launcher and the clipboard are read once, here; the other values are read at each call.
HomeRecoveryRunnerInputs homeRecoveryRunnerInputsFrom(ProviderContainer& container) {
  HomeRecoveryRunnerInputs in;
  in.webBase = [&container] {
    return container.read(bootstrap::appEnvironmentProvider).effectiveWebBaseUrl();
  };
  in.platform = [&container] { return container.read(platform::clientPlatformProvider); };
  in.launcher = container.read(platform::urlLauncherProvider);
  in.clipboard = container.read(platform::clipboardProvider);
  in.showTransientMessage = [&container](const QString& text, std::chrono::milliseconds duration) {
    container.read(platform::transientMessengerProvider)->show(text, duration);
  };
  in.repairService = [&container]() -> QCoro::Task<bool> {
    // The bridge lives in this coroutine's frame and so lasts through the wait below.
    const WindowsServiceSettingsBridge bridge(container.read(processRunnerProvider));
    co_return co_await bridge.repairService();
  };
  return in;
}

}  // namespace qm::client::vpn
