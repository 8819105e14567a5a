/*
 * Turns a comma-separated list of names, fixed when the program is compiled, into a set of
 * capabilities and answers route and deep-link questions from it. The provider passes the client
 * platform and the split list to formCompiledClientProductContract, which gives a complete
 * contract or none at all; one unknown name discards the lot. The set is settled when the contract
 * is built, and allowsRoute and allowsDeepLink only look things up in it.
 */
#include "client/app/features/subscription/product_contract.hpp"

#include "client/app/core/platform/client_platform.hpp"

#ifndef QM_CLIENT_PRODUCT_CAPABILITIES
#define QM_CLIENT_PRODUCT_CAPABILITIES ""
#endif

namespace qm::client::subscription {

namespace {

// Matches the whole name with case, so "purchase" is found and "Purchase" is not. A new capability
// needs an entry here, or a build that lists it gets no contract.
std::optional<ClientProductCapability> capabilityNamed(const QString& name) {
  struct Entry {
    const char* name;
    ClientProductCapability capability;
  };
  static const Entry kEntries[] = {
      {"account_management", ClientProductCapability::accountManagement},
      {"account_deletion", ClientProductCapability::accountDeletion},
      {"service_status", ClientProductCapability::serviceStatus},
      {"diagnostics", ClientProductCapability::diagnostics},
      {"activation", ClientProductCapability::activation},
      {"browser_sign_in", ClientProductCapability::browserSignIn},
      {"purchase", ClientProductCapability::purchase},
  };
  for (const Entry& entry : kEntries) {
    if (name == QLatin1String(entry.name)) return entry.capability;
  }
  return std::nullopt;
}

}  // namespace

bool CompiledClientProductContract::allowsRoute(ClientRouteId route) const {
  switch (route) {
    case ClientRouteId::home:
    case ClientRouteId::settings:
    case ClientRouteId::diagnostics:
      return true;
    // Stays shut even when the purchase capability is set; that capability opens only the purchase
    // deep link below. Diagnostics differs the other way: its route is always open, its deep link
    // needs the capability.
    case ClientRouteId::purchase:
      return false;
    case ClientRouteId::account:
      return has(ClientProductCapability::accountManagement);
    case ClientRouteId::serviceStatus:
      return has(ClientProductCapability::serviceStatus);
    case ClientRouteId::accountDeletion:
      return has(ClientProductCapability::accountDeletion);
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

bool CompiledClientProductContract::allowsDeepLink(ClientDeepLinkId link) const {
  switch (link) {
    case ClientDeepLinkId::accountManagement:
      return has(ClientProductCapability::accountManagement);
    case ClientDeepLinkId::diagnostics:
      return has(ClientProductCapability::diagnostics);
    case ClientDeepLinkId::purchase:
      return has(ClientProductCapability::purchase);
    case ClientDeepLinkId::activation:
      return has(ClientProductCapability::activation);
    case ClientDeepLinkId::browserSignIn:
      return has(ClientProductCapability::browserSignIn);
  }
  return false;
}

std::optional<CompiledClientProductContract> formCompiledClientProductContract(
    const QString& platform, const QStringList& capabilityNames) {
  static const QStringList kPlatforms{QStringLiteral("android"), QStringLiteral("ios"),
                                      QStringLiteral("macos"), QStringLiteral("windows"),
                                      QStringLiteral("linux")};
  if (!kPlatforms.contains(platform)) return std::nullopt;
  std::set<ClientProductCapability> capabilities;
  for (const QString& raw : capabilityNames) {
    // Spaces around a comma are harmless: "activation, purchase" names two capabilities.
    const QString name = raw.trimmed();
    // The split keeps empty parts, so "activation,,purchase" or a trailing comma would otherwise
    // fail as an unknown name.
    if (name.isEmpty()) continue;
    const auto capability = capabilityNamed(name);
    if (!capability) return std::nullopt;
    capabilities.insert(*capability);
  }
  return CompiledClientProductContract(std::move(capabilities));
}

QStringList buildProductCapabilityNames() {
  return QString::fromLatin1(QM_CLIENT_PRODUCT_CAPABILITIES).split(QLatin1Char(','));
}

const Provider<std::optional<CompiledClientProductContract>> compiledClientProductContractProvider{
    "compiledClientProductContractProvider", [](Ref ref) {
      return formCompiledClientProductContract(ref.read(platform::clientPlatformProvider),
                                               buildProductCapabilityNames());
    }};

}  // namespace qm::client::subscription
