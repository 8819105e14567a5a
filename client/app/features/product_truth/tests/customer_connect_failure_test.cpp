/*
 * Checks that each source of a connect failure ends in the right reason: a stable code, an HTTP
 * status, a thrown error or the subscription fields. Where several signals are present, the cases
 * fix which one wins.
 */
#include "client/app/features/product_truth/customer_connect_failure.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/errors.hpp"

namespace qm::client::product_truth {
namespace {

using R = CustomerConnectFailureReason;

TEST(CustomerConnectFailureTest, CodesRoundTripAndSynonymsAndStatusesDecide) {
  // Walks the enum by number and relies on unknown being last. A reason inserted before it is
  // covered without a change here and must have a code that maps back to it.
  for (int i = 0; i <= static_cast<int>(R::unknown); ++i) {
    const auto reason = static_cast<R>(i);
    EXPECT_EQ(customerConnectFailureReasonFromCode(stableCode(reason)), reason);
  }
  EXPECT_EQ(stableCode(R::deviceAllocationPending), QStringLiteral("access.device_pending"));
  EXPECT_EQ(toString(R::deviceLimit), QStringLiteral("CustomerConnectFailureReason.deviceLimit"));

  struct Case {
    std::optional<QString> code;
    std::optional<int> status;
    R expected;
  };
  // Codes are trimmed and matched in any case. A known code beats the status: 503 alone is
  // serverUnavailable, but with server_maintenance it is maintenance.
  const Case cases[] = {
      {QStringLiteral(" Access.Expired "), std::nullopt, R::subscriptionExpired},
      {QStringLiteral("DEVICE_LIMIT_EXCEEDED"), std::nullopt, R::deviceLimit},
      {QStringLiteral("RUNTIME_REMNAWAVE_LINK_PENDING"), std::nullopt, R::deviceAllocationPending},
      {std::nullopt, 426, R::updateRequired},
      {std::nullopt, 401, R::authenticationRequired},
      {std::nullopt, 503, R::serverUnavailable},
      {std::nullopt, 404, R::unknown},
      {std::nullopt, std::nullopt, R::unknown},
      {QStringLiteral("server_maintenance"), 503, R::maintenance},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(customerConnectFailureReasonFromCode(c.code, c.status), c.expected)
        << c.code.value_or(QStringLiteral("<none>")).toStdString();
  }
}

TEST(CustomerConnectFailureTest, ErrorsMapToTheirReasons) {
  // Taking the error by value as auto keeps its concrete class, which make_exception_ptr stores; a
  // base class parameter would slice it and lose the type the mapping depends on.
  const auto of = [](auto e) {
    return customerConnectFailureReasonFromError(std::make_exception_ptr(std::move(e)));
  };
  EXPECT_EQ(of(network::ControlPlaneException(503, QStringLiteral(R"({"code":"NO_READY_NODE"})"))),
            R::serverUnavailable);
  EXPECT_EQ(of(SocketException(QStringLiteral("reset"))), R::apiUnreachable);
  EXPECT_EQ(of(FormatException(QStringLiteral("bad"))), R::runtimeInvalid);
  EXPECT_EQ(of(UpdateRequiredException(QStringLiteral("x"))), R::updateRequired);
  // An error type without a mapping of its own falls back to unknown.
  EXPECT_EQ(of(StateError(QStringLiteral("x"))), R::unknown);
}

TEST(CustomerConnectFailureTest, SubscriptionBlockReasonTakesTheFirstMatch) {
  // A true first argument settles it: nothing blocks, although the status is expired and the last
  // flag is set.
  EXPECT_EQ(
      customerSubscriptionBlockReason(true, false, std::nullopt, QStringLiteral("expired"), true),
      std::nullopt);
  // The runtime code wins over the device limit flag; the last check has the same arguments
  // without the code and gives deviceLimit.
  EXPECT_EQ(customerSubscriptionBlockReason(false, true,
                                            QStringLiteral("RUNTIME_DEVICE_PROVIDER_BLOCKED"),
                                            QStringLiteral("active"), true),
            R::deviceAccessUnavailable);
  EXPECT_EQ(
      customerSubscriptionBlockReason(false, false, std::nullopt, QStringLiteral("active"), false),
      R::subscriptionUnverified);
  EXPECT_EQ(
      customerSubscriptionBlockReason(false, true, std::nullopt, QStringLiteral("active"), true),
      R::deviceLimit);
}

}  // namespace
}  // namespace qm::client::product_truth
