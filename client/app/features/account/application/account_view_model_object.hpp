/*
 * Gives QML bindings a read-only window onto a shared AccountViewModel. Nothing is cached: a
 * getter asks the model when it is called, and missing values become an empty string, false or -1.
 * The properties share one change signal, so a single model change makes QML read them all again.
 * Commands go the other way, straight into the model, and their effects come back through its
 * listener.
 */
#pragma once
// The account view model as the account page's QML sees it: every label as a
// property, the sign-out and copy actions and the countdown's start and stop
// as invokables. Every change of the view model is one changed() signal;
// after the view model is disposed nothing is signalled.

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>

#include "client/app/features/account/application/account_view_model.hpp"

namespace qm::client::platform {
class Clipboard;
}

namespace qm::client::account {

class AccountViewModelObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString displayStatus READ displayStatus NOTIFY changed)
  Q_PROPERTY(QString planNameLabel READ planNameLabel NOTIFY changed)
  Q_PROPERTY(QString planSubtitle READ planSubtitle NOTIFY changed)
  Q_PROPERTY(QString expiryLabel READ expiryLabel NOTIFY changed)
  // Empty without one.
  Q_PROPERTY(QString graceDeadlineLabel READ graceDeadlineLabel NOTIFY changed)
  // -1 without one.
  Q_PROPERTY(int daysRemaining READ daysRemaining NOTIFY changed)
  Q_PROPERTY(double progressFraction READ progressFraction NOTIFY changed)
  Q_PROPERTY(QString remainingDaysLabel READ remainingDaysLabel NOTIFY changed)
  // Empty without one.
  Q_PROPERTY(QString countdownLabel READ countdownLabel NOTIFY changed)
  Q_PROPERTY(bool hasKnownTraffic READ hasKnownTraffic NOTIFY changed)
  Q_PROPERTY(QString trafficLabel READ trafficLabel NOTIFY changed)
  Q_PROPERTY(QString deviceUsageLabel READ deviceUsageLabel NOTIFY changed)
  Q_PROPERTY(bool canLogoutAllDevices READ canLogoutAllDevices NOTIFY changed)
  Q_PROPERTY(bool hasSubscription READ hasSubscription NOTIFY changed)
  Q_PROPERTY(bool isNeverSubscribed READ isNeverSubscribed NOTIFY changed)
  Q_PROPERTY(bool isStale READ isStale NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
  Q_PROPERTY(bool hasHelpUrl READ hasHelpUrl NOTIFY changed)
  Q_PROPERTY(QString helpUrl READ helpUrl NOTIFY changed)
  Q_PROPERTY(bool hasManageUrl READ hasManageUrl NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(QString referralCode READ referralCode NOTIFY changed)
  Q_PROPERTY(bool hasReferralWebLink READ hasReferralWebLink NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(bool isLoggingOut READ isLoggingOut NOTIFY changed)
  Q_PROPERTY(bool isLoggingOutAllDevices READ isLoggingOutAllDevices NOTIFY changed)

 public:
  // The model must not be null, since the constructor and the getters dereference it unchecked.
  // The clipboard may be null; copying then returns false. The model has room for one listener, so
  // wrapping the same model a second time takes the updates away from the first wrapper.
  AccountViewModelObject(std::shared_ptr<AccountViewModel> model,
                         std::shared_ptr<platform::Clipboard> clipboard, QObject* parent = nullptr);
  ~AccountViewModelObject() override;

  // QML receives the status as text such as "grace", not as an enum value.
  QString displayStatus() const { return displayStatusName(model_->displayStatus()); }
  QString planNameLabel() const { return model_->planNameLabel(); }
  QString planSubtitle() const { return model_->planSubtitle(); }
  QString expiryLabel() const { return model_->expiryLabel(); }
  QString graceDeadlineLabel() const { return model_->graceDeadlineLabel().value_or(QString()); }
  // Narrowed from 64 bits, with values above the int range held at its maximum.
  int daysRemaining() const;
  double progressFraction() const { return model_->progressFraction(); }
  QString remainingDaysLabel() const { return model_->remainingDaysLabel(); }
  QString countdownLabel() const { return model_->countdownLabel().value_or(QString()); }
  bool hasKnownTraffic() const { return model_->hasKnownTraffic(); }
  QString trafficLabel() const { return model_->trafficLabel(); }
  QString deviceUsageLabel() const { return model_->deviceUsageLabel(); }
  bool canLogoutAllDevices() const { return model_->canLogoutAllDevices(); }
  // Tells only that a snapshot is present; an expired subscription still counts.
  bool hasSubscription() const { return model_->subscription().has_value(); }
  bool isNeverSubscribed() const { return model_->isNeverSubscribed(); }
  bool isStale() const { return model_->isStale(); }
  // False without a subscription snapshot, and also unless the snapshot states outright that
  // connecting is allowed.
  bool canConnect() const;
  bool hasHelpUrl() const { return model_->hasHelpUrl(); }
  QString helpUrl() const { return model_->helpUrl(); }
  bool hasManageUrl() const { return model_->hasManageUrl(); }
  // Trimmed of surrounding spaces; empty when there is no account or it carries no address.
  QString email() const;
  QString referralCode() const { return model_->referralCode().value_or(QString()); }
  // A link that is present but empty counts as none.
  bool hasReferralWebLink() const;
  QString errorMessage() const { return model_->errorMessage().value_or(QString()); }
  bool isLoggingOut() const { return model_->isLoggingOut(); }
  bool isLoggingOutAllDevices() const { return model_->isLoggingOutAllDevices(); }

  // The page's language: the labels follow it.
  Q_INVOKABLE void setRussian(bool russian);
  // The countdown belongs to the model: destroying this object detaches the listener but does not
  // stop it.
  Q_INVOKABLE void startCountdown() { model_->startCountdown(); }
  Q_INVOKABLE void stopCountdown() { model_->stopCountdown(); }
  Q_INVOKABLE void logout();
  Q_INVOKABLE void logoutAllDevices();
  Q_INVOKABLE bool copyReferralCode();

  // A reference to the member; copy the pointer to keep the model beyond this object's life.
  const std::shared_ptr<AccountViewModel>& model() const { return model_; }

 signals:
  // Sent by the model's listener, and directly by setRussian when the language really changes.
  void changed();

 private:
  // Shared, because a running sign-out also holds the model and may finish after this object is
  // gone.
  std::shared_ptr<AccountViewModel> model_;
  std::shared_ptr<platform::Clipboard> clipboard_;
};

}  // namespace qm::client::account
