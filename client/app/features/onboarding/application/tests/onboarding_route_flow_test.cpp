// The "/onboarding" page's flow over the real first-run controller on an
// in-memory vault, a scripted session controller and virtual time.

#include "client/app/features/onboarding/application/onboarding_route_flow.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::onboarding {
namespace {

using qm::client::testing::drainEvents;
using qm::client::testing::runTask;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using session::SessionState;

// The web base is the one value that varies, because the device management address is built from
// it and depends on its host.
bootstrap::AppEnvironment environment(const QString& webBase) {
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = QStringLiteral("http://127.0.0.1:18480/v1");
  values.webBaseUrl = webBase;
  values.flavor = QStringLiteral("dev");
  values.channel = QStringLiteral("direct");
  return bootstrap::AppEnvironment::fromValues(values);
}

// Builds the flow's surroundings: a container with its outside dependencies replaced, and counters
// for what the flow asks of its page. Each fixture has its own vault, so nothing stored in one
// block of a test is seen by the next.
struct FlowFixture {
  // Declared before the container, which is given a raw pointer to it. Members are destroyed in
  // reverse order, so the scheduler outlives the container.
  VirtualScheduler scheduler;
  // Shared so that the seeding container and the main one work on the same stored values.
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<session::testing::FakeSessionController> controller =
      std::make_shared<session::testing::FakeSessionController>();
  std::shared_ptr<platform::testing::FakeUrlLauncher> launcher =
      std::make_shared<platform::testing::FakeUrlLauncher>();
  std::unique_ptr<ProviderContainer> container;
  int homes = 0;
  int shortcuts = 0;
  std::vector<QObject*> trialHosts;

  explicit FlowFixture(
      QString webBase = QStringLiteral("https://quellmark.net"), bool acceptedAlready = false,
      std::optional<product_truth::CompiledClientProductContract> contract = std::nullopt,
      std::shared_ptr<session::SessionController> sessionController = nullptr) {
    if (acceptedAlready) {
      // Writes the acceptance through the repository itself, in a short-lived container over the
      // same vault. The test thereby depends on no storage format, and the main container, built
      // afterwards, starts like a later run of the client.
      ProviderContainer seed({secure_storage::secureVaultProvider.overrideWithValue(
          std::static_pointer_cast<secure_storage::SecureVault>(vault))});
      runTask(
          seed.read(session::clientOnboardingStateRepositoryProvider)->markVpnDisclosureAccepted());
    }
    std::vector<ProviderOverride> overrides;
    overrides.push_back(bootstrap::appEnvironmentProvider.overrideWithValue(environment(webBase)));
    overrides.push_back(secure_storage::secureVaultProvider.overrideWithValue(
        std::static_pointer_cast<secure_storage::SecureVault>(vault)));
    // A controller passed in takes the place of the fake; the fake member still exists then but is
    // not wired to anything.
    overrides.push_back(session::sessionControllerNotifierProvider.overrideWithValue(
        sessionController ? sessionController
                          : std::static_pointer_cast<session::SessionController>(controller)));
    // Starts signed out whatever the session controller does; tests move the session by setting
    // this provider's state.
    overrides.push_back(session::sessionControllerProvider.overrideWith(
        [](Ref) -> QCoro::Task<SessionState> { co_return SessionState::signedOut(); }));
    // Timers run on virtual time, so the automatic sign-in fires when a test advances the
    // scheduler.
    overrides.push_back(clockProvider.overrideWithValue(static_cast<Scheduler*>(&scheduler)));
    overrides.push_back(platform::urlLauncherProvider.overrideWithValue(
        std::static_pointer_cast<platform::UrlLauncher>(launcher)));
    overrides.push_back(
        product_truth::compiledClientProductContractProvider.overrideWithValue(contract));
    // Pinned because the tests compare visible texts.
    overrides.push_back(l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")));
    container = std::make_unique<ProviderContainer>(std::move(overrides));
  }

  // The inputs capture the fixture and the flow refers to its container, so the returned flow must
  // be destroyed before the fixture. It is settled before it is returned, so tests see the view
  // after the first-run state has loaded.
  std::unique_ptr<OnboardingRouteFlow> makeFlow(bool autoDevSignIn = false) {
    OnboardingRouteFlow::Inputs inputs;
    inputs.autoDevSignIn = autoDevSignIn;
    // Does nothing and is not counted; the shortcut below is the sign-in that tests count.
    inputs.onBrowserSignIn = []() -> QCoro::Task<void> { co_return; };
    inputs.onShortcutSignIn = [this]() -> QCoro::Task<void> {
      ++shortcuts;
      co_return;
    };
    inputs.devSignInLabel = QStringLiteral("Dev");
    inputs.goHome = [this] { ++homes; };
    inputs.openEmailTrial = [this](QObject* host) { trialHosts.push_back(host); };
    auto flow = std::make_unique<OnboardingRouteFlow>(*container, std::move(inputs));
    settle();
    return flow;
  }

  // An event may start scheduled work and scheduled work may post events, so events are drained on
  // both sides of the flush.
  void settle() {
    drainEvents();
    scheduler.flush();
    drainEvents();
  }

  // Sets the session as if its controller had published it, then lets the flow react before the
  // test looks.
  void publishSession(SessionState state) {
    container->setState(session::sessionControllerProvider, AsyncValue<SessionState>::data(state));
    settle();
  }
};

TEST(OnboardingRouteFlowTest, GotItStoresTheAcceptanceAndShowsTheSignInStep) {
  FlowFixture f;
  auto flow = f.makeFlow();
  ASSERT_EQ(flow->view(), QStringLiteral("screen"));
  EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("vpnDisclosure"));
  flow->screen()->acceptVpnDisclosure();
  f.settle();
  EXPECT_TRUE(f.vault->values.contains(QString::fromLatin1(session::kVpnDisclosureAcceptanceKey)));
  EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("access"));
  // Accepting the disclosure leads to the sign-in step, not home, as nobody is signed in yet.
  EXPECT_EQ(f.homes, 0);
}

