/*
 * Drives the devices sheet: reloading the list, claiming a place for this device, releasing
 * another one and buying an extra place, plus the texts for each device row. Backend calls and
 * confirmations come in as operations, and this code decides their order. User actions pass
 * through run, which allows one at a time, turns exceptions into a message and notifies before and
 * after. Release and purchase keep a pending action between attempts, so that a retry after an
 * unclear failure repeats the same operation. Coroutines hold the model by shared pointer and
 * check after waiting whether the sheet is still shown.
 */
#include "client/app/features/account/application/devices_sheet_model.hpp"

#include <QDateTime>
#include <QTimeZone>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/plan_catalog.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::account {
namespace {

using network::ControlPlaneException;
using subscription::DeviceAppType;

// Call sites pass English first and Russian second, though the flag asks for Russian.
QString pick(bool russian, const char16_t* en, const char16_t* ru) {
  return QString::fromUtf16(russian ? ru : en);
}

// A 4xx that the same request will meet again: the kept action is dropped so
// that the next attempt is a new operation. Timeouts and rate limits are not.
bool isRejection(const ControlPlaneException& e) {
  // For example 409 is a rejection, while 408, 429 and 503 leave the outcome open and keep the
  // action.
  const int status = e.statusCode();
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

// The reply's machine code: the upper-case API code, else the body's `code`,
// else its `error` text; lower-cased. Balance failures come back as
// lower-case "insufficient_funds", which only the body holds.
QString errorCodeOf(const ControlPlaneException& e) {
  if (const auto code = e.apiErrorCode()) return code->toLower();
  const auto body = e.jsonBody();
  if (!body || !body->is_object()) return {};
  for (const char* key : {"code", "error"}) {
    const auto it = body->find(key);
    // A key whose value is not a string is passed over: {"code": 12, "error": "Not_Found"} gives
    // "not_found".
    if (it != body->end() && it->is_string()) {
      return QString::fromStdString(it->get<std::string>()).toLower();
    }
  }
  return {};
}

}  // namespace

// Takes the first package in list order that adds exactly one slot and has a usable price; amounts
// are not compared, so the caller's order decides. Within a package the preferred currency wins,
// then RUB, then the first usable price. With USD and RUB on offer and EUR preferred, the result
// is RUB.
std::optional<DeviceAddonOffer> cheapestDeviceAddonOffer(
    const QList<DeviceAddonPackage>& packages, const std::optional<QString>& preferredCurrency) {
  for (const DeviceAddonPackage& package : packages) {
    if (package.deviceSlots != 1) continue;
    const DeviceAddonPrice* preferred = nullptr;
    const DeviceAddonPrice* rub = nullptr;
    const DeviceAddonPrice* any = nullptr;
    for (const DeviceAddonPrice& price : package.currencies) {
      // Prices marked unavailable or lacking an amount can never be offered.
      if (!price.available || !price.amountMinor) continue;
      if (!preferred && preferredCurrency && price.currencyCode == *preferredCurrency) {
        preferred = &price;
      }
      if (!rub && price.currencyCode == u"RUB") rub = &price;
      if (!any) any = &price;
    }
    const DeviceAddonPrice* chosen = preferred ? preferred : rub ? rub : any;
    // A one-slot package without a usable price does not end the search; the next package is
    // tried.
    if (chosen) return DeviceAddonOffer{package, *chosen};
  }
  return std::nullopt;
}

// Each unit is cut down to whole numbers, never rounded: 119 minutes gives hours = 1 and reads "1
// hr ago", and 47 hours reads "1 d ago". From 30 days on a calendar date is written instead.
QString formatDeviceLastSeen(bool russian, const QLocale& locale, UtcMicros time, UtcMicros now) {
  const std::int64_t elapsed = microsBetween(time, now);
  const std::int64_t minutes = elapsed / (60LL * 1'000'000);
  const std::int64_t hours = minutes / 60;
  const std::int64_t days = hours / 24;
  // A negative elapsed time, as from clocks that disagree, also lands here.
  if (minutes < 5) return pick(russian, u"Now", u"Сейчас");
  if (hours < 1) return QString::number(minutes) + pick(russian, u" min ago", u" мин. назад");
  if (days < 1) return QString::number(hours) + pick(russian, u" hr ago", u" ч. назад");
  if (days < 30) return QString::number(days) + pick(russian, u" d ago", u" дн. назад");
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  // The day is taken in local time: 22:30 UTC at an offset of +3 hours falls on the next date.
  const QDate date =
      QDateTime::fromMSecsSinceEpoch(ms.count(), QTimeZone::utc()).toLocalTime().date();
  // The medium date with year, abbreviated month and day.
  return locale.toString(date,
                         russian ? QStringLiteral("d MMM yyyy") : QStringLiteral("MMM d, yyyy"));
}

// A name that is not blank wins; otherwise the device class, compared without regard to case or
// outer spaces, picks a generic label.
QString deviceDisplayName(bool russian, const Device& device) {
  if (device.name && !device.name->trimmed().isEmpty()) return device.name->trimmed();
  const QString kind = device.deviceClass.trimmed().toUpper();
  if (kind == u"ANDROID") return pick(russian, u"Android device", u"Android-устройство");
  if (kind == u"IOS" || kind == u"IPADOS" || kind == u"IPHONE" || kind == u"IPAD") {
    return pick(russian, u"iPhone or iPad", u"iPhone или iPad");
  }
  if (kind == u"WINDOWS") return pick(russian, u"Windows PC", u"Windows-компьютер");
  if (kind == u"MACOS" || kind == u"MAC") return QStringLiteral("Mac");
  if (kind == u"LINUX") return pick(russian, u"Linux computer", u"Linux-компьютер");
  return pick(russian, u"Device", u"Устройство");
}

// The labels of apps other than quellmark, which the release confirmation receives.
QStringList deviceOtherApps(const Device& device) {
  QStringList out;
  for (const auto& app : device.apps) {
    if (app.app != DeviceAppType::quellmark) out.append(app.appLabel);
  }
  return out;
}

// Apps are listed only when they tell something: two different labels, or an app other than
// quellmark. A device with quellmark alone, last active 3 hours ago, reads just "3 hr ago". The
// current device gets no activity time, so the result may be empty.
QString deviceSubtitle(bool russian, const QLocale& locale, const Device& device, UtcMicros now) {
  QStringList labels;
  bool foreign = false;
  for (const auto& app : device.apps) {
    if (!labels.contains(app.appLabel)) labels.append(app.appLabel);
    if (app.app != DeviceAppType::quellmark) foreign = true;
  }
  QStringList parts;
  if (labels.size() >= 2 || foreign) parts.append(labels.join(QStringLiteral(", ")));
  if (device.lastActivityAt && !device.isCurrent) {
    parts.append(formatDeviceLastSeen(russian, locale, *device.lastActivityAt, now));
  }
  return parts.join(QStringLiteral(" · "));
}

// Tells whether this device can hold a place: it already does, the limit is 0, or at least one
// place is free. A missing snapshot gives false, and a missing free count is taken as 0.
bool devicesSnapshotHasPlace(const std::optional<DevicesSnapshot>& snapshot) {
  if (!snapshot) return false;
  for (const Device& device : snapshot->devices) {
    if (device.isCurrent) return true;
  }
  return snapshot->deviceLimit == 0 || snapshot->available.value_or(0) > 0;
}

DevicesSheetModel::DevicesSheetModel(DevicesSheetOperations operations, bool deviceLimitMode,
                                     bool russian)
    : ops_(std::move(operations)), deviceLimitMode_(deviceLimitMode), russian_(russian) {}

QString DevicesSheetModel::text(const char16_t* en, const char16_t* ru) const {
  return pick(russian_, en, ru);
}

void DevicesSheetModel::notify() {
  if (!shown_ || !listener_) return;
  // Called through a copy because the listener may call close, which clears listener_ and would
  // destroy the function while it runs.
  const auto listener = listener_;
  listener();
}

void DevicesSheetModel::setDevices(std::optional<DevicesSnapshot> devices) {
  devices_ = std::move(devices);
  notify();
}

void DevicesSheetModel::setPackages(QList<DeviceAddonPackage> packages) {
  packages_ = std::move(packages);
  notify();
}

void DevicesSheetModel::setPreferredCurrency(std::optional<QString> currency) {
  preferredCurrency_ = std::move(currency);
  notify();
}

// Does not cancel a running operation. It clears shown_, which the coroutines check before they
// touch the sheet's state again, and drops the pending actions and the listener.
void DevicesSheetModel::close() {
  shown_ = false;
  pendingRelease_.reset();
  pendingPurchase_.reset();
  listener_ = nullptr;
}

std::optional<DeviceAddonOffer> DevicesSheetModel::cheapestOffer() const {
  return cheapestDeviceAddonOffer(packages_, preferredCurrency_);
}

QCoro::Task<void> DevicesSheetModel::retryLoad() {
  // The static coroutine takes the shared pointer as a parameter, so its frame keeps the model
  // alive across the waits.
  return retryLoadIn(shared_from_this());
}

// Unlike the actions under run, a failed reload leaves no message.
QCoro::Task<void> DevicesSheetModel::retryLoadIn(std::shared_ptr<DevicesSheetModel> self) {
  if (self->busy_) co_return;
  self->busy_ = true;
  self->message_.reset();
  self->notify();
  try {
    self->ops_.invalidatePackages();
    const std::optional<DevicesSnapshot> fresh = co_await self->ops_.reloadDevices();
    // A reply that arrives after closing is not stored. While the sheet is shown, an empty reply
    // replaces the older list too.
    if (self->shown_) self->devices_ = fresh;
    // Decided on the fresh reply, so an empty one claims nothing.
    if (self->deviceLimitMode_ && devicesSnapshotHasPlace(fresh)) {
      co_await self->ops_.claimFreePlace();
    }
  } catch (...) {
    // The sheet shows whatever the devices hold.
  }
  if (self->shown_) {
    self->busy_ = false;
    self->notify();
  }
}

// The shared frame around connectHere, release and addPlace. The action and errorText are taken by
// value, so they live in this coroutine's frame until the action ends.
QCoro::Task<void> DevicesSheetModel::run(std::shared_ptr<DevicesSheetModel> self, Action action,
                                         ErrorText errorText) {
  // The sheet disables every action control while one runs; a call that
  // still arrives is dropped.
  if (self->busy_ || !self->shown_) co_return;
  self->busy_ = true;
  // Cleared before the action only, so a message the action sets itself, as releaseStep does, is
  // still there at the end.
  self->message_.reset();
  self->notify();
  try {
    co_await action(self);
  } catch (...) {
    // current_exception must be read inside the handler; errorText may rethrow it to tell failures
    // apart.
    if (self->shown_) self->message_ = errorText(std::current_exception());
  }
  if (self->shown_) {
    self->busy_ = false;
    self->releasingDeviceRef_.reset();
    self->notify();
  }
}

QCoro::Task<void> DevicesSheetModel::connectHere() {
  auto self = shared_from_this();
  Action action = [](std::shared_ptr<DevicesSheetModel> s) -> QCoro::Task<void> {
    // No captures: the model comes in as the parameter.
    co_await s->ops_.claimFreePlace();
    s->ops_.invalidateDevices();
  };
  // The text is chosen before the action starts and captured by value, so errorText needs no
  // access to the model.
  const QString failure = text(u"Couldn’t load devices", u"Не удалось загрузить устройства");
  ErrorText errorText = [failure](std::exception_ptr) { return failure; };
  return run(std::move(self), std::move(action), std::move(errorText));
}

QCoro::Task<void> DevicesSheetModel::release(Device device) {
  return releaseIn(shared_from_this(), std::move(device));
}

// Asks for confirmation first, naming the other apps on the device, and only then enters run.
QCoro::Task<void> DevicesSheetModel::releaseIn(std::shared_ptr<DevicesSheetModel> self,
                                               Device device) {
  if (self->busy_ || !device.canRelease) co_return;
  const bool confirmed = co_await self->ops_.confirmRelease(deviceOtherApps(device));
  // busy_ is not set while the confirmation is open, so another action may have started or the
  // sheet may have closed in the meantime; both are checked again.
  if (!confirmed || !self->shown_ || self->busy_) co_return;
  // Set before run so that its first notification already shows which device is being released;
  // run clears it at the end.
  self->releasingDeviceRef_ = device.deviceRef;
  const QString deviceRef = device.deviceRef;
  // This lambda is not a coroutine: it copies its capture into releaseStep's parameters, which
  // live in that coroutine's frame.
  Action action = [deviceRef](std::shared_ptr<DevicesSheetModel> s) {
    return releaseStep(std::move(s), deviceRef);
  };
  const QString failure = self->text(u"Couldn’t free the slot. Refresh and try again.",
                                     u"Не удалось освободить место. Обновите данные и попробуйте "
                                     u"снова.");
  ErrorText errorText = [failure](std::exception_ptr) { return failure; };
  co_await run(self, std::move(action), std::move(errorText));
}

QCoro::Task<void> DevicesSheetModel::releaseStep(std::shared_ptr<DevicesSheetModel> self,
                                                 QString deviceRef) {
  // A pending action for the same device is reused, so a retry after a timeout repeats that
  // operation; a different device begins a new one.
  if (!self->pendingRelease_ || self->pendingRelease_->deviceRef != deviceRef) {
    self->pendingRelease_ = self->ops_.beginRelease(deviceRef);
  }
  // Copied because close may reset pendingRelease_ while the request is under way.
  const DeviceReleaseAction action = *self->pendingRelease_;
  DeviceReleaseResult result;
  try {
    result = co_await self->ops_.release(action);
  } catch (const ControlPlaneException& e) {
    // After a rejection the next attempt begins anew. Other failures, including exceptions of
    // another type, keep the action for a retry.
    if (isRejection(e)) self->pendingRelease_.reset();
    throw;
  }
  self->pendingRelease_.reset();
  // The request succeeded but the place is not free yet, so the sheet says so instead of reporting
  // a failure.
  if (!result.released && self->shown_) {
    self->message_ = self->text(u"Removing the device. The place will free up in a few minutes.",
                                u"Устройство удаляется. Место освободится через несколько минут.");
  }
  self->ops_.invalidateDevices();
}

QCoro::Task<void> DevicesSheetModel::addPlace(DeviceAddonPackage package, DeviceAddonPrice price) {
  auto self = shared_from_this();
  Action action = [package, price](std::shared_ptr<DevicesSheetModel> s) {
    return addPlaceStep(std::move(s), package, price);
  };
  const QString funds = text(u"Not enough balance", u"Не хватает средств на балансе");
  const QString other =
      text(u"Couldn’t add a place. Try again.", u"Не удалось добавить место. Попробуйте ещё раз.");
  // Rethrows the stored exception to sort it by type: a control-plane error with code
  // "insufficient_funds" gets the balance text, and anything else the general one.
  ErrorText errorText = [funds, other](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const ControlPlaneException& e) {
      if (errorCodeOf(e) == u"insufficient_funds") return funds;
    } catch (...) {
    }
    return other;
  };
  return run(std::move(self), std::move(action), std::move(errorText));
}

