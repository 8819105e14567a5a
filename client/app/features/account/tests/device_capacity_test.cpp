// Device places and add-ons on virtual time, against a scripted control
// plane and a scripted session.

#include "client/app/features/account/data/device_capacity.hpp"

#include <QUuid>

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::account {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::ControlPlaneException;
using network::testing::FakeAnswer;
using network::testing::FakeControlPlaneClient;
using session::SessionState;
using session::SessionStatus;
using subscription::Device;

// The defaults are what the expectations below spell out: the first request carries access-1, and
// a refresh replaces it. The client device id is cd-1 in each state built here, so calls differ
// only by session id and token.
SessionState signedIn(const QString& sessionId = QStringLiteral("session-1"),
                      const QString& token = QStringLiteral("access-1")) {
  return SessionState{.status = SessionStatus::authenticated,
                      .accessToken = token,
                      .sessionId = sessionId,
                      .clientDeviceId = QStringLiteral("cd-1")};
}

// The limit is fixed at 3 and the free places follow from it, so snapshot(2) has 1 available.
// Equal arguments give equal snapshots, which lets a test compare a loaded list with a freshly
// built one.
DevicesSnapshot snapshot(std::int64_t occupied) {
  DevicesSnapshot s;
  s.deviceLimit = 3;
  s.occupied = occupied;
  s.available = 3 - occupied;
  return s;
}

// The error type a task ended with, or "<ok>".
template <typename T>
std::string outcomeOf(QCoro::Task<T> task) {
  // Only errors derived from ClientException are told apart by name. Anything else becomes
  // "<other>", so a foreign exception fails the comparison instead of ending the test early.
  try {
    runTask(std::move(task));
  } catch (const ClientException& e) {
    return e.typeName().toStdString();
  } catch (...) {
    return "<other>";
  }
  return "<ok>";
}

// Shared setup whose session reads the fixture's members at call time. A test can therefore change
// current, generation or refreshFailure after the repositories were built, even while a call is
// waiting, and the code under test sees the new value.
class DeviceCapacityTest : public ::testing::Test {
 public:
  std::shared_ptr<const DeviceCapacitySession> makeSession() {
    DeviceCapacitySession::Functions f;
    f.current = [this] { return current; };
    f.resolve = [this]() -> QCoro::Task<std::optional<SessionState>> {
      // A copy: the task's result is moved out of what co_return names.
      co_return std::optional<SessionState>(current);
    };
    f.generation = [this] { return generation; };
    f.refreshAccess = [this]() -> QCoro::Task<SessionState> {
      // Counted before the failure is raised, so a refresh that fails still shows in the count.
      ++refreshes;
      if (refreshFailure) std::rethrow_exception(refreshFailure);
      // Numbered from the count: the first refresh yields access-2, the second access-3. The token
      // is changed in the shared state, not just in the returned copy, and current must hold a
      // value here.
      current->accessToken = QStringLiteral("access-%1").arg(refreshes + 1);
      co_return SessionState(*current);
    };
    return std::make_shared<const DeviceCapacitySession>(std::move(f));
  }

  // Relies on the shape of a recorded call: its name comes first and the access token last.
  QStringList tokensOf(const QString& call) const {
    QStringList out;
    for (const QStringList& c : client->accountCalls) {
      if (c.front() == call) out << c.back();
    }
    return out;
  }

  // The members are built in this order, and later ones need earlier ones: the client takes the
  // clock's address, and both repositories take the client and the session.
  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> client = std::make_shared<FakeControlPlaneClient>(&clock);
  std::optional<SessionState> current = signedIn();
  std::uint64_t generation = 7;
  int refreshes = 0;
  std::exception_ptr refreshFailure;
  std::shared_ptr<const DeviceCapacitySession> session = makeSession();
  QStringList logged;
  DevicesRepository devices{client, session};
  DeviceAddonRepository addons{client, session, [this](const QString& l) { logged << l; }};
};

TEST_F(DeviceCapacityTest, ActionsNeedASignedInSessionAndCarryFreshVersion4Ids) {
  // Two actions begun with nothing changed in between, so only the id may differ.
  const DeviceCapacityAction a = session->beginAction();
  const DeviceCapacityAction b = session->beginAction();
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(QUuid::fromString(a.id).version(), QUuid::Random);
  EXPECT_EQ(a.sessionId, QStringLiteral("session-1"));
  EXPECT_EQ(a.clientDeviceId, QStringLiteral("cd-1"));
  EXPECT_EQ(a.generation, 7u);

  // Three ways of not being ready: no state at all, a signed-out state, and an authenticated
  // status that has a session id but neither an access token nor a client device id. The last
  // shows that the status alone is not enough.
  for (auto state : {std::optional<SessionState>(), std::optional(SessionState::signedOut()),
                     std::optional(SessionState{.status = SessionStatus::authenticated,
                     .sessionId = QStringLiteral("s")})}) {
    current = state;
    try {
      session->beginAction();
      ADD_FAILURE() << "began without a capacity session";
    } catch (const product_truth::SessionExpiredException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("No signed-in capacity session"));
      EXPECT_EQ(e.reason(), product_truth::CustomerConnectFailureReason::authenticationRequired);
    }
    // A repository call meets the same refusal. No answer is scripted for it, as it must stop
    // before any request.
    EXPECT_EQ(outcomeOf(devices.claimFreePlace()), "SessionExpiredException");
  }
  // A missing session is not something a refresh is tried for.
  EXPECT_EQ(refreshes, 0);
}

