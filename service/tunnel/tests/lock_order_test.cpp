// The debug lock-order checks the coordinator's tests run under.
#include <gtest/gtest.h>

#include "service/tunnel/lock_order.hpp"

namespace qm::tunnel::lockorder {
namespace {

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
  {
    std::shared_lock<OrderedSharedMutex> b(state);
    std::unique_lock<OrderedMutex> a(lifecycle);
  }
  EXPECT_EQ(reports, std::vector<std::string>{"lifecycle taken while holding state"});
}

TEST_F(LockOrderTest, ReportsOutsideCallsUnderALockAndMissingLocks) {
  OrderedMutex lifecycle(kCoordinatorLifecycle, "lifecycle");
  OrderedSharedMutex state(kCoordinatorState, "state");
  assertNotHeld(kCoordinatorState, "listener call");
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
