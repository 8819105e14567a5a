#pragma once
// The "/onboarding" page's logic: which first-run step the person is on
// (from the first-run controller and the session), the loading and retry
// views, the screen's inputs, moving on after a successful sign-in or
// activation, and leaving for home once the first run is complete. Also the
// two providers that turn session operations into the screens' callbacks,
// and the opening of the account's device page.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "client/app/features/onboarding/application/activation_submission.hpp"
#include "client/app/features/onboarding/application/onboarding_screen.hpp"
#include "client/core/provider.hpp"

namespace qm::client::platform {
class UrlLauncher;
}

namespace qm::client::onboarding {

using ActivateCodeCallback =
    std::function<QCoro::Task<ActivationSubmissionResult>(ActivationSubmissionRequest)>;

// Activation through the session controller; never throws: a failure becomes
// mapActivationError's result.
extern const Provider<ActivateCodeCallback> activateCodeCallbackProvider;

// Opens "<web base>/account/devices?source=quellmark_client&intent=device_limit_recovery"
// in the external browser. StateError "device_management_url_unavailable"
// when the address cannot be built or is not approved, "device_management_launch_failed"
// when the launcher refuses it.
void openDeviceManagementPage(const QString& webBase, platform::UrlLauncher& launcher);

class OnboardingRouteFlow final : public QObject {
  Q_OBJECT
  // "loading", "error" or "screen".
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QObject* screen READ screenObject NOTIFY changed)
  Q_PROPERTY(bool russian READ russian CONSTANT)
  // The view's item, which sheets opened from the page attach to.
  Q_PROPERTY(QObject* hostItem READ hostItem WRITE setHostItem NOTIFY hostItemChanged)
  // The TV pairing panel's model in TV mode, else null.
  Q_PROPERTY(QObject* tvPairingPanel READ tvPairingPanel CONSTANT)

 public:
  // What the router supplies.
  struct Inputs {
    OnboardingAction onBrowserSignIn;
    OnboardingAction onQuickDevSignIn;
    OnboardingAction onShortcutSignIn;
    QString devSignInLabel;
    bool autoDevSignIn = false;
    // Navigation to "/home".
    std::function<void()> goHome;
    // Opens the e-mail trial sheet over the view's item.
    std::function<void(QObject* hostItem)> openEmailTrial;
    // The TV pairing panel's model (owned by the flow), in TV mode only.
    QObject* tvPairingPanel = nullptr;
  };

  OnboardingRouteFlow(ProviderContainer& container, Inputs inputs, QObject* parent = nullptr);
  ~OnboardingRouteFlow() override;

  QString view() const { return view_; }
  OnboardingScreenModel* screen() const { return screen_; }
  QObject* screenObject() const { return screen_; }
  bool russian() const { return russian_; }
  bool accessCompleted() const { return accessCompleted_; }
  QObject* hostItem() const { return hostItem_; }
  void setHostItem(QObject* item);
  QObject* tvPairingPanel() const { return inputs_.tvPairingPanel; }

  // Loads the first run again (the retry view's "Try again").
  Q_INVOKABLE void retry();

  QCoro::Task<void> signInAndAdvance(OnboardingAction action);
  QCoro::Task<void> legacyShortcutSignIn(OnboardingAction action);
  QCoro::Task<ActivationSubmissionResult> activationAndAdvance(ActivationSubmissionRequest request);
  QCoro::Task<void> openDeviceManagement();

 signals:
  void changed();
  void hostItemChanged();

 private:
  void rebuild();
  // Still shown: the page's container is not disposed.
  bool live() const { return firstRunSubscription_.active(); }
  OnboardingScreenInputs screenInputs(session::ClientFirstRunStep step);

  ProviderContainer* container_;
  Inputs inputs_;
  std::uint64_t activateId_;
  bool russian_;
  bool accessCompleted_ = false;
  // A code activation is under way: the session's error published meanwhile
  // is its refusal, which the code card says; kept to tell it from others.
  bool activating_ = false;
  std::exception_ptr codeRefusal_;
  QString view_ = QStringLiteral("loading");
  QPointer<OnboardingScreenModel> screen_;
  QPointer<QObject> hostItem_;
  ProviderSubscription firstRunSubscription_;
  ProviderSubscription sessionSubscription_;
  TimerHandle homeTimer_;
};

}  // namespace qm::client::onboarding
