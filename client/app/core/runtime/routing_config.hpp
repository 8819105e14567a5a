// The client's model of the bundle's "routing" block: which traffic uses the
// tunnel, the domestic bypass selectors of smart routing, the geo asset
// descriptor, application rules and the managed API access contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/app_split_tunnel_config.hpp"
#include "client/app/core/runtime/bundle_reading.hpp"
#include "client/app/core/runtime/routing_geo_asset_config.hpp"

namespace qm::client::runtime {

// Wraps an unscoped enum so the value works in a switch and still carries its wire functions. No
// operator== is declared: comparisons, including the defaulted one in RoutingConfig, go through
// the implicit conversion to Value. There is no default constructor either, so a holder has to
// name a starting value.
class RoutingMode {
 public:
  enum Value { smartTunnel, fullTunnel };
  constexpr RoutingMode(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }
  // "smart_tunnel" or "full_tunnel" exactly, else "Unknown routing mode".
  static qm::Result<RoutingMode> fromWire(QStringView wire);
  QString wireName() const;
  // The hash is the enumerator's number, 0 for smartTunnel and 1 for fullTunnel, so reordering the
  // enumerators changes it.
  std::size_t hash() const noexcept { return static_cast<std::size_t>(v_); }

 private:
  Value v_;
};

// Built the same way as RoutingMode. RoutingConfig holds it in an optional, which keeps a missing
// DNS mode distinct from remoteFirst, the enumerator with value 0.
class DnsMode {
 public:
  enum Value { remoteFirst, localFirst };
  constexpr DnsMode(Value v) noexcept : v_(v) {}  // NOLINT: implicit by design
  constexpr operator Value() const noexcept { return v_; }
  // "remote_first" or "local_first" exactly, else "Unknown DNS mode".
  static qm::Result<DnsMode> fromWire(QStringView wire);
  QString wireName() const;
  std::size_t hash() const noexcept { return static_cast<std::size_t>(v_); }

 private:
  Value v_;
};

// The flags are optionals so that a missing flag stays distinct from an explicit false; test for
// presence before reading the value. The probe list has no such third state: a missing list and an
// empty one look alike here. Code outside the class gets its first instance from empty() or
// fromJson, because the default constructor is private.
class ApiAccessMethodContract {
 public:
  static ApiAccessMethodContract empty() { return {}; }
  static qm::Result<ApiAccessMethodContract> fromJson(const Json& obj);
  Json toJson() const;
  bool isConfigured() const noexcept;

  // These accessors return references into the object, so they must not outlive it. Copy the value
  // when reading from a temporary.
  const std::optional<QString>& schema() const noexcept { return schema_; }
  const std::optional<QString>& mode() const noexcept { return mode_; }
  const std::optional<bool>& customUserMethodsAllowed() const noexcept {
    return customUserMethodsAllowed_;
  }
  const std::optional<bool>& credentialRedactionRequired() const noexcept {
    return credentialRedactionRequired_;
  }
  const std::optional<bool>& supportDiagnosticsMasking() const noexcept {
    return supportDiagnosticsMasking_;
  }
  const std::optional<bool>& managedFallbackRequired() const noexcept {
    return managedFallbackRequired_;
  }
  const std::optional<bool>& noLeakRequired() const noexcept { return noLeakRequired_; }
  const QList<QString>& probeTaxonomy() const noexcept { return probeTaxonomy_; }

  std::size_t hash() const noexcept;
  // Compares every field, so a new field joins equality by itself. hash() has to be kept in step
  // by hand: it may leave a field out, but must not mix in anything that equality ignores, or
  // equal objects could hash differently.
  friend bool operator==(const ApiAccessMethodContract&, const ApiAccessMethodContract&) = default;

 private:
  ApiAccessMethodContract() = default;
  std::optional<QString> schema_;
  std::optional<QString> mode_;
  std::optional<bool> customUserMethodsAllowed_;
  std::optional<bool> credentialRedactionRequired_;
  std::optional<bool> supportDiagnosticsMasking_;
  std::optional<bool> managedFallbackRequired_;
  std::optional<bool> noLeakRequired_;
  QList<QString> probeTaxonomy_;
};

// Has no setters and a private default constructor, so outside code obtains a config from fromJson
// or by copying one, and changes it only by assigning a whole new value.
class RoutingConfig {
 public:
  static qm::Result<RoutingConfig> fromJson(const Json& obj);
  Json toJson() const;

