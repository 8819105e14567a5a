#pragma once
// The compiled product contract: which screens and deep links this build
// offers, from the capability list fixed in the build settings
// (QM_CLIENT_PRODUCT_CAPABILITIES). The router asks it before it lets a path
// through.

#include <QString>
#include <QStringList>

#include <optional>
#include <set>

#include "client/core/provider.hpp"

namespace qm::client::subscription {

enum class ClientRouteId {
  home,
  account,
  settings,
  diagnostics,
  purchase,
  serviceStatus,
  accountDeletion
};

enum class ClientDeepLinkId { accountManagement, diagnostics, purchase, activation, browserSignIn };

// What a build may offer; the build settings name them in snake_case.
enum class ClientProductCapability {
  accountManagement,  // "account_management"
  accountDeletion,    // "account_deletion"
  serviceStatus,      // "service_status"
  diagnostics,        // "diagnostics"
  activation,         // "activation"
  browserSignIn,      // "browser_sign_in"
  purchase,           // "purchase"
};

class CompiledClientProductContract {
 public:
  explicit CompiledClientProductContract(std::set<ClientProductCapability> capabilities)
      : capabilities_(std::move(capabilities)) {}

  bool has(ClientProductCapability capability) const {
    return capabilities_.count(capability) != 0;
  }
  // home, settings and diagnostics always; purchase never; the rest by capability.
  bool allowsRoute(ClientRouteId route) const;
  bool allowsDeepLink(ClientDeepLinkId link) const;

  bool operator==(const CompiledClientProductContract&) const = default;

 private:
  std::set<ClientProductCapability> capabilities_;
};

// The contract of `platform` with the named capabilities: none when the
// platform is not android, ios, macos, windows or linux, or when a name is
// not a capability (the build settings are wrong, so nothing is offered).
std::optional<CompiledClientProductContract> formCompiledClientProductContract(
    const QString& platform, const QStringList& capabilityNames);

// The capability names of this build's settings.
QStringList buildProductCapabilityNames();

// The contract of this build on the client platform.
extern const Provider<std::optional<CompiledClientProductContract>>
    compiledClientProductContractProvider;

}  // namespace qm::client::subscription
