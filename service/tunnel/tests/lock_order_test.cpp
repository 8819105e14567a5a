// The debug lock-order checks the coordinator's tests run under.
#include <gtest/gtest.h>

#include "service/tunnel/lock_order.hpp"

namespace qm::tunnel::lockorder {
namespace {

// Installs a violation handler that collects each report as text, so a wrong lock order shows up
// as a string to compare. The two tests mix real locks with direct calls to the bookkeeping and
// then compare the whole list, so a missing, extra or reordered report fails them. SetUp keeps the
// handler it replaced and TearDown puts it back, because the installed one captures this fixture.
class LockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kEnabled) GTEST_SKIP() << "order checks are compiled out";
    previous_ = setViolationHandler([this](std::string_view m) { reports.emplace_back(m); });
  }
  void TearDown() override {
    if (kEnabled) setViolationHandler(previous_);
  }
  std::vector<std::string> reports;

 private:
  ViolationHandler previous_;
};

TEST_F(LockOrderTest, ReportsTakingLocksAgainstTheOrder) {
  OrderedMutex lifecycle(kCoordinatorLifecycle, "lifecycle");
  OrderedSharedMutex state(kCoordinatorState, "state");
  {
    std::unique_lock<OrderedMutex> a(lifecycle);
    std::shared_lock<OrderedSharedMutex> b(state);
  }
  EXPECT_TRUE(reports.empty());
  // The other way round, told to the bookkeeping directly (the check runs
  // before the lock is taken, so no real inversion is needed).
  acquired(&state, kCoordinatorState, "state");
  // State is on record as held here, so asking for lifecycle gives the first report and asking for
  // state again gives the second.
  acquiring(&lifecycle, kCoordinatorLifecycle, "lifecycle");
  acquiring(&state, kCoordinatorState, "state");
  released(&state);
  EXPECT_EQ(reports, (std::vector<std::string>{"lifecycle taken while holding state",
                                               "state taken again by the thread that holds it"}));
}

TEST_F(LockOrderTest, ReportsOutsideCallsUnderALockAndMissingLocks) {
  OrderedMutex lifecycle(kCoordinatorLifecycle, "lifecycle");
  OrderedSharedMutex state(kCoordinatorState, "state");
  assertNotHeld(kCoordinatorState, "listener call");
  // Nothing is locked yet: the call above passes silently, while this one makes the first report.
  // The same two checks then run with the opposite outcome below.
  assertHeld(&lifecycle, "transition");
  {
    std::unique_lock<OrderedSharedMutex> b(state);
    assertNotHeld(kCoordinatorState, "listener call");
  }
  {
    std::unique_lock<OrderedMutex> a(lifecycle);
    assertHeld(&lifecycle, "transition");
    EXPECT_TRUE(holds(&lifecycle));
  }
  EXPECT_FALSE(holds(&lifecycle));
  EXPECT_EQ(reports, (std::vector<std::string>{"transition without the lock it needs",
                                               "listener call while holding state"}));
}

}  // namespace
}  // namespace qm::tunnel::lockorder
