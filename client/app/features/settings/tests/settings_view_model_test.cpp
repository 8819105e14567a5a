/*
 * Checks the settings view model alone, over a repository on an in-memory vault, with recorded
 * callbacks in place of tunnel and platform. A test fills the vault and the callbacks first and
 * then calls loaded(), because the callbacks are handed over when the model is built. The tests
 * pin down which failures undo a change: a failed store write does, and so does a failed kill
 * switch, auto-connect or launch callback, while a failed LAN or routing callback leaves the value
 * saved and only reports. The last ones cover disposal, the Qt object over the model and the
 * message texts.
 */
#include "client/app/features/settings/application/settings_view_model.hpp"

#include "client/app/features/settings/application/settings_view_model_object.hpp"

#include <gtest/gtest.h>

#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;

// The co_return is never reached, but it makes this a coroutine, so the exception comes out of the
// awaited task and not out of the call.
QCoro::Task<void> failWith(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return;
}

// A callback that records its arguments and fails while `failing` is set.
template <typename T>
struct Recorded {
  std::vector<T> calls;
  std::exception_ptr failing;
  // The callback points back at this object, which must therefore outlive the model's use of it.
  // In return, a test can set or clear `failing` after the model is built.
  SettingsCallback<T> callback() {
    return [this](T value) {
      // Recorded before the outcome is chosen, so failed calls are in the list too.
      calls.push_back(value);
      return failing ? failWith(failing) : client::testing::readyTask();
    };
  }
};

struct SettingsViewModelTest : ::testing::Test {
  // Each call gives a new model over the same vault, so a later one loads what an earlier one
  // stored.
  std::shared_ptr<SettingsViewModel> make() {
    auto model =
        std::make_shared<SettingsViewModel>(std::make_shared<SettingsRepository>(vault), callbacks);
    model->setListener([this] { ++notifications; });
    return model;
  }
  std::shared_ptr<SettingsViewModel> loaded() {
    auto model = make();
    runTask(model->load());
    return model;
  }
  QString shownError(const SettingsViewModel& model, bool russian = false) const {
    return model.error() ? settingsErrorMessage(*model.error(), russian) : QString();
  }

  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  SettingsChangeCallbacks callbacks;
  int notifications = 0;
};

// The expected messages depend on the setting that failed, never on this exception's text.
const auto kFailure = std::make_exception_ptr(StateError(QStringLiteral("no")));

TEST_F(SettingsViewModelTest, AFailedKillSwitchChangeRestoresTheModeItHad) {
  // Strict is the mode that a plain on/off flag would lose: after the failed switch-off it has to
  // be strict again, not merely on.
  vault->values[QString::fromLatin1(kKillSwitchModeKey)] = QStringLiteral("strict");
  Recorded<bool> host;
  host.failing = kFailure;
  callbacks.onKillSwitchChanged = host.callback();
  auto model = loaded();
  ASSERT_EQ(model->snapshot().killSwitch, KillSwitchMode::strict);
  runTask(model->setKillSwitchEnabled(true));  // already on: nothing happens
  EXPECT_TRUE(host.calls.empty());
  runTask(model->setKillSwitchEnabled(false));
  // Just one call: the old mode returns to model and store without asking the host again, unlike
  // auto-connect, whose undoing goes through its callback.
  EXPECT_EQ(host.calls, std::vector<bool>{false});
  EXPECT_EQ(model->snapshot().killSwitch, KillSwitchMode::strict);
  EXPECT_EQ(vault->values[QString::fromLatin1(kKillSwitchModeKey)], QStringLiteral("strict"));
  EXPECT_EQ(shownError(*model), QString::fromUtf8("Couldn’t change blocking without VPN."));
  EXPECT_EQ(shownError(*model, true), QString::fromUtf8("Не удалось изменить блокировку без VPN."));
}

