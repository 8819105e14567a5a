#pragma once
// The commerce authority: what the client may do about money in this build.
// The backend's commerce record is obeyed only when it speaks of this very
// build (same territory, same channel), is internally consistent, and the
// product contract itself offers the action. Everything that opens a
// purchase, a restore, an account-management page or a support page asks the
// resolved authority first.

#include <QString>
#include <QStringList>

#include <optional>

#include "client/app/core/product/product_contract.hpp"

namespace qm::client::network {
class ClientCommerceAuthority;
}

namespace qm::client::product_truth {

enum class ClientCommerceIntent { none, restore, purchase };

// "ClientCommerceIntent.<name>".
QString toString(ClientCommerceIntent intent);

// "RU", "BY", "GLOBAL".
QString territoryLabel(ClientProductMarket market);
// "windows_direct" and the like: the channel as the backend names it.
QString channelWireName(ClientDistributionChannel channel);

struct ResolvedClientCommerceAuthority {
  bool purchaseAllowed = false;
  bool restoreAllowed = false;
  // Also opens every support link.
  bool externalManagementAllowed = false;

  static ResolvedClientCommerceAuthority allowNothing() { return {}; }

  // With external management allowed, any text. Otherwise a parsable URI
  // none of whose host, path segments, query names and values holds a word
  // of buying or billing.
  bool allowsSupportUrl(const std::optional<QString>& url) const;

  // Whether the no-subscription hand-off may open a destination with these
  // path segments for the intent ("activate" or "purchase").
  bool allowsNoSubscriptionHandoffDestination(const QString& intent,
                                              const QStringList& pathSegments) const;

  bool operator==(const ResolvedClientCommerceAuthority&) const = default;
};

// The allow-nothing value unless both are present, the record names this
// build's territory and channel exactly and passes the consistency check.
ResolvedClientCommerceAuthority resolveClientCommerceAuthority(
    const std::optional<CompiledClientProductContract>& contract,
    const network::ClientCommerceAuthority* authority);

// The trimmed candidate when it is not empty and the authority allows it;
// otherwise the fallback unchanged.
QString resolveClientSupportDestination(const ResolvedClientCommerceAuthority& authority,
                                        const std::optional<QString>& candidate,
                                        const QString& fallback);

// A display text the client may claim publicly.
struct ClientPublicClaim {
  QString text;
  bool operator==(const ClientPublicClaim&) const = default;
};

// The claim holding `text`; the platform label does not change it.
ClientPublicClaim resolveClientPublicClaim(const QString& text, const QString& platformLabel);

}  // namespace qm::client::product_truth
