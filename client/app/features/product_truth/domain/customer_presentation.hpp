#pragma once
// The one thing every screen shows about the customer's situation, derived
// from a CanonicalCustomerState by ordered rules (the first that applies
// wins: an update requirement outranks an account problem, which outranks a
// permission problem, and so on down to the tunnel's own state): a stable
// key, a protection verdict, texts, and the recovery steps to offer. The
// English or Russian text is picked by key when shown; the stored title and
// body are the default Russian texts.

#include <QString>

#include <optional>

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::product_truth {

enum class CustomerProtectionState { protected_, notProtected, actionRequired };

// "CustomerProtectionState.<name>" ("protected" for protected_).
QString toString(CustomerProtectionState value);
// The value's name alone.
QString valueName(CustomerProtectionState value);

struct CanonicalCustomerPresentation {
  // Dotted and lower-case, such as "access.expired" or "tunnel.connected".
  QString key;
  CustomerProtectionState protection = CustomerProtectionState::actionRequired;
  // Default (Russian) texts; screens show localizedTitle/localizedBody.
  QString title;
  QString body;
  CustomerRecoveryAction primaryAction = CustomerRecoveryAction::openDiagnostics;
  std::optional<CustomerRecoveryAction> secondaryAction{};
  std::optional<QString> connectedTargetLabel{};
  // Copied from the state: a few keys read differently on one platform
  // (on Windows the permission the client needs is the running service).
  ManagedRecoveryPlatform platform = ManagedRecoveryPlatform::unknown;

  // "<key>|<protection>|<primary action>": screens compare it to notice
  // that the situation changed.
  QString stateRecoverySignature() const;
  // The text of the key on the platform, in the locale of `l10n` (Russian
  // for the Russian localization, else English); a key outside the text
  // table gives the generic "couldn't connect" texts when it begins with
  // "tunnel.", and the stored texts otherwise.
  QString localizedTitle(const l10n::AppLocalizations& l10n) const;
  QString localizedBody(const l10n::AppLocalizations& l10n) const;

  bool operator==(const CanonicalCustomerPresentation&) const = default;
};

CanonicalCustomerPresentation resolveCanonicalCustomerPresentation(
    const CanonicalCustomerState& state);
// The presentation of a connect failure reason: the reason's code as key,
// action required, the reason's recovery step first.
CanonicalCustomerPresentation customerConnectFailurePresentation(
    const CanonicalCustomerState& state, CustomerConnectFailureReason reason);
// A tunnel error code reduced to a closed vocabulary of safe codes ("tunnel.error" for
// anything unknown), so raw service texts never become keys.
QString customerSafeTunnelErrorCode(const std::optional<QString>& code);
// The button label of a recovery step.
QString localizedCustomerRecoveryAction(const l10n::AppLocalizations& l10n,
                                        CustomerRecoveryAction action);

}  // namespace qm::client::product_truth