// The store is written before the callback runs. A failed write therefore undoes the change, while
// a failed callback finds the value already saved and leaves it.
TEST_F(SettingsViewModelTest, StoreFailuresUndoAndCallbackFailuresKeep) {
  Recorded<bool> lan;
  callbacks.onLanAccessChanged = lan.callback();
  Recorded<runtime::RoutingMode> routing;
  callbacks.onRoutingModeChanged = routing.callback();
  auto model = loaded();

  lan.failing = kFailure;
  runTask(model->setAllowLanAccess(true));
  EXPECT_TRUE(model->snapshot().allowLanAccess);
  EXPECT_EQ(vault->values[QString::fromLatin1(kAllowLanAccessKey)], QStringLiteral("true"));
  EXPECT_EQ(shownError(*model), QString::fromUtf8("Saved, but couldn’t reconnect."));

  vault->failOnce(VaultOp::write, QString::fromLatin1(kAllowLanAccessKey));
  runTask(model->setAllowLanAccess(false));
  EXPECT_TRUE(model->snapshot().allowLanAccess);
  EXPECT_EQ(*model->error(), SettingsError::lanUpdateFailed);
  EXPECT_EQ(lan.calls.size(), 1u);  // no callback after a failed store

  // One setting, two messages: this exception type has an error of its own, while kFailure below
  // gives the general advice to reconnect.
  routing.failing = std::make_exception_ptr(vpn::ManagedFastSmartRoutingUnsupported());
  runTask(model->setRoutingMode(runtime::RoutingMode::fullTunnel));
  EXPECT_EQ(*model->error(), SettingsError::fastRequiresFullTunnel);
  routing.failing = kFailure;
  runTask(model->setRoutingMode(runtime::RoutingMode::smartTunnel));
  EXPECT_EQ(shownError(*model), QStringLiteral("Saved. Reconnect to apply."));

  runTask(model->setReminder(false));
  EXPECT_FALSE(model->error());  // a successful change clears the last failure
  // The line above stored the reminder as off, so undoing this failed switch-on gives off.
  vault->failOnce(VaultOp::write, QString::fromLatin1(kReminderKey));
  runTask(model->setReminder(true));
  EXPECT_FALSE(model->snapshot().reminder);
  EXPECT_EQ(*model->error(), SettingsError::reminderUpdateFailed);

  // The updater state that cannot be stored shows the old one, with no error.
  model->clearError();
  DesktopUpdaterUxState checking;
  checking.phase = DesktopUpdaterPhase::checking;
  vault->failOnce(VaultOp::write, QString::fromLatin1(kDesktopUpdaterUxStateKey));
  runTask(model->setDesktopUpdaterState(checking));
  EXPECT_EQ(model->snapshot().desktopUpdaterState, DesktopUpdaterUxState{});
  EXPECT_FALSE(model->error());
}

TEST_F(SettingsViewModelTest, AFailedAutoConnectChangePutsTheArmedFlagBack) {
  Recorded<bool> autoConnect;
  callbacks.onAutoConnectChanged = autoConnect.callback();
  vault->values[QString::fromLatin1(kAutoConnectArmedKey)] = QStringLiteral("true");
  auto model = loaded();
  // Nothing was stored for auto-connect itself, so this also shows that it is on by default.
  ASSERT_TRUE(model->snapshot().autoConnect);
  // Stays set for the whole change, so the callback that undoes it fails as well, and the stored
  // values must come back all the same.
  autoConnect.failing = kFailure;
  runTask(model->setAutoConnect(false));
  EXPECT_TRUE(model->snapshot().autoConnect);
  EXPECT_EQ(*model->error(), SettingsError::autoConnectUpdateFailed);
  // The flag went back on through its callback, and the armed flag with it.
  EXPECT_EQ(autoConnect.calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectKey)], QStringLiteral("true"));
  EXPECT_EQ(vault->values[QString::fromLatin1(kAutoConnectArmedKey)], QStringLiteral("true"));
}

// The store holds both a given consent and a pending cleanup. The pending flag wins: load() first
// turns consent off and then runs the callback.
TEST_F(SettingsViewModelTest, AWithdrawnConsentIsFinishedOnLoad) {
  vault->values[QString::fromLatin1(kDiagnosticsConsentKey)] = QStringLiteral("true");
  vault->values[QString::fromLatin1(kDiagnosticsCleanupPendingKey)] = QStringLiteral("true");
  Recorded<bool> consent;
  consent.failing = kFailure;
  callbacks.onDiagnosticsConsentChanged = consent.callback();
  auto model = loaded();
  // Consent is off in store and on screen before the cleanup ran and failed.
  EXPECT_FALSE(model->snapshot().diagnosticsConsent);
  EXPECT_EQ(vault->values[QString::fromLatin1(kDiagnosticsConsentKey)], QStringLiteral("false"));
  EXPECT_EQ(consent.calls, std::vector<bool>{false});
  EXPECT_EQ(*model->error(), SettingsError::diagnosticsCleanupFailed);
  // The flag survives the failed cleanup in model and store, which is what lets the next load try
  // again.
  EXPECT_TRUE(model->diagnosticsCleanupPending());
  EXPECT_EQ(vault->values[QString::fromLatin1(kDiagnosticsCleanupPendingKey)],
            QStringLiteral("true"));
  EXPECT_FALSE(model->isLoading());

  consent.failing = nullptr;
  // This load retries from the stored flag; success clears the error and stores the flag as false.
  runTask(model->load());
  EXPECT_FALSE(model->error());
  EXPECT_FALSE(model->diagnosticsCleanupPending());
  EXPECT_EQ(vault->values[QString::fromLatin1(kDiagnosticsCleanupPendingKey)],
            QStringLiteral("false"));

  // Here reading the flag fails, not the cleanup, so the error is the one for loading.
  vault->failOnce(VaultOp::read, QString::fromLatin1(kDiagnosticsCleanupPendingKey));
  runTask(model->load());
  EXPECT_EQ(*model->error(), SettingsError::loadFailed);
}

