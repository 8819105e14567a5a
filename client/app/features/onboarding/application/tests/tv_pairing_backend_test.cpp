// TV pairing against the development backend over loopback HTTP: the code is
// fetched, the first poll comes back authorized (the development account
// confirms every pairing), the sign-in runs with the activation code and the
// session is stored.

#include <gtest/gtest.h>

#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/session/testing/session_backend_fixture.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;
using network::testing::pumpUntil;
using network::testing::Running;

using TvPairingBackend = session::testing::SessionBackendFixture;

TEST_F(TvPairingBackend, TheFirstPollIsAuthorizedAndTheSessionIsStored) {
  auto container = start();
  {
    // The session has to settle as signed out before the pairing starts, because the controller
    // drops a pairing that is being created or pending when the session reports loading.
    Running<session::SessionState> first(container->future(session::sessionControllerProvider));
    ASSERT_EQ(first.get().status, session::SessionStatus::signedOut);
  }
  auto pairing = container->read(tvPairingControllerProvider);
  Running<void> started(pairing->start());
  started.get();
  const TvPairingState pending = pairing->state();
  ASSERT_EQ(pending.status, TvPairingStatus::pending)
      << pending.errorCode.value_or(QString()).toStdString();
  ASSERT_TRUE(pending.userCode && pending.verificationUriComplete);
  // The link carries the user code without its dash, so a code shown as ABCD-2345 appears in the
  // query as ABCD2345.
  EXPECT_EQ(*pending.verificationUriComplete,
            QStringLiteral("/tv?code=") + QString(*pending.userCode).remove(QLatin1Char('-')));
  EXPECT_EQ(
      tvPairingLink(QStringLiteral("https://quellmark.example"), *pending.verificationUriComplete),
      QStringLiteral("https://quellmark.example") + *pending.verificationUriComplete);

  // The poll timer runs on the fixture's clock, so the interval is stepped over at once. The
  // replies come over real sockets and have to be pumped for afterwards.
  clock.advance(5s);
  // Failure ends the wait too, so a refusal is reported below with its error code instead of as a
  // pump that ran out.
  ASSERT_TRUE(pumpUntil([&] {
    const auto status = pairing->state().status;
    return status == TvPairingStatus::authenticated || status == TvPairingStatus::failed;
  }));
  EXPECT_EQ(pairing->state().status, TvPairingStatus::authenticated)
      << pairing->state().errorCode.value_or(QString()).toStdString();
  // One request each: an authorized reply must stop the polling, and the activation code must be
  // sent just once.
  EXPECT_EQ(requests("/client/auth/device-authorizations/poll"), 1);
  EXPECT_EQ(requests("/client/auth/activate"), 1);
  EXPECT_TRUE(container->read(session::sessionControllerProvider).value().isAuthenticated());
  EXPECT_TRUE(vault->values.contains(QStringLiteral("session_record_v1")));
  container->dispose();
}

}  // namespace
}  // namespace qm::client::onboarding
