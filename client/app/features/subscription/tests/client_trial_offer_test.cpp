/*
 * Checks that loading the trial offer yields an unavailable offer instead of an error, and that
 * the backend is asked only when there is a token to ask with. The first test calls the loader
 * directly, with missing, empty and usable tokens and then a refused reply; the second goes
 * through the provider with an overridden session. Both read the fake backend's request list to
 * tell a skipped request from one that was answered with nothing.
 */
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"

namespace qm::client::subscription {
namespace {

using network::testing::FakeControlPlaneClient;
using qm::client::testing::MessageCapture;
using qm::client::testing::runTask;
using tunnel::testing::FakeAnswer;

TEST(ClientTrialOfferTest, NeverFailsAndAsksOnlyWithAToken) {
  // Created before the loads so that the line logged for the refused reply is captured.
  const MessageCapture captured;
  VirtualScheduler clock;
  auto backend = std::make_shared<FakeControlPlaneClient>(&clock);

  // A token that is absent and one that is present but empty must behave alike.
  for (const std::optional<QString>& token : {std::optional<QString>(), std::optional(QString())}) {
    const auto offer = runTask(loadClientTrialOffer(backend, token));
    EXPECT_FALSE(offer.available);
    EXPECT_EQ(offer.durationDays, 0);
  }
  EXPECT_TRUE(backend->trialOfferRequests.isEmpty());

  backend->trialOfferAnswers.push(FakeAnswer<ClientTrialOffer>::value(ClientTrialOffer::fromJson(
      Json::parse(R"({"available":true,"duration_days":7,"device_limit":2})"))));
  const auto offered = runTask(loadClientTrialOffer(backend, QStringLiteral("tok")));
  EXPECT_TRUE(offered.available);
  EXPECT_EQ(offered.durationDays, 7);
  EXPECT_EQ(backend->trialOfferRequests, QStringList{QStringLiteral("tok")});

  // A reply the reader refuses is no offer, and a line naming the error's type.
  try {
    // The text "7" makes the real reader throw, and that same exception is then queued as the
    // backend's failure. The loader thus meets the error type a bad reply really produces, not an
    // invented one.
    ClientTrialOffer::fromJson(
        Json::parse(R"({"available":true,"duration_days":"7","device_limit":2})"));
    ADD_FAILURE() << "a text day count was accepted";
  } catch (const FormatException& e) {
    backend->trialOfferAnswers.push(FakeAnswer<ClientTrialOffer>::fail(e));
  }
  const auto refused = runTask(loadClientTrialOffer(backend, QStringLiteral("tok")));
  EXPECT_FALSE(refused.available);
  // Exactly one line is expected, so a missing line and a repeated one both fail.
  EXPECT_TRUE(MessageCapture::lines()
                  .filter(QStringLiteral("[TRIAL] offer unavailable: FormatException"))
                  .size() == 1);
}

// The provider follows the session: no token, no request.
TEST(ClientTrialOfferTest, TheProviderAsksWithTheSessionsToken) {
  VirtualScheduler clock;
  auto backend = std::make_shared<FakeControlPlaneClient>(&clock);
  backend->trialOfferAnswers.setDefault(
      FakeAnswer<ClientTrialOffer>::value(ClientTrialOffer::fromJson(
          Json::parse(R"({"available":true,"duration_days":3,"device_limit":1})"))));
  // Builds a new container for each token, so no offer computed for one session can answer for the
  // next. The backend is shared, which lets its request list grow across calls.
  const auto offerFor = [&](std::optional<QString> token) {
    session::SessionState state;
    state.accessToken = std::move(token);
    ProviderContainer container(std::vector<ProviderOverride>{
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
        session::sessionControllerProvider.overrideWithValue(state)});
    return runTask(container.future(clientTrialOfferProvider));
  };
  EXPECT_FALSE(offerFor(std::nullopt).available);
  // Has to be checked before the call with a token below, which adds to the same list.
  EXPECT_TRUE(backend->trialOfferRequests.isEmpty());
  EXPECT_EQ(offerFor(QStringLiteral("tok")).durationDays, 3);
  EXPECT_EQ(backend->trialOfferRequests, QStringList{QStringLiteral("tok")});
}

}  // namespace
}  // namespace qm::client::subscription
