#pragma once
// The compiled product contract: the one statement of what this build of the
// client is and may offer (platform, distribution channel, market, commerce
// posture, capabilities, routes, deep links and whether the platform must
// prove protection). It is computed from the distribution channel label of
// the app environment, the client platform label and the market label
// compiled into the client; every screen and guard asks it instead of
// testing the platform itself.

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace qm::client::product_truth {

enum class ClientProductPlatform { android, ios, macos, windows, linux };

enum class ClientDistributionChannel {
  androidDirect,
  googlePlay,
  appStore,
  macosDirect,
  windowsDirect,
  linuxDirect
};

enum class ClientProductMarket { ru, by, global };

enum class ClientCommercePosture { restoreLoginOnly, externalAccountOnly, blocked };

enum class ClientPlatformProtectionProof { required, notApplicable };

enum class ClientCapability {
  restore,
  browserSignIn,
  activationCode,
  qrActivation,
  photoActivation,
  sharedTextActivation,
  accountManagement,
  purchase,
  renewal,
  diagnosticsUpload,
  updates,
  locationChoice,
  protocolVisibility,
  routingVisibility,
  routeSplit,
  perAppSplitTunneling,
  splitTunneling,
  serviceStatus,
  accountDeletion
};

enum class ClientRouteId {
  home,
  account,
  settings,
  diagnostics,
  purchase,
  serviceStatus,
  accountDeletion
};

enum class ClientDeepLinkId { activation, browserSignIn, purchase, accountManagement, diagnostics };

// "<Enumeration>.<value>", such as "ClientCapability.routeSplit".
QString toString(ClientProductPlatform value);
QString toString(ClientDistributionChannel value);
QString toString(ClientProductMarket value);
QString toString(ClientCommercePosture value);
QString toString(ClientPlatformProtectionProof value);
QString toString(ClientCapability value);
QString toString(ClientRouteId value);
QString toString(ClientDeepLinkId value);

// The value's name alone, such as "windows" or "windowsDirect".
QString valueName(ClientProductPlatform value);
QString valueName(ClientDistributionChannel value);

// The capabilities of a contract in the order they were added. It offers no
// way to add or remove one: a contract's capabilities never change.
class ClientCapabilitySet {
 public:
  bool contains(ClientCapability capability) const;
  std::size_t size() const { return values_.size(); }
  bool isEmpty() const { return values_.empty(); }
  auto begin() const { return values_.cbegin(); }
  auto end() const { return values_.cend(); }

  bool operator==(const ClientCapabilitySet&) const = default;

 private:
  friend class CompiledClientProductContract;
  ClientCapabilitySet() = default;
  void add(ClientCapability capability);

  std::vector<ClientCapability> values_;
};

class CompiledClientProductContract {
 public:
  // The market label compiled into this build ("RU").
  static QString compiledMarketLabel();

  // Parses the platform label, then the channel label for that platform,
  // then the market label, and resolves them. Throws ArgumentError
  // (`platformLabel`, `channelLabel`, `marketLabel` or the pair check).
  static CompiledClientProductContract fromBuild(
      const QString& channelLabel, const QString& platformLabel,
      const QString& marketLabel = compiledMarketLabel());

  // Checks that the channel is one of the platform's and builds the
  // contract; throws ArgumentError for any other pair.
  static CompiledClientProductContract resolve(ClientDistributionChannel channel,
                                               ClientProductMarket market,
                                               ClientProductPlatform platform);

  ClientProductPlatform platform() const { return platform_; }
  ClientDistributionChannel channel() const { return channel_; }
  ClientProductMarket market() const { return market_; }
  ClientCommercePosture commercePosture() const { return commercePosture_; }
  const ClientCapabilitySet& capabilities() const { return capabilities_; }
  ClientPlatformProtectionProof protectionProof() const { return protectionProof_; }

  bool allows(ClientCapability capability) const { return capabilities_.contains(capability); }
  // home, settings and diagnostics always; purchase never; the rest by capability.
  bool allowsRoute(ClientRouteId route) const;
  // diagnostics always; purchase never; the rest by capability.
  bool allowsDeepLink(ClientDeepLinkId link) const;

  bool operator==(const CompiledClientProductContract&) const = default;

 private:
  CompiledClientProductContract() = default;

  ClientProductPlatform platform_ = ClientProductPlatform::windows;
  ClientDistributionChannel channel_ = ClientDistributionChannel::windowsDirect;
  ClientProductMarket market_ = ClientProductMarket::ru;
  ClientCommercePosture commercePosture_ = ClientCommercePosture::blocked;
  ClientCapabilitySet capabilities_;
  ClientPlatformProtectionProof protectionProof_ = ClientPlatformProtectionProof::notApplicable;
};

// The contract for a running client: none unless the platform label,
// trimmed and lower-cased, is android, ios, macos, windows or linux;
// otherwise fromBuild of the channel label and that label (which may throw).
std::optional<CompiledClientProductContract> compiledClientProductContractForRuntime(
    const QString& channelLabel, const QString& platformLabel);

}  // namespace qm::client::product_truth
