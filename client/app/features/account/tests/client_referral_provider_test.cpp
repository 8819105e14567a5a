/*
 * Checks that the referral provider gives a referral for a good reply, and none when there is no
 * session or token, when the reply is refused or when the request fails. Each read builds a new
 * provider container over a fixed session state, so no result is carried from one read to the
 * next. The fake client and the log belong to the fixture and gather calls and lines across reads.
 * An answer has to be queued before the read that uses it.
 */
#include "client/app/features/account/data/client_referral_provider.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::account {
namespace {

using client::testing::runTask;
using network::testing::FakeAnswer;
using network::testing::FakeControlPlaneClient;
using session::SessionState;
using session::SessionStatus;
using subscription::Json;

class ClientReferralProviderTest : public ::testing::Test {
 public:
  std::optional<ClientReferral> read(const SessionState& state) {
    ProviderContainer container(
        {network::controlPlaneClientProvider.overrideWithValue(client),
         session::sessionControllerProvider.overrideWithValue(state),
         accountDiagLogProvider.overrideWithValue([this](const QString& l) { logged << l; })});
    // Lets the session provider settle first, so the referral is worked out from a loaded state
    // and not from one still loading.
    static_cast<void>(runTask(container.future(session::sessionControllerProvider)));
    return runTask(container.future(clientReferralProvider));
  }

  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> client = std::make_shared<FakeControlPlaneClient>(&clock);
  QStringList logged;
};

SessionState withToken(const QString& token) {
  return SessionState{.status = SessionStatus::authenticated, .accessToken = token};
}

TEST_F(ClientReferralProviderTest, NoSessionOrTokenGivesNoneWithoutACall) {
  EXPECT_EQ(read(SessionState::signedOut()), std::nullopt);
  EXPECT_EQ(read(withToken(QString())), std::nullopt);
  // No answer was queued either: the provider has to decide from the session state alone.
  EXPECT_TRUE(client->accountCalls.isEmpty());
  EXPECT_TRUE(logged.isEmpty());
}

TEST_F(ClientReferralProviderTest, AnyFailureGivesNoneAndNamesItsType) {
  const auto reply = [](const char* link) {
    return Json{{"code", "QMDEV1"}, {"web_link", link}, {"total_referrals", 0}};
  };
  // The control-plane client reads the reply with the record's reader, so a
  // refusal of that reader is what the provider sees.
  const auto readerOutcome = [&](const Json& body) {
    // Keeps the reader's exception as the queued answer, so it is thrown when the provider asks
    // and not here.
    try {
      return FakeAnswer<ClientReferral>::value(ClientReferral::fromJson(body));
    } catch (...) {
      return FakeAnswer<ClientReferral>::error(std::current_exception());
    }
  };
  client->referralAnswers.push(readerOutcome(reply("https://quellmark.example/r/QMDEV1")));
  const auto good = read(withToken(QStringLiteral("t1")));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->webLink, QStringLiteral("https://quellmark.example/r/QMDEV1"));
  EXPECT_EQ(client->accountCalls.front(),
            (QStringList{QStringLiteral("fetchReferral"), QStringLiteral("t1")}));

  // Differs from the good reply only in http for https, so the scheme alone makes the reader
  // refuse it.
  client->referralAnswers.push(readerOutcome(reply("http://quellmark.example/r/QMDEV1")));
  EXPECT_EQ(read(withToken(QStringLiteral("t1"))), std::nullopt);
  client->referralAnswers.push(
      FakeAnswer<ClientReferral>::fail(network::ControlPlaneException(503, {})));
  EXPECT_EQ(read(withToken(QStringLiteral("t1"))), std::nullopt);
  // Three reads but two lines: the good one logs nothing, and each failure is logged by its type
  // without the link or the status.
  EXPECT_EQ(logged, (QStringList{QStringLiteral("[REFERRAL] unavailable: FormatException"),
                                 QStringLiteral("[REFERRAL] unavailable: ControlPlaneException")}));
}

}  // namespace
}  // namespace qm::client::account
