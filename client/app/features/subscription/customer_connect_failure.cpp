/*
 * Translates connect failure reasons to text codes and back through one constant table. A reason's
 * numeric value is the index of its code, so stableCode reads a slot directly, while
 * customerConnectFailureReasonFromCode searches the slots and casts the index it finds. Both
 * directions therefore depend on the table's order, and moving an entry changes them together.
 */
#include "client/app/features/subscription/customer_connect_failure.hpp"

#include <array>

namespace qm::client::subscription {

namespace {
constexpr std::array<const char*, 20> kCodes = {"authentication_required",
                                                "subscription_expired",
                                                "subscription_suspended",
                                                "subscription_unavailable",
                                                "subscription_unverified",
                                                "device_allocation_pending",
                                                "protection_failure",
                                                "device_limit",
                                                "device_access_unavailable",
                                                "permission_missing",
                                                "other_vpn",
                                                "profile_damaged",
                                                "protocol_unsupported",
                                                "update_required",
                                                "no_internet",
                                                "captive_portal",
                                                "network_restricted",
                                                "server_unavailable",
                                                "maintenance",
                                                "no_servers"};
}  // namespace

QString stableCode(CustomerConnectFailureReason reason) {
  // at checks the index, so a reason whose value is 20 or more throws std::out_of_range instead of
  // reading past the table.
  return QString::fromLatin1(kCodes.at(static_cast<std::size_t>(reason)));
}

std::optional<CustomerConnectFailureReason> customerConnectFailureReasonFromCode(
    const std::optional<QString>& code) {
  if (!code) return std::nullopt;
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    // The match is exact in case and spacing. A hit at index 2, subscription_suspended, gives the
    // reason whose value is 2.
    if (*code == QLatin1String(kCodes[i])) return static_cast<CustomerConnectFailureReason>(i);
  }
  return std::nullopt;
}

}  // namespace qm::client::subscription
