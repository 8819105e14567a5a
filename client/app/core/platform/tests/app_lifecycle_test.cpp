// The one lifecycle adapter: its stream and its registrations tell each
// change once, and a released registration hears nothing more.

#include <gtest/gtest.h>

#include <vector>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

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
  // Ends this observer only. The stream's subscription is separate, so `paused` below reaches
  // `streamed` but not `observed`.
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

// Answers only after 250 ms of the scheduler's virtual time, so an exit request stays open until
// the test advances the clock.
QCoro::Task<AppExitResponse> answerAfter(VirtualScheduler* scheduler, AppExitResponse response) {
  co_await sleepFor(*scheduler, std::chrono::milliseconds(250));
  co_return response;
}

TEST(AppLifecycleTest, TheNewestExitHandlerAnswersAndWithoutOneTheAppExits) {
  VirtualScheduler scheduler;
  AppLifecycle lifecycle;
  std::vector<AppExitResponse> answers;
  // The lifecycle and the list come in as parameters, not captures: a coroutine keeps its
  // parameters in its own frame, while captures live in the lambda object.
  auto ask = [](AppLifecycle* l, std::vector<AppExitResponse>* out) -> QCoro::Task<void> {
    out->push_back(co_await l->requestExit());
  };
  // No handler is registered yet, which gives the first `exit` of the expected list.
  detach(ask(&lifecycle, &answers));
  auto older =
      lifecycle.onExitRequested([&] { return answerAfter(&scheduler, AppExitResponse::exit); });
  // The two handlers answer differently, so the recorded answer tells which of them was asked:
  // `cancel` can only come from the newer one.
  auto newer =
      lifecycle.onExitRequested([&] { return answerAfter(&scheduler, AppExitResponse::cancel); });
  detach(ask(&lifecycle, &answers));
  // Released while it answers: its answer still arrives.
  newer.reset();
  scheduler.advance(std::chrono::seconds(1));
  // With the newer handler gone the older one is asked again, and its `exit` arrives once the
  // clock has passed 250 ms.
  detach(ask(&lifecycle, &answers));
  scheduler.advance(std::chrono::seconds(1));
  older.reset();
  // No handler is left and the clock is not advanced again, so this answer has to come without
  // waiting on the scheduler.
  detach(ask(&lifecycle, &answers));
  EXPECT_EQ(answers, (std::vector<AppExitResponse>{AppExitResponse::exit, AppExitResponse::cancel,
                                                   AppExitResponse::exit, AppExitResponse::exit}));
}

}  // namespace
}  // namespace qm::client::platform
