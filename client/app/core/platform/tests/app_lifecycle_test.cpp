// The one lifecycle adapter: its stream and its registrations tell each
// change once, and a released registration hears nothing more.

#include <gtest/gtest.h>

#include <vector>

#include "client/app/core/platform/app_lifecycle.hpp"

namespace qm::client::platform {
namespace {

TEST(AppLifecycleTest, TellsEachChangeUntilTheRegistrationIsReleased) {
  AppLifecycle lifecycle;
  std::vector<AppLifecycleState> observed, streamed;
  auto registration = lifecycle.observe([&](AppLifecycleState s) { observed.push_back(s); });
  auto subscription =
      lifecycle.changes().listen([&](const AppLifecycleState& s) { streamed.push_back(s); });
  lifecycle.setState(AppLifecycleState::resumed);  // no change
  lifecycle.setState(AppLifecycleState::hidden);
  lifecycle.setState(AppLifecycleState::resumed);
  registration.reset();
  lifecycle.setState(AppLifecycleState::paused);
  EXPECT_EQ(observed, (std::vector<AppLifecycleState>{AppLifecycleState::hidden,
                                                      AppLifecycleState::resumed}));
  EXPECT_EQ(streamed,
            (std::vector<AppLifecycleState>{AppLifecycleState::hidden, AppLifecycleState::resumed,
                                            AppLifecycleState::paused}));
  EXPECT_EQ(lifecycle.state(), AppLifecycleState::paused);
  subscription.cancel();
}

}  // namespace
}  // namespace qm::client::platform
