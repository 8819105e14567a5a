#pragma once
// The onboarding screen's state and handlers: the disclosure and sign-in
// steps, browser and development sign-in with their busy flags, the
// automatic development sign-in 500 ms after the screen first shows, device
// management, the activation card's model and field text, and the two
// device-limit cards. The QML view draws what this object says and calls its
// invokables; every text it shows is made here, in English or Russian.
//
// "Still shown" is this object being alive: a handler that resumes after
// the object is gone changes nothing.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/onboarding/application/activation_submission.hpp"
#include "client/app/features/onboarding/application/onboarding_view_model.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::onboarding {

enum class RussianPluralClass { one, few, many };

// The class of |n| (checked: the most negative count does not overflow).
RussianPluralClass russianPluralClass(std::int64_t n);
// The number, a space and the noun form of its class.
QString russianCount(std::int64_t n, const QString& one, const QString& few, const QString& many);
// "<n> slot(s) is/are used" or the Russian form; callers append " by other apps.".
QString formatExternalOccupancy(bool russian, std::int64_t count);
// The transient text for a failed browser sign-in.
QString browserSignInErrorMessage(const std::exception_ptr& error, bool russian,
                                  const QString& botHandle);

using OnboardingAction = std::function<QCoro::Task<void>()>;

// What the route flow hands the screen; absent actions are empty functions.
struct OnboardingScreenInputs {
  session::ClientFirstRunStep step = session::ClientFirstRunStep::access;
  OnboardingAction onAcceptVpnDisclosure;
  OnboardingAction onBrowserSignIn;
  std::exception_ptr signInError;
  std::function<void()> onStartEmailTrial;
  OnboardingAction onQuickDevSignIn;
  OnboardingAction onShortcutSignIn;
  QString devSignInLabel;
  bool autoDevSignIn = false;
  OnboardingAction onOpenDeviceManagement;
  OnboardingViewModel::ActivateCallback onActivate;
  // Equal ids mean the same activation callback: the card's model is kept.
  std::uint64_t onActivateId = 0;
  bool qrActivationEnabled = false;
  bool photoActivationEnabled = false;
  bool sharedTextActivationEnabled = false;
  bool tvMode = false;
  bool hasTvPairingPanel = false;
};

class OnboardingScreenModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString step READ stepName NOTIFY changed)
  Q_PROPERTY(bool russian READ russian NOTIFY changed)
  Q_PROPERTY(bool showCodeEntry READ showCodeEntry NOTIFY changed)
  Q_PROPERTY(bool tvMode READ tvMode NOTIFY changed)
  Q_PROPERTY(bool browserSignInInProgress READ browserSignInInProgress NOTIFY changed)
  Q_PROPERTY(bool quickDevSignInInProgress READ quickDevSignInInProgress NOTIFY changed)
  Q_PROPERTY(bool manageDevicesInProgress READ manageDevicesInProgress NOTIFY changed)
  Q_PROPERTY(bool hasQuickDevSignIn READ hasQuickDevSignIn NOTIFY changed)
  Q_PROPERTY(bool hasEmailTrial READ hasEmailTrial NOTIFY changed)
  Q_PROPERTY(bool hasQrImport READ hasQrImport NOTIFY changed)
  Q_PROPERTY(bool hasPhotoImport READ hasPhotoImport NOTIFY changed)
  Q_PROPERTY(QString browserButtonLabel READ browserButtonLabel NOTIFY changed)
  Q_PROPERTY(QString devButtonLabel READ devButtonLabel NOTIFY changed)
  Q_PROPERTY(QString signInErrorText READ signInErrorText NOTIFY changed)
  Q_PROPERTY(QVariantMap browserDeviceLimit READ browserDeviceLimit NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText NOTIFY codeTextChanged)
  Q_PROPERTY(bool codeSubmitting READ codeSubmitting NOTIFY changed)
  Q_PROPERTY(QString codeErrorText READ codeErrorText NOTIFY changed)
  Q_PROPERTY(QString activateButtonLabel READ activateButtonLabel NOTIFY changed)
  Q_PROPERTY(QString tvCodeButtonLabel READ tvCodeButtonLabel NOTIFY changed)
  Q_PROPERTY(QVariantMap activationDeviceLimit READ activationDeviceLimit NOTIFY changed)
  Q_PROPERTY(QString botHandle READ botHandle CONSTANT)

 public:
  OnboardingScreenModel(OnboardingScreenInputs inputs, Scheduler& scheduler, bool russian,
                        QString botHandle, QObject* parent = nullptr);
  ~OnboardingScreenModel() override;

  // New inputs from the page (a rebuild).
  void update(OnboardingScreenInputs inputs);

  session::ClientFirstRunStep step() const { return inputs_.step; }
  QString stepName() const;
  bool russian() const { return russian_; }
  bool showCodeEntry() const { return showCodeEntry_; }
  bool tvMode() const { return inputs_.tvMode; }
  bool browserSignInInProgress() const { return browserSignInInProgress_; }
  bool quickDevSignInInProgress() const { return quickDevSignInInProgress_; }
  bool quickDevSignInFailed() const { return quickDevSignInFailed_; }
  bool manageDevicesInProgress() const { return manageDevicesInProgress_; }
  bool hasQuickDevSignIn() const { return static_cast<bool>(inputs_.onQuickDevSignIn); }
  bool hasEmailTrial() const { return static_cast<bool>(inputs_.onStartEmailTrial); }
  bool hasQrImport() const { return inputs_.qrActivationEnabled; }
  bool hasPhotoImport() const { return inputs_.photoActivationEnabled; }
  bool autoDevSignInPending() const { return autoTimerArmed_; }
  const std::optional<ActivationDeviceLimitState>& browserDeviceLimitState() const {
    return browserDeviceLimitState_;
  }
  OnboardingViewModel* viewModel() const { return viewModel_; }

  QString browserButtonLabel() const;
  QString devButtonLabel() const;
  QString signInErrorText() const;
  // Empty when no card; else its texts and buttons.
  QVariantMap browserDeviceLimit() const;
  const QString& codeText() const { return codeText_; }
  bool codeSubmitting() const { return viewModel_ && viewModel_->isSubmitting(); }
  QString codeErrorText() const;
  QString activateButtonLabel() const;
  QString tvCodeButtonLabel() const;
  QVariantMap activationDeviceLimit() const;
  const QString& botHandle() const { return botHandle_; }
  // The last transient message, for tests.
  const QString& lastTransientMessage() const { return lastTransient_; }

  // Handlers; the view calls them without waiting.
  Q_INVOKABLE void acceptVpnDisclosure();
  Q_INVOKABLE void browserSignIn();
  Q_INVOKABLE void quickDevSignIn();
  Q_INVOKABLE void manageDevices();
  Q_INVOKABLE void startEmailTrial();
  Q_INVOKABLE void showCodeCard();
  Q_INVOKABLE void codeEdited(const QString& text);
  Q_INVOKABLE void submitCode();
  Q_INVOKABLE void replaceDevice(const QString& deviceId);
  // The TV remote dialog closed with `text` (empty included).
  Q_INVOKABLE void submitFromTvDialog(const QString& text);

  // Awaitable forms of the handlers, for tests.
  QCoro::Task<void> handleBrowserSignIn();
  QCoro::Task<void> handleQuickDevSignIn(bool automatic = false);
  QCoro::Task<void> handleManageDevices();

 signals:
  void changed();
  void codeTextChanged();
  // A brief message at the bottom of the screen.
  void transientMessage(const QString& text);

 private:
  void syncActivationViewModel(const OnboardingViewModel::ActivateCallback* previous,
                               std::uint64_t previousId, bool force);
  void handleActivationStateChanged();
  void scheduleAutoQuickDevSignIn();
  void showTransient(const QString& text);
  QString tr2(const char* english, const char* russian) const;

  OnboardingScreenInputs inputs_;
  Scheduler* scheduler_;
  bool russian_;
  QString botHandle_;
  bool showCodeEntry_;
  bool browserSignInInProgress_ = false;
  std::optional<ActivationDeviceLimitState> browserDeviceLimitState_;
  bool manageDevicesInProgress_ = false;
  bool quickDevSignInInProgress_ = false;
  bool quickDevSignInFailed_ = false;
  bool autoDevSignInScheduled_ = false;
  bool autoTimerArmed_ = false;
  TimerHandle autoDevSignInTimer_;
  QString codeText_;
  QPointer<OnboardingViewModel> viewModel_;
  QString lastTransient_;
};

}  // namespace qm::client::onboarding
