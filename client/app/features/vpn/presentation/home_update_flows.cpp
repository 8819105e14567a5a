// The home page's update operations: the update requirement's intake and
// the answer to a tray-menu check, opening an update (confirmation, the
// updater, the browser), following the updater's report, the staged
// install on restart, dismissal and the download page.

#include "client/app/features/vpn/presentation/home_update_flows.hpp"

#include <QUrl>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

using settings::DesktopUpdaterPhase;
using settings::UpdateCtaKind;

namespace {

QString pick(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

// At 250 ms the report is read up to four times a second while an update runs. The read is
// synchronous, so a shorter interval means more blocking reads.
constexpr std::chrono::milliseconds kReportPollInterval{250};
constexpr std::chrono::milliseconds kNoUpdatesMessageDuration{3000};

}  // namespace

// At most one of the two flags is set, and required wins when the state has both. Without a call
// to action neither branch runs and the default value goes back, which the view model takes as no
// update and answers by resetting its updater state.
HomeUpdateRequirementState mapHomeUpdateRequirement(const settings::UpdateRequirementState& state,
                                                    const l10n::AppLocalizations& l10n) {
  const bool russian = l10n.isRussian();
  HomeUpdateRequirementState mapped;
  if (state.required && state.cta) {
    mapped.required = true;
    mapped.reason =
        pick(russian, "Update the app to connect.", "Обновите приложение, чтобы подключиться.");
    mapped.cta = state.cta;
    mapped.targetVersion = state.latestVersion;
    return mapped;
  }
  if (state.available && state.cta) {
    mapped.available = true;
    mapped.cta = state.cta;
    mapped.targetVersion = state.latestVersion;
    // The version is optional even for a known update: with "2.4.1" the English reason reads
    // "Version 2.4.1 is available.", without one it is just "Update available".
    if (!state.latestVersion) {
      mapped.reason = pick(russian, "Update available", "Доступно обновление");
    } else if (russian) {
      mapped.reason = QStringLiteral("Доступна версия ") + *state.latestVersion + u'.';
    } else {
      mapped.reason =
          QStringLiteral("Version ") + *state.latestVersion + QStringLiteral(" is available.");
    }
  }
  return mapped;
}

// The known facts are gathered as separate lines and joined at the end, so an unknown publisher or
// host leaves no empty line between the others. With only a host known, the body is the
// description, a blank line, the source line, a blank line and the closing.
TrustedUpdateConfirmation trustedDesktopUpdateConfirmation(const settings::UpdateCta& cta,
                                                           const l10n::AppLocalizations& l10n) {
  const bool russian = l10n.isRussian();
  QStringList details;
  // A missing publisher and one made of spaces both end as an empty string here, so neither gets a
  // line.
  const QString publisher = cta.expectedPublisher.value_or(QString()).trimmed();
  if (!publisher.isEmpty()) details << pick(russian, "Publisher: ", "Издатель: ") + publisher;
  // A SHA-256 digest has 64 hex digits and the dialog shows the first 12 in lower case. The cut is
  // for display only: the updater's request carries the whole call to action.
  if (cta.sha256) {
    const QString digest = cta.sha256->trimmed().toLower();
    details << QStringLiteral("SHA-256: ") + digest.left(12) + QChar(0x2026);
  }
  if (const auto host = cta.sourceHost()) {
    details << pick(russian, "Source: ", "Источник: ") + *host;
  }
  QString closing =
      pick(russian, "We’ll check the file before installing.", "Перед установкой проверим файл.");
  if (cta.kind == UpdateCtaKind::macosInstaller) {
    closing += pick(russian, " macOS will ask for your password.",
                    " macOS запросит пароль администратора.");
  }
  TrustedUpdateConfirmation c;
  c.title = pick(russian, "Install the update?", "Установить обновление?");
  c.body = localizedUpdateCtaDescription(l10n, cta) + QStringLiteral("\n\n") + details.join(u'\n') +
           QStringLiteral("\n\n") + closing;
  c.cancelLabel = pick(russian, "Cancel", "Отмена");
  c.confirmLabel = pick(russian, "Download and install", "Скачать и установить");
  return c;
}

// Stage names are compared exactly, case included. A stage that is missing or not among the five
// leaves the answer to the report's flags, failure first. With no flag set either, the phase is
// downloading, so a report that has little to say yet still shows as a running update.
DesktopUpdaterPhase desktopUpdaterPhaseOf(const WindowsUpdaterReportSnapshot& report) {
  const QString stage = report.stage.value_or(QString());
  if (stage == u"downloading") return DesktopUpdaterPhase::downloading;
  if (stage == u"verifying") return DesktopUpdaterPhase::verifying;
  if (stage == u"ready_to_install") return DesktopUpdaterPhase::restartReady;
  if (stage == u"installing") return DesktopUpdaterPhase::installing;
  if (stage == u"completed") return DesktopUpdaterPhase::installed;
  if (report.isFailed()) return DesktopUpdaterPhase::error;
  if (report.isReadyToInstall()) return DesktopUpdaterPhase::restartReady;
  if (report.isCompleted()) return DesktopUpdaterPhase::installed;
  return DesktopUpdaterPhase::downloading;
}

std::optional<QString> desktopUpdateProgressText(DesktopUpdaterPhase phase, const QString& version,
                                                 std::int64_t percent, bool russian) {
  const QString product = QStringLiteral(" Quellmark ") + version;
  const QString ellipsis(QChar(0x2026));
  switch (phase) {
    case DesktopUpdaterPhase::downloading:
      // A percentage below 1 is left out, which also covers a report that has none, as the poller
      // passes 0 for it. At 37 the text gets "(37%)" before the ellipsis.
      if (percent < 1) return pick(russian, "Download", "Загрузка") + product + ellipsis;
      return pick(russian, "Download", "Загрузка") + product + QStringLiteral(" (") +
             QString::number(percent) + QStringLiteral("%)") + ellipsis;
    case DesktopUpdaterPhase::verifying:
      return pick(russian, "Verify", "Проверка") + product + ellipsis;
    case DesktopUpdaterPhase::installing:
      return pick(russian, "Install", "Установка") + product + ellipsis;
    case DesktopUpdaterPhase::restartReady:
      if (version.isEmpty()) {
        return pick(russian, "Restart the app to finish.",
                    "Перезапустите приложение, чтобы завершить.");
      }
      return russian ? QStringLiteral("Версия ") + version +
                           QStringLiteral(" готова. Перезапустите приложение.")
                     : QStringLiteral("Version ") + version +
                           QStringLiteral(" is ready. Restart to finish.");
    // The error phase ends here too: its text is the report's own reason, which the poller takes
    // instead of calling this function.
    default:
      return std::nullopt;
  }
}

// ------------------------------------------------------- the page's flows

std::optional<settings::UpdateRequirementState> HomeRouteController::currentUpdateRequirement()
    const {
  // A provider that holds no value yields none, and the flows that call this then have nothing to
  // open.
  const auto value = container().read(settings::updateRequirementStateProvider);
  if (const auto* state = value.valueOrNull()) return *state;
  return std::nullopt;
}

// The view model gets the requirement first and in any case, even when the page is detached. Only
// then is a tray-menu check answered, so a prompt requested below already finds the new
// requirement in the model.
void HomeRouteController::onUpdateRequirement(const settings::UpdateRequirementState& state,
                                              bool answerTrayCheck) {
  viewModel_->updateUpdateRequirement(mapHomeUpdateRequirement(state, viewModel_->localizations()));
  if (!answerTrayCheck || !attached()) return;
  // The fetch time is what identifies a check, so a state without one cannot be answered.
  if (state.reason != u"shell_menu_update" || !state.fetchedAt) return;
  // The same state may be delivered again. Remembering its fetch time, before the answer is given,
  // keeps one check from prompting or showing its message twice.
  if (lastShellMenuCheckFetchedAt_ == state.fetchedAt) return;
  lastShellMenuCheckFetchedAt_ = state.fetchedAt;
  // "No updates" is said only when the check really established it. With metadata unavailable or
  // the state stale the page stays silent, since an update might exist.
  if (state.required || state.available) {
    viewModel_->requestDesktopUpdatePrompt();
  } else if (!state.metadataUnavailable && !state.forceStale && inputs_.showTransientMessage) {
    inputs_.showTransientMessage(
        pick(viewModel_->localizations().isRussian(), "No updates", "Нет обновлений"),
        kNoUpdatesMessageDuration);
  }
}

// Order matters here: confirmation, then the reconnect flag, then the launch. Returning normally
// means started, declined or nothing to open; a failed start is thrown as a StateError whose
// message is the text for the user.
QCoro::Task<void> HomeRouteController::openUpdate() {
  // The copy keeps the flag itself in existence after the page is gone. After a wait it has to be
  // checked before any member is touched, because the page may have been destroyed meanwhile.
  auto alive = alive_;
  const auto state = currentUpdateRequirement();
  if (!state || !(state->required || state->available) || !state->cta) co_return;
  const settings::UpdateCta cta = *state->cta;
  // A yes already given through the view model's dialog stands in for the one asked here, so the
  // user is not asked twice.
  const bool confirmedInDialog = viewModel_->consumeDesktopUpdateDialogConfirmation();
  if (cta.usesManagedInstaller() && !confirmedInDialog) {
    const bool confirmed = co_await confirmTrustedDesktopUpdate(cta);
    if (!*alive) co_return;
    if (!confirmed) {
      // Declining is not a failure: the view model is told and nothing is thrown.
      viewModel_->markOpenUpdateCancelled();
      co_return;
    }
  }
  // This comes after the confirmation, so a declined update leaves no reconnect flag behind, and
  // before the launch, so the flag is stored by the time an installer can replace the app.
  co_await markReconnectAfterUpdateIfTunnelActive();
  if (!*alive) co_return;
  const bool russian = viewModel_->localizations().isRussian();
  const QString platform = container().read(platform::clientPlatformProvider).trimmed().toLower();
  if (platform == u"windows" && cta.kind == UpdateCtaKind::windowsInstaller) {
    WindowsUpdaterLaunchRequest request;
    request.cta = cta;
    request.channel = QStringLiteral("stable");
    request.required = state->required;
    request.targetVersion = state->latestVersion;
    request.interactive = true;
    auto launcher = container().read(windowsUpdaterLauncherProvider);
    const WindowsUpdaterLaunchResult result = co_await launcher->launch(std::move(request));
    if (!*alive) co_return;
    // The updater may start without naming a report. The update then runs on, but the page has no
    // progress to follow.
    if (result.status == WindowsUpdaterLaunchStatus::launched) {
      if (result.reportPath) startWindowsReportPolling(*result.reportPath, state->latestVersion);
      co_return;
    }
    const QString message = result.message.value_or(QString()).trimmed();
    throw StateError(message.isEmpty() ? pick(russian, "Couldn’t start the update.",
                                              "Не удалось запустить обновление.")
                                       : message);
  }
  // The other platforms' installers do not run here: their address opens in
  // the browser like any other page.
  auto urls = container().read(platform::urlLauncherProvider);
  // A missing launcher counts as a page that did not open, so the user gets the same message in
  // both cases.
  const bool opened = urls && urls->launch(QUrl(cta.uri.toString()));
  if (!opened) {
    throw StateError(
        pick(russian, "Couldn’t open the update page.", "Не удалось открыть страницу обновления."));
  }
}

// The call to action is taken by value so that the coroutine owns it while the dialog is open. A
// detached page or a missing presenter answers no: without a question shown there is no consent.
QCoro::Task<bool> HomeRouteController::confirmTrustedDesktopUpdate(settings::UpdateCta cta) {
  if (!attached()) co_return false;
  const TrustedUpdateConfirmation texts =
      trustedDesktopUpdateConfirmation(cta, viewModel_->localizations());
  auto presenter = container().read(platform::modalPresenterProvider);
  if (!presenter) co_return false;
  QVariantMap properties{{QStringLiteral("title"), texts.title},
                         {QStringLiteral("body"), texts.body},
                         {QStringLiteral("cancelLabel"), texts.cancelLabel},
                         {QStringLiteral("confirmLabel"), texts.confirmLabel}};
  // No member is used after this wait, as the page may be gone when the dialog closes; the caller
  // checks that before it goes on.
  const std::optional<QVariant> answer = co_await presenter->present(
      hostItem_, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/UpdateConfirmDialog.qml")),
      std::move(properties));
  // Only the confirm button's own answer installs.
  co_return answer && answer->metaType().id() == QMetaType::Bool && answer->toBool();
}

// Failing to store the flag costs only the automatic reconnect, so the error is logged and the
// update continues.
QCoro::Task<void> HomeRouteController::markReconnectAfterUpdateIfTunnelActive() {
  auto alive = alive_;
  const auto current = container().read(tunnelControllerProvider);
  // The controller's snapshot is preferred; the view model's copy serves while the controller has
  // no value.
  const tunnel::TunnelSnapshot snapshot =
      current.valueOrNull() ? *current.valueOrNull() : viewModel_->snapshot();
  if (!snapshot.isActive()) co_return;
  auto repo = container().read(settings::settingsRepositoryProvider);
  try {
    const settings::SettingsSnapshot loaded = co_await repo->load();
    // The stored state is loaded, changed in one field and written back whole. Writing a fresh
    // state instead would reset its other fields.
    settings::DesktopUpdaterUxState state = loaded.desktopUpdaterState;
    state.reconnectAfterUpdate = true;
    co_await repo->setDesktopUpdaterState(state);
  } catch (...) {
    if (!*alive) co_return;
    log(QStringLiteral("[HOME] Failed to persist post-update reconnect flag: ") +
        errorTypeName(std::current_exception()));
  }
}

void HomeRouteController::startWindowsReportPolling(QString reportPath,
                                                    std::optional<QString> targetVersion) {
  // One timer serves the page, so an earlier report's polling ends before a new one starts and two
  // updates cannot mix their progress.
  updaterReportPollTimer_.cancel();
  auto launcher = container().read(windowsUpdaterLauncherProvider);
  // The tick holds the flag weakly, so a pending timer does not prolong its life; an expired flag
  // reads the same as a false one.
  std::weak_ptr<bool> alive = alive_;
  // Each tick reads the file synchronously: ticks never overlap.
  updaterReportPollTimer_ =
      scheduler_->periodic(kReportPollInterval, [this, alive, launcher, reportPath, targetVersion] {
        auto a = alive.lock();
        if (!a || !*a) return;
        pollUpdaterReport(*launcher, reportPath, targetVersion);
      });
}

void HomeRouteController::pollUpdaterReport(const WindowsUpdaterLauncher& launcher,
                                            const QString& reportPath,
                                            const std::optional<QString>& targetVersion) {
  if (!attached()) {
    updaterReportPollTimer_.cancel();
    return;
  }
  const std::optional<WindowsUpdaterReportSnapshot> report = launcher.readReport(reportPath);
  // No report is not an error: the file may not be readable yet, and the next tick tries again.
  if (!report) return;
  const QString version =
      targetVersion.value_or(viewModel_->updateRequirement().targetVersion.value_or(QString()));
  const DesktopUpdaterPhase phase = desktopUpdaterPhaseOf(*report);
  // The path is kept for restartToUpdate, which applies this file and otherwise goes through
  // openUpdate from the beginning.
  if (report->isReadyToInstall() && report->downloadedPath) {
    stagedUpdatePath_ = report->downloadedPath;
  }
  std::optional<QString> status;
  if (phase == DesktopUpdaterPhase::error) {
    status = report->reason;
  } else {
    status = desktopUpdateProgressText(phase, version, report->progressPercent.value_or(0),
                                       viewModel_->localizations().isRussian());
  }
  // A finished report ends the polling before the view model hears of it:
  // its listeners may close the page.
  if (report->isReadyToInstall() || report->isCompleted() || report->isFailed()) {
    updaterReportPollTimer_.cancel();
  }
  // The model is called on every tick that has a report, including the last one, so the final
  // phase reaches the page although the timer has already stopped.
  viewModel_->applyNativeUpdateProgress(phase, report->downloadedBytes, report->totalBytes,
                                        report->progressPercent, status, targetVersion);
}

QCoro::Task<void> HomeRouteController::restartToUpdate() {
  auto alive = alive_;
  co_await markReconnectAfterUpdateIfTunnelActive();
  if (!*alive) co_return;
  const QString platform = container().read(platform::clientPlatformProvider).trimmed().toLower();
  const auto state = currentUpdateRequirement();
  const QString staged = stagedUpdatePath_.value_or(QString());
  // A staged file is applied only on Windows and only while the current requirement still offers a
  // Windows installer; a file left from an offer since withdrawn is not used.
  if (platform == u"windows" && !staged.isEmpty() && state && state->cta &&
      state->cta->kind == UpdateCtaKind::windowsInstaller) {
    WindowsUpdaterLaunchRequest request;
    request.cta = *state->cta;
    request.channel = QStringLiteral("stable");
    request.required = state->required;
    request.targetVersion = state->latestVersion;
    request.interactive = true;
    auto launcher = container().read(windowsUpdaterLauncherProvider);
    const WindowsUpdaterLaunchResult result =
        co_await launcher->applyStagedUpdate(std::move(request), staged);
    if (!*alive) co_return;
    if (result.status == WindowsUpdaterLaunchStatus::launched) {
      if (result.reportPath) startWindowsReportPolling(*result.reportPath, state->latestVersion);
      co_return;
    }
  }
  // Reached without a usable staged file, or when applying it did not launch. The whole opening
  // then runs, with its confirmation where the installer needs one.
  co_await openUpdate();
}

// Nothing of the page is used after the wait, so this flow needs no life flag.
QCoro::Task<void> HomeRouteController::dismissAvailableUpdate() {
  auto controller = container().read(settings::updateRequirementControllerProvider);
  co_await controller->ignoreAvailableUpdate();
}

// Opens the address directly, with no confirmation, updater or reconnect flag. It never suspends,
// so the page cannot disappear between its steps.
QCoro::Task<void> HomeRouteController::openUpdateFallback() {
  const auto state = currentUpdateRequirement();
  if (!state || !(state->required || state->available) || !state->cta) co_return;
  auto urls = container().read(platform::urlLauncherProvider);
  if (urls && urls->launch(QUrl(state->cta->uri.toString()))) co_return;
  throw StateError(pick(viewModel_->localizations().isRussian(), "Couldn’t open the download page.",
                        "Не удалось открыть страницу загрузки."));
}

}  // namespace qm::client::vpn