TEST_F(DeviceCapacityTest, ListingRepairsOneExpiredTokenAndNoMore) {
  // One 401: one access refresh, one more request with the new token.
  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::fail(ControlPlaneException(401, {})));
  // Answers are used in the order they were pushed: the first request gets the 401, the repeated
  // one this list.
  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::value(snapshot(2)));
  EXPECT_EQ(runTask(devices.load()), snapshot(2));
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(tokensOf(QStringLiteral("fetchDevices")),
            (QStringList{QStringLiteral("access-1"), QStringLiteral("access-2")}));

  // Two 401s: the second reaches the caller.
  client->accountCalls.clear();
  // Both the first request and its repeat are refused now, which would show up a repair that
  // loops.
  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::fail(ControlPlaneException(401, {})));
  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::fail(ControlPlaneException(401, {})));
  try {
    runTask(devices.load());
    ADD_FAILURE() << "a second 401 was swallowed";
  } catch (const ControlPlaneException& e) {
    EXPECT_EQ(e.statusCode(), 401);
  }
  // The count runs on from the first part: one refresh there and one here. The second 401 has not
  // started a third.
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(client->accountCalls.size(), 2);

  // Any other failure propagates at once; a 401 on quote is not repaired.
  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::fail(ControlPlaneException(503, {})));
  // A 503 says nothing about the token, so neither a refresh nor a repeat follows.
  EXPECT_EQ(outcomeOf(devices.load()), "ControlPlaneException");
  client->addonQuoteAnswers.push(
      FakeAnswer<subscription::DeviceAddonQuote>::fail(ControlPlaneException(401, {})));
  EXPECT_EQ(outcomeOf(addons.quote(QStringLiteral("RUB"), QStringLiteral("slots-1"))),
            "ControlPlaneException");
  // Still 2 after the 503 and after the refused quote, so neither of them touched the session.
  EXPECT_EQ(refreshes, 2);

  // The package list has the same repair.
  client->addonPackagesAnswers.push(
      FakeAnswer<QList<DeviceAddonPackage>>::fail(ControlPlaneException(401, {})));
  client->addonPackagesAnswers.push(FakeAnswer<QList<DeviceAddonPackage>>::value(
      {DeviceAddonPackage{QStringLiteral("slots-1"), 1, {}}}));
  EXPECT_EQ(runTask(addons.packages()).size(), 1);
  EXPECT_EQ(refreshes, 3);
}

