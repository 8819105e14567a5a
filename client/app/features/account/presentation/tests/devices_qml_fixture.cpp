/*
 * Builds a devices sheet over its real model, with the server's answers played from a script. A
 * test queues outcomes, drives the sheet, and then reads back the ids of the attempts and the
 * number of claims. The script is shared by the fixture and the model's operations, and it
 * outlives a single sheet: makeSheet replaces the sheet and the scenario, while only reset starts
 * a new script. A successful release prepares a shorter device list, which the model receives when
 * it next invalidates its devices.
 */
#include "client/app/features/account/presentation/tests/devices_qml_fixture.hpp"

#include <QQmlEngine>
#include <QUuid>

#include <deque>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"

namespace qm::client::account::testing {

using network::ControlPlaneException;
using std::chrono::hours;

struct DevicesScript {
  // Outcomes are used from the front, one per attempt: "released" or "pending" for a release,
  // "purchased" for a purchase, and otherwise "funds" or an HTTP status such as "503", which fail.
  std::deque<QString> releases;
  std::deque<QString> purchases;
  QStringList releaseKeys;
  QStringList purchaseKeys;
  int claims = 0;
  QString scenario;
  // What the device list reloads as after the next invalidation.
  std::optional<DevicesSnapshot> reloadTo;
  // Weak, because the model's operations hold the script; a strong pointer back would keep both
  // alive for good.
  std::weak_ptr<DevicesSheetModel> model;
};

namespace {

const UtcMicros kNow{std::chrono::sys_days{std::chrono::year{2027} / 1 / 16} + hours{11}};

// A null name leaves the name unset, as for the phone and the tablet below. `ago` counts back from
// kNow: 30 hours gives 15 January, 05:00.
Device device(const char* ref, const char* name, const char* kind, hours ago) {
  Device d;
  d.deviceRef = QString::fromLatin1(ref);
  if (name) d.name = QString::fromUtf8(name);
  d.deviceClass = QString::fromLatin1(kind);
  d.lastActivityAt = kNow - ago;
  d.canRelease = true;
  return d;
}

// "free" is "full" without the work laptop, so it can serve as the list after a release, whichever
// device was asked for. An unlisted scenario name gives no snapshot at all, unlike "empty", which
// is a snapshot without places or devices.
std::optional<DevicesSnapshot> snapshotOf(const QString& scenario) {
  DevicesSnapshot s;
  Device laptop = device("r1", "Work laptop", "WINDOWS", hours{2});
  Device phone = device("r2", nullptr, "ANDROID", hours{30});
  phone.apps = {{subscription::DeviceAppType::quellmark, QStringLiteral("Quellmark")},
                {subscription::DeviceAppType::other, QStringLiteral("Quellmark TV")}};
  Device tablet = device("r3", nullptr, "IPAD", hours{24 * 3});
  if (scenario == u"full") {
    s.deviceLimit = 3;
    s.occupied = 3;
    s.available = 0;
    s.devices = {laptop, phone, tablet};
  } else if (scenario == u"free") {
    s.deviceLimit = 3;
    s.occupied = 2;
    s.available = 1;
    s.devices = {phone, tablet};
  } else if (scenario == u"empty") {
    s.deviceLimit = 0;
    s.occupied = 0;
  } else {
    return std::nullopt;
  }
  return s;
}

// Each call makes a new id. An action that is sent again keeps its id, so the recorded keys tell a
// repeated attempt from a new one.
DeviceCapacityAction freshAction() {
  return {QUuid::createUuid().toString(QUuid::WithoutBraces), QStringLiteral("s1"),
          QStringLiteral("c1"), 0};
}

// Text that is not a number turns into status 0, so a misspelt outcome still fails instead of
// passing as a success.
[[noreturn]] void failWith(const QString& outcome) {
  if (outcome == u"funds") {
    throw ControlPlaneException(402, QStringLiteral(R"({"code":"insufficient_funds"})"));
  }
  throw ControlPlaneException(outcome.toInt(), QString());
}

// With nothing queued the fallback is used, so an attempt the test did not script succeeds.
QString next(std::deque<QString>& outcomes, const char* otherwise) {
  if (outcomes.empty()) return QString::fromLatin1(otherwise);
  QString outcome = outcomes.front();
  outcomes.pop_front();
  return outcome;
}

// The scripted operations that await, as coroutines over their parameters.
QCoro::Task<std::optional<DevicesSnapshot>> reloadIn(std::shared_ptr<DevicesScript> s) {
  // Reloading gives the scenario's own list again, even after a release; the shorter list arrives
  // only through invalidateDevices.
  co_return snapshotOf(s->scenario);
}

QCoro::Task<void> claimIn(std::shared_ptr<DevicesScript> s) {
  ++s->claims;
  co_return;
}

// The id is recorded before the outcome is looked at, so failed attempts are listed too.
// "released" stores the "free" list and returns true; "pending" returns false and leaves the list
// alone; anything else throws, which the awaiting caller receives.
QCoro::Task<DeviceReleaseResult> releaseIn(std::shared_ptr<DevicesScript> s,
                                           DeviceReleaseAction action) {
  s->releaseKeys.append(action.capacityAction.id);
  const QString outcome = next(s->releases, "released");
  if (outcome != u"released" && outcome != u"pending") failWith(outcome);
  if (outcome == u"released") s->reloadTo = snapshotOf(QStringLiteral("free"));
  co_return DeviceReleaseResult{outcome == u"released"};
}

QCoro::Task<DeviceAddonQuote> quoteIn(QString currencyCode, QString packageCode) {
  // The result takes the package before the currency, the reverse of the parameters. The amount is
  // the same for any package and equals the price of slot-1 below.
  co_return DeviceAddonQuote{std::move(packageCode), std::move(currencyCode), 14900};
}

// Unlike a release, a purchase prepares no new device list, so the places shown stay as they were.
QCoro::Task<DeviceAddonPurchaseResult> purchaseIn(std::shared_ptr<DevicesScript> s,
                                                  DeviceAddonPurchaseAction action) {
  s->purchaseKeys.append(action.capacityAction.id);
  const QString outcome = next(s->purchases, "purchased");
  if (outcome != u"purchased") failWith(outcome);
  co_return DeviceAddonPurchaseResult{true};
}

}  // namespace

DevicesQmlFixture::DevicesQmlFixture() {
  reset();
}

DevicesQmlFixture::~DevicesQmlFixture() = default;

// Drops the queued outcomes, recorded ids and claim count along with the sheet. Pointers from
// makeSheet are dangling afterwards.
void DevicesQmlFixture::reset() {
  sheet_.reset();
  script_ = std::make_shared<DevicesScript>();
}

QObject* DevicesQmlFixture::makeSheet(const QString& scenario, bool deviceLimitMode,
                                      const QString& language, bool withChangePlan) {
  sheet_.reset();
  const bool russian = language == u"ru";
  auto s = script_;
  s->scenario = scenario;
  auto object = std::make_unique<DevicesSheetObject>(deviceLimitMode, russian, withChangePlan,
                                                     [] { return kNow; });
  DevicesSheetOperations ops;
  ops.reloadDevices = [s] { return reloadIn(s); };
  ops.invalidateDevices = [s] {
    auto model = s->model.lock();
    // The exchange empties reloadTo, so one release changes the list once; a later invalidation
    // without a new release does nothing.
    if (model && s->reloadTo) model->setDevices(std::exchange(s->reloadTo, std::nullopt));
  };
  ops.invalidatePackages = [] {};
  ops.claimFreePlace = [s] { return claimIn(s); };
  ops.beginRelease = [](const QString& ref) { return DeviceReleaseAction{ref, freshAction()}; };
  ops.release = [s](DeviceReleaseAction action) { return releaseIn(s, std::move(action)); };
  ops.quote = [](QString currencyCode, QString packageCode) {
    return quoteIn(std::move(currencyCode), std::move(packageCode));
  };
  ops.beginPurchase = [](const QString& currencyCode, const QString& packageCode) {
    return DeviceAddonPurchaseAction{packageCode, currencyCode, freshAction()};
  };
  ops.purchase = [s](DeviceAddonPurchaseAction action) { return purchaseIn(s, std::move(action)); };
  // The object has to exist before the model, since it answers the dialogs inside the model's
  // operations; only then can it be given the model.
  auto model = std::make_shared<DevicesSheetModel>(object->withDialogs(std::move(ops)),
                                                   deviceLimitMode, russian);
  s->model = model;
  object->setModel(model);
  model->setDevices(snapshotOf(scenario));
  // The larger package is listed first, so simply taking the first entry would give 24900 and not
  // the 14900 that quoteIn answers.
  DeviceAddonPackage two{QStringLiteral("slots-2"), 2, {{QStringLiteral("RUB"), true, 24900}}};
  DeviceAddonPackage one{QStringLiteral("slot-1"), 1, {{QStringLiteral("RUB"), true, 14900}}};
  model->setPackages({two, one});
  // The fixture owns what it hands the test, never the script's collector.
  QQmlEngine::setObjectOwnership(object.get(), QQmlEngine::CppOwnership);
  // The fixture keeps the sheet; the returned pointer is valid until the next makeSheet, a reset
  // or the fixture's end.
  sheet_ = std::move(object);
  return sheet_.get();
}

// May be called before or after makeSheet, as both work on the same script.
void DevicesQmlFixture::scriptRelease(const QString& outcome) {
  script_->releases.push_back(outcome);
}

void DevicesQmlFixture::scriptPurchase(const QString& outcome) {
  script_->purchases.push_back(outcome);
}

QStringList DevicesQmlFixture::releaseKeys() const {
  return script_->releaseKeys;
}

QStringList DevicesQmlFixture::purchaseKeys() const {
  return script_->purchaseKeys;
}

int DevicesQmlFixture::claims() const {
  return script_->claims;
}

}  // namespace qm::client::account::testing
