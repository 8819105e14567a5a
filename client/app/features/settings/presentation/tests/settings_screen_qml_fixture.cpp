/*
 * Builds a settings screen model for QML tests from a map of options. make() fills a fake
 * repository, puts a view model over it, gathers the screen's inputs and creates the model from
 * them. Handlers given to the model do no real work: route actions append a name to actions_, and
 * recovery actions raise dispatches_, which the tests read back through the fixture. Each make()
 * starts again with empty records and a new repository.
 */
#include "client/app/features/settings/presentation/tests/settings_screen_qml_fixture.hpp"

#include <QQmlEngine>

#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/settings/presentation/settings_screen_model.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings::testing {

using product_truth::CustomerRecoveryAction;
using product_truth::CustomerRecoveryDispatcher;

namespace {

// Tries the enum values from 0 up to contactSupport, so the enumerators must be contiguous and one
// added after contactSupport would not be found. An unknown or misspelt name yields
// openDiagnostics without any error.
CustomerRecoveryAction actionNamed(const QString& name) {
  for (int i = 0; i <= static_cast<int>(CustomerRecoveryAction::contactSupport); ++i) {
    const auto action = static_cast<CustomerRecoveryAction>(i);
    if (product_truth::valueName(action) == name) return action;
  }
  return CustomerRecoveryAction::openDiagnostics;
}

}  // namespace

SettingsScreenQmlFixture::SettingsScreenQmlFixture() = default;
// Defined here because the header only forward-declares SettingsScreenModel, and the unique_ptr
// needs the complete type to delete it.
SettingsScreenQmlFixture::~SettingsScreenQmlFixture() = default;