TEST(OnboardingRouteFlowTest, AFailedAcceptanceStaysOnTheStepAndShowsNothing) {
  FlowFixture f;
  // Fails writes of this one key, so the flow still loads normally and just the acceptance cannot
  // be stored.
  f.vault->failAlways(VaultOp::write, QString::fromLatin1(session::kVpnDisclosureAcceptanceKey));
  auto flow = f.makeFlow();
  QString transient;
  // Connected before the acceptance, so a message sent during it would not be missed.
  QObject::connect(flow->screen(), &OnboardingScreenModel::transientMessage,
                   [&transient](const QString& text) { transient = text; });
  flow->screen()->acceptVpnDisclosure();
  f.settle();
  EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("vpnDisclosure"));
  // A null QString equals an empty one, so this fails only if a message with some text was sent.
  EXPECT_EQ(transient, QString());
}

TEST(OnboardingRouteFlowTest, ACodeActivationRecordsTheEducationAndTheShortcutDoesNot) {
  {
    FlowFixture f(QStringLiteral("https://quellmark.net"), true);
    auto flow = f.makeFlow();
    ASSERT_EQ(flow->screen()->stepName(), QStringLiteral("access"));
    ActivationSubmissionRequest request{QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD"), std::nullopt};
    // Calls the flow's own activation directly, without the screen and its check of the code.
    const auto result = runTask(flow->activationAndAdvance(request));
    f.settle();
    EXPECT_EQ(result.status, ActivationSubmissionStatus::success);
    // The code path stores this flag as text; the block below completes access through the
    // shortcut and must leave the key absent.
    EXPECT_EQ(f.vault->values[QString::fromLatin1(session::kActivationEducationSeenKey)],
              QStringLiteral("true"));
    EXPECT_TRUE(flow->accessCompleted());
    EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("complete"));
    // A lower bound, because the test needs to know that the flow asked to go home, not how often
    // it did.
    EXPECT_GE(f.homes, 1);
  }
  {
    FlowFixture f(QStringLiteral("https://quellmark.net"), true);
    auto flow = f.makeFlow();
    runTask(flow->legacyShortcutSignIn([]() -> QCoro::Task<void> { co_return; }));
    f.settle();
    EXPECT_FALSE(
        f.vault->values.contains(QString::fromLatin1(session::kActivationEducationSeenKey)));
    EXPECT_TRUE(flow->accessCompleted());
  }
}

