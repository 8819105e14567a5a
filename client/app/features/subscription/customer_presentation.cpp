/*
 * Answers std::nullopt for every state and reason; neither argument is read, so the result never
 * varies.
 */
#include "client/app/features/subscription/customer_presentation.hpp"

namespace qm::client::subscription {

std::optional<CanonicalCustomerPresentation> customerConnectFailurePresentation(
    const CanonicalCustomerState& /*state*/,
    product_truth::CustomerConnectFailureReason /*reason*/) {
  return std::nullopt;
}

}  // namespace qm::client::subscription
