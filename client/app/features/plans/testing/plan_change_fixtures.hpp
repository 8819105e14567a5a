#pragma once
// What the plan change tests share: a commerce authority that allows every
// external action, and the controller's functions for a signed-in session
// under that authority.

#include <optional>

#include <QString>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"

namespace qm::client::plans::testing {

// Purchases, restores and account management open, in "RU" on the direct
// Windows build.
inline network::ClientCommerceAuthority openCommerceAuthority() {
  using network::ClientCommerceActionAuthority;
  using Code = network::ClientCommerceReasonCode;
  const ClientCommerceActionAuthority open(true, Code::externalAccountAvailable);
  return network::ClientCommerceAuthority(
      QStringLiteral("RU"), QStringLiteral("windows_direct"),
      network::ClientCommerceProviderAvailability::available,
      network::ClientCommerceReceiptReadiness::notRequired, open,
      ClientCommerceActionAuthority(true, Code::restoreAvailable), open,
      {Code::externalAccountAvailable, Code::restoreAvailable});
}

// Session "session-1" signed in, the direct Windows contract, the open
// authority above and no top-up page.
inline ClientPlanChangeController::Functions signedInPlanChangeFunctions() {
  ClientPlanChangeController::Functions f;
  f.session = [] {
    return std::optional(session::SessionState{.status = session::SessionStatus::authenticated,
                                               .accessToken = QStringLiteral("access-1"),
                                               .sessionId = QStringLiteral("session-1")});
  };
  f.contract = [] {
    return std::optional(product_truth::CompiledClientProductContract::fromBuild(
        QStringLiteral("direct"), QStringLiteral("windows")));
  };
  f.commerceAuthority =
      [](QString) -> QCoro::Task<std::optional<network::ClientCommerceAuthority>> {
    co_return std::optional(openCommerceAuthority());
  };
  f.topupUri = [](const ClientPlanChangeTopup&,
                  const product_truth::ResolvedClientCommerceAuthority&) -> std::optional<Uri> {
    return std::nullopt;
  };
  return f;
}

}  // namespace qm::client::plans::testing