TEST(OnboardingRouteFlowTest, AnActivationThatThrowsBecomesAResult) {
  FlowFixture f(QStringLiteral("https://quellmark.net"), true);
  auto callback = f.container->read(activateCodeCallbackProvider);
  // Stands in for a controller whose activation fails, to show that the callback turns the
  // exception into a result.
  struct Throwing final : session::SessionController {
    QCoro::Task<SessionState> activate(QString, std::optional<QString>) override {
      throw TimeoutException(QStringLiteral("slow"));
      // Never reached, but it makes the function a coroutine: the exception is kept in the task
      // and comes out where the task is awaited, not at the call.
      co_return SessionState{};
    }
  };
  ProviderContainer c({session::sessionControllerNotifierProvider.overrideWithValue(
      std::static_pointer_cast<session::SessionController>(std::make_shared<Throwing>()))});
  // The time-out comes back as networkError, and runTask() would have thrown had the exception got
  // through.
  const auto result = runTask(c.read(activateCodeCallbackProvider)(
      ActivationSubmissionRequest{QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD"), std::nullopt}));
  EXPECT_EQ(result.status, ActivationSubmissionStatus::networkError);
  // The fixture's own callback succeeds even for "x": the format is checked in the view model's
  // validateCode(), not here.
  EXPECT_EQ(
      runTask(callback(ActivationSubmissionRequest{QStringLiteral("x"), std::nullopt})).status,
      ActivationSubmissionStatus::success);
}

TEST(OnboardingRouteFlowTest, DeviceManagementAddressAndItsFailures) {
  {
    // The base carries a path and a query on purpose of the check below: neither "/base" nor "x=1"
    // may appear in the launched address, so just the origin is used.
    FlowFixture f(QStringLiteral("https://quellmark.net/base?x=1"));
    auto flow = f.makeFlow();
    runTask(flow->openDeviceManagement());
    ASSERT_EQ(f.launcher->launched.size(), 1);
    EXPECT_EQ(f.launcher->launched[0].toString(),
              QStringLiteral("https://quellmark.net/account/devices"
                             "?source=quellmark_client&intent=device_limit_recovery"));
  }
  {
    FlowFixture f(QStringLiteral("https://elsewhere.example"));
    auto flow = f.makeFlow();
    try {
      runTask(flow->openDeviceManagement());
      // Reached when no error was thrown. ADD_FAILURE records this and lets the test go on.
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("device_management_url_unavailable"));
    }
    // The host is refused before the launcher is asked, so not even a wrong address is opened.
    EXPECT_TRUE(f.launcher->launched.isEmpty());
  }
  {
    FlowFixture f;
    // The address is fine this time but the launcher reports failure, which has to give a
    // different message from an unusable address.
    f.launcher->answer = false;
    auto flow = f.makeFlow();
    try {
      runTask(flow->openDeviceManagement());
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), QStringLiteral("device_management_launch_failed"));
    }
  }
}

TEST(OnboardingRouteFlowTest, WithoutAProductContractThereIsNoTrialEntryNorImport) {
  // The contract argument is left at nullopt. A missing contract must switch all three entries
  // off, not fall back to allowing them.
  FlowFixture f(QStringLiteral("https://quellmark.net"), true);
  auto flow = f.makeFlow();
  EXPECT_FALSE(flow->screen()->hasEmailTrial());
  EXPECT_FALSE(flow->screen()->hasQrImport());
  EXPECT_FALSE(flow->screen()->hasPhotoImport());
}

