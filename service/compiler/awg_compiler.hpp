// The AmneziaWG compilers: a validated runtime configuration with an
// AmneziaWG block turned into the two text forms the device understands (the
// quick-config text of the in-process tunnel and the UAPI text that proves a
// Smart AWG outbound usable), the settings object of the Smart AWG outbound
// in the Xray document, and the tunnel's adapter name.
//
// Both text forms are written from one ordered device-field list, so they
// never drift apart. Everything here is pure and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {
class ValidatedRuntimeConfig;
}  // namespace desktopruntime

namespace qm::compiler {

// One device setting: its key in the quick-config form, its key in the UAPI
// form and its value as text.
struct AWGDeviceField {
  std::string_view QuickKey;
  std::string_view UAPIKey;
  std::string Value;

  bool operator==(const AWGDeviceField&) const = default;
};

// The device settings in their fixed order; fields whose value text is empty
// are included here and left out by both writers.
std::vector<AWGDeviceField> awgDeviceFields(const desktopruntime::AWGConfig& awg);

// A [a, b] pair as "a" when both ends are equal, else "a-b"; anything but a
// pair gives the empty text.
std::string awgRange(const std::vector<std::int64_t>& pair);

// "host:port", with an IPv6 host (any host holding ":") in brackets. The
// host is the first bootstrap IP, else the server's host name.
std::string awgEndpoint(const desktopruntime::RuntimeConfig& cfg);

struct CompiledAWGConfig {
  std::string TunnelName;
  std::string ServiceName;
  std::string BootstrapIP;
  std::string WGQuick;

  bool operator==(const CompiledAWGConfig&) const = default;
};

struct AWGCompiler {
  // Validates the configuration for the AmneziaWG engine (its error is
  // returned unchanged) and names and renders the tunnel.
  Result<CompiledAWGConfig> Compile(desktopruntime::RuntimeConfig cfg) const;
  // The same for a configuration already validated for its protocol: an
  // AmneziaWG one is not validated again.
  Result<CompiledAWGConfig> Compile(const desktopruntime::ValidatedRuntimeConfig& cfg) const;
};

// The quick-config text. The configuration must have passed validation for
// the AmneziaWG engine; Compile makes sure of that.
std::string RenderAWGQuick(const desktopruntime::RuntimeConfig& cfg);

// The UAPI text of a device block, an endpoint "ip:port" and the allowed
// prefixes. Every refusal is the plain error "awg_config_invalid".
Result<std::string> AWGUAPI(const std::optional<desktopruntime::AWGConfig>& awg,
                            std::string_view endpoint, const std::vector<std::string>& allowedIPs);

// The settings object of the Smart AWG outbound.
struct AWGOutboundSettings {
  std::string BindIP;  // "bind_ip", left out when empty
  desktopruntime::AWGConfig AWG;
  std::string Endpoint;
  std::int64_t MTU = 0;
  std::vector<std::string> AllowedIPs;

  bool operator==(const AWGOutboundSettings&) const = default;

  // The UAPI text as a dry run of the settings: "awg_bind_invalid" for a
  // bind address that is not a global unicast IPv4 address or an endpoint
  // that is not IPv4 beside one, "awg_config_invalid" for an MTU outside 576
  // to 9000 and for every refusal of AWGUAPI.
  Result<std::string> UAPI() const;
  // The JSON object with its keys in field order: "bind_ip", "awg" (the
  // block in its own JSON form), "endpoint", "mtu", "allowed_ips".
  std::string MarshalJSON() const;
};

// The outbound settings of a configuration, without a bind address.
AWGOutboundSettings awgOutboundSettings(const desktopruntime::RuntimeConfig& cfg);

// The adapter name of the tunnel to a server: the trimmed server id when it
// is a valid name, else "qm-", a readable part of the id, "-" and the first
// ten hex digits of the id's SHA-256. At most 32 characters.
std::string OfficialAWGTunnelName(std::string_view serverID);

// Letters, digits and "_=+.-" only, 1 to 32 bytes, no reserved device name.
bool isValidTunnelName(std::string_view name);
// The allowed characters kept, each other character turned into "-" once
// something has been written, "." and "-" trimmed from both ends.
std::string sanitizeTunnelName(std::string_view text);

}  // namespace qm::compiler
