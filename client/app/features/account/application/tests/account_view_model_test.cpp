/*
 * Checks the account page's view model and its Qt wrapper against snapshots built by hand and a
 * clock that stands at kNow until a test advances it. Most tests shape a subscription or account
 * with the helpers, hand it to Fixture::make and read the resulting status and labels. Later
 * snapshots go into the same model through its update calls, which shows that old conclusions are
 * replaced. The countdown and sign-out tests depend on the order of starting work, advancing the
 * clock and then checking, because a virtual timer does not fire by itself.
 */
#include "client/app/features/account/application/account_view_model.hpp"

#include "client/app/features/account/application/account_view_model_object.hpp"

#include <QDateTime>
#include <QSignalSpy>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <stdexcept>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::account {
namespace {

using client::testing::runTask;
using network::ClientExpiryState;
using network::ClientSubscriptionState;
using network::ClientTrafficState;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using subscription::SubscriptionSnapshot;
using subscription::SubscriptionStatus;

// 11:00 UTC: the local date is the same from UTC-11 to UTC+12.
const Scheduler::TimePoint kNow =
    std::chrono::sys_days{std::chrono::year{2027} / 1 / 16} + hours{11};

// Snapshot times are held in microseconds; floor rounds towards the earlier one, also for times
// before the epoch.
UtcMicros at(Scheduler::TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// The labels show the local date, which east of UTC+12 is a day later than
// the UTC one: the expected day comes from the same local conversion. The
// dates used stay inside January wherever the test runs.
int localDayOf(Scheduler::TimePoint t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const QDate date = QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()).toLocalTime().date();
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns int. The failure is recorded and the day is still returned.
  EXPECT_EQ(date.month(), 1) << "the case's date left January";
  return date.day();
}

// Builds the expected date label: kNow plus 10 days gives "26 January 2027" in a zone where the
// local day equals the UTC one. The Russian month is in the genitive, as a date needs it.
QString januaryLabel(Scheduler::TimePoint t, bool russian = false) {
  return QStringLiteral("%1 %2 2027")
      .arg(localDayOf(t))
      .arg(russian ? QStringLiteral("января") : QStringLiteral("January"));
}

// The common starting point: verified, allowed to connect, begun 20 days ago and ending in 10. The
// period is therefore 30 days, which the remaining-days label and the progress fraction rely on.
SubscriptionSnapshot activeSubscription() {
  SubscriptionSnapshot s;
  s.verified = true;
  s.status = SubscriptionStatus::active;
  s.planCode = QStringLiteral("m1");
  s.canConnect = true;
  s.startedAt = at(kNow - days{20});
  s.expiresAt = at(kNow + days{10});
  return s;
}

// Puts the same devices, c0/d0, c1/d1 and so on, into both the device list and the session list.
// The current device is left unset, so a test that needs this device among them must add it and
// name it.
AccountSnapshot accountWith(int activeDevices) {
  AccountSnapshot a;
  a.userId = QStringLiteral("u1");
  for (int i = 0; i < activeDevices; ++i) {
    DeviceSnapshot d;
    d.clientDeviceId = QStringLiteral("c%1").arg(i);
    d.deviceId = QStringLiteral("d%1").arg(i);
    a.devices.append(d);
    a.sessionDevices.append(d);
  }
  return a;
}

// Gives each test its own virtual clock and both languages. The scheduler is handed to every model
// made here, so advancing it drives their timers.
struct Fixture : ::testing::Test {
  VirtualScheduler scheduler{kNow};

  // Makes a model with no sign-out callbacks; the test that needs one fills the inputs itself.
  std::shared_ptr<AccountViewModel> make(std::optional<SubscriptionSnapshot> subscription,
                                         bool isStale = false,
                                         std::optional<AccountSnapshot> account = std::nullopt,
                                         bool russian = false) {
    AccountViewModelInputs inputs;
    inputs.subscription = std::move(subscription);
    inputs.isStale = isStale;
    inputs.account = std::move(account);
    auto vm = std::make_shared<AccountViewModel>(std::move(inputs), scheduler);
    // The conditional needs one common type, and the two language classes are siblings. Casting
    // both to a base reference picks the fixture's own object without copying or slicing it.
    vm->updateLocalizations(russian ? static_cast<const l10n::AppLocalizations&>(ru)
                                    : static_cast<const l10n::AppLocalizations&>(en));
    return vm;
  }

