/*
 * Checks that each connect failure reason from value 0 through noServers survives the trip to its
 * stable code and back, and that absent or wrongly cased codes give no reason.
 */
#include "client/app/features/subscription/customer_connect_failure.hpp"

#include <gtest/gtest.h>

namespace qm::client::subscription {
namespace {

TEST(CustomerConnectFailureTest, CodesRoundTripExactly) {
  // noServers is the loop's upper bound, so a reason declared after it is tested only once this
  // bound moves.
  for (int i = 0; i <= static_cast<int>(CustomerConnectFailureReason::noServers); ++i) {
    const auto reason = static_cast<CustomerConnectFailureReason>(i);
    EXPECT_EQ(customerConnectFailureReasonFromCode(stableCode(reason)), reason);
  }
  EXPECT_EQ(stableCode(CustomerConnectFailureReason::deviceAllocationPending),
            QStringLiteral("device_allocation_pending"));
  EXPECT_EQ(customerConnectFailureReasonFromCode(QStringLiteral("Device_Limit")), std::nullopt);
  EXPECT_EQ(customerConnectFailureReasonFromCode(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace qm::client::subscription