TEST_F(DeviceCapacityTest, ASessionChangeWhileACallWaitsCancelsItWithoutPromotion) {
  // The change takes the fixture as an argument, so the table can hold plain functions that alter
  // its state.
  struct Change {
    const char* name;
    std::function<void(DeviceCapacityTest&)> apply;
  };
  // Each entry moves one thing the waiting call depends on. In the last one the session state
  // stays exactly the same, so only a comparison of the generation can notice it.
  const Change changes[] = {
      {"signed out", [](DeviceCapacityTest& t) { t.current = SessionState::signedOut(); }},
      {"another session",
       [](DeviceCapacityTest& t) { t.current = signedIn(QStringLiteral("s2")); }},
      {"principal moved", [](DeviceCapacityTest& t) { ++t.generation; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // Undoes what the previous entry changed; each round has to begin its action from the same
    // signed-in state.
    current = signedIn();
    generation = 7;
    refreshes = 0;
    // A reply under the test's control: the release stays open until setValue, which leaves room
    // to change the session in the middle.
    SharedResult<DeviceReleaseResult> reply;
    client->releaseAnswers.push(FakeAnswer<DeviceReleaseResult>::manual(reply));
    const DeviceReleaseAction action = devices.beginRelease(QStringLiteral("dev-ref-phone"));
    SharedResult<DeviceReleaseResult> outcome =
        SharedResult<DeviceReleaseResult>::fromTask(devices.release(action));
    // Lets the release run up to its wait for the reply. The check after it makes sure the request
    // is already out, so the change falls during the call and not before it.
    drainEvents();
    ASSERT_EQ(client->accountCalls.size(), 1);
    change.apply(*this);
    // The control plane confirms the release, yet the caller gets a cancellation and no refresh
    // runs, because the answer belongs to a session that is no longer current.
    reply.setValue(DeviceReleaseResult{true});
    EXPECT_EQ(outcomeOf(outcome.get()), "SessionOperationCancelled");
    EXPECT_EQ(refreshes, 0);
    client->accountCalls.clear();
  }
}

TEST_F(DeviceCapacityTest, AConfirmedReleaseCarriesTheActionKeyAndPromotes) {
  // One action serves both attempts below, so the retry after the 503 carries the same id as the
  // first request.
  const DeviceReleaseAction action = devices.beginRelease(QStringLiteral("dev-ref-phone"));
  client->releaseAnswers.push(
      FakeAnswer<DeviceReleaseResult>::fail(ControlPlaneException(503, {})));
  client->releaseAnswers.push(FakeAnswer<DeviceReleaseResult>::value({true}));
  EXPECT_EQ(outcomeOf(devices.release(action)), "ControlPlaneException");
  EXPECT_TRUE(runTask(devices.release(action)).released);
  ASSERT_EQ(client->accountCalls.size(), 2);
  for (const QStringList& call : client->accountCalls) {
    // Compares the name, the device reference and the action id, and leaves out the entries after
    // them, such as the token.
    EXPECT_EQ(call.mid(0, 3),
              (QStringList{QStringLiteral("releaseDevice"), QStringLiteral("dev-ref-phone"),
                           action.capacityAction.id}));
  }
  // One refresh for two attempts: the failed one did not promote, the confirmed one did.
  EXPECT_EQ(refreshes, 1);
  // Nothing released: no promotion.
  client->releaseAnswers.push(FakeAnswer<DeviceReleaseResult>::value({false}));
  EXPECT_FALSE(runTask(devices.release(devices.beginRelease(QStringLiteral("gone")))).released);
  EXPECT_EQ(refreshes, 1);
  // A failed promotion after a release reaches the caller.
  refreshFailure = std::make_exception_ptr(ControlPlaneException(500, {}));
  client->releaseAnswers.push(FakeAnswer<DeviceReleaseResult>::value({true}));
  // Unlike a purchase, a release does not hide a failed refresh, even though the place was already
  // given up.
  EXPECT_EQ(outcomeOf(devices.release(devices.beginRelease(QStringLiteral("dev-ref-laptop")))),
            "ControlPlaneException");
}

TEST_F(DeviceCapacityTest, APurchaseStandsWhenOnlyItsPromotionFails) {
  const DeviceAddonPurchaseAction action =
      addons.beginPurchase(QStringLiteral("USD"), QStringLiteral("slots-1"));
  EXPECT_EQ(action.currencyCode, QStringLiteral("USD"));
  client->addonPurchaseAnswers.push(
      FakeAnswer<subscription::DeviceAddonPurchaseResult>::value({true}));
  EXPECT_TRUE(runTask(addons.purchase(action)).purchased);
  // The order matters here: currency, action id, package. The remaining entries are not compared.
  EXPECT_EQ(client->accountCalls.front().mid(0, 4),
            (QStringList{QStringLiteral("purchaseDeviceAddon"), QStringLiteral("USD"),
                         action.capacityAction.id, QStringLiteral("slots-1")}));
  EXPECT_EQ(refreshes, 1);

  // Not purchased: no promotion.
  client->addonPurchaseAnswers.push(
      FakeAnswer<subscription::DeviceAddonPurchaseResult>::value({false}));
  EXPECT_FALSE(runTask(addons.purchase(action)).purchased);
  EXPECT_EQ(refreshes, 1);

  // The promotion fails, the session is unchanged: the purchase stands, logged.
  refreshFailure = std::make_exception_ptr(ControlPlaneException(500, {}));
  client->addonPurchaseAnswers.push(
      FakeAnswer<subscription::DeviceAddonPurchaseResult>::value({true}));
  // The result is still a purchase although the refresh threw; the failure goes to the log
  // callback and not to the caller.
  EXPECT_TRUE(runTask(addons.purchase(action)).purchased);
  // The whole list is compared, so this also shows that the two earlier purchases logged nothing.
  EXPECT_EQ(logged, QStringList{QStringLiteral(
                        "[DEVICE-ADDON] Purchase confirmed; admission refresh pending: "
                        "ControlPlaneException")});

  // The promotion fails because the person signed out meanwhile: cancelled.
  refreshFailure = nullptr;
  // A session of its own is needed here, because the fixture's refresh can fail but cannot sign
  // out while it does so.
  DeviceCapacitySession::Functions f;
  f.current = [this] { return current; };
  f.resolve = [this]() -> QCoro::Task<std::optional<SessionState>> {
    // A copy: the task's result is moved out of what co_return names.
    co_return std::optional<SessionState>(current);
  };
  f.generation = [this] { return generation; };
  f.refreshAccess = [this]() -> QCoro::Task<SessionState> {
    // The state changes before the throw, so the session already differs when the repository
    // handles the failure. That difference turns a logged failure into a cancellation.
    current = SessionState::signedOut();
    throw ControlPlaneException(401, {});
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself instead of the awaited task.
    co_return SessionState{};
  };
  DeviceAddonRepository leaving(client, std::make_shared<const DeviceCapacitySession>(f));
  current = signedIn();
  client->addonPurchaseAnswers.push(
      FakeAnswer<subscription::DeviceAddonPurchaseResult>::value({true}));
  EXPECT_EQ(outcomeOf(leaving.purchase(
                leaving.beginPurchase(QStringLiteral("RUB"), QStringLiteral("slots-1")))),
            "SessionOperationCancelled");
}

}  // namespace
}  // namespace qm::client::account

