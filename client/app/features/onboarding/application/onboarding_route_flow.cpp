/*
 * Decides what the first-run route shows and moves it on towards the home screen. Listeners on the
 * first-run and session providers call rebuild(), which picks loading, error or screen, derives
 * the step and passes fresh inputs to a single OnboardingScreenModel. The actions in those inputs
 * come back through small coroutines guarded by a QPointer to the flow's own operations. A sign-in
 * or activation that succeeds sets accessCompleted_ and rebuilds, and the complete step posts
 * goHome. After a wait the flow may be destroyed, so its operations go on through the QPointer,
 * not `this`.
 */
#include "client/app/features/onboarding/application/onboarding_route_flow.hpp"

#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <utility>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::onboarding {

using session::ClientFirstRunStep;

namespace {

// Distinct ids for the activation callbacks of distinct flows.
std::uint64_t nextActivateId() {
  static std::atomic<std::uint64_t> next{0};
  // The first flow in the process gets 1, the next 2; being atomic, the counter gives no number
  // twice even across threads.
  return ++next;
}

QString displayedBotHandle() {
  const auto handle = qm::build::kClientBotHandle;
  // Built from pointer and length, so the handle needs no terminating zero.
  return QStringLiteral("@") +
         QString::fromUtf8(handle.data(), static_cast<qsizetype>(handle.size()));
}

// The screen's actions. Each takes what it reaches as parameters: the
// closure the screen holds may be gone before the action's waits end.

QCoro::Task<ActivationSubmissionResult> activateWith(
    std::shared_ptr<session::SessionController> controller, ActivationSubmissionRequest request) {
  std::exception_ptr failure;
  session::SessionState state;
  try {
    state = co_await controller->activate(request.code, request.replaceDeviceId);
  } catch (...) {
    failure = std::current_exception();
  }
  // A thrown refusal becomes an ordinary result, which lets activationAndAdvance() clear its
  // activating_ flag after the wait.
  if (failure) co_return mapActivationError(failure);
  ActivationSubmissionResult result;
  // An activation that returns normally but leaves the session unauthenticated is reported as a
  // network error, not as success.
  result.status = state.isAuthenticated() ? ActivationSubmissionStatus::success
                                          : ActivationSubmissionStatus::networkError;
  co_return result;
}

QCoro::Task<void> acceptVpnDisclosureWith(
    std::shared_ptr<session::ClientFirstRunController> controller) {
  co_await controller->acceptVpnDisclosure();
}

// The QPointer is a parameter and so lives in the coroutine frame. If the flow is already
// destroyed, it is null and the action is not run at all.
QCoro::Task<void> signInOn(QPointer<OnboardingRouteFlow> flow, OnboardingAction action) {
  if (flow) co_await flow->signInAndAdvance(std::move(action));
}

QCoro::Task<void> shortcutSignInOn(QPointer<OnboardingRouteFlow> flow, OnboardingAction action) {
  if (flow) co_await flow->legacyShortcutSignIn(std::move(action));
}

QCoro::Task<void> openDeviceManagementOn(QPointer<OnboardingRouteFlow> flow) {
  if (flow) co_await flow->openDeviceManagement();
}

QCoro::Task<ActivationSubmissionResult> activateOn(QPointer<OnboardingRouteFlow> flow,
                                                   ActivationSubmissionRequest request) {
  if (!flow) {
    // The default status is unexpectedError, so an activation for a flow that is gone does not
    // look like a success.
    ActivationSubmissionResult none;
    co_return none;
  }
  co_return co_await flow->activationAndAdvance(std::move(request));
}

}  // namespace

const Provider<ActivateCodeCallback> activateCodeCallbackProvider{
    "activateCodeCallbackProvider", [](Ref ref) -> ActivateCodeCallback {
      auto controller = ref.read(session::sessionControllerNotifierProvider);
      return [controller](ActivationSubmissionRequest request) {
        return activateWith(controller, std::move(request));
      };
    }};

