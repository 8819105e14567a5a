// The client's model of the runtime bundle: the backend's signed document for
// one session and server. Reading it is the client's pre-flight check before
// a bundle is handed to the host; authenticity is the tunnel service's to
// judge, so the "authenticity" and "signature" blocks are not read here.
#pragma once

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>

#include <QString>

#include "client/app/core/runtime/awg_config.hpp"
#include "client/app/core/runtime/bundle_reading.hpp"
#include "client/app/core/runtime/dns_config.hpp"
#include "client/app/core/runtime/policy_config.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/runtime/server_config.hpp"
#include "client/app/core/runtime/tunnel_protocol.hpp"
#include "client/app/core/runtime/xray_config.hpp"

namespace qm::client::runtime {

// The largest compact UTF-8 encoding of a bundle the client accepts.
inline constexpr std::size_t kMaxRuntimeConfigBytes = 1'048'576;

class RuntimeExecutionConfig {
 public:
  // Any JSON value (null included, which is refused).
  static qm::Result<RuntimeExecutionConfig> fromJson(const Json& value);
  // contract, engine, and required_capability for "xray-awg".
  Json toJson() const;

  // "windows-xray-native", "windows-xray-legacy", "apple-xray", "apple-libbox"
  // or "xray-awg".
  const QString& engine() const noexcept { return engine_; }

  std::size_t hash() const noexcept { return hashOf(engine_); }
  friend bool operator==(const RuntimeExecutionConfig&, const RuntimeExecutionConfig&) = default;

 private:
  RuntimeExecutionConfig() = default;
  QString engine_;
};

class RuntimeRefreshConfig {
 public:
  static qm::Result<RuntimeRefreshConfig> fromJson(const Json& obj, UtcMicros expiresAt,
                                                   UtcMicros issuedAt);
  Json toJson() const;

  QString strategy() const { return QStringLiteral("safe_boundary"); }
  UtcMicros recommendedAfter() const noexcept { return recommendedAfter_; }
  std::chrono::seconds recommendedInterval() const noexcept { return recommendedInterval_; }
  std::chrono::seconds retryAfter() const noexcept { return retryAfter_; }
  UtcMicros staleAfter() const noexcept { return staleAfter_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const RuntimeRefreshConfig&, const RuntimeRefreshConfig&) = default;

 private:
  RuntimeRefreshConfig() = default;
  UtcMicros recommendedAfter_{};
  std::chrono::seconds recommendedInterval_{};
  std::chrono::seconds retryAfter_{};
  UtcMicros staleAfter_{};
};

// Six flags that are always true; the schema and version are implied.
class TransitionPolicyConfig {
 public:
  // The shared default that stands in for an absent block.
  static const TransitionPolicyConfig& defaults();
  static qm::Result<TransitionPolicyConfig> fromJson(const Json& obj);
  Json toJson() const;

  bool failClosedImports() const noexcept { return true; }
  bool ignoreStaleSessionEvents() const noexcept { return true; }
  bool reconnectOnLinkChange() const noexcept { return true; }
  bool reconnectOnInitialNetwork() const noexcept { return true; }
  bool reconnectOnWifiApChange() const noexcept { return true; }
  bool stopOnCaptivePortal() const noexcept { return true; }

  std::size_t hash() const noexcept { return 1; }
  friend bool operator==(const TransitionPolicyConfig&, const TransitionPolicyConfig&) = default;

 private:
  TransitionPolicyConfig() = default;
};

class RuntimeConfig {
 public:
  // The 1 MiB compact-size check, then the document parse.
  static qm::Result<RuntimeConfig> fromJson(const Json& obj);
  Json toJson() const;

  // True from the instant of expires_at on.
  bool isExpired(UtcMicros now) const noexcept { return now >= expiresAt_; }

  QString schema() const { return QStringLiteral("quellmark.runtime.v1"); }
  const QString& sessionId() const noexcept { return sessionId_; }
  UtcMicros issuedAt() const noexcept { return issuedAt_; }
  UtcMicros expiresAt() const noexcept { return expiresAt_; }
  TunnelProtocol protocol() const noexcept { return protocol_; }
  const std::optional<QString>& engine() const noexcept { return engine_; }
  const std::optional<RuntimeExecutionConfig>& execution() const noexcept { return execution_; }
  const ServerConfig& server() const noexcept { return *server_; }
  const DnsConfig& dns() const noexcept { return *dns_; }
  const RoutingConfig& routing() const noexcept { return *routing_; }
  const PolicyConfig& policy() const noexcept { return *policy_; }
  const TransitionPolicyConfig& transitionPolicy() const noexcept { return transitionPolicy_; }
  const std::optional<RuntimeRefreshConfig>& refresh() const noexcept { return refresh_; }
  const std::optional<XrayConfig>& xray() const noexcept { return xray_; }
  const std::optional<AwgConfig>& awg() const noexcept { return awg_; }

  // "RuntimeConfig(<schema>, session=<id>, protocol=<wire name>)"; never any
  // key material.
  QString toString() const;
  std::size_t hash() const noexcept;
  friend bool operator==(const RuntimeConfig&, const RuntimeConfig&) = default;

 private:
  RuntimeConfig() : transitionPolicy_(TransitionPolicyConfig::defaults()) {}
  static RuntimeConfig parse(const Json& obj);

  QString sessionId_;
  UtcMicros issuedAt_{};
  UtcMicros expiresAt_{};
  TunnelProtocol protocol_ = TunnelProtocol::xrayReality;
  std::optional<QString> engine_;
  std::optional<RuntimeExecutionConfig> execution_;
  // Always set after a parse; optional only because the blocks have no
  // default value.
  std::optional<ServerConfig> server_;
  std::optional<DnsConfig> dns_;
  std::optional<RoutingConfig> routing_;
  std::optional<PolicyConfig> policy_;
  TransitionPolicyConfig transitionPolicy_;
  std::optional<RuntimeRefreshConfig> refresh_;
  std::optional<XrayConfig> xray_;
  std::optional<AwgConfig> awg_;
};

std::ostream& operator<<(std::ostream& os, const RuntimeConfig& v);

}  // namespace qm::client::runtime