namespace qm::client::account {
namespace {

// The list providers call nothing without a loaded, signed-in session.
TEST_F(DeviceCapacityTest, ListProvidersCallOnlyForASignedInSession) {
  // Each call builds a new container, so nothing a provider computed for the signed-out state can
  // be reused for the signed-in one.
  const auto readBoth = [&](const SessionState& state) {
    ProviderContainer container({network::controlPlaneClientProvider.overrideWithValue(client),
                                 session::sessionControllerProvider.overrideWithValue(state),
                                 deviceCapacitySessionProvider.overrideWithValue(session)});
    // Waits until the session state has loaded, so the list providers are read against a settled
    // session and not a loading one.
    static_cast<void>(runTask(container.future(session::sessionControllerProvider)));
    return std::make_pair(runTask(container.future(devicesProvider)),
                          runTask(container.future(deviceAddonPackagesProvider)));
  };
  // No answers are scripted yet. Without a session the device list is absent while the package
  // list is empty, and a caller has to tell these two forms apart.
  const auto [noDevices, noPackages] = readBoth(SessionState::signedOut());
  EXPECT_EQ(noDevices, std::nullopt);
  EXPECT_TRUE(noPackages.isEmpty());
  EXPECT_TRUE(client->accountCalls.isEmpty());

  client->devicesAnswers.push(FakeAnswer<DevicesSnapshot>::value(snapshot(1)));
  client->addonPackagesAnswers.push(FakeAnswer<QList<DeviceAddonPackage>>::value(
      {DeviceAddonPackage{QStringLiteral("slots-1"), 1, {}}}));
  const auto [devicesRead, packagesRead] = readBoth(signedIn());
  EXPECT_EQ(devicesRead, snapshot(1));
  EXPECT_EQ(packagesRead.size(), 1);
}

}  // namespace
}  // namespace qm::client::account