// Keeps scheme, host and port of the base and replaces the rest. A base with path /app, query x=1
// and fragment top ends up with path /account/devices, the two items below as its query, and no
// fragment.
void openDeviceManagementPage(const QString& webBase, platform::UrlLauncher& launcher) {
  QUrl url(webBase, QUrl::StrictMode);
  // QUrl accepts a relative reference such as "/app" as valid, so scheme and host need their own
  // tests.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) {
    throw StateError(QStringLiteral("device_management_url_unavailable"));
  }
  url.setPath(QStringLiteral("/account/devices"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("source"), QStringLiteral("quellmark_client"));
  query.addQueryItem(QStringLiteral("intent"), QStringLiteral("device_limit_recovery"));
  url.setQuery(query);
  // A null string removes the fragment together with its '#'; an empty but non-null one would
  // leave the '#' behind.
  url.setFragment(QString());
  // Checked last and in encoded form, so the approval covers the path and query set above and not
  // just the configured base.
  if (!platform::isUrlApproved(url.toString(QUrl::FullyEncoded))) {
    throw StateError(QStringLiteral("device_management_url_unavailable"));
  }
  if (!launcher.launch(url)) throw StateError(QStringLiteral("device_management_launch_failed"));
}

OnboardingRouteFlow::OnboardingRouteFlow(ProviderContainer& container, Inputs inputs,
                                         QObject* parent)
    : QObject(parent),
      container_(&container),
      inputs_(std::move(inputs)),
      activateId_(nextActivateId()),
      russian_(container.read(l10n::appLocaleProvider) == u"ru") {
  // Parenting the panel to the flow ties its lifetime to it: the panel is deleted along with the
  // flow.
  if (inputs_.tvPairingPanel) inputs_.tvPairingPanel->setParent(this);
  // The listeners ignore the values they are given, because rebuild() reads both providers itself.
  // They capture a bare `this`, so the subscriptions must not outlive the flow.
  firstRunSubscription_ =
      container.listen(session::clientFirstRunControllerProvider,
                       [this](const AsyncValue<session::ClientFirstRunState>*,
                              const AsyncValue<session::ClientFirstRunState>&) { rebuild(); });
  sessionSubscription_ =
      container.listen(session::sessionControllerProvider,
                       [this](const AsyncValue<session::SessionState>*,
                              const AsyncValue<session::SessionState>&) { rebuild(); });
  rebuild();
}

// Closing the subscriptions stops calls into an object being destroyed.
OnboardingRouteFlow::~OnboardingRouteFlow() {
  homeTimer_.cancel();
  firstRunSubscription_.close();
  sessionSubscription_.close();
}

void OnboardingRouteFlow::setHostItem(QObject* item) {
  if (hostItem_ == item) return;
  hostItem_ = item;
  emit hostItemChanged();
}

// Invalidating makes the provider start over, and the rebuild right after it replaces the error
// view with the provider's new condition. The session and accessCompleted_ are kept.
void OnboardingRouteFlow::retry() {
  container_->invalidate(session::clientFirstRunControllerProvider);
  rebuild();
}