TEST(OnboardingRouteFlowTest, AContractThatAllowsPurchaseOffersTheTrialOverThePageItem) {
  using product_truth::ClientCapability;
  const auto contract = product_truth::CompiledClientProductContract::resolve(
      product_truth::ClientDistributionChannel::androidDirect,
      product_truth::ClientProductMarket::ru, product_truth::ClientProductPlatform::android);
  FlowFixture f(QStringLiteral("https://quellmark.net"), true, contract);
  auto flow = f.makeFlow();
  // Expectations are taken from the contract itself, so a change of what it allows does not break
  // these three lines.
  EXPECT_EQ(flow->screen()->hasEmailTrial(), contract.allows(ClientCapability::purchase));
  EXPECT_EQ(flow->screen()->hasQrImport(), contract.allows(ClientCapability::qrActivation));
  EXPECT_EQ(flow->screen()->hasPhotoImport(), contract.allows(ClientCapability::photoActivation));
  // Without purchase there is no trial entry to start. The three checks above have run by then, so
  // skipping loses only the part below.
  if (!contract.allows(ClientCapability::purchase)) GTEST_SKIP() << "no contract offers purchase";
  QObject host;
  // Has to be set before the trial is started, since the flow passes this item on to
  // openEmailTrial.
  flow->setHostItem(&host);
  flow->screen()->startEmailTrial();
  // Compares the whole list, so it also proves that the trial was opened once.
  EXPECT_EQ(f.trialHosts, std::vector<QObject*>{&host});
}

TEST(OnboardingRouteFlowTest, ASessionAuthenticatedOnTheAccessStepGoesHome) {
  FlowFixture f(QStringLiteral("https://quellmark.net"), true);
  auto flow = f.makeFlow();
  ASSERT_EQ(flow->screen()->stepName(), QStringLiteral("access"));
  EXPECT_EQ(f.homes, 0);
  // No code was submitted and no button pressed: the published session alone completes the step.
  f.publishSession(session::testing::signedIn());
  EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("complete"));
  EXPECT_GE(f.homes, 1);
}

TEST(OnboardingRouteFlowTest, TheAutomaticSignInWaitsForNoOneWhoIsAlreadySignedIn) {
  // Signed out: it runs once, half a second after the screen shows.
  {
    FlowFixture f;
    auto flow = f.makeFlow(true);
    // Reaches the delay exactly, so a timer set for any longer would leave the count at 0.
    f.scheduler.advance(std::chrono::milliseconds(500));
    f.settle();
    EXPECT_EQ(f.shortcuts, 1);
  }
  // A session that arrives while the timer runs (restored, or signed in
  // elsewhere) is not signed in again, though the disclosure step stays.
  {
    FlowFixture f;
    auto flow = f.makeFlow(true);
    f.scheduler.advance(std::chrono::milliseconds(200));
    f.publishSession(session::testing::signedIn());
    // 200 ms and 1 s make 1200 ms, well past the 500 ms at which the sign-in would have run.
    f.scheduler.advance(std::chrono::seconds(1));
    f.settle();
    EXPECT_EQ(flow->screen()->stepName(), QStringLiteral("vpnDisclosure"));
    EXPECT_EQ(f.shortcuts, 0);
  }
}

TEST(OnboardingRouteFlowTest, ABrowserSignInErrorOfTheSessionReachesTheScreen) {
  FlowFixture f(QStringLiteral("https://quellmark.net"), true);
  auto flow = f.makeFlow();
  // The error travels inside a signed-out state, as data; the provider itself has not failed.
  f.publishSession(SessionState::signedOut().withBrowserSignInError(
      std::make_exception_ptr(TimeoutException(QStringLiteral("late")))));
  // The failure shows in two places: the button changes to a retry label, and the time-out is put
  // into words as a connection problem.
  EXPECT_EQ(flow->screen()->browserButtonLabel(), QStringLiteral("Try signing in again"));
  EXPECT_EQ(flow->screen()->signInErrorText(),
            QStringLiteral("No connection to the server. Check your internet."));
}