// Quote, confirmation, purchase, in that order. The given price supplies only the currency; the
// amount the person confirms comes from the quote.
QCoro::Task<void> DevicesSheetModel::addPlaceStep(std::shared_ptr<DevicesSheetModel> self,
                                                  DeviceAddonPackage package,
                                                  DeviceAddonPrice price) {
  const DeviceAddonQuote quote = co_await self->ops_.quote(price.currencyCode, package.packageCode);
  if (!self->shown_) co_return;
  const QLocale locale(self->russian_ ? QLocale::Russian : QLocale::English);
  const QString priceText = plans::formatPlanMoney(locale, quote.currencyCode, quote.amountMinor);
  const bool confirmed = co_await self->ops_.confirmAddon(priceText);
  // Declining is a normal end: run clears busy_ and no message appears.
  if (!confirmed) co_return;
  // Reused only if both package and currency match the new quote, so switching from RUB to USD
  // begins a new purchase.
  if (!self->pendingPurchase_ || self->pendingPurchase_->packageCode != quote.packageCode ||
      self->pendingPurchase_->currencyCode != quote.currencyCode) {
    self->pendingPurchase_ = self->ops_.beginPurchase(quote.currencyCode, quote.packageCode);
  }
  // A copy, since closing the sheet resets the pending purchase during the wait.
  const DeviceAddonPurchaseAction action = *self->pendingPurchase_;
  try {
    co_await self->ops_.purchase(action);
  } catch (const ControlPlaneException& e) {
    if (isRejection(e)) self->pendingPurchase_.reset();
    throw;
  }
  // Cleared on success, so buying another place is a new operation and not a repeat of this one.
  self->pendingPurchase_.reset();
  self->ops_.invalidateDevices();
  self->ops_.invalidatePackages();
}

}  // namespace qm::client::account