OnboardingScreenInputs OnboardingRouteFlow::screenInputs(ClientFirstRunStep step) {
  QPointer<OnboardingRouteFlow> self = this;
  // Captured directly in the disclosure action, which therefore needs no live flow; the new
  // first-run state comes back through the listener.
  auto firstRunController = container_->read(session::clientFirstRunControllerNotifierProvider);
  const auto contract = container_->read(product_truth::compiledClientProductContractProvider);
  const auto sessionValue = container_->read(session::sessionControllerProvider);
  // accessCompleted_ keeps access granted after a finished sign-in even if the session provider
  // has no authenticated value at the moment. rebuild() uses the same expression, and the two must
  // agree or the step and the inputs would contradict each other.
  const bool hasAccess = accessCompleted_ || (sessionValue.valueOrNull() &&
                                              sessionValue.valueOrNull()->isAuthenticated());

  OnboardingScreenInputs in;
  in.step = step;
  in.onAcceptVpnDisclosure = [firstRunController] {
    return acceptVpnDisclosureWith(firstRunController);
  };
  in.onBrowserSignIn = [self, action = inputs_.onBrowserSignIn] { return signInOn(self, action); };
  // Wrapped only if the host supplied an action. A wrapper around an empty one would itself be
  // non-empty and look like an available sign-in.
  if (inputs_.onQuickDevSignIn) {
    in.onQuickDevSignIn = [self, action = inputs_.onQuickDevSignIn] {
      return signInOn(self, action);
    };
  }
  if (inputs_.onShortcutSignIn) {
    in.onShortcutSignIn = [self, action = inputs_.onShortcutSignIn] {
      return shortcutSignInOn(self, action);
    };
  }
  in.devSignInLabel = inputs_.devSignInLabel;
  // A restored session is not signed in again: every start of a signed-in
  // client would otherwise activate once more and take another device slot.
  in.autoDevSignIn = inputs_.autoDevSignIn && !hasAccess;
  if (!hasAccess) {
    // The browser sign-in's own error takes precedence over an error of the session provider, and
    // neither is passed on once access is granted.
    if (const auto* s = sessionValue.valueOrNull(); s && s->browserSignInError) {
      in.signInError = s->browserSignInError;
    } else if (sessionValue.hasError()) {
      // A refused code is said once, by the code card under its field; the
      // session holds the same refusal as its error, which the line above
      // the card (the browser sign-in's) does not say again, nor keep.
      if (activating_) codeRefusal_ = sessionValue.error();
      // While activating_ is set, the error was just stored in codeRefusal_, so the two are equal
      // and nothing is shown. After the activation the same error still matches and stays hidden;
      // a different one is shown.
      if (sessionValue.error() != codeRefusal_) in.signInError = sessionValue.error();
    }
  }
  if (contract && contract->allows(product_truth::ClientCapability::purchase) &&
      inputs_.openEmailTrial) {
    // The host item is read when the action runs, so one set after this rebuild is still the one
    // used.
    in.onStartEmailTrial = [self] {
      if (self && self->live()) self->inputs_.openEmailTrial(self->hostItem_.data());
    };
  }
  in.qrActivationEnabled =
      contract && contract->allows(product_truth::ClientCapability::qrActivation);
  in.photoActivationEnabled =
      contract && contract->allows(product_truth::ClientCapability::photoActivation);
  in.sharedTextActivationEnabled =
      contract && contract->allows(product_truth::ClientCapability::sharedTextActivation);
  in.tvMode = container_->read(platform::tvModeProvider);
  in.hasTvPairingPanel = in.tvMode && inputs_.tvPairingPanel != nullptr;
  in.onOpenDeviceManagement = [self] { return openDeviceManagementOn(self); };
  // One activation callback per flow: the card keeps its model across rebuilds.
  in.onActivateId = activateId_;
  // Each call builds a new closure, and two std::function objects cannot be compared; the id above
  // is what stays equal from one rebuild to the next.
  in.onActivate = [self](ActivationSubmissionRequest request) {
    return activateOn(self, std::move(request));
  };
  return in;
}

// Loading and error change just view_ and leave an existing screen_ in place, so its model is
// still there when the screen view returns.
void OnboardingRouteFlow::rebuild() {
  const auto firstRun = container_->read(session::clientFirstRunControllerProvider);
  if (firstRun.isLoading()) {
    view_ = QStringLiteral("loading");
    emit changed();
    return;
  }
  if (firstRun.hasError()) {
    view_ = QStringLiteral("error");
    emit changed();
    return;
  }
  const auto sessionValue = container_->read(session::sessionControllerProvider);
  const bool hasAccess = accessCompleted_ || (sessionValue.valueOrNull() &&
                                              sessionValue.valueOrNull()->isAuthenticated());
  ClientFirstRunStep step = ClientFirstRunStep::access;
  // The disclosure comes before access. Not accepted gives vpnDisclosure even with a signed-in
  // session; accepted gives complete with access and the access step without it.
  if (!firstRun.valueOrNull()->onboardingState.vpnDisclosureAccepted) {
    step = ClientFirstRunStep::vpnDisclosure;
  } else if (hasAccess) {
    step = ClientFirstRunStep::complete;
  }
  OnboardingScreenInputs in = screenInputs(step);
  Scheduler& scheduler = *container_->read(clockProvider);
  // Created on the first rebuild that gets this far and updated afterwards, so whatever is bound
  // to the model keeps the same object.
  if (!screen_) {
    const QString handle = displayedBotHandle();
    screen_ = new OnboardingScreenModel(std::move(in), scheduler, russian_, handle, this);
  } else {
    screen_->update(std::move(in));
  }
  view_ = QStringLiteral("screen");
  emit changed();
  if (step == ClientFirstRunStep::complete) {
    // Several rebuilds may reach the complete step before the posted call runs; cancelling the
    // earlier one leaves a single goHome pending.
    homeTimer_.cancel();
    QPointer<OnboardingRouteFlow> self = this;
    // Posted, not called, because rebuild() can be running inside the constructor or a provider's
    // notification. The flow is tested again when the call runs.
    homeTimer_ = scheduler.post([self] {
      if (self && self->live() && self->inputs_.goHome) self->inputs_.goHome();
    });
  }
}