  RoutingMode mode() const noexcept { return mode_; }
  bool allowLan() const noexcept { return allowLan_; }
  const std::optional<DnsMode>& dnsMode() const noexcept { return dnsMode_; }
  const QList<QString>& allowedIps() const noexcept { return allowedIps_; }
  const std::optional<bool>& ipv6() const noexcept { return ipv6_; }
  const std::optional<std::int64_t>& policyVersion() const noexcept { return policyVersion_; }
  const std::optional<bool>& domesticBypassDefault() const noexcept {
    return domesticBypassDefault_;
  }
  const QList<QString>& domesticDomainSuffixes() const noexcept { return domesticDomainSuffixes_; }
  const QList<QString>& domesticExceptionHosts() const noexcept { return domesticExceptionHosts_; }
  const QList<QString>& domesticIpCidrs() const noexcept { return domesticIpCidrs_; }
  const std::optional<QString>& supportLevel() const noexcept { return supportLevel_; }
  const std::optional<QString>& territory() const noexcept { return territory_; }
  const std::optional<QString>& routingProfileId() const noexcept { return routingProfileId_; }
  const std::optional<std::int64_t>& routingProfileVersion() const noexcept {
    return routingProfileVersion_;
  }
  const std::optional<QString>& routingSupportLevel() const noexcept {
    return routingSupportLevel_;
  }
  const std::optional<QString>& unavailableReason() const noexcept { return unavailableReason_; }
  const RoutingGeoAssetConfig& geoAssets() const noexcept { return geoAssets_; }
  const AppSplitTunnelConfig& appRules() const noexcept { return appRules_; }
  const ApiAccessMethodContract& apiAccess() const noexcept { return apiAccess_; }

  bool hasDomesticBypassSelectors() const noexcept;
  bool hasDomesticBypassPayload() const noexcept;
  bool hasUsableGeoAssetMaterial() const noexcept;
  bool hasSmartRoutingMaterial() const noexcept;
  bool isSmartRoutingExplicitlyUnavailable() const;
  // In smart mode with domestic bypass on: the exception hosts followed by
  // the built-in domestic hosts, lower-cased, first occurrence kept.
  // Otherwise the exception hosts unchanged.
  QList<QString> effectiveDomesticExceptionHostsWithRknStealth() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;

 private:
  // The nested blocks are held by value and start as their empty forms, so they exist even when
  // nothing was read into them. ApiAccessMethodContract has to be built through empty() here,
  // since its default constructor is private to it.
  RoutingConfig()
      : geoAssets_(RoutingGeoAssetConfig::empty()),
        appRules_(AppSplitTunnelConfig::empty()),
        apiAccess_(ApiAccessMethodContract::empty()) {}
  // Stages of fromJson, in its order.
  void readSelectorsAndProfile(const Json& obj);
  void readNestedBlocks(const Json& obj);
  // RoutingMode cannot be default-constructed, so this initializer is required. The value stands
  // until parsing assigns another.
  RoutingMode mode_ = RoutingMode::smartTunnel;
  bool allowLan_ = false;
  std::optional<DnsMode> dnsMode_;
  // A plain list cannot tell a missing member from an empty one; code that needs the difference
  // would have to record it separately. The same goes for the domestic lists below.
  QList<QString> allowedIps_;
  std::optional<bool> ipv6_;
  std::optional<std::int64_t> policyVersion_;
  // Three states: unset, false and true. Testing the optional itself answers whether a value is
  // there, not whether bypass is on.
  std::optional<bool> domesticBypassDefault_;
  QList<QString> domesticDomainSuffixes_;
  QList<QString> domesticExceptionHosts_;
  QList<QString> domesticIpCidrs_;
  std::optional<QString> supportLevel_;
  std::optional<QString> territory_;
  std::optional<QString> routingProfileId_;
  std::optional<std::int64_t> routingProfileVersion_;
  std::optional<QString> routingSupportLevel_;
  std::optional<QString> unavailableReason_;
  RoutingGeoAssetConfig geoAssets_;
  AppSplitTunnelConfig appRules_;
  ApiAccessMethodContract apiAccess_;
};

}  // namespace qm::client::runtime
