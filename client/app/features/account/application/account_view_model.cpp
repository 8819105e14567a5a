/*
 * Turns the account and subscription snapshots into the status, labels and numbers of the account
 * page, and runs its two sign-out actions. The update methods store new data and most then call
 * the listener, which is expected to read the labels again; labels are worked out on each call and
 * not cached. displayStatus is the gate for several of them: any answer but unknown also proves
 * that a subscription is present, so they read it without another check. The countdown timer
 * changes no data and just calls the listener, and dispose ends both timer and listener.
 */
#include "client/app/features/account/application/account_view_model.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <array>

#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/iso8601.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::account {
namespace {

using std::chrono::microseconds;
using subscription::SubscriptionStatus;

// Instants are subtracted as whole microseconds, so the day, hour and minute sizes are kept in
// that unit too.
constexpr std::int64_t kMicrosPerMinute = 60LL * 1'000'000;
constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;

QString text(bool russian, const char16_t* en, const char16_t* ru) {
  return QString::fromUtf16(russian ? ru : en);
}

// None, an empty string and one of spaces alone count as the same.
bool isBlank(const std::optional<QString>& value) {
  return !value || value->trimmed().isEmpty();
}

}  // namespace

// The switch has no default, so a compiler can warn when a new status is not handled.
QString displayStatusName(AccountDisplayStatus status) {
  switch (status) {
    case AccountDisplayStatus::active:
      return QStringLiteral("active");
    case AccountDisplayStatus::grace:
      return QStringLiteral("grace");
    case AccountDisplayStatus::expired:
      return QStringLiteral("expired");
    case AccountDisplayStatus::suspended:
      return QStringLiteral("suspended");
    case AccountDisplayStatus::deviceLimit:
      return QStringLiteral("deviceLimit");
    case AccountDisplayStatus::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// The day is taken in the device's local time zone, so one instant can show as different dates:
// 22:30 UTC is already the next day at UTC+3.
QString formatAccountDate(UtcMicros instant, bool russian) {
  static constexpr std::array<const char16_t*, 12> kEnglish = {
      u"January", u"February", u"March",     u"April",   u"May",      u"June",
      u"July",    u"August",   u"September", u"October", u"November", u"December"};
  static constexpr std::array<const char16_t*, 12> kRussianGenitive = {
      u"января", u"февраля", u"марта",    u"апреля",  u"мая",    u"июня",
      u"июля",   u"августа", u"сентября", u"октября", u"ноября", u"декабря"};
  // Rounds down instead of towards zero, so an instant just before the epoch stays before it: -1
  // microsecond becomes -1 ms, not 0.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(instant.time_since_epoch());
  const QDate date =
      QDateTime::fromMSecsSinceEpoch(ms.count(), QTimeZone::utc()).toLocalTime().date();
  // Must come before the table lookup: an invalid date has month 0, and the index would wrap
  // around to a huge value.
  if (!date.isValid()) return QStringLiteral("—");
  const auto month = static_cast<std::size_t>(date.month() - 1);
  const QString name = QString::fromUtf16(russian ? kRussianGenitive[month] : kEnglish[month]);
  return QStringLiteral("%1 %2 %3").arg(date.day()).arg(name).arg(date.year());
}

// Sizes are divided by powers of 1024 although the labels say GB and MB. 1,610,612,736 bytes give
// "1.5 GB", 10 times 1,073,741,824 give "10 GB", and 536,870,912 give "512 MB".
QString formatAccountBytes(std::int64_t bytes, bool russian) {
  const double gib = static_cast<double>(bytes) / 1073741824.0;
  if (gib >= 1) {
    // The choice of one decimal or none is made before rounding, so 9.96 prints as "10.0".
    return QString::number(gib, 'f', gib < 10 ? 1 : 0) + text(russian, u" GB", u" ГБ");
  }
  const double mib = static_cast<double>(bytes) / 1048576.0;
  return QString::number(mib, 'f', 0) + text(russian, u" MB", u" МБ");
}

QString accountPlanName(const std::optional<QString>& planCode, bool russian) {
  if (!planCode || planCode->isEmpty()) return QStringLiteral("Quellmark");
  struct Name {
    const char16_t* code;
    const char16_t* en;
    const char16_t* ru;
  };
  static constexpr std::array<Name, 5> kNames = {{{u"m1", u"1 month", u"1 месяц"},
                                                  {u"m3", u"3 months", u"3 месяца"},
                                                  {u"m6", u"6 months", u"6 месяцев"},
                                                  {u"y1", u"1 year", u"1 год"},
                                                  {u"t24", u"24 hours", u"24 часа"}}};
  // An unknown code is shown in capitals, "vip" as "VIP". The lookup below is case-sensitive, so
  // "m1" becomes "1 month" while "M1" stays as it is.
  QString name = planCode->toUpper();
  for (const Name& entry : kNames) {
    if (*planCode == QString::fromUtf16(entry.code)) name = text(russian, entry.en, entry.ru);
  }
  return QStringLiteral("Quellmark ") + name;
}

// The scheduler is kept as a plain pointer and not owned, so it must outlive this object. No timer
// starts until startCountdown is called.
AccountViewModel::AccountViewModel(AccountViewModelInputs inputs, Scheduler& scheduler)
    : scheduler_(&scheduler),
      account_(std::move(inputs.account)),
      subscription_(std::move(inputs.subscription)),
      isStale_(inputs.isStale),
      referralCode_(std::move(inputs.referralCode)),
      referralWebLink_(std::move(inputs.referralWebLink)),
      onLogout_(std::move(inputs.onLogout)),
      onLogoutAllDevices_(std::move(inputs.onLogoutAllDevices)) {}

AccountViewModel::~AccountViewModel() {
  if (countdownTimer_) countdownTimer_->cancel();
}

// After dispose this does nothing, so a sign-out that ends late still updates its fields but calls
// no one.
void AccountViewModel::notify() {
  if (disposed_ || !listener_) return;
  // A copy: the listener may replace itself.
  const auto listener = listener_;
  listener();
}

// One stale flag serves both the account and the subscription: whichever update comes last sets it
// for both.
void AccountViewModel::updateAccount(std::optional<AccountSnapshot> account, bool isStale) {
  account_ = std::move(account);
  isStale_ = isStale;
  notify();
}

void AccountViewModel::updateSubscription(
    std::optional<subscription::SubscriptionSnapshot> subscription, bool isStale) {
  subscription_ = std::move(subscription);
  isStale_ = isStale;
  // The new subscription may have gained or lost its expiry, so a running countdown is set up
  // again. The request flag keeps an update from starting one that nobody asked for.
  if (!disposed_ && countdownRequested_) startCountdown();
  notify();
}

// Both values are replaced together, so passing none for the link forgets the earlier link.
void AccountViewModel::updateReferralCode(std::optional<QString> code,
                                          std::optional<QString> webLink) {
  referralCode_ = std::move(code);
  referralWebLink_ = std::move(webLink);
  notify();
}

// Stores nothing; it just makes the listener read the page's values again.
void AccountViewModel::updateAuthMethod() {
  notify();
}

// The listener is not called here, so the new language appears when the labels are next read.
void AccountViewModel::updateLocalizations(const l10n::AppLocalizations& localizations) {
  const QString name = localizations.localeName();
  if (name == localeName_) return;
  localeName_ = name;
  russian_ = localizations.isRussian();
}

void AccountViewModel::startCountdown() {
  if (countdownTimer_) countdownTimer_->cancel();
  countdownTimer_.reset();
  // Set before the expiry check: if there is no expiry yet, a later updateSubscription sees the
  // request and tries again.
  countdownRequested_ = true;
  if (!subscription_ || !subscription_->expiresAt) return;
  // The timer is cancelled by stopCountdown, dispose and the destructor, so
  // it never outlives the view model.
  countdownTimer_ = scheduler_->periodic(std::chrono::seconds{30}, [this] { notify(); });
}

// Clearing the request also stops later subscription updates from starting the timer again.
void AccountViewModel::stopCountdown() {
  countdownRequested_ = false;
  if (countdownTimer_) countdownTimer_->cancel();
  countdownTimer_.reset();
}

void AccountViewModel::dispose() {
  stopCountdown();
  disposed_ = true;
  listener_ = nullptr;
}

QCoro::Task<void> AccountViewModel::logout() {
  return runLogout(shared_from_this(), false);
}

QCoro::Task<void> AccountViewModel::logoutAllDevices() {
  return runLogout(shared_from_this(), true);
}

// Static, and holding the view model by shared pointer, so the object and the `busy` reference
// into it stay valid while the callback is awaited.
QCoro::Task<void> AccountViewModel::runLogout(std::shared_ptr<AccountViewModel> self,
                                              bool allDevices) {
  // The two sign-outs have separate flags: a second press of the same action returns at once, but
  // one action does not block the other.
  bool& busy = allDevices ? self->isLoggingOutAllDevices_ : self->isLoggingOut_;
  if (busy) co_return;
  busy = true;
  // The old error goes before the listener is called, so the page does not show it beside the new
  // busy state.
  self->errorMessage_.reset();
  self->notify();
  const AccountAsyncCallback callback = allDevices ? self->onLogoutAllDevices_ : self->onLogout_;
  // A missing callback counts as a failure and leads to the same message as one that throws.
  bool failed = !callback;
  if (callback) {
    try {
      co_await callback();
    } catch (...) {
      failed = true;
    }
  }
  if (failed) {
    self->errorMessage_ =
        allDevices ? text(self->russian_,
                          u"Couldn’t sign out on all devices. Check your internet and try again.",
                          u"Не удалось выйти со всех устройств. Проверьте интернет и попробуйте "
                          u"снова.")
                   : text(self->russian_, u"Couldn’t sign out. Check your internet and try again.",
                          u"Не удалось выйти. Проверьте интернет и попробуйте снова.");
  }
  // Reset before the last call to the listener, so it sees the finished state and any error
  // message together. The exception is not passed on; errorMessage_ is the sign of failure.
  busy = false;
  self->notify();
}

bool AccountViewModel::copyReferralCode(platform::Clipboard& clipboard) const {
  // The web link is preferred to the bare code, and the choice goes by presence, not by content.
  const std::optional<QString>& value = referralWebLink_ ? referralWebLink_ : referralCode_;
  if (!value || value->isEmpty()) return false;
  clipboard.setText(*value);
  return true;
}

// Tells whether this very device is the one left without a slot. Missing or doubtful evidence
// gives false, and the status then stays active. With a limit of 3 and 3 devices counted, the
// answer is true when this device's id is not among the active ones, and false when it holds one
// of the slots. The subscription must be present; displayStatus checks that before calling.
bool AccountViewModel::deviceLimitIsAuthoritative() const {
  const auto& s = *subscription_;
  if (s.usageDegraded == true || !s.deviceLimit || *s.deviceLimit <= 0) return false;
  if (!s.activeDeviceCount || *s.activeDeviceCount < *s.deviceLimit) return false;
  if (!account_ || account_->deviceInventorySource != DeviceInventorySource::panelHardwareId) {
    return false;
  }
  if (!account_->currentDeviceId || account_->currentDeviceId->isEmpty()) return false;
  // Two kinds of id are involved: the client's own id finds this device among the session devices,
  // and the deviceId of that entry is then looked up in the active list.
  const auto current = std::find_if(
      account_->sessionDevices.cbegin(), account_->sessionDevices.cend(),
      [&](const DeviceSnapshot& d) { return d.clientDeviceId == *account_->currentDeviceId; });
  if (current == account_->sessionDevices.cend()) return false;
  const QString deviceId = current->deviceId.trimmed();
  if (deviceId.isEmpty()) return false;
  const auto active = account_->activeDevices();
  return std::none_of(active.cbegin(), active.cend(),
                      [&](const DeviceSnapshot& d) { return d.deviceId == deviceId; });
}

AccountDisplayStatus AccountViewModel::displayStatus() const {
  if (!subscription_) return AccountDisplayStatus::unknown;
  const auto& s = *subscription_;
  const bool accessVerified = isStale_ ? false : s.verified;
  // Stale or unverified data is not enough by itself, but an explicit canConnect of true lets the
  // stored status through. An absent canConnect does not.
  if (!accessVerified && s.canConnect != true) return AccountDisplayStatus::unknown;
  switch (s.status) {
    case SubscriptionStatus::revoked:
      return AccountDisplayStatus::suspended;
    case SubscriptionStatus::expired:
      return AccountDisplayStatus::expired;
    case SubscriptionStatus::grace:
      return AccountDisplayStatus::grace;
    case SubscriptionStatus::active:
      // The device limit refines the active status alone; a grace or expired subscription keeps
      // its own status even when its slots are full.
      return deviceLimitIsAuthoritative() ? AccountDisplayStatus::deviceLimit
                                          : AccountDisplayStatus::active;
    case SubscriptionStatus::unknown:
      break;
  }
  return AccountDisplayStatus::unknown;
}

QString AccountViewModel::planNameLabel() const {
  return accountPlanName(subscription_ ? subscription_->planCode : std::nullopt, russian_);
}

QString AccountViewModel::planSubtitle() const {
  switch (displayStatus()) {
    case AccountDisplayStatus::active:
      return text(russian_, u"Premium subscription", u"Премиум-подписка");
    case AccountDisplayStatus::grace:
      return text(russian_, u"Grace period", u"Льготный период");
    case AccountDisplayStatus::expired:
      return text(russian_, u"Plan ended", u"Подписка закончилась");
    case AccountDisplayStatus::suspended:
      return text(russian_, u"Access suspended", u"Доступ приостановлен");
    case AccountDisplayStatus::deviceLimit:
      return text(russian_, u"All device slots in use", u"Все места заняты");
    case AccountDisplayStatus::unknown:
      break;
  }
  // An unknown status is split here: an explicit canConnect of false gives the connection message,
  // while an absent or true value gives the neutral text.
  if (subscription_ && subscription_->canConnect == false) {
    return text(russian_, u"No connection to Quellmark. Try again in a moment.",
                u"Нет связи с Quellmark. Повторите чуть позже.");
  }
  return text(russian_, u"Subscription", u"Подписка");
}

QString AccountViewModel::expiryLabel() const {
  const QString checking = text(russian_, u"Checking expiry…", u"Уточняем срок…");
  // Also covers a missing subscription, which makes the dereference below valid.
  if (displayStatus() == AccountDisplayStatus::unknown) return checking;
  const auto& s = *subscription_;
  // The expiry state outranks the stored date. Expired is announced from fresh, verified data;
  // otherwise the label still says that it is checking. Active and grace go on to the date.
  if (s.subscriptionState) {
    switch (s.subscriptionState->expiryState) {
      case network::ClientExpiryState::expired:
        return !isStale_ && s.verified ? text(russian_, u"Access expired", u"Доступ истёк")
                                       : checking;
      case network::ClientExpiryState::unknown:
      case network::ClientExpiryState::stale:
        return checking;
      case network::ClientExpiryState::active:
      case network::ClientExpiryState::grace:
        break;
    }
  }
  return s.expiresAt ? formatAccountDate(*s.expiresAt, russian_) : QStringLiteral("—");
}

std::optional<QString> AccountViewModel::graceDeadlineLabel() const {
  // The status is tested first: grace implies that a subscription is present, so graceUntil can be
  // read.
  if (displayStatus() != AccountDisplayStatus::grace || !subscription_->graceUntil) {
    return std::nullopt;
  }
  return formatAccountDate(*subscription_->graceUntil, russian_);
}

std::optional<std::int64_t> AccountViewModel::daysRemaining() const {
  if (displayStatus() == AccountDisplayStatus::unknown || !subscription_->expiresAt) {
    return std::nullopt;
  }
  // Whole days, with the rest dropped: 36 hours left give 1, and 23 hours give 0. An expiry in the
  // past would be negative and is raised to 0.
  const std::int64_t left = microsBetween(scheduler_->nowUtc(), *subscription_->expiresAt);
  return std::max<std::int64_t>(0, left / kMicrosPerDay);
}

// The length of the whole period, taken from the two dates alone, so the status and the clock play
// no part. It can be zero or negative if the dates are equal or reversed.
std::optional<std::int64_t> AccountViewModel::totalDays() const {
  if (!subscription_ || !subscription_->startedAt || !subscription_->expiresAt) {
    return std::nullopt;
  }
  return microsBetween(*subscription_->startedAt, *subscription_->expiresAt) / kMicrosPerDay;
}

double AccountViewModel::progressFraction() const {
  const auto remaining = daysRemaining();
  const auto total = totalDays();
  // Guards the division against an empty or reversed period. 12 days left of 30 give 0.4; the
  // clamp holds the result at 1 when more days are left than the period has.
  if (!remaining || !total || *total <= 0) return 0;
  return std::clamp(static_cast<double>(*remaining) / static_cast<double>(*total), 0.0, 1.0);
}

QString AccountViewModel::remainingDaysLabel() const {
  const auto remaining = daysRemaining();
  const auto total = totalDays();
  if (!remaining || !total) return QStringLiteral("—");
  return russian_ ? QStringLiteral("%1 из %2 дней").arg(*remaining).arg(*total)
                  : QStringLiteral("%1 of %2 days").arg(*remaining).arg(*total);
}

std::optional<QString> AccountViewModel::countdownLabel() const {
  if (!subscription_) return std::nullopt;
  const auto& s = *subscription_;
  // Reads the raw subscription status, not displayStatus, so staleness and verification do not
  // affect the countdown.
  if (s.status != SubscriptionStatus::active && s.status != SubscriptionStatus::grace) {
    return std::nullopt;
  }
  // In grace the countdown runs to the grace deadline, and to the expiry if no deadline is given.
  const auto end =
      s.status == SubscriptionStatus::grace && s.graceUntil ? s.graceUntil : s.expiresAt;
  if (!end) return std::nullopt;
  const std::int64_t left = microsBetween(scheduler_->nowUtc(), *end);
  // A passed deadline gives no label, while exactly zero left still gives "0 min".
  if (left < 0) return std::nullopt;
  // The two largest useful units are shown. 26 hours 10 minutes give "1 d 2 h" with the minutes
  // dropped, 2 hours 5 minutes give "2 h 05 min", and 45 minutes give "45 min".
  const std::int64_t days = left / kMicrosPerDay;
  const std::int64_t hours = (left % kMicrosPerDay) / kMicrosPerHour;
  const std::int64_t minutes = (left % kMicrosPerHour) / kMicrosPerMinute;
  if (days > 0) {
    return russian_ ? QStringLiteral("%1 дн %2 ч").arg(days).arg(hours)
                    : QStringLiteral("%1 d %2 h").arg(days).arg(hours);
  }
  if (hours < 1) {
    return russian_ ? QStringLiteral("%1 мин").arg(minutes) : QStringLiteral("%1 min").arg(minutes);
  }
  // Pads the minutes to two digits, so 5 becomes "05" beside the hours.
  const QString mm = QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
  return russian_ ? QStringLiteral("%1 ч %2 мин").arg(hours).arg(mm)
                  : QStringLiteral("%1 h %2 min").arg(hours).arg(mm);
}

// Staleness is judged before the stored state, so old or unverified figures are not shown as
// current. Any result but stale or unknown comes from the subscription state, which therefore
// exists.
network::ClientTrafficState AccountViewModel::trafficState() const {
  if (isStale_ || !subscription_ || !subscription_->verified) {
    return network::ClientTrafficState::stale;
  }
  return subscription_->subscriptionState ? subscription_->subscriptionState->trafficState
                                          : network::ClientTrafficState::unknown;
}

bool AccountViewModel::hasKnownTraffic() const {
  const auto state = trafficState();
  return state == network::ClientTrafficState::unlimited ||
         state == network::ClientTrafficState::bounded;
}

QString AccountViewModel::trafficLabel() const {
  switch (trafficState()) {
    case network::ClientTrafficState::expired:
      return text(russian_, u"Access expired", u"Доступ истёк");
    case network::ClientTrafficState::unlimited:
      return text(russian_, u"Unlimited", u"Безлимит");
    case network::ClientTrafficState::unknown:
    case network::ClientTrafficState::stale:
      return text(russian_, u"Checking traffic…", u"Уточняем трафик…");
    case network::ClientTrafficState::bounded:
      break;
  }
  // Bounded implies a subscription state (trafficState above).
  const auto& state = *subscription_->subscriptionState;
  // An absent limit does not equal 0, so this line is for a limit really given as zero.
  if (state.limitBytes == 0) return text(russian_, u"Traffic limit: 0", u"Лимит трафика: 0");
  if (!state.limitBytes || !state.usedBytes) {
    return text(russian_, u"Traffic limit: ", u"Лимит трафика: ") +
           formatAccountBytes(state.limitBytes.value_or(0), russian_);
  }
  // With both figures the label reads like "Traffic: 1.5 GB of 10 GB"; each part picks its own
  // unit.
  return text(russian_, u"Traffic: ", u"Трафик: ") +
         formatAccountBytes(*state.usedBytes, russian_) + text(russian_, u" of ", u" из ") +
         formatAccountBytes(*state.limitBytes, russian_);
}

QString AccountViewModel::deviceUsageLabel() const {
  const auto limit = subscription_ ? subscription_->deviceLimit : std::nullopt;
  // Degraded usage means that the count is not shown: the label gives the limit alone, as in "up
  // to 5".
  if (subscription_ && subscription_->usageDegraded == true) {
    if (!limit) return text(russian_, u"Checking devices…", u"Уточняем устройства…");
    return text(russian_, u"up to ", u"до ") + QString::number(*limit);
  }
  // The subscription's own count is preferred, then the number of active devices in the account,
  // then 0. A count of 2 reads "2 of 5" with a limit of 5, and plain "2" without one.
  const std::int64_t count =
      subscription_ && subscription_->activeDeviceCount
          ? *subscription_->activeDeviceCount
          : static_cast<std::int64_t>(account_ ? account_->activeDevices().size() : 0);
  if (!limit) return QString::number(count);
  return QString::number(count) + text(russian_, u" of ", u" из ") + QString::number(*limit);
}

QList<DeviceSnapshot> AccountViewModel::activeDevices() const {
  return account_ ? account_->activeDevices() : QList<DeviceSnapshot>{};
}

QList<DeviceSnapshot> AccountViewModel::activeSessionDevices() const {
  return account_ ? account_->activeSessionDevices() : QList<DeviceSnapshot>{};
}

// Takes at least two active sessions; without an account the list is empty and the answer is
// false.
bool AccountViewModel::canLogoutAllDevices() const {
  return activeSessionDevices().size() > 1;
}

// Tells a person who has had no plan from one whose plan ran out: both have the expired status,
// but the second still has a plan code or an expiry date. Stale or unverified data gives false.
bool AccountViewModel::isNeverSubscribed() const {
  if (!subscription_ || isStale_) return false;
  const auto& s = *subscription_;
  return s.verified && s.status == SubscriptionStatus::expired && isBlank(s.planCode) &&
         !s.expiresAt;
}

QString AccountViewModel::helpUrl() const {
  if (account_ && !isBlank(account_->helpUrl)) return account_->helpUrl->trimmed();
  // The view is converted with its length, since a string_view need not end in a null character.
  const std::string_view base = build::kClientWebBaseUrl;
  return platform::ClientRecoveryLinks::fromWebBase(
             QString::fromUtf8(base.data(), static_cast<qsizetype>(base.size())), std::nullopt)
      .supportUrl;
}

// Tests that an address is present, not that it may be opened; AccountLinks checks that when the
// page is requested.
bool AccountViewModel::hasManageUrl() const {
  return account_ && account_->manageUrl && !account_->manageUrl->isEmpty();
}

}  // namespace qm::client::account
