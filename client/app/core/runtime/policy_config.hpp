// The client's model of the bundle's "policy" block and its leak-defence
// flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

// Holds the leak-defence flags as optionals, and PolicyConfig below embeds one such value beside
// its own fields. The constructors are private, so a value starts from fromJson, which checks it,
// or from empty(), and has no setters afterwards. PolicyConfig starts its member from empty() and
// replaces it when the bundle carries a leak_defense object; toJson leaves that object out again
// when hasAnyField is false.
class RuntimeLeakDefenseConfig {
 public:
  static qm::Result<RuntimeLeakDefenseConfig> fromJson(const Json& obj);
  // The value with every field absent.
  static RuntimeLeakDefenseConfig empty() { return {}; }
  // The present fields, in field order.
  Json toJson() const;
  bool hasAnyField() const noexcept;

  const std::optional<bool>& strictDns() const noexcept { return strictDns_; }
  const std::optional<bool>& allowPlaintextDnsFallback() const noexcept {
    return allowPlaintextDnsFallback_;
  }
  const std::optional<bool>& normalizeMtu() const noexcept { return normalizeMtu_; }
  const std::optional<bool>& blockLocalProxyExposure() const noexcept {
    return blockLocalProxyExposure_;
  }
  // When present, one of the two words fromJson allows, already trimmed and lower-cased.
  const std::optional<QString>& interfaceVisibility() const noexcept {
    return interfaceVisibility_;
  }
  const std::optional<QString>& appInventoryPolicy() const noexcept { return appInventoryPolicy_; }
  const std::optional<bool>& platformVpnPermissionDisclosure() const noexcept {
    return platformVpnPermissionDisclosure_;
  }
  const std::optional<bool>& routeAssetFreshnessGate() const noexcept {
    return routeAssetFreshnessGate_;
  }
  const std::optional<bool>& blockStunOutsideTunnel() const noexcept {
    return blockStunOutsideTunnel_;
  }
  const std::optional<bool>& browserWebrtcLeakDisclosure() const noexcept {
    return browserWebrtcLeakDisclosure_;
  }
  const std::optional<bool>& failClosedOnUnprovenSplitTunnel() const noexcept {
    return failClosedOnUnprovenSplitTunnel_;
  }

  std::size_t hash() const noexcept;
  friend bool operator==(const RuntimeLeakDefenseConfig&,
                         const RuntimeLeakDefenseConfig&) = default;

 private:
  RuntimeLeakDefenseConfig() = default;
  // Absent and false must stay apart: block_stun_outside_tunnel=false makes fromJson demand a
  // disclosure flag, while leaving it out does not.
  std::optional<bool> strictDns_;
  std::optional<bool> allowPlaintextDnsFallback_;
  std::optional<bool> normalizeMtu_;
  std::optional<bool> blockLocalProxyExposure_;
  std::optional<QString> interfaceVisibility_;
  std::optional<QString> appInventoryPolicy_;
  std::optional<bool> platformVpnPermissionDisclosure_;
  std::optional<bool> routeAssetFreshnessGate_;
  std::optional<bool> blockStunOutsideTunnel_;
  std::optional<bool> browserWebrtcLeakDisclosure_;
  std::optional<bool> failClosedOnUnprovenSplitTunnel_;
};

// Needs kill_switch and mtu; the two timings and the leak-defence block may be missing. There is
// no public way to build one except fromJson or copying.
class PolicyConfig {
 public:
  static qm::Result<PolicyConfig> fromJson(const Json& obj);
  Json toJson() const;

  bool killSwitch() const noexcept { return killSwitch_; }
  std::int64_t mtu() const noexcept { return mtu_; }
  const std::optional<std::int64_t>& connectTimeoutMs() const noexcept { return connectTimeoutMs_; }
  // A present 0 is a valid setting and differs from absent.
  const std::optional<std::int64_t>& persistentKeepalive() const noexcept {
    return persistentKeepalive_;
  }
  const RuntimeLeakDefenseConfig& leakDefense() const noexcept { return leakDefense_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const PolicyConfig&, const PolicyConfig&) = default;

 private:
  // Goes through empty() because the default constructor of RuntimeLeakDefenseConfig is private.
  PolicyConfig() : leakDefense_(RuntimeLeakDefenseConfig::empty()) {}
  bool killSwitch_ = false;
  // The 0 is a placeholder below the allowed minimum of 576; fromJson overwrites it or fails.
  std::int64_t mtu_ = 0;
  std::optional<std::int64_t> connectTimeoutMs_;
  std::optional<std::int64_t> persistentKeepalive_;
  RuntimeLeakDefenseConfig leakDefense_;
};

}  // namespace qm::client::runtime
