// The "/onboarding" page: the browser sign-in, the development sign-ins of
// this build, and the onboarding screen's flow.
#include <QPointer>
#include <QQuickItem>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/features/onboarding/application/onboarding_route_flow.hpp"
#include "client/app/features/onboarding/presentation/email_trial_sheet_model.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::app {

namespace {

struct DevSignInActions {
  std::function<SharedResult<void>()> manual;
  std::function<SharedResult<void>()> automatic;
  bool runAutomaticAtOnce = false;
};

DevSignInActions prepareDevSignIn(ProviderContainer& container,
                                  const bootstrap::AppEnvironment& env,
                                  const std::shared_ptr<QuickDevSignInCoordinator>& coordinator) {
  DevSignInActions actions;
  auto activation = [&container, coordinator](bool automatic) {
    return coordinator->run(
        [&container, automatic] { return runActivationDevSignIn(container, automatic); },
        automatic);
  };
  auto fixture = [&container, coordinator](bool automatic) {
    return coordinator->run(
        [&container, automatic] { return runTestFixtureSignIn(container, automatic); }, automatic);
  };
  if (env.hasTestFixtureLogin()) {
    actions.manual = [fixture] { return fixture(false); };
    actions.automatic = [fixture] { return fixture(true); };
  } else if (!env.hasPartialTestFixtureLogin() && env.hasDevLoginShortcut()) {
    actions.manual = [activation] { return activation(false); };
    if (env.devAutoLogin()) actions.automatic = [activation] { return activation(true); };
  }
  actions.runAutomaticAtOnce =
      !env.hasPartialTestFixtureLogin() &&
      (env.hasTestFixtureLogin() || (env.hasDevLoginShortcut() && env.devAutoLogin())) &&
      !coordinator->automaticAttempted() && static_cast<bool>(actions.automatic);
  return actions;
}

// Runs a development sign-in from the page; its failure is shown on the page.
std::function<void()> devSignInPageAction(std::function<SharedResult<void>()> start,
                                          QPointer<RoutePage> page) {
  return [start = std::move(start), page] {
    auto run = [](SharedResult<void> result, QPointer<RoutePage> p) -> QCoro::Task<void> {
      try {
        co_await result.get();
      } catch (...) {
        if (!p) co_return;
        QVariantMap details = p->details();
        details[QStringLiteral("devSignInError")] = errorTypeName(std::current_exception());
        p->setDetails(details);
      }
    };
    detach(run(start(), page));
  };
}

QCoro::Task<void> awaitSignIn(SharedResult<void> running) {
  co_await running.get();
}

// A development sign-in of the coordinator as an action the screen awaits.
onboarding::OnboardingAction awaitDevSignIn(std::function<SharedResult<void>()> start) {
  return [start = std::move(start)] { return awaitSignIn(start()); };
}

// The page's actions and details: the browser sign-in, the development
// sign-ins this build offers, and their caption and start-up run.
void addOnboardingActions(RoutePage* page, const bootstrap::AppEnvironment& env,
                          const DevSignInActions& actions,
                          const session::BrowserSignInAction& browser) {
  QPointer<RoutePage> p = page;
  page->addAction(QStringLiteral("browserSignIn"), [browser] { detach(browser()); });
  if (actions.manual)
    page->addAction(QStringLiteral("devSignIn"), devSignInPageAction(actions.manual, p));
  if (actions.automatic) {
    page->addAction(QStringLiteral("devAutoSignIn"), devSignInPageAction(actions.automatic, p));
  }
  QVariantMap details;
  details[QStringLiteral("devSignInCaption")] = env.effectiveDevLoginLabel();
  details[QStringLiteral("runAutomaticDevSignIn")] = actions.runAutomaticAtOnce;
  details[QStringLiteral("flowMode")] = QStringLiteral("activation");
  page->setDetails(details);
}

// The page's flow: the screen runs the development sign-ins through the
// same coordinator, the automatic one on its own timer.
onboarding::OnboardingRouteFlow::Inputs onboardingFlowInputs(
    ProviderContainer& container, QPointer<AppRouter> r, const bootstrap::AppEnvironment& env,
    const DevSignInActions& actions, const session::BrowserSignInAction& browser) {
  onboarding::OnboardingRouteFlow::Inputs inputs;
  inputs.onBrowserSignIn = browser;
  if (actions.manual) inputs.onQuickDevSignIn = awaitDevSignIn(actions.manual);
  if (actions.automatic) inputs.onShortcutSignIn = awaitDevSignIn(actions.automatic);
  inputs.devSignInLabel = env.effectiveDevLoginLabel();
  inputs.autoDevSignIn = actions.runAutomaticAtOnce;
  // The gate may have opened "/home" already (a completed first run moves
  // it at once, this flow a turn later): going there again would build
  // a second home page over the one shown.
  inputs.goHome = [r] {
    if (r && r->location() != u"/home") r->go(QStringLiteral("/home"));
  };
  inputs.openEmailTrial = [&container](QObject* host) {
    detach(onboarding::showEmailTrialSheet(qobject_cast<QQuickItem*>(host), container));
  };
  inputs.tvPairingPanel =
      onboarding::makeTvPairingPanelModel(container, webBaseOrEmpty(env)).release();
  return inputs;
}

}  // namespace

RoutePage* buildOnboardingPage(const RouteBuild& build) {
  ProviderContainer& container = build.container;
  auto* page = build.newPage(QStringLiteral("OnboardingRoutePage"));
  const auto env = container.read(bootstrap::appEnvironmentProvider);
  const auto actions =
      prepareDevSignIn(container, env, container.read(quickDevSignInCoordinatorProvider));
  auto browser = container.read(session::browserSignInCallbackProvider);
  addOnboardingActions(page, env, actions, browser);
  page->setModel(new onboarding::OnboardingRouteFlow(
      container, onboardingFlowInputs(container, build.router, env, actions, browser)));
  return page;
}

}  // namespace qm::client::app