// A backend that refuses every code, behind a session controller that does
// what the real one does with a refusal: publishes it as its error, then
// throws it to the caller.
struct RefusingSessionController final : session::SessionController {
  // Filled in after construction, because the container is built with this controller and cannot
  // exist before it. It must be set before the first activation, which uses it unchecked.
  ProviderContainer* container = nullptr;
  std::vector<QString> codes;
  QCoro::Task<SessionState> activate(QString code, std::optional<QString>) override {
    codes.push_back(code);
    // One exception_ptr serves both the published error and the throw, which lets the two be
    // recognised as the same refusal.
    const auto refusal =
        std::make_exception_ptr(network::ControlPlaneException(401, QStringLiteral("{}")));
    // Loading comes before the error, so a second try passes through a fresh change of state even
    // when it is refused in the same way.
    container->setState(session::sessionControllerProvider, AsyncValue<SessionState>::loading());
    container->setState(session::sessionControllerProvider,
                        AsyncValue<SessionState>::error(refusal));
    std::rethrow_exception(refusal);
    // Never reached; it makes this a coroutine, so the refusal surfaces when the task is awaited.
    co_return SessionState{};
  }
};

// A refused code is said once, under the code field, on every try: the
// session's error that is that same refusal says nothing above the card,
// where the browser sign-in's failures are said. A code in lower case goes
// out as typed.
TEST(OnboardingRouteFlowTest, ARefusedCodeIsSaidOnceUnderItsField) {
  auto refusing = std::make_shared<RefusingSessionController>();
  FlowFixture f(QStringLiteral("https://quellmark.net"), true, std::nullopt, refusing);
  // The fixture had to be built first, as it takes the controller as an argument.
  refusing->container = f.container.get();
  auto flow = f.makeFlow();
  OnboardingScreenModel* screen = flow->screen();
  ASSERT_EQ(screen->stepName(), QStringLiteral("access"));
  // Both codes must pass the format check to reach the controller at all, so the lower-case one
  // also shows that case does not matter there.
  const std::vector<QString> tries{QStringLiteral("qm-dev0-0000-0000-0001"),
                                   QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")};
  for (const QString& code : tries) {
    SCOPED_TRACE(code.toStdString());
    // On the second round this edit replaces a code whose refusal is still showing, so the error
    // checked below belongs to the new try.
    screen->codeEdited(code);
    screen->submitCode();
    f.settle();
    EXPECT_EQ(screen->codeErrorText(), QStringLiteral("This code is invalid or expired."));
    EXPECT_EQ(screen->signInErrorText(), QString());
    // Still the first-time label: had the refusal been taken for a browser sign-in failure, it
    // would read "Try signing in again".
    EXPECT_EQ(screen->browserButtonLabel(), QStringLiteral("Sign in or create account"));
    EXPECT_EQ(screen->lastTransientMessage(), QString());
  }
  // Compares order, spelling and number at once: one activation for each submission, with the text
  // unchanged.
  EXPECT_EQ(refusing->codes, tries);
  // A failure of the session of another kind is still said above the card.
  f.container->setState(session::sessionControllerProvider,
                        AsyncValue<SessionState>::error(
                            std::make_exception_ptr(TimeoutException(QStringLiteral("late")))));
  f.settle();
  EXPECT_EQ(screen->signInErrorText(),
            QStringLiteral("No connection to the server. Check your internet."));
}

TEST(OnboardingRouteFlowTest, AFirstRunThatCannotLoadShowsTheRetryView) {
  FlowFixture f;
  // Arranged before makeFlow(), which loads the first-run state while settling. Just one read
  // fails, so the retry on the same vault can succeed.
  f.vault->failOnce(VaultOp::read, QString::fromLatin1(session::kOnboardingIntroSeenKey));
  auto flow = f.makeFlow();
  EXPECT_EQ(flow->view(), QStringLiteral("error"));
  flow->retry();
  // The reload runs asynchronously, so the view is looked at only after it has finished.
  f.settle();
  EXPECT_EQ(flow->view(), QStringLiteral("screen"));
}

}  // namespace
}  // namespace qm::client::onboarding
