// The home page's rules over hand-made records: which step each control
// runs, the hero's texts with the plan and trial offers, the call-to-action
// label, the primary banner's cases and the recovery buttons.

#include <gtest/gtest.h>

#include <QTimeZone>

#include <initializer_list>
#include <optional>
#include <vector>

#include "client/app/features/vpn/presentation/home_page_rules.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/ui_kit/widgets/calyra_painted.hpp"

namespace qm::client::vpn {
namespace {

using product_truth::CustomerProtectionState;
using product_truth::CustomerRecoveryAction;
using product_truth::localizedCustomerRecoveryAction;
using A = CustomerRecoveryAction;
using Phase = tunnel::TunnelPhase;
using Updater = settings::DesktopUpdaterPhase;

// Each HomePageFacts keeps a pointer to one of these two objects, so they stand at namespace scope
// and outlive the facts built from them.
const l10n::AppLocalizationsEn kEnglish;
const l10n::AppLocalizationsRu kRussian;

// Walks the enumerators by number from 0 up to contactSupport and collects them, less those in
// `missing`. A step numbered above contactSupport would not be in the set. The step wait is left
// out whatever the caller passes, so facts built here never claim that it can be run.
std::set<A> everyStepBut(std::initializer_list<A> missing = {}) {
  std::set<A> steps;
  for (int i = 0; i <= static_cast<int>(A::contactSupport); ++i) {
    const auto a = static_cast<A>(i);
    if (a != A::wait && std::find(missing.begin(), missing.end(), a) == missing.end()) {
      steps.insert(a);
    }
  }
  return steps;
}

// Builds the idle state that the tests then patch: protection needs action and the whole set of
// steps can be run. Phases, errors and update fields keep the defaults of HomePageFacts. The
// address of `l10n` is stored, so pass one of the constants above and not a temporary, which would
// leave the pointer dangling.
HomePageFacts factsFor(A primary, std::optional<A> secondary = A::openDiagnostics,
                       const char* key = "tunnel.disconnected",
                       const l10n::AppLocalizations& l10n = kEnglish) {
  HomePageFacts f;
  f.l10n = &l10n;
  f.presentation.key = QString::fromLatin1(key);
  f.presentation.primaryAction = primary;
  f.presentation.secondaryAction = secondary;
  f.presentation.protection = CustomerProtectionState::actionRequired;
  // This set stands for the steps the page can run. Taking one out, as the rows for a missing
  // handler do, must make the control for that step disappear.
  f.dispatchable = everyStepBut();
  return f;
}

// The label is Russian on purpose of the checks: English facts built with this record expect "Open
// installer", which shows that a known presentationId picks the localized text and the record's
// own label is passed over.
settings::UpdateCta installerCta() {
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  cta.label = QStringLiteral("Открыть установщик Windows");
  cta.presentationId = settings::UpdateCtaPresentationId::windowsInstaller;
  return cta;
}

// The never-subscribed person whose access expired, with `days` of trial.
HomePageFacts neverSubscribed(int days, const l10n::AppLocalizations& l10n = kEnglish) {
  // The primary step stays renewAccess. The trial and plan texts come from the two fields set
  // below, so a test can switch the offer off without changing the step.
  HomePageFacts f = factsFor(A::renewAccess, A::contactSupport, "access.expired", l10n);
  f.isNeverSubscribed = true;
  f.freeTrialDays = days;
  // This is the plain title, expected only once the person no longer counts as never subscribed.
  // While the offer applies, its own title takes this one's place.
  f.statusLabel = QStringLiteral("Access ended");
  return f;
}

TEST(HomePageRulesTest, EachHandlerRunsItsStepOnlyWhenItsConditionsHold) {
  struct Row {
    const char* name;
    HomePageFacts facts;
    HomeActionHandlers expected;
  };
  // Takes the facts by value and returns the patched copy, so a row can be written as one
  // expression and no row changes the facts of another.
  auto with = [](HomePageFacts f, const std::function<void(HomePageFacts&)>& patch) {
    patch(f);
    return f;
  };
  const HomePageFacts disconnected = factsFor(A::connect);
  // Each row names just the steps it expects. The whole record is compared, so a step that the
  // rules offer and the row does not name also fails the test.
  const std::vector<Row> rows = {
      {"idle: the orb runs the primary step, the secondary is offered",
       disconnected,
       {.primary = A::connect, .orb = A::connect, .secondary = A::openDiagnostics}},
      {"connected: the orb disconnects",
       with(factsFor(A::disconnect),
            [](HomePageFacts& f) {
              f.snapshotPhase = Phase::connected;
              // Being able to disconnect turns the orb into the stop control in this phase. The
              // degraded row below leaves this field at its default and gets no orb step at all,
              // though its primary step is still offered.
              f.canDisconnect = true;
              // With protection in place the secondary step is withheld: the facts still carry
              // openDiagnostics, yet the expected record has no secondary.
              f.presentation.protection = CustomerProtectionState::protected_;
            }),
       {.primary = A::disconnect, .orb = A::disconnect}},
      {"degraded without a possible disconnect: no orb step",
       with(factsFor(A::openDiagnostics, A::retryConnection),
            [](HomePageFacts& f) { f.snapshotPhase = Phase::degraded; }),
       {.primary = A::openDiagnostics, .secondary = A::retryConnection}},
      {"paused without a resume handler: nothing for the orb",
       with(factsFor(A::resume, std::nullopt, "tunnel.paused"),
            [](HomePageFacts& f) { f.dispatchable = everyStepBut({A::resume}); }),
       {}},
      {"wait is never dispatched",
       factsFor(A::wait, A::openDiagnostics, "tunnel.connecting"),
       {.secondary = A::openDiagnostics}},
      {"an action error's step; the secondary that repeats it is dropped",
       with(factsFor(A::openDiagnostics, A::retryConnection),
            [](HomePageFacts& f) {
              f.errorMessage = QStringLiteral("failed");
              // The error's step equals the secondary, retryConnection, so it is expected once, as
              // actionError. The primary and the orb keep openDiagnostics, so an error does not
              // take over the main control.
              f.errorRecoveryAction = A::retryConnection;
            }),
       {.primary = A::openDiagnostics,
        .orb = A::openDiagnostics,
        .actionError = A::retryConnection}},
      {"no secondary when it equals the primary or protection is not at stake",
       with(factsFor(A::retryConnection, A::retryConnection),
            [](HomePageFacts& f) {
              // Both reasons to drop the secondary hold in this row: it repeats the primary, and
              // the protection state is no longer actionRequired. The primary and the orb still
              // run retryConnection.
              f.presentation.protection = CustomerProtectionState::notProtected;
            }),
       {.primary = A::retryConnection, .orb = A::retryConnection}},
      {"a failed tunnel that can disconnect offers stop",
       with(factsFor(A::retryConnection, A::openDiagnostics),
            [](HomePageFacts& f) {
              f.snapshotPhase = Phase::error;
              // Here, unlike in the connected row, the ability to disconnect does not change the
              // orb, which goes on retrying. The disconnect is offered beside it as
              // stopAfterFailure.
              f.canDisconnect = true;
            }),
       {.primary = A::retryConnection,
        .orb = A::retryConnection,
        .secondary = A::openDiagnostics,
        .stopAfterFailure = A::disconnect}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(homeActionHandlers(row.facts), row.expected) << row.name;
  }
}

TEST(HomePageRulesTest, PlanAndTrialOffersLeadTheHeroAndTheButton) {
  struct Row {
    int days;
    const char* title;
    const char* detail;
    const char* cta;
  };
  // One day is worded as 24 hours, more days are counted, and 0 means that there is no trial, so
  // the texts switch from trying to choosing a plan.
  const Row rows[] = {
      {1, "Try Quellmark", "24 hours free, no payment.", "Try it free"},
      {7, "Try Quellmark", "7 days free, no payment.", "Try it free"},
      {0, "Get a plan", "Choose a plan and protection turns on right away.", "Choose a plan"},
  };
  for (const Row& row : rows) {
    const HomePageFacts f = neverSubscribed(row.days);
    // The label rule takes the handlers as well as the facts, because a button text is shown only
    // for a step that can be run. Compute both from the same facts.
    const HomeActionHandlers h = homeActionHandlers(f);
    EXPECT_EQ(homeHeroTitle(f), QString::fromUtf8(row.title)) << row.days;
    EXPECT_EQ(homeHeroDetail(f), QString::fromUtf8(row.detail)) << row.days;
    EXPECT_EQ(homePrimaryCtaLabel(f, h), QString::fromUtf8(row.cta)) << row.days;
  }
  // A person who had a plan before sees the plain renewal.
  HomePageFacts former = neverSubscribed(1);
  // freeTrialDays is still 1 here, so the checks below show that trial days alone do not bring up
  // the offer: the person must also be never subscribed.
  former.isNeverSubscribed = false;
  EXPECT_EQ(homeHeroTitle(former), QStringLiteral("Access ended"));
  EXPECT_EQ(homePrimaryCtaLabel(former, homeActionHandlers(former)),
            localizedCustomerRecoveryAction(kEnglish, A::renewAccess));
  // The expected text comes from the presentation itself, so this checks where the detail is taken
  // from and leaves its wording free to change.
  EXPECT_EQ(homeHeroDetail(former), former.presentation.localizedBody(kEnglish));

  const HomePageFacts russian = neverSubscribed(1, kRussian);
  EXPECT_EQ(homeHeroTitle(russian), QStringLiteral("Попробуйте Quellmark"));
  EXPECT_EQ(homeHeroDetail(russian), QStringLiteral("24 часа бесплатно, без оплаты."));
  EXPECT_EQ(homePrimaryCtaLabel(russian, homeActionHandlers(russian)),
            QStringLiteral("Попробовать бесплатно"));
}

TEST(HomePageRulesTest, TrialDurationsTakeTheLanguagesPluralForms) {
  struct Row {
    int days;
    const char* english;
    const char* russian;
  };
  // The numbers are picked for Russian, where the last digit decides the form: 21 takes the form
  // for one, 2 and 22 the form for a few, 5 the form for many. 11 also takes the form for many in
  // spite of its last digit. One day reads as 24 hours in both languages.
  const Row rows[] = {
      {1, "24 hours", "24 часа"}, {2, "2 days", "2 дня"},     {5, "5 days", "5 дней"},
      {11, "11 days", "11 дней"}, {21, "21 days", "21 день"}, {22, "22 days", "22 дня"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(homeTrialDuration(kEnglish, row.days), QString::fromUtf8(row.english));
    EXPECT_EQ(homeTrialDuration(kRussian, row.days), QString::fromUtf8(row.russian));
  }
}

TEST(HomePageRulesTest, HeroDetailFollowsThePrimaryStep) {
  HomePageFacts idle = factsFor(A::connect);
  // With connect as the primary step, the hint label is used word for word as the detail, in place
  // of the presentation's body.
  idle.disconnectedHintLabel = QStringLiteral("Tap to connect to Germany");
  EXPECT_EQ(homeHeroDetail(idle), QStringLiteral("Tap to connect to Germany"));

  HomePageFacts paused = factsFor(A::resume, std::nullopt, "tunnel.paused");
  // No time zone is given, so this is local time and the expected 14:05 does not depend on the
  // zone of the machine that runs the test.
  paused.pauseResumesAt = QDateTime(QDate(2026, 3, 1), QTime(14, 5));
  paused.use24HourTime = true;
  EXPECT_EQ(homeHeroDetail(paused), QStringLiteral("Protection resumes at 14:05"));
  paused.use24HourTime = false;
  EXPECT_EQ(homeHeroDetail(paused), QStringLiteral("Protection resumes at 2:05 PM"));
  // use24HourTime is still false from the check above, yet the Russian text expects 14:05 and not
  // 2:05 PM: the setting changes the English wording alone.
  paused.l10n = &kRussian;
  EXPECT_EQ(homeHeroDetail(paused), QStringLiteral("Защита включится в 14:05"));
  // Paused without a known end: the presentation's own text.
  paused.pauseResumesAt.reset();
  EXPECT_EQ(homeHeroDetail(paused), paused.presentation.localizedBody(kRussian));
}

// An empty label means that no button is drawn. Connect, disconnect and resume give one because
// the orb runs them, wait because nothing can be run.
TEST(HomePageRulesTest, CallToActionLabelsAndTheStepsTheOrbKeeps) {
  struct Row {
    const char* name;
    HomePageFacts facts;
    QString expected;
  };
  HomePageFacts permission =
      factsFor(A::openSystemSettings, A::openDiagnostics, "permission.required");
  // The permission row expects this text and not the general name of openSystemSettings, so the
  // platform can say what its own fix does.
  permission.permissionRecoveryActionLabel = QStringLiteral("Start the service");
  HomePageFacts update = factsFor(A::openUpdate, A::contactSupport, "update.required");
  update.updateRequirement = {.required = true, .cta = installerCta()};
  // Copying `update` keeps its cta engaged, which the two arrow accesses below rely on. Without a
  // presentationId there is no localized text to look up, so the record's own label, "Get it", is
  // shown.
  HomePageFacts unknownCta = update;
  unknownCta.updateRequirement.cta->label = QStringLiteral("Get it");
  unknownCta.updateRequirement.cta->presentationId.reset();
  HomePageFacts noHandler = factsFor(A::signIn);
  // Sign-in normally has a button text, as the row before this one shows. Taking the step out of
  // the set must empty the label, so that no button is drawn that does nothing.
  noHandler.dispatchable = everyStepBut({A::signIn});
  const std::vector<Row> rows = {
      {"connect", factsFor(A::connect), QString()},
      {"disconnect", factsFor(A::disconnect), QString()},
      {"resume", factsFor(A::resume), QString()},
      {"wait", factsFor(A::wait), QString()},
      {"sign in", factsFor(A::signIn), QStringLiteral("Sign in in your browser")},
      {"no handler", noHandler, QString()},
      {"permission", permission, QStringLiteral("Start the service")},
      {"update", update, QStringLiteral("Open installer")},
      {"unknown update", unknownCta, QStringLiteral("Get it")},
      {"other", factsFor(A::openDiagnostics),
       localizedCustomerRecoveryAction(kEnglish, A::openDiagnostics)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(homePrimaryCtaLabel(row.facts, homeActionHandlers(row.facts)), row.expected)
        << row.name;
  }
}

// Each set of facts is a copy of an earlier one with one or two fields changed, so a row differs
// from its neighbour just by what decides its case. Changing a base such as `updating`, `failed`
// or `available` therefore changes the rows built from it.
TEST(HomePageRulesTest, PrimaryBannerTakesTheFirstCaseThatApplies) {
  struct Row {
    const char* name;
    HomePageFacts facts;
    std::optional<HomePrimaryBanner> expected;
  };
  const QString openInstaller = QStringLiteral("Open installer");

  HomePageFacts updating = factsFor(A::openUpdate, A::contactSupport, "update.required");
  // The required update is set as well, so this row also fixes the order: progress is shown before
  // the requirement. Its banner has no action and cannot be dismissed.
  updating.updateStatusMessage = QStringLiteral("Downloading 40%");
  updating.updateRequirement = {.required = true, .cta = installerCta()};

  // Without a progress message the requirement applies, but the primary button already runs
  // openUpdate. The banner would only repeat it, so none is expected.
  HomePageFacts required = updating;
  required.updateStatusMessage.reset();
  HomePageFacts requiredFailed = required;
  requiredFailed.errorMessage = QStringLiteral("The installer could not start.");
  // The error belongs to the update itself, so its text must be shown even though the button
  // offers the step. The banner gets the action but no label, since the button carries that.
  requiredFailed.errorRecoveryAction = A::openUpdate;
  // The primary step here is connect, so no button leads to the update. The banner must then carry
  // the reason, the label and the action itself.
  HomePageFacts requiredElsewhere = factsFor(A::connect);
  requiredElsewhere.updateRequirement = {.required = true,
                                         .reason = QStringLiteral("This version is retired."),
                                         .cta = installerCta()};
  // The required update outranks an action error that is not about it.
  HomePageFacts requiredOtherError = required;
  // This text must not appear anywhere in the result: the row expects no banner, since the update
  // is still offered by the button and the retry error has to wait.
  requiredOtherError.errorMessage = QStringLiteral("x");
  requiredOtherError.errorRecoveryAction = A::retryConnection;

  HomePageFacts permission =
      factsFor(A::openSystemSettings, A::openDiagnostics, "permission.required");
  permission.requiresVpnPermission = true;
  // Title and body are joined with a full stop and a space, giving "Service stopped. Start it to
  // connect", so neither part should end in a full stop of its own.
  permission.permissionRecoveryTitle = QStringLiteral("Service stopped");
  permission.permissionRecoveryBody = QStringLiteral("Start it to connect");
  permission.permissionRecoveryActionLabel = QStringLiteral("Start the service");
  HomePageFacts permissionNoCta = permission;
  // Without this step the main button has no label, so the banner takes over "Start the service".
  // In the row before it the label is absent, while the action is the same in both.
  permissionNoCta.dispatchable = everyStepBut({A::openSystemSettings});

  HomePageFacts failed = factsFor(A::connect);
  failed.errorMessage = QStringLiteral("Couldn’t connect");
  failed.errorRecoveryAction = A::retryConnection;
  HomePageFacts failedNoStep = failed;
  // With no step to run, the banner loses its label and action but keeps its text and can still be
  // dismissed, so the person is not stuck with it.
  failedNoStep.errorRecoveryAction.reset();

  HomePageFacts available = factsFor(A::connect);
  available.availableUpdateCta = installerCta();
  available.availableUpdateReason = QStringLiteral("Faster connections");
  // The progress text replaces the reason "Faster connections", while the installer label and the
  // dismissal stay. That differs from `updating` above, where the update is the primary step and
  // the banner only reports.
  HomePageFacts downloading = available;
  downloading.updaterPhase = Updater::downloading;
  downloading.updateStatusMessage = QStringLiteral("Downloading 40%");
  HomePageFacts restartReady = downloading;
  // The phase decides the button here. The installer record is still set, yet the label becomes
  // "Restart" and the action restartToUpdate.
  restartReady.updaterPhase = Updater::restartReady;
  restartReady.updateStatusMessage = QStringLiteral("Ready to install");
  HomePageFacts availablePlain = available;
  // Without a reason or a status message the text falls back to the general "Update available", so
  // the banner is not left blank.
  availablePlain.availableUpdateReason.reset();

  const QString retry = localizedCustomerRecoveryAction(kEnglish, A::retryConnection);
  const std::vector<Row> rows = {
      {"update progress", updating,
       HomePrimaryBanner{.kind = "info", .text = "Downloading 40%", .icon = "systemUpdate"}},
      {"required update the button offers", required, std::nullopt},
      {"required update whose step failed", requiredFailed,
       HomePrimaryBanner{.kind = "error",
                         .text = "The installer could not start.",
                         .action = HomeBannerAction::openRequiredUpdate}},
      {"required update the button does not offer", requiredElsewhere,
       HomePrimaryBanner{.kind = "error",
                         .text = "This version is retired.",
                         .actionLabel = openInstaller,
                         .action = HomeBannerAction::openRequiredUpdate}},
      {"required update over another error", requiredOtherError, std::nullopt},
      {"permission the button fixes", permission,
       HomePrimaryBanner{.kind = "warning",
                         .text = "Service stopped. Start it to connect",
                         .icon = "adminSettings",
                         .action = HomeBannerAction::openSystemVpnSettings,
                         .announced = true}},
      {"permission without a button", permissionNoCta,
       HomePrimaryBanner{.kind = "warning",
                         .text = "Service stopped. Start it to connect",
                         .icon = "adminSettings",
                         .actionLabel = "Start the service",
                         .action = HomeBannerAction::openSystemVpnSettings,
                         .announced = true}},
      {"action error", failed,
       HomePrimaryBanner{.kind = "error",
                         .text = "Couldn’t connect",
                         .actionLabel = retry,
                         .action = HomeBannerAction::actionError,
                         .dismiss = HomeBannerDismiss::clearError}},
      {"action error without a step", failedNoStep,
       HomePrimaryBanner{
           .kind = "error", .text = "Couldn’t connect", .dismiss = HomeBannerDismiss::clearError}},
      {"available update", available,
       HomePrimaryBanner{.kind = "info",
                         .text = "Faster connections",
                         .icon = "systemUpdate",
                         .actionLabel = openInstaller,
                         .action = HomeBannerAction::openAvailableUpdate,
                         .dismiss = HomeBannerDismiss::dismissAvailableUpdate}},
      {"available update downloading", downloading,
       HomePrimaryBanner{.kind = "info",
                         .text = "Downloading 40%",
                         .icon = "systemUpdate",
                         .actionLabel = openInstaller,
                         .action = HomeBannerAction::openAvailableUpdate,
                         .dismiss = HomeBannerDismiss::dismissAvailableUpdate}},
      {"available update ready to restart", restartReady,
       HomePrimaryBanner{.kind = "info",
                         .text = "Ready to install",
                         .icon = "systemUpdate",
                         .actionLabel = "Restart",
                         .action = HomeBannerAction::restartToUpdate,
                         .dismiss = HomeBannerDismiss::dismissAvailableUpdate}},
      {"available update without a reason", availablePlain,
       HomePrimaryBanner{.kind = "info",
                         .text = "Update available",
                         .icon = "systemUpdate",
                         .actionLabel = openInstaller,
                         .action = HomeBannerAction::openAvailableUpdate,
                         .dismiss = HomeBannerDismiss::dismissAvailableUpdate}},
      {"nothing to say", factsFor(A::connect), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(homePrimaryBanner(row.facts, homeActionHandlers(row.facts)), row.expected)
        << row.name;
  }
  // The failed update keeps the update's label on the button.
  EXPECT_EQ(homePrimaryCtaLabel(requiredFailed, homeActionHandlers(requiredFailed)), openInstaller);
  // The rows hold their own copies, so changing the language here does not touch them. It shows
  // that the restart label comes from the localizations and is not fixed English text.
  restartReady.l10n = &kRussian;
  EXPECT_EQ(homePrimaryBanner(restartReady, homeActionHandlers(restartReady))->actionLabel,
            QStringLiteral("Перезапустить"));
}

TEST(HomePageRulesTest, RecoveryButtonsInOrderAndFirstPartyHelpOnlyWhenNotOffered) {
  // Returns the keys in the order of the buttons. Comparing the full list checks the order and
  // also that no other button has slipped in.
  auto keys = [](const HomePageFacts& f) {
    QStringList out;
    for (const auto& b : homeRecoveryButtons(f, homeActionHandlers(f))) out << b.key;
    return out;
  };
  HomePageFacts failed = factsFor(A::retryConnection, A::openDiagnostics);
  failed.snapshotPhase = Phase::error;
  // This is a separate field from snapshotPhase. The handler table above gets stopAfterFailure
  // from snapshotPhase and canDisconnect alone, with the display phase left at its default.
  failed.displayPhase = HomeDisplayPhase::error;
  failed.canDisconnect = true;
  EXPECT_EQ(keys(failed), (QStringList{"home.stopAfterFailure", "home.privateServers",
                                       "home.secondaryRecoveryAction", "home.recovery.status",
                                       "home.recovery.support"}));
  // The indexes below follow the key order just checked: 0 is the stop button, 1 the own servers
  // and 2 the secondary step.
  const auto buttons = homeRecoveryButtons(failed, homeActionHandlers(failed));
  EXPECT_EQ(buttons[0].label, localizedCustomerRecoveryAction(kEnglish, A::disconnect));
  EXPECT_EQ(buttons[1].label, QStringLiteral("My servers"));
  EXPECT_EQ(buttons[2].label, localizedCustomerRecoveryAction(kEnglish, A::openDiagnostics));

  // Support offered by the presentation is not offered twice.
  HomePageFacts suspended = factsFor(A::openAccount, A::contactSupport, "access.suspended");
  // The account problem calls for first-party help, but the secondary step is already
  // contactSupport. So home.recovery.support is left out and only the status link is added.
  suspended.requiresAccountAttention = true;
  EXPECT_EQ(keys(suspended), (QStringList{"home.privateServers", "home.secondaryRecoveryAction",
                                          "home.recovery.status"}));
  // Both offered: no first-party help at all.
  HomePageFacts service = factsFor(A::openStatus, A::contactSupport, "service.incident");
  // The hint gives a reason to show help, but the primary step opens the status page and the
  // secondary contacts support. Nothing is left for the first-party links to add.
  service.productTruthSupportHint = QStringLiteral("Check status");
  EXPECT_FALSE(homeShowsFirstPartyRecoveryActions(service, homeActionHandlers(service)));
  // Nothing wrong: only "My servers".
  EXPECT_EQ(keys(factsFor(A::connect)),
            (QStringList{"home.privateServers", "home.secondaryRecoveryAction"}));
  // With neither a secondary step nor a failure, the own servers button is what remains, so that
  // list is not empty even in the quietest state.
  HomePageFacts quiet = factsFor(A::connect, std::nullopt);
  EXPECT_EQ(keys(quiet), QStringList{"home.privateServers"});
  quiet.l10n = &kRussian;
  EXPECT_EQ(homeRecoveryButtons(quiet, homeActionHandlers(quiet))[0].label,
            QStringLiteral("Мои серверы"));
}

// Icons are passed as plain strings, so the compiler cannot catch a wrong name. This test collects
// the names the rules give and asks the kit about each.
TEST(HomePageRulesTest, EveryIconARuleNamesIsOneTheKitDraws) {
  // One state for each banner case and one that offers every recovery
  // button; together they reach every icon the rules can name.
  HomePageFacts updating = factsFor(A::openUpdate, A::contactSupport, "update.required");
  updating.updateStatusMessage = QStringLiteral("Downloading 40%");
  HomePageFacts required = factsFor(A::connect);
  // With connect as the primary step the button does not offer the update, so the rules must
  // produce a banner. With openUpdate as the primary there would be none to collect from.
  required.updateRequirement = {.required = true, .cta = installerCta()};
  HomePageFacts stoppedService =
      factsFor(A::openSystemSettings, A::openDiagnostics, "permission.required");
  stoppedService.requiresVpnPermission = true;
  HomePageFacts failed = factsFor(A::retryConnection, A::openDiagnostics);
  failed.errorMessage = QStringLiteral("Couldn’t connect");
  failed.errorRecoveryAction = A::retryConnection;
  failed.snapshotPhase = Phase::error;
  failed.displayPhase = HomeDisplayPhase::error;
  failed.canDisconnect = true;
  HomePageFacts available = factsFor(A::connect);
  available.availableUpdateCta = installerCta();
  HomePageFacts restartReady = available;
  restartReady.updaterPhase = Updater::restartReady;

  std::set<QString> named;
  for (const HomePageFacts& f :
       {updating, required, stoppedService, failed, available, restartReady}) {
    const HomeActionHandlers handlers = homeActionHandlers(f);
    if (const auto banner = homePrimaryBanner(f, handlers)) named.insert(banner->icon);
    for (const auto& button : homeRecoveryButtons(f, handlers)) named.insert(button.icon);
  }
  // Some results, such as the error banner, name no icon and leave an empty string in the set. It
  // is not a name to look up, so it goes before the count and the check.
  named.erase(QString());
  // Guards the loop below, which would pass with nothing to check if the states stopped producing
  // banners or buttons.
  EXPECT_GE(named.size(), 4u) << "a case above no longer reaches its icon";
  for (const QString& icon : named) {
    EXPECT_TRUE(ui_kit::CalyraIcon::knows(icon)) << icon.toStdString();
  }
}

TEST(HomePageRulesTest, BandLocationLineForAutomaticChosenCountriesAndOwnServers) {
  struct Row {
    std::optional<QString> code, country, city;
    HomeBandLocation expected;
    // Declared last and with an initializer, so that rows without an own server can leave it out.
    std::optional<QString> privateServer{};
  };
  // A missing country code is what makes the line automatic; a country name is then shown only as
  // the second text. In the third row that name is itself "Automatic" and is dropped, so the word
  // does not appear twice.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, std::nullopt, {.automatic = true, .primaryText = "Automatic"}},
      {std::nullopt,
       QStringLiteral("Germany"),
       std::nullopt,
       {.automatic = true, .primaryText = "Automatic", .secondaryText = "Germany"}},
      {std::nullopt,
       QStringLiteral("Automatic"),
       std::nullopt,
       {.automatic = true, .primaryText = "Automatic"}},
      {QStringLiteral("DE"),
       QStringLiteral("Germany"),
       QStringLiteral("Berlin"),
       {.automatic = false,
        .primaryText = "Germany",
        .secondaryText = "Berlin",
        .countryCode = "DE"}},
      {QStringLiteral("NL"),
       QStringLiteral("Netherlands"),
       std::nullopt,
       {.automatic = false, .primaryText = "Netherlands", .countryCode = "NL"}},
      // The person's own server: never "Automatic", whatever the location
      // block says (here the address the tunnel reported).
      {std::nullopt,
       QStringLiteral("203.0.113.10"),
       QStringLiteral("Routes from configuration"),
       {.automatic = false, .privateServer = true, .primaryText = "Office VPN"},
       QStringLiteral("Office VPN")},
  };
  for (const Row& row : rows) {
    HomePageFacts f = factsFor(A::connect);
    f.locationCountryCode = row.code;
    f.locationCountryName = row.country;
    f.locationCityName = row.city;
    // When this is set it outranks the location fields: the last row has no country code, yet
    // expects automatic to be false, the server's name as the main text and no second text.
    f.privateServerName = row.privateServer;
    EXPECT_EQ(homeBandLocation(f), row.expected) << row.country.value_or("-").toStdString();
  }
}

}  // namespace
}  // namespace qm::client::vpn