QObject* SettingsScreenQmlFixture::make(const QVariantMap& options) {
  // The old model goes first, while the fixture still holds the view model and repository it was
  // built over. Pointers returned by an earlier make() dangle from here on.
  model_.reset();
  actions_.clear();
  dispatches_ = 0;
  repository_ = std::make_shared<FakeSettingsRepository>();
  // A reference into the repository, so the options below change the store itself. They are
  // written before the view model is created, which therefore cannot see the defaults first.
  auto& snapshot = repository_->snapshot;
  snapshot.killSwitch = options.value(QStringLiteral("killSwitch"), true).toBool()
                            ? KillSwitchMode::soft
                            : KillSwitchMode::off;
  snapshot.allowLanAccess = options.value(QStringLiteral("allowLan"), false).toBool();
  snapshot.autoConnect = options.value(QStringLiteral("autoConnect"), true).toBool();
  const int sites = options.value(QStringLiteral("sites"), 0).toInt();
  QStringList lines;
  for (int i = 0; i < sites; ++i) lines << QStringLiteral("site%1.example").arg(i);
  // With no sites the snapshot keeps the fake's own rules instead of getting a parsed empty list.
  if (sites > 0) {
    snapshot.localSiteRules = *runtime::LocalSiteRules::fromText(
        lines.join(QLatin1Char('\n')), runtime::LocalSiteRulesMode::exceptions);
  }

  const QString updater = options.value(QStringLiteral("updater")).toString();
  // Any other value, including an empty string, leaves the updater state as the fake repository
  // made it.
  if (updater == u"downloading") {
    snapshot.desktopUpdaterState.phase = DesktopUpdaterPhase::downloading;
    snapshot.desktopUpdaterState.targetVersion = QStringLiteral("0.4.0");
    snapshot.desktopUpdaterState.progressPercent = 42;
  }

  SettingsChangeCallbacks callbacks;
  const bool signOutFails = options.value(QStringLiteral("signOutFails"), false).toBool();
  // Captured by value, because the callback runs after make() has returned and its locals are
  // gone.
  callbacks.onSignOut = [signOutFails]() -> QCoro::Task<void> {
    if (signOutFails) throw StateError(QStringLiteral("revoke failed"));
    co_return;
  };
  viewModel_ = std::make_shared<SettingsViewModel>(repository_, callbacks);

  SettingsScreenInputs in;
  in.viewModel = viewModel_;
  in.russian = options.value(QStringLiteral("language")).toString() == u"ru";
  in.isTvMode = options.value(QStringLiteral("tvMode"), false).toBool();
  // When false, the preference stays at its default, which stands for a protocol that has not been
  // loaded yet.
  if (options.value(QStringLiteral("protocolLoaded"), true).toBool()) {
    in.protocolPreference = vpn::VpnProtocolPreference::automatic;
  }
  // "absent" sets no state at all; "unavailable" gives filtering unavailable and disabled; "off"
  // gives available but disabled; "on" gives both. An unknown word acts like "off".
  const QString ads = options.value(QStringLiteral("adBlocking"), QStringLiteral("on")).toString();
  if (ads != u"absent") {
    AdBlockingState state;
    state.dnsFilteringAvailable = ads != u"unavailable";
    state.enabled = ads == u"on";
    in.adBlockingState = state;
  }
  tunnel::TunnelSnapshot::Fields fields{.phase = tunnel::TunnelPhase::connected};
  fields.killSwitchArmed = options.value(QStringLiteral("armed"), false).toBool();
  // Tests for presence rather than using a default, so a reported count of 0 stays distinct from
  // no count.
  if (options.contains(QStringLiteral("blocked"))) {
    fields.shieldBlockedResponses = options.value(QStringLiteral("blocked")).toLongLong();
  }
  in.tunnelSnapshot = tunnel::TunnelSnapshot(fields);
  in.customerPresentation.key = QStringLiteral("tunnel.connected");
  in.customerPresentation.protection = product_truth::CustomerProtectionState::protected_;
  in.customerPresentation.title = QStringLiteral("Защищено");
  in.customerPresentation.primaryAction = actionNamed(
      options.value(QStringLiteral("primaryAction"), QStringLiteral("openDiagnostics")).toString());

  // The route page's handlers: every action but resume (and none for wait).
  auto record = [this]() -> QCoro::Task<void> {
    ++dispatches_;
    co_return;
  };
  // The entries are positional and share one lambda, so dispatches_ tells how many recovery
  // actions ran but not which.
  CustomerRecoveryDispatcher::Handlers handlers{record, record, record, record, record,
                                                record, record, record, record, record,
                                                record, record, record, record, record};
  in.recoveryDispatcher = std::make_shared<CustomerRecoveryDispatcher>(std::move(handlers));

  // The handler keeps the bare pointer, which works because the callers pass string literals. A
  // temporary buffer would be gone by the time the handler runs.
  auto recordAction = [this](const char* name) {
    return [this, name] { actions_ << QString::fromLatin1(name); };
  };
  in.onOpenAbout = recordAction("about");
  in.onCheckForUpdates = recordAction("checkForUpdates");
  in.onOpenServiceStatus = recordAction("serviceStatus");
  in.onOpenSupport = recordAction("support");
  in.onOpenPrivacy = recordAction("privacy");
  in.onOpenTerms = recordAction("terms");
  in.onOpenDiagnostics = recordAction("diagnostics");
  in.onSignedOut = recordAction("signedOut");
  in.showTrustedNetworksSheet = recordAction("networks");
  in.onAdBlockingChanged = [this](bool on) -> QCoro::Task<void> {
    actions_ << (on ? QStringLiteral("adBlockingOn") : QStringLiteral("adBlockingOff"));
    co_return;
  };
  in.version = QStringLiteral("0.3.11");
  in.buildNumber = options.value(QStringLiteral("buildNumber"), QStringLiteral("141")).toString();

  model_ = std::make_unique<SettingsScreenModel>(std::move(in));
  // A parentless QObject returned from an invokable method would otherwise belong to the QML
  // engine, whose garbage collector could delete it while model_ still owns it.
  QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
  return model_.get();
}

}  // namespace qm::client::settings::testing