QCoro::Task<void> OnboardingRouteFlow::signInAndAdvance(OnboardingAction action) {
  QPointer<OnboardingRouteFlow> self = this;
  // Fetched before the first wait and kept in the coroutine frame, so it can be used later without
  // reaching through the flow.
  auto firstRunController = container_->read(session::clientFirstRunControllerNotifierProvider);
  // An exception from the action leaves through the task, and neither the education mark nor
  // accessCompleted_ is set.
  if (action) co_await action();
  if (!self || !self->live()) co_return;
  co_await firstRunController->markAccessEducationSeen();
  if (!self) co_return;
  if (!self->live()) co_return;
  self->accessCompleted_ = true;
  self->rebuild();
}

QCoro::Task<void> OnboardingRouteFlow::legacyShortcutSignIn(OnboardingAction action) {
  QPointer<OnboardingRouteFlow> self = this;
  if (action) co_await action();
  if (!self || !self->live()) co_return;
  self->accessCompleted_ = true;
  const auto firstRun = self->container_->read(session::clientFirstRunControllerProvider);
  bool untouched = false;
  // With no first-run value, untouched stays false and the flow rebuilds instead of going home.
  if (const auto* value = firstRun.valueOrNull()) {
    const auto& s = value->onboardingState;
    untouched = !s.introSeen && !s.vpnDisclosureAccepted && !s.activationEducationSeen &&
                !s.vpnPermissionPrimerAcknowledged && !s.firstRealConnectCompleted &&
                s.vpnPermissionStatus == session::ClientVpnPermissionStatus::notDetermined;
  }
  // Someone who has not begun onboarding goes home at once. With any step already taken, rebuild()
  // chooses where to go on: introSeen set but the disclosure not accepted leads to vpnDisclosure.
  if (untouched) {
    if (self->live() && self->inputs_.goHome) self->inputs_.goHome();
    co_return;
  }
  self->rebuild();
}

QCoro::Task<ActivationSubmissionResult> OnboardingRouteFlow::activationAndAdvance(
    ActivationSubmissionRequest request) {
  QPointer<OnboardingRouteFlow> self = this;
  auto firstRunController = container_->read(session::clientFirstRunControllerNotifierProvider);
  const ActivateCodeCallback activate = container_->read(activateCodeCallbackProvider);
  // Must be set before the call: a refusal can reach the session listener during the wait, and
  // screenInputs() then needs the flag to recognise the error as the code card's.
  activating_ = true;
  ActivationSubmissionResult result = co_await activate(std::move(request));
  if (self) self->activating_ = false;
  // The education mark is awaited before the flow advances. Any other status goes back to the card
  // unchanged, and the result is returned even if the flow has been destroyed meanwhile.
  if (self && result.status == ActivationSubmissionStatus::success) {
    co_await firstRunController->markAccessEducationSeen();
    if (self && self->live()) {
      self->accessCompleted_ = true;
      self->rebuild();
    }
  }
  co_return result;
}

QCoro::Task<void> OnboardingRouteFlow::openDeviceManagement() {
  const auto env = container_->read(bootstrap::appEnvironmentProvider);
  auto launcher = container_->read(platform::urlLauncherProvider);
  QString webBase;
  // A base address that cannot be determined gets the same error code as an unusable one, so
  // callers have one case to handle.
  try {
    webBase = env.effectiveWebBaseUrl();
  } catch (const std::exception&) {
    throw StateError(QStringLiteral("device_management_url_unavailable"));
  }
  openDeviceManagementPage(webBase, *launcher);
  // Nothing is awaited here; the co_return makes this a coroutine, so the errors thrown above
  // reach the awaiting caller through the task.
  co_return;
}

}  // namespace qm::client::onboarding
