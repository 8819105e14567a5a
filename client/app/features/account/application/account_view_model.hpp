#pragma once
// The account page's view model: the latest account and subscription
// snapshots the route hands it, every label the page shows derived from them
// (status, plan, expiry, countdown, progress, traffic, devices), the sign-out
// actions through the route's callbacks, and the referral code copy. It keeps
// no storage and calls no backend. Listeners hear every change until
// dispose; nothing is heard afterwards.

#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}
namespace qm::client::platform {
class Clipboard;
}

namespace qm::client::account {

enum class AccountDisplayStatus { active, grace, expired, suspended, deviceLimit, unknown };

// "active", "grace", "expired", "suspended", "deviceLimit", "unknown".
QString displayStatusName(AccountDisplayStatus status);

// How the person signed in.
enum class AuthMethod { browserAuth, activationCode, unknown };

using AccountAsyncCallback = std::function<QCoro::Task<void>()>;

struct AccountViewModelInputs {
  std::optional<AccountSnapshot> account{};
  bool isStale = false;
  AccountAsyncCallback onLogout{};
  // Empty: signing out everywhere fails with the view model's error text.
  AccountAsyncCallback onLogoutAllDevices{};
  std::optional<QString> referralCode{};
  std::optional<QString> referralWebLink{};
  std::optional<subscription::SubscriptionSnapshot> subscription{};
};

// The date as the account page writes it, in local time: day, month name
// (Russian in the genitive), year: "16 January 2027", "16 января 2027".
QString formatAccountDate(UtcMicros instant, bool russian);

// 1 GiB and above in GB (one decimal below 10), else whole MB.
QString formatAccountBytes(std::int64_t bytes, bool russian);

// "Quellmark" and the plan's name: "Quellmark 3 months", "Quellmark PRO".
QString accountPlanName(const std::optional<QString>& planCode, bool russian);

// Made with make_shared: a running sign-out holds the view model itself.
class AccountViewModel : public std::enable_shared_from_this<AccountViewModel> {
 public:
  // `scheduler` gives the time and the countdown's timer; it outlives the
  // view model.
  AccountViewModel(AccountViewModelInputs inputs, Scheduler& scheduler);
  ~AccountViewModel();
  AccountViewModel(const AccountViewModel&) = delete;
  AccountViewModel& operator=(const AccountViewModel&) = delete;

  void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

  void updateAccount(std::optional<AccountSnapshot> account, bool isStale);
  // Restarts a requested countdown so that it follows the new expiry.
  void updateSubscription(std::optional<subscription::SubscriptionSnapshot> subscription,
                          bool isStale);
  void updateReferralCode(std::optional<QString> code, std::optional<QString> webLink);
  void updateAuthMethod();
  // Takes the object's language when its locale differs; does not notify.
  void updateLocalizations(const l10n::AppLocalizations& localizations);

  void startCountdown();
  void stopCountdown();
  void dispose();

  // Sign-out failures become errorMessage; a second call while one runs
  // does nothing.
  QCoro::Task<void> logout();
  QCoro::Task<void> logoutAllDevices();
  // The referral link, else the code, onto the clipboard; false (the
  // clipboard untouched) when there is neither.
  bool copyReferralCode(platform::Clipboard& clipboard) const;

  const std::optional<AccountSnapshot>& account() const { return account_; }
  const std::optional<subscription::SubscriptionSnapshot>& subscription() const {
    return subscription_;
  }
  bool isStale() const { return isStale_; }
  const std::optional<QString>& referralCode() const { return referralCode_; }
  const std::optional<QString>& referralWebLink() const { return referralWebLink_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  bool isLoggingOut() const { return isLoggingOut_; }
  bool isLoggingOutAllDevices() const { return isLoggingOutAllDevices_; }
  bool isRussian() const { return russian_; }
  bool isCountdownRunning() const { return countdownTimer_.has_value(); }
  bool disposed() const { return disposed_; }

  AccountDisplayStatus displayStatus() const;
  QString planNameLabel() const;
  QString planSubtitle() const;
  QString expiryLabel() const;
  std::optional<QString> graceDeadlineLabel() const;
  std::optional<std::int64_t> daysRemaining() const;
  std::optional<std::int64_t> totalDays() const;
  double progressFraction() const;
  QString remainingDaysLabel() const;
  std::optional<QString> countdownLabel() const;
  network::ClientTrafficState trafficState() const;
  bool hasKnownTraffic() const;
  QString trafficLabel() const;
  QString deviceUsageLabel() const;
  QList<DeviceSnapshot> activeDevices() const;
  QList<DeviceSnapshot> activeSessionDevices() const;
  bool canLogoutAllDevices() const;
  bool isNeverSubscribed() const;
  QString helpUrl() const;
  bool hasHelpUrl() const { return !helpUrl().isEmpty(); }
  bool hasManageUrl() const;

 private:
  static QCoro::Task<void> runLogout(std::shared_ptr<AccountViewModel> self, bool allDevices);
  bool deviceLimitIsAuthoritative() const;
  void notify();

  Scheduler* scheduler_;
  std::optional<AccountSnapshot> account_;
  std::optional<subscription::SubscriptionSnapshot> subscription_;
  bool isStale_ = false;
  std::optional<QString> referralCode_;
  std::optional<QString> referralWebLink_;
  AccountAsyncCallback onLogout_;
  AccountAsyncCallback onLogoutAllDevices_;
  QString localeName_ = QStringLiteral("ru");
  bool russian_ = true;
  bool isLoggingOut_ = false;
  bool isLoggingOutAllDevices_ = false;
  std::optional<QString> errorMessage_;
  std::optional<TimerHandle> countdownTimer_;
  bool countdownRequested_ = false;
  bool disposed_ = false;
  std::function<void()> listener_;
};

}  // namespace qm::client::account
