// The client's model of the bundle's "dns" block: direct, bootstrap and
// named encrypted resolvers with the optional survivability contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

class DnsSurvivabilityProbeTargets {
 public:
  static qm::Result<DnsSurvivabilityProbeTargets> fromJson(const Json& obj);
  // public_ip, consistency_domains, encrypted_resolver_urls.
  Json toJson() const;

  const QList<QString>& publicIp() const noexcept { return publicIp_; }
  const QList<QString>& consistencyDomains() const noexcept { return consistencyDomains_; }
  const QList<QString>& encryptedResolverUrls() const noexcept { return encryptedResolverUrls_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const DnsSurvivabilityProbeTargets&,
                         const DnsSurvivabilityProbeTargets&) = default;

 private:
  DnsSurvivabilityProbeTargets() = default;
  QList<QString> publicIp_;
  QList<QString> consistencyDomains_;
  QList<QString> encryptedResolverUrls_;
};

// The contract "quellmark.dns-survivability.v1". Its seven flags are fixed
// by the contract, so only the strategy, the quorum and the probe targets are
// stored (and compared).
class DnsSurvivabilityConfig {
 public:
  static qm::Result<DnsSurvivabilityConfig> fromJson(const Json& obj);
  Json toJson() const;

  static QString contractId() { return QStringLiteral("quellmark.dns-survivability.v1"); }
  const QString& resolverStrategy() const noexcept { return resolverStrategy_; }
  std::int64_t minResolverQuorum() const noexcept { return minResolverQuorum_; }
  const DnsSurvivabilityProbeTargets& probeTargets() const noexcept { return probeTargets_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const DnsSurvivabilityConfig&, const DnsSurvivabilityConfig&) = default;

 private:
  explicit DnsSurvivabilityConfig(DnsSurvivabilityProbeTargets targets)
      : probeTargets_(std::move(targets)) {}
  QString resolverStrategy_;
  std::int64_t minResolverQuorum_ = 0;
  DnsSurvivabilityProbeTargets probeTargets_;
};

class DnsConfig {
 public:
  static qm::Result<DnsConfig> fromJson(const Json& obj);
  Json toJson() const;

  const std::optional<QString>& mode() const noexcept { return mode_; }
  const QList<QString>& servers() const noexcept { return servers_; }
  const std::optional<QString>& profileId() const noexcept { return profileId_; }
  const std::optional<bool>& leakGuard() const noexcept { return leakGuard_; }
  const std::optional<bool>& allowPlaintextFallback() const noexcept {
    return allowPlaintextFallback_;
  }
  const QList<QString>& bootstrapServers() const noexcept { return bootstrapServers_; }
  const QList<QString>& secureServers() const noexcept { return secureServers_; }
  const std::optional<DnsSurvivabilityConfig>& survivability() const noexcept {
    return survivability_;
  }

  // Some direct server is a public IP literal, or a secure server exists.
  bool hasNonLocalResolver() const;
  // Some direct server is not a public IP literal ("local" included).
  bool hasUnsafeDirectResolver() const;

  std::size_t hash() const noexcept;
  friend bool operator==(const DnsConfig&, const DnsConfig&) = default;

 private:
  DnsConfig() = default;
  std::optional<QString> mode_;
  QList<QString> servers_;
  std::optional<QString> profileId_;
  std::optional<bool> leakGuard_;
  std::optional<bool> allowPlaintextFallback_;
  QList<QString> bootstrapServers_;
  QList<QString> secureServers_;
  std::optional<DnsSurvivabilityConfig> survivability_;
};

// An IP literal outside the private, loopback, link-local, shared, multicast
// and reserved ranges the client treats as local (IPv4-mapped IPv6 judged as
// IPv4).
bool isPublicIpLiteral(QStringView trimmed);

}  // namespace qm::client::runtime