TEST_F(SettingsViewModelTest, LaunchAtLoginAndSignOut) {
  Recorded<bool> launch;
  launch.failing = kFailure;
  callbacks.onLaunchOnStartupChanged = launch.callback();
  auto model = loaded();
  runTask(model->setLaunchOnStartup(true));
  EXPECT_FALSE(model->snapshot().launchOnStartup);
  EXPECT_EQ(vault->values[QString::fromLatin1(kLaunchOnStartupKey)], QStringLiteral("false"));
  // The failed request for true is followed by one for false, so the platform is told to go back
  // as well as the store.
  EXPECT_EQ(launch.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(*model->error(), SettingsError::launchAtLoginUpdateFailed);

  callbacks.onSignOut = [] { return failWith(kFailure); };
  // The sign-out callback was set after the first model was built, so a new model is needed to
  // carry it.
  auto other = loaded();
  runTask(other->signOut());
  EXPECT_EQ(shownError(*other), QString::fromUtf8("Couldn’t sign out."));
}

TEST_F(SettingsViewModelTest, NothingIsHeardAfterDispose) {
  Recorded<bool> lan;
  lan.failing = kFailure;
  callbacks.onLanAccessChanged = lan.callback();
  auto model = loaded();
  // Taken after loading, so that only notifications after dispose() could raise the count.
  const int before = notifications;
  model->dispose();
  // Disposal silences the listener and nothing else: the change is still made, and its failure is
  // still kept in the model.
  runTask(model->setAllowLanAccess(true));
  EXPECT_EQ(notifications, before);
  EXPECT_TRUE(model->snapshot().allowLanAccess);
  EXPECT_EQ(*model->error(), SettingsError::lanReconnectFailed);
}

TEST_F(SettingsViewModelTest, TheScreensObjectFollowsTheModel) {
  Recorded<bool> lan;
  lan.failing = kFailure;
  callbacks.onLanAccessChanged = lan.callback();
  auto model = loaded();
  SettingsViewModelObject object(model);
  int changes = 0;
  QObject::connect(&object, &SettingsViewModelObject::changed, [&changes] { ++changes; });
  object.setAllowLanAccess(true);
  // The setter gives back no task to wait for; draining events lets the change and its failed
  // callback finish.
  client::testing::drainEvents();
  EXPECT_GE(changes, 2);  // shown at once, then the callback's failure
  EXPECT_TRUE(object.allowLanAccess());
  EXPECT_EQ(object.errorText(), QString::fromUtf8("Saved, but couldn’t reconnect."));
  // The error is kept as a value and worded when read, so switching the language rewords the same
  // failure.
  object.setRussian(true);
  EXPECT_EQ(object.errorText(), QString::fromUtf8("Сохранено, но переподключиться не удалось."));
  object.clearError();
  EXPECT_TRUE(object.errorText().isEmpty());
}

TEST(SettingsErrorTest, OnlyTheSitesTextHasAPlainApostrophe) {
  // Walks the enum by number, which relies on values without gaps and on signOutFailed being the
  // last; one added after it would not be checked.
  for (int i = 0; i <= static_cast<int>(SettingsError::signOutFailed); ++i) {
    const auto error = static_cast<SettingsError>(i);
    const QString english = settingsErrorMessage(error, false);
    EXPECT_FALSE(english.isEmpty());
    EXPECT_FALSE(settingsErrorMessage(error, true).isEmpty());
    // The other messages use the typographic apostrophe, as in “Couldn’t sign out.”, or have none.
    EXPECT_EQ(english.contains(QLatin1Char('\'')), error == SettingsError::siteRulesUpdateFailed)
        << english.toStdString();
  }
}

}  // namespace
}  // namespace qm::client::settings
