// The devices sheet's actions over scripted operations: kept keys across
// retries, rejection texts, and the labels of its rows.

#include "client/app/features/account/application/devices_sheet_model.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::account {
namespace {

using client::testing::runTask;
using network::ControlPlaneException;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using subscription::DeviceApp;
using subscription::DeviceAppType;

// Fixed clock for the label tests. The date sits mid-January, so going back 30 days crosses into
// the previous year, which RowLabels relies on.
const UtcMicros kNow{std::chrono::sys_days{std::chrono::year{2027} / 1 / 16} + hours{11}};

// Builds `occupied` devices named dev-0, dev-1 and so on, with `available` as the difference. With
// `withCurrent`, dev-0 is this device; with `occupied` at 0 there is no row to mark, so the flag
// has no effect.
DevicesSnapshot snapshot(std::int64_t limit, std::int64_t occupied, bool withCurrent) {
  DevicesSnapshot s;
  s.deviceLimit = limit;
  s.occupied = occupied;
  s.available = limit - occupied;
  for (std::int64_t i = 0; i < occupied; ++i) {
    Device d;
    d.deviceRef = QStringLiteral("dev-%1").arg(i);
    d.deviceClass = QStringLiteral("ANDROID");
    d.canRelease = true;
    d.isCurrent = withCurrent && i == 0;
    s.devices.append(d);
  }
  return s;
}

DeviceAddonPrice price(const char* currency, std::optional<std::int64_t> amount,
                       bool available = true) {
  return DeviceAddonPrice{QString::fromLatin1(currency), available, amount};
}

// Scripted operations: each failure list is consumed one call at a time.
struct Script {
  // Counter behind the action keys. Two calls with equal keys therefore prove that one action was
  // reused.
  int keys = 0;
  QStringList releasedKeys;
  QStringList purchasedKeys;
  // An empty entry stands for a call that succeeds, and so does an exhausted list. A test can thus
  // list just the failures it needs.
  std::vector<std::optional<ControlPlaneException>> releaseFailures;
  std::vector<std::optional<ControlPlaneException>> purchaseFailures;
  // What a release that does not throw reports. False plays a backend that accepted the request
  // but has not freed the place yet.
  bool released = true;
  bool confirm = true;
  int claims = 0;
  int deviceInvalidations = 0;
  int packageInvalidations = 0;
  std::optional<DevicesSnapshot> reloaded;
  QStringList addonPrices;

  // The pre-increment makes the first key "key-1". The number moves on when an action is begun,
  // not when it is sent, so a retry with a kept action repeats its key.
  DeviceCapacityAction action() {
    return DeviceCapacityAction{QStringLiteral("key-%1").arg(++keys), QStringLiteral("s"),
                                QStringLiteral("cd"), 0};
  }

  // The operations that await run as coroutines over the script as a
  // parameter: a lambda coroutine's captures die with its closure.
  static QCoro::Task<std::optional<DevicesSnapshot>> reload(Script* s) {
    co_return std::optional<DevicesSnapshot>(s->reloaded);
  }

  static QCoro::Task<void> claim(Script* s) {
    ++s->claims;
    co_return;
  }

  static QCoro::Task<DeviceReleaseResult> release(Script* s, DeviceReleaseAction a) {
    // The key is recorded before a failure can be thrown, so failed attempts appear in the list
    // too.
    s->releasedKeys.append(a.capacityAction.id);
    if (!s->releaseFailures.empty()) {
      auto failure = s->releaseFailures.front();
      // The entry is removed before the throw; otherwise the next call would meet the same failure
      // again.
      s->releaseFailures.erase(s->releaseFailures.begin());
      if (failure) throw *failure;
    }
    co_return DeviceReleaseResult{s->released};
  }

  static QCoro::Task<DeviceAddonPurchaseResult> purchase(Script* s, DeviceAddonPurchaseAction a) {
    s->purchasedKeys.append(a.capacityAction.id);
    if (!s->purchaseFailures.empty()) {
      auto failure = s->purchaseFailures.front();
      s->purchaseFailures.erase(s->purchaseFailures.begin());
      if (failure) throw *failure;
    }
    co_return DeviceAddonPurchaseResult{};
  }

  static QCoro::Task<bool> confirmRelease(Script* s) { co_return bool(s->confirm); }

  static QCoro::Task<bool> confirmAddon(Script* s, QString price) {
    s->addonPrices.append(price);
    co_return bool(s->confirm);
  }

