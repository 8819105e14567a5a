// One flight at a time: held while it runs so later callers join it, let go
// when it ends, and never let go on behalf of an older flight.

#include "client/core/single_flight.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm::client {
namespace {

QCoro::Task<int> valueOnceGiven(SharedResult<int> given) {
  co_return co_await given.get();
}

// What a task ended with; shared, so that it outlives the test's own frame
// should the task outlive it.
struct FlightOutcome {
  std::optional<int> value;
  std::optional<std::string> error;
};

QCoro::Task<void> noteOutcome(QCoro::Task<int> task, std::shared_ptr<FlightOutcome> out) {
  try {
    out->value = co_await task;
  } catch (const std::exception& e) {
    out->error = e.what();
  }
}

TEST(SingleFlightTest, LaterCallersJoinTheHeldFlightWhichIsLetGoWhenItEnds) {
  SingleFlight<int> flight;
  EXPECT_FALSE(flight.active());
  EXPECT_FALSE(flight.running());

  SharedResult<int> given;
  auto first = std::make_shared<FlightOutcome>();
  auto firstRun = noteOutcome(flight.run(valueOnceGiven(given)), first);
  ASSERT_TRUE(flight.active());
  const auto running = flight.running();
  ASSERT_TRUE(running);
  auto joined = std::make_shared<FlightOutcome>();
  auto joinedRun = noteOutcome(running->get(), joined);
  EXPECT_FALSE(first->value);

  given.setValue(7);
  EXPECT_EQ(first->value, 7);
  EXPECT_EQ(joined->value, 7);
  EXPECT_FALSE(flight.active());
}

TEST(SingleFlightTest, AFailureReachesEveryCallerAndLetsTheFlightGo) {
  SingleFlight<int> flight;
  SharedResult<int> given;
  auto first = std::make_shared<FlightOutcome>();
  auto firstRun = noteOutcome(flight.run(valueOnceGiven(given)), first);
  auto joined = std::make_shared<FlightOutcome>();
  auto joinedRun = noteOutcome(flight.running()->get(), joined);

  given.setException(std::make_exception_ptr(std::runtime_error("refused")));
  EXPECT_EQ(first->error, "refused");
  EXPECT_EQ(joined->error, "refused");
  EXPECT_FALSE(flight.active());
}

TEST(SingleFlightTest, AForgottenFlightEndingLeavesTheNewerOneHeld) {
  SingleFlight<int> flight;
  SharedResult<int> olderGiven;
  auto older = std::make_shared<FlightOutcome>();
  auto olderRun = noteOutcome(flight.run(valueOnceGiven(olderGiven)), older);
  flight.forget();
  EXPECT_FALSE(flight.active());

  SharedResult<int> newerGiven;
  auto newer = std::make_shared<FlightOutcome>();
  auto newerRun = noteOutcome(flight.run(valueOnceGiven(newerGiven)), newer);
  olderGiven.setValue(1);
  EXPECT_EQ(older->value, 1);
  ASSERT_TRUE(flight.active());

  // A caller now joins the newer flight, not the one that ended.
  auto joined = std::make_shared<FlightOutcome>();
  auto joinedRun = noteOutcome(flight.running()->get(), joined);
  newerGiven.setValue(2);
  EXPECT_EQ(newer->value, 2);
  EXPECT_EQ(joined->value, 2);
  EXPECT_FALSE(flight.active());
}

TEST(SingleFlightTest, ABodyThatEndedBeforeItWasHeldIsNeverHeld) {
  SingleFlight<int> flight;
  SharedResult<int> given;
  given.setValue(3);
  auto out = std::make_shared<FlightOutcome>();
  auto run = noteOutcome(flight.run(valueOnceGiven(given)), out);
  EXPECT_EQ(out->value, 3);
  EXPECT_FALSE(flight.active());
}

}  // namespace
}  // namespace qm::client