  l10n::AppLocalizationsEn en;
  l10n::AppLocalizationsRu ru;
};

TEST_F(Fixture, StatusAndExpiryFollowStalenessAdmissionAndTheDeviceLimit) {
  // Stale and not admitted: nothing about the plan is trusted, even an
  // active status.
  auto stale = activeSubscription();
  // Staleness alone is not enough to hide the plan: the next update is just as stale but may
  // connect, and its status shows.
  stale.canConnect = false;
  auto vm = make(stale, /*isStale=*/true);
  EXPECT_EQ(vm->displayStatus(), AccountDisplayStatus::unknown);
  EXPECT_EQ(vm->expiryLabel(), QStringLiteral("Checking expiry…"));
  EXPECT_EQ(vm->daysRemaining(), std::nullopt);
  EXPECT_EQ(vm->planSubtitle(),
            QStringLiteral("No connection to Quellmark. Try again in a moment."));

  // Stale but admitted: the status shows, the traffic is not trusted.
  vm->updateSubscription(activeSubscription(), /*isStale=*/true);
  EXPECT_EQ(vm->displayStatus(), AccountDisplayStatus::active);
  EXPECT_EQ(vm->trafficState(), ClientTrafficState::stale);
  EXPECT_EQ(vm->trafficLabel(), QStringLiteral("Checking traffic…"));

  // 3 of 3 places on the hardware inventory without this device: the limit
  // is authoritative; with this device among the active ones it is not.
  auto full = activeSubscription();
  // The counts say full and the inventory is the hardware one, but the limit also depends on
  // whether this device already holds one of the places.
  full.deviceLimit = 3;
  full.activeDeviceCount = 3;
  auto account = accountWith(3);
  account.deviceInventorySource = DeviceInventorySource::panelHardwareId;
  DeviceSnapshot self;
  self.clientDeviceId = QStringLiteral("this");
  // The spaces are deliberate: the later match with "hw-this" succeeds only if the identifier is
  // trimmed. The session entry is what links the current client id "this" to its hardware id,
  // while the device list still holds just d0, d1 and d2.
  self.deviceId = QStringLiteral(" hw-this ");
  account.sessionDevices.append(self);
  account.currentDeviceId = QStringLiteral("this");
  vm = make(full, false, account);
  EXPECT_EQ(vm->displayStatus(), AccountDisplayStatus::deviceLimit);
  EXPECT_EQ(vm->planSubtitle(), QStringLiteral("All device slots in use"));
  EXPECT_EQ(vm->deviceUsageLabel(), QStringLiteral("3 of 3"));
  // Carries another client id on purpose, so it can be recognised as this device only by its
  // hardware id.
  DeviceSnapshot placed;
  placed.clientDeviceId = QStringLiteral("other");
  placed.deviceId = QStringLiteral("hw-this");
  account.devices.append(placed);
  vm->updateAccount(account, false);
  // The counts still read 3 of 3; finding this device among the placed ones is enough to lift the
  // limit status.
  EXPECT_EQ(vm->displayStatus(), AccountDisplayStatus::active);
  full.usageDegraded = true;
  vm->updateSubscription(full, false);
  // With degraded usage the count of 3 is no longer shown as fact, only the limit is.
  EXPECT_EQ(vm->deviceUsageLabel(), QStringLiteral("up to 3"));

  // Expiry: an expired state is only believed fresh and verified.
  auto grace = activeSubscription();
  grace.status = SubscriptionStatus::grace;
  grace.graceUntil = at(kNow + days{3});
  // The state is optional and must be given a value before its fields are written.
  grace.subscriptionState = ClientSubscriptionState{};
  grace.subscriptionState->expiryState = ClientExpiryState::expired;
  vm = make(grace);
  // The status and the expiry label are decided separately: the plan is in grace while the label
  // already says that access has expired.
  EXPECT_EQ(vm->displayStatus(), AccountDisplayStatus::grace);
  EXPECT_EQ(vm->expiryLabel(), QStringLiteral("Access expired"));
  EXPECT_EQ(vm->graceDeadlineLabel(), januaryLabel(kNow + days{3}));
  grace.subscriptionState->expiryState = ClientExpiryState::active;
  vm->updateSubscription(grace, false);
  // Once the state is active the label returns to the date in expiresAt, although the status is
  // still grace.
  EXPECT_EQ(vm->expiryLabel(), januaryLabel(kNow + days{10}));
  // 20 days have gone and 10 are left, so the total is 30. The fraction counts what remains,
  // 10/30, not what is used.
  EXPECT_EQ(vm->remainingDaysLabel(), QStringLiteral("10 of 30 days"));
  EXPECT_DOUBLE_EQ(vm->progressFraction(), 10.0 / 30.0);
}

TEST_F(Fixture, LabelsInBothLanguages) {
  struct Case {
    const char* name;
    bool russian;
    std::optional<QString> planCode;
    QString planName;
    QString expiry;
  };
  // Known codes are matched exactly as written: "m3" becomes "3 months", while "M3" is treated as
  // an unknown code and shown in capitals. An empty code leaves the bare product name, with no
  // trailing space.
  const Case cases[] = {
      {"m3", false, QStringLiteral("m3"), QStringLiteral("Quellmark 3 months"),
       januaryLabel(kNow + days{10})},
      {"m3 ru, genitive month", true, QStringLiteral("m3"), QStringLiteral("Quellmark 3 месяца"),
       januaryLabel(kNow + days{10}, true)},
      {"other code upper-cased", false, QStringLiteral("pro"), QStringLiteral("Quellmark PRO"),
       januaryLabel(kNow + days{10})},
      {"codes are case-sensitive", false, QStringLiteral("M3"), QStringLiteral("Quellmark M3"),
       januaryLabel(kNow + days{10})},
      {"empty code", false, QString(), QStringLiteral("Quellmark"), januaryLabel(kNow + days{10})},
      {"y1 ru", true, QStringLiteral("y1"), QStringLiteral("Quellmark 1 год"),
       januaryLabel(kNow + days{10}, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = activeSubscription();
    s.planCode = c.planCode;
    const auto vm = make(s, false, std::nullopt, c.russian);
    EXPECT_EQ(vm->planNameLabel(), c.planName);
    EXPECT_EQ(vm->expiryLabel(), c.expiry);
  }

  struct Bytes {
    std::int64_t value;
    const char* en;
    const char* ru;
  };
  // Units are powers of 1024: 1,610,612,736 / 1,073,741,824 = 1.5 GB, and 524,288,000 / 1,048,576
  // = 500 MB. The small gigabyte values keep one decimal, even 1.0, while 12 has none.
  const Bytes bytes[] = {{1'610'612'736, "1.5 GB", "1.5 ГБ"},
                         {12'884'901'888, "12 GB", "12 ГБ"},
                         {524'288'000, "500 MB", "500 МБ"},
                         {1'073'741'824, "1.0 GB", "1.0 ГБ"}};
  for (const Bytes& b : bytes) {
    // The table holds UTF-8 bytes, so the Cyrillic units need fromUtf8; a Latin-1 conversion would
    // garble them.
    EXPECT_EQ(formatAccountBytes(b.value, false), QString::fromUtf8(b.en));
    EXPECT_EQ(formatAccountBytes(b.value, true), QString::fromUtf8(b.ru));
  }

  // Traffic in a bounded state.
  auto s = activeSubscription();
  s.subscriptionState = ClientSubscriptionState{};
  s.subscriptionState->trafficState = ClientTrafficState::bounded;
  s.subscriptionState->limitBytes = 12'884'901'888;
  s.subscriptionState->usedBytes = 1'610'612'736;
  auto vm = make(s);
  EXPECT_TRUE(vm->hasKnownTraffic());
  EXPECT_EQ(vm->trafficLabel(), QStringLiteral("Traffic: 1.5 GB of 12 GB"));
  // Usage that is not known is left out of the label, not shown as zero.
  s.subscriptionState->usedBytes.reset();
  vm->updateSubscription(s, false);
  EXPECT_EQ(vm->trafficLabel(), QStringLiteral("Traffic limit: 12 GB"));
  // A limit of zero is a real limit and is shown as such, without a unit; it is not taken for a
  // missing one.
  s.subscriptionState->limitBytes = 0;
  vm->updateSubscription(s, false);
  EXPECT_EQ(vm->trafficLabel(), QStringLiteral("Traffic limit: 0"));
}

TEST_F(Fixture, CountdownTicksEveryThirtySecondsOnlyWhileStarted) {
  struct Case {
    std::chrono::microseconds left;
    std::optional<QString> en;
    std::optional<QString> ru;
  };
  // The two largest units are shown and the rest is cut off: 2 d 5 h drops its 10 minutes, and 3 h
  // 7 min 30 s drops the seconds. Minutes after hours are padded to two digits. A time already
  // past gives no label at all.
  const Case cases[] = {
      {days{2} + hours{5} + minutes{10}, QStringLiteral("2 d 5 h"), QStringLiteral("2 дн 5 ч")},
      {hours{3} + minutes{7} + seconds{30}, QStringLiteral("3 h 07 min"),
       QStringLiteral("3 ч 07 мин")},
      {minutes{42}, QStringLiteral("42 min"), QStringLiteral("42 мин")},
      {-minutes{1}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto s = activeSubscription();
    s.expiresAt = at(kNow + c.left);
    EXPECT_EQ(make(s)->countdownLabel(), c.en);
    EXPECT_EQ(make(s, false, std::nullopt, true)->countdownLabel(), c.ru);
  }

  auto s = activeSubscription();
  s.expiresAt = at(kNow + minutes{42});
  const auto vm = make(s);
  int heard = 0;
  // Counts every change the model reports, whether it comes from a tick or from an update.
  vm->setListener([&] { ++heard; });
  scheduler.advance(seconds{60});
  EXPECT_EQ(heard, 0) << "no ticks before the page starts the countdown";

  // The 30 seconds run from this call and not from the model's creation, and starting reports no
  // change by itself.
  vm->startCountdown();
  scheduler.advance(seconds{29});
  EXPECT_EQ(heard, 0);
  scheduler.advance(seconds{1});
  EXPECT_EQ(heard, 1);
  // 60 s passed before the start and 30 s after it, so 40 min 30 s are left and the half minute is
  // cut off.
  EXPECT_EQ(vm->countdownLabel(), QStringLiteral("40 min")) << "42 min less 90 s";
  // A new snapshot restarts the requested countdown from its own time.
  scheduler.advance(seconds{15});
  // The update itself is reported at once, which makes the count 2. It comes 15 s after the last
  // tick, so the old timer would be due in another 15 s.
  vm->updateSubscription(s, false);
  EXPECT_EQ(heard, 2);
  scheduler.advance(seconds{15});
  // That moment has now come without a tick: the old timer was replaced, and the next tick is due
  // 30 s after the update.
  EXPECT_EQ(heard, 2);
  scheduler.advance(seconds{15});
  EXPECT_EQ(heard, 3);
  // Exactly one timer waits, so restarting did not leave the replaced one behind to tick as well.
  EXPECT_EQ(scheduler.pendingTimers(), 1u);

  vm->stopCountdown();
  scheduler.advance(seconds{120});
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
  // An update restarts a countdown only while one is wanted; after stopCountdown it must not bring
  // the timer back.
  vm->updateSubscription(s, false);
  EXPECT_EQ(scheduler.pendingTimers(), 0u) << "a stopped countdown stays stopped";

  // Started again so that dispose has a live timer to cancel.
  vm->startCountdown();
  heard = 0;
  vm->dispose();
  scheduler.advance(seconds{120});
  // Updates may still arrive after dispose. They must neither reach the listener nor start a
  // timer, although the countdown was running when the model was disposed.
  vm->updateSubscription(s, false);
  vm->updateAccount(std::nullopt, false);
  vm->updateReferralCode(QStringLiteral("X"), std::nullopt);
  EXPECT_EQ(heard, 0) << "nothing is heard after dispose";
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// Begins with a record that meets each condition, then changes one at a time: staleness, an expiry
// date, verification. Each change alone must turn the answer to false.
TEST_F(Fixture, NeverSubscribedNeedsAFreshVerifiedExpiredRecordWithoutPlan) {
  SubscriptionSnapshot never;
  never.verified = true;
  never.status = SubscriptionStatus::expired;
  // Blanks count as no plan code.
  never.planCode = QStringLiteral("  ");
  EXPECT_TRUE(make(never)->isNeverSubscribed());
  EXPECT_FALSE(make(never, /*isStale=*/true)->isNeverSubscribed());
  auto withExpiry = never;
  // An expiry date, even one in the past, shows that there was a subscription once.
  withExpiry.expiresAt = at(kNow - days{1});
  EXPECT_FALSE(make(withExpiry)->isNeverSubscribed());
  auto unverified = never;
  unverified.verified = false;
  EXPECT_FALSE(make(unverified)->isNeverSubscribed());
}

TEST_F(Fixture, CopyingTheReferralPrefersTheLinkAndLeavesTheClipboardAloneWithoutEither) {
  auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
  clipboard->value = QStringLiteral("before");
  const auto vm = make(activeSubscription());
  // The wrapper shares the model, so codes set on the model below are seen by the wrapper's next
  // copy.
  AccountViewModelObject object(vm, clipboard);
  // With neither code nor link the copy reports false and writes nothing, so what the user had
  // copied before is kept.
  EXPECT_FALSE(object.copyReferralCode());
  EXPECT_EQ(clipboard->value, QStringLiteral("before"));

  vm->updateReferralCode(QStringLiteral("CODE7"), std::nullopt);
  EXPECT_TRUE(object.copyReferralCode());
  EXPECT_EQ(clipboard->value, QStringLiteral("CODE7"));
  vm->updateReferralCode(QStringLiteral("CODE7"), QStringLiteral("https://quellmark.net/r/CODE7"));
  EXPECT_TRUE(object.copyReferralCode());
  EXPECT_EQ(clipboard->value, QStringLiteral("https://quellmark.net/r/CODE7"));
}

// A sign-out that takes a second and then fails when told to; a free
// coroutine, so what it reads after the wait does not live in a closure.
QCoro::Task<void> slowLogout(VirtualScheduler* scheduler, const bool* fail) {
  // The task resumes only when the test advances the scheduler by a second. Both pointers are used
  // across that wait, so what they point to must outlive the task.
  co_await sleepFor(*scheduler, std::chrono::seconds{1});
  // Read after the wait, so the value at the end of the second decides whether the sign-out fails.
  if (*fail) throw std::runtime_error("offline");
}

TEST_F(Fixture, SignOutRunsOnceAtATimeAndTurnsFailuresIntoTheErrorText) {
  int calls = 0;
  bool fail = false;
  AccountViewModelInputs inputs;
  inputs.subscription = activeSubscription();
  // Captures the test's locals by reference, so each sign-out must finish before the test returns.
  inputs.onLogout = [&] {
    ++calls;
    return slowLogout(&scheduler, &fail);
  };
  const auto vm = std::make_shared<AccountViewModel>(std::move(inputs), scheduler);
  vm->updateLocalizations(en);
  // No clipboard is passed, as nothing is copied in this test.
  AccountViewModelObject object(vm, nullptr);
  QSignalSpy changed(&object, &AccountViewModelObject::changed);

  // A QCoro task starts running when it is called, so the model is already signing out here
  // although nothing has awaited the task.
  auto first = vm->logout();
  EXPECT_TRUE(object.isLoggingOut());
  // Finishes without the clock moving, because the second call returns at once and does not wait
  // for the first.
  runTask(vm->logout());
  EXPECT_EQ(calls, 1) << "a second tap while signing out does nothing";
  // The clock must be advanced before the task is awaited, or the task would have nothing to wake
  // it.
  scheduler.advance(seconds{1});
  runTask(std::move(first));
  EXPECT_FALSE(object.isLoggingOut());
  EXPECT_TRUE(object.errorMessage().isEmpty());
  // One change for the start and one for the end; the ignored second call reported none.
  EXPECT_EQ(changed.count(), 2);

  fail = true;
  auto failing = vm->logout();
  scheduler.advance(seconds{1});
  runTask(std::move(failing));
  // The user sees the model's own text, not the "offline" carried by the exception, and awaiting
  // the failed sign-out does not throw.
  EXPECT_EQ(object.errorMessage(),
            QStringLiteral("Couldn’t sign out. Check your internet and try again."));

  // Without a callback signing out everywhere fails, in the active language.
  vm->updateLocalizations(ru);
  // The inputs hold no callback for this action, which is handled as a failure like any other: a
  // message appears and the progress flag is cleared.
  runTask(vm->logoutAllDevices());
  EXPECT_EQ(object.errorMessage(),
            QStringLiteral("Не удалось выйти со всех устройств. Проверьте интернет и попробуйте "
                           "снова."));
  EXPECT_FALSE(object.isLoggingOutAllDevices());
}

TEST_F(Fixture, LinksAndSessionDevices) {
  auto account = accountWith(1);
  auto vm = make(activeSubscription(), false, account);
  // The account has no help address of its own, so an https support page stands in for it. The
  // management address has no such fallback.
  EXPECT_TRUE(vm->hasHelpUrl());
  EXPECT_TRUE(vm->helpUrl().startsWith(QStringLiteral("https://"))) << vm->helpUrl().toStdString();
  EXPECT_TRUE(vm->helpUrl().contains(QStringLiteral("/support")));
  EXPECT_FALSE(vm->hasManageUrl());
  // With a single session there is no other device to sign out.
  EXPECT_FALSE(vm->canLogoutAllDevices());

  account = accountWith(2);
  // Surrounding spaces are trimmed from the address before it is used.
  account.helpUrl = QStringLiteral("  https://quellmark.net/help  ");
  account.manageUrl = QStringLiteral("https://quellmark.net/account");
  vm->updateAccount(account, false);
  EXPECT_EQ(vm->helpUrl(), QStringLiteral("https://quellmark.net/help"));
  EXPECT_TRUE(vm->hasManageUrl());
  EXPECT_TRUE(vm->canLogoutAllDevices());
  // A revoked session does not count: of the two, one is left, and signing out everywhere is no
  // longer offered.
  account.sessionDevices[1].revokedAt = at(kNow);
  vm->updateAccount(account, false);
  EXPECT_FALSE(vm->canLogoutAllDevices());
}

}  // namespace
}  // namespace qm::client::account