  // The closures hold a pointer to this script, so it has to outlive the model and its running
  // tasks. The tests declare the script before the model, which destroys the model first.
  DevicesSheetOperations operations() {
    DevicesSheetOperations ops;
    ops.reloadDevices = [this] { return reload(this); };
    ops.invalidateDevices = [this] { ++deviceInvalidations; };
    ops.invalidatePackages = [this] { ++packageInvalidations; };
    ops.claimFreePlace = [this] { return claim(this); };
    ops.beginRelease = [this](const QString& ref) { return DeviceReleaseAction{ref, action()}; };
    ops.release = [this](DeviceReleaseAction a) { return release(this, std::move(a)); };
    // This lambda may be a coroutine itself because it captures nothing; its parameters are copied
    // into the coroutine frame.
    ops.quote = [](QString currency, QString package) -> QCoro::Task<DeviceAddonQuote> {
      co_return DeviceAddonQuote{package, currency, 19900};
    };
    ops.beginPurchase = [this](const QString& currency, const QString& package) {
      return DeviceAddonPurchaseAction{package, currency, action()};
    };
    ops.purchase = [this](DeviceAddonPurchaseAction a) { return purchase(this, std::move(a)); };
    ops.confirmRelease = [this](QStringList) { return confirmRelease(this); };
    ops.confirmAddon = [this](QString p) { return confirmAddon(this, std::move(p)); };
    return ops;
  }
};

ControlPlaneException failure(int status, const char* body = "{}") {
  return ControlPlaneException(status, QString::fromUtf8(body));
}

const DeviceAddonPackage kOnePlace{QStringLiteral("slot1"), 1, {price("RUB", 19900)}};

// Each case adds a place twice. The first attempt meets the scripted failure and the second
// succeeds, so comparing the two recorded keys shows whether the action survived the failure.
TEST(DevicesSheetModelTest, PurchaseKeepsItsKeyOnlyAcrossRetriableFailures) {
  const std::optional<ControlPlaneException> none;
  struct Case {
    const char* name;
    int status;
    const char* body;
    QString message;
    bool keyKept;
  };
  // 503, 408 and 429 leave the outcome open, so the retry must carry the same key. 409 and 402 are
  // final answers, and the next attempt starts a new purchase. The two 402 cases spell the balance
  // error differently, in another field and another letter case, and must give the same text.
  const Case cases[] = {
      {"conflict", 409, "{}", QStringLiteral("Couldn’t add a place. Try again."), false},
      {"unavailable", 503, "{}", QStringLiteral("Couldn’t add a place. Try again."), true},
      {"timeout", 408, "{}", QStringLiteral("Couldn’t add a place. Try again."), true},
      {"rate limited", 429, "{}", QStringLiteral("Couldn’t add a place. Try again."), true},
      {"balance in the body", 402, R"({"error":"insufficient_funds"})",
       QStringLiteral("Not enough balance"), false},
      {"balance as the code", 402, R"({"code":"INSUFFICIENT_FUNDS"})",
       QStringLiteral("Not enough balance"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.purchaseFailures.push_back(failure(c.status, c.body));
    const auto model = std::make_shared<DevicesSheetModel>(script.operations(), false, false);
    runTask(model->addPlace(kOnePlace, kOnePlace.currencies[0]));
    EXPECT_EQ(model->message(), c.message);
    EXPECT_FALSE(model->busy());
    // The kept action is visible on the model before the retry; the key comparison further down
    // then shows that the retry really used it.
    EXPECT_EQ(model->pendingPurchase().has_value(), c.keyKept);

    runTask(model->addPlace(kOnePlace, kOnePlace.currencies[0]));
    ASSERT_EQ(script.purchasedKeys.size(), 2);
    EXPECT_EQ(script.purchasedKeys[0] == script.purchasedKeys[1], c.keyKept);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_FALSE(model->pendingPurchase());
    // The count covers both attempts: the failed one must not invalidate anything, the successful
    // one does so once.
    EXPECT_EQ(script.deviceInvalidations, 1);
    EXPECT_EQ(script.packageInvalidations, 1);
  }

  // The dialog shows the quoted price; "Cancel" buys nothing.
  Script script;
  script.confirm = false;
  const auto model = std::make_shared<DevicesSheetModel>(script.operations(), false, false);
  runTask(model->addPlace(kOnePlace, kOnePlace.currencies[0]));
  ASSERT_EQ(script.addonPrices.size(), 1);
  // Just the digits are matched, so the currency sign and the spacing can change without touching
  // this test.
  EXPECT_TRUE(script.addonPrices[0].contains(QStringLiteral("199")))
      << script.addonPrices[0].toStdString();
  EXPECT_TRUE(script.purchasedKeys.isEmpty());
}

TEST(DevicesSheetModelTest, ReleaseRetriesWithTheSameKeyUntilRejected) {
  Script script;
  // One entry per call: the first release fails with 503, the second with 404, and the third goes
  // through.
  script.releaseFailures = {failure(503), failure(404), std::nullopt};
  const auto model = std::make_shared<DevicesSheetModel>(script.operations(), true, false);
  model->setDevices(snapshot(3, 3, false));
  // A copy, so the later calls name the same device, dev-1, whatever happens to the model's list.
  const Device device = model->devices()->devices[1];

  runTask(model->release(device));
  EXPECT_EQ(model->message(), QStringLiteral("Couldn’t free the slot. Refresh and try again."));
  // The row's progress mark must go away after a failure even though the action itself is kept for
  // a retry.
  EXPECT_EQ(model->releasingDeviceRef(), std::nullopt);
  ASSERT_TRUE(model->pendingRelease());
  runTask(model->release(device));
  runTask(model->release(device));
  EXPECT_EQ(script.releasedKeys, (QStringList{QStringLiteral("key-1"), QStringLiteral("key-1"),
                                              QStringLiteral("key-2")}))
      << "the 503 retry repeats the key; after the 404 a new one is taken";
  EXPECT_EQ(model->message(), std::nullopt);
  EXPECT_FALSE(model->pendingRelease());
  // Three attempts but one invalidation: the two failed ones leave the device list alone.
  EXPECT_EQ(script.deviceInvalidations, 1);

  // Accepted but not yet done: the sheet says so.
  script.released = false;
  runTask(model->release(device));
  EXPECT_EQ(model->message(),
            QStringLiteral("Removing the device. The place will free up in a few minutes."));

  // A release for another device does not take the kept action.
  script.releaseFailures = {failure(500), std::nullopt};
  runTask(model->release(device));
  // dev-2 is released right after a failed attempt on dev-1. Reusing the kept action here would
  // send the key of one device's release with another device, so the last two keys must differ.
  runTask(model->release(model->devices()->devices[2]));
  EXPECT_NE(script.releasedKeys.last(), script.releasedKeys[script.releasedKeys.size() - 2]);
}

TEST(DevicesSheetModelTest, PlacesInDeviceLimitModeAndAClosedSheet) {
  Script script;
  const auto model = std::make_shared<DevicesSheetModel>(script.operations(), true, false);
  model->setDevices(snapshot(3, 3, false));
  EXPECT_FALSE(model->hasPlace()) << "3 of 3 without this device: free up a place first";

  // Another device freed: the reload finds a place and takes it.
  script.reloaded = snapshot(3, 2, false);
  runTask(model->retryLoad());
  EXPECT_TRUE(model->hasPlace());
  EXPECT_EQ(script.claims, 1);
  EXPECT_EQ(script.packageInvalidations, 1);
  EXPECT_FALSE(model->busy());

  EXPECT_TRUE(devicesSnapshotHasPlace(snapshot(0, 0, false))) << "a limit of 0 counts as a place";
  // A full list still counts as a place when this device is in it, since it already holds one of
  // the three.
  EXPECT_TRUE(devicesSnapshotHasPlace(snapshot(3, 3, true)));
  EXPECT_FALSE(devicesSnapshotHasPlace(std::nullopt));

  // A sheet closed while its action runs keeps nothing of it.
  script.purchaseFailures = {failure(503)};
  int heard = 0;
  model->setListener([&] { ++heard; });
  model->close();
  runTask(model->addPlace(kOnePlace, kOnePlace.currencies[0]));
  EXPECT_EQ(heard, 0);
  EXPECT_FALSE(model->pendingPurchase());
  EXPECT_EQ(model->message(), std::nullopt);
}

// "two" is the cheapest in RUB but adds two places and is passed over. "unpriced" has one price
// that is unavailable and one without an amount. "eur" is the first one-place package with a
// usable price, and it wins over "later" although that one costs 1.
TEST(DevicesSheetModelTest, CheapestOfferFollowsThePackageOrderAndTheCurrencyPreference) {
  const QList<DeviceAddonPackage> packages = {
      {QStringLiteral("two"), 2, {price("RUB", 100)}},
      {QStringLiteral("unpriced"), 1, {price("RUB", 150, false), price("EUR", std::nullopt)}},
      {QStringLiteral("eur"), 1, {price("RUB", 30000), price("EUR", 300)}},
      {QStringLiteral("later"), 1, {price("EUR", 1)}},
  };
  struct Case {
    std::optional<QString> preferred;
    const char* currency;
  };
  // EUR is honoured when preferred. With no preference, or with USD, which the package does not
  // offer, the result is RUB, the price listed first.
  for (const Case& c : {Case{QStringLiteral("EUR"), "EUR"}, Case{std::nullopt, "RUB"},
                        Case{QStringLiteral("USD"), "RUB"}}) {
    const auto offer = cheapestDeviceAddonOffer(packages, c.preferred);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->package.packageCode, QStringLiteral("eur"));
    EXPECT_EQ(offer->price.currencyCode, QString::fromLatin1(c.currency));
  }
  // The first two packages alone give no offer: the two-place package is not used as a fallback
  // for a one-place package without a price.
  EXPECT_FALSE(cheapestDeviceAddonOffer(packages.mid(0, 2), QStringLiteral("RUB")));
}

TEST(DevicesSheetModelTest, RowLabels) {
  const QLocale en(QLocale::English);
  const QLocale ru(QLocale::Russian);
  struct Seen {
    std::chrono::microseconds ago;
    const char* en;
    const char* ru;
  };
  // The values sit near the limits of the steps. 4:59 is still "Now", 23:59 is cut down to 23
  // hours rather than rounded to a day, and 29 days is the last day count before dates begin. The
  // negative value is a time ten minutes ahead of the clock, which also reads as "Now".
  const Seen seen[] = {
      {minutes{4} + seconds{59}, "Now", "Сейчас"},
      {-minutes{10}, "Now", "Сейчас"},
      {minutes{59}, "59 min ago", "59 мин. назад"},
      {hours{23} + minutes{59}, "23 hr ago", "23 ч. назад"},
      {days{29}, "29 d ago", "29 дн. назад"},
  };
  for (const Seen& s : seen) {
    EXPECT_EQ(formatDeviceLastSeen(false, en, kNow - s.ago, kNow), QString::fromUtf8(s.en));
    EXPECT_EQ(formatDeviceLastSeen(true, ru, kNow - s.ago, kNow), QString::fromUtf8(s.ru));
  }
  // Thirty days before 16 January 2027 is 17 December 2026, so the label must be a date with its
  // year. Month and year are checked apart to leave their order to the locale.
  const QString old = formatDeviceLastSeen(false, en, kNow - days{30}, kNow);
  EXPECT_TRUE(old.contains(QStringLiteral("2026"))) << old.toStdString();
  EXPECT_TRUE(old.contains(QStringLiteral("Dec"))) << old.toStdString();

  Device device;
  // The class is matched after trimming and without regard to case; an unknown one such as
  // "router" falls back to the generic word.
  device.deviceClass = QStringLiteral(" ipad ");
  EXPECT_EQ(deviceDisplayName(false, device), QStringLiteral("iPhone or iPad"));
  device.deviceClass = QStringLiteral("router");
  EXPECT_EQ(deviceDisplayName(true, device), QStringLiteral("Устройство"));
  // A name wins over the class and is shown trimmed.
  device.name = QStringLiteral("  Kitchen  ");
  EXPECT_EQ(deviceDisplayName(false, device), QStringLiteral("Kitchen"));

  device.apps = {DeviceApp{DeviceAppType::quellmark, QStringLiteral("Quellmark")}};
  EXPECT_EQ(deviceSubtitle(false, en, device, kNow), QString()) << "our own app alone says nothing";
  device.apps.append(DeviceApp{DeviceAppType::other, QStringLiteral("Router app")});
  // The same app twice: the subtitle names it once, while deviceOtherApps keeps both entries.
  device.apps.append(DeviceApp{DeviceAppType::other, QStringLiteral("Router app")});
  device.lastActivityAt = kNow - hours{2};
  EXPECT_EQ(deviceSubtitle(false, en, device, kNow),
            QStringLiteral("Quellmark, Router app · 2 hr ago"));
  EXPECT_EQ(deviceOtherApps(device),
            (QStringList{QStringLiteral("Router app"), QStringLiteral("Router app")}));
  // For this very device the activity time is dropped and the apps remain, although lastActivityAt
  // is still set.
  device.isCurrent = true;
  EXPECT_EQ(deviceSubtitle(false, en, device, kNow), QStringLiteral("Quellmark, Router app"));
}

}  // namespace
}  // namespace qm::client::account
