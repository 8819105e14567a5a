// The per-session options that the Xray supervisor passes beside a runtime
// configuration when it compiles the engine's document, and the generic JSON
// value the document is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::compiler {

// Objects keep insertion order while they are built; the document is sorted
// once when it is written.
using XrayJson = nlohmann::ordered_json;

// The core's own TUN inbound of a Windows native TUN session.
struct NativeTUNOptions {
  std::string Name;                   // interface name
  std::vector<std::string> Gateways;  // interface addresses in prefix form
  std::vector<std::string> Routes;    // prefixes routed into the interface

  bool operator==(const NativeTUNOptions&) const = default;
};

// Port and credentials of the local "socks-in" inlet.
struct SOCKSEndpoint {
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;

  bool operator==(const SOCKSEndpoint&) const = default;
};

struct XrayCompileOptions {
  // Whether a signed transport block may replace the compiled proxy outbound.
  bool AllowSignedTransport = true;
  // Present only for Windows native TUN sessions.
  std::optional<NativeTUNOptions> NativeTUN;
  // Local UDP port of the DNS filtering forwarder; 0 when there is none.
  std::int64_t DNSForwarderPort = 0;
  // Written as "sendThrough" on the outbounds that leave the machine.
  std::string OutboundBindIP;
  bool SOCKSInbound = false;
  SOCKSEndpoint SOCKS;
  // The configuration's geo rule-set files are present and verified.
  bool GeoRuleSetsReady = false;
  // Geo rule-set files are fetched through "socks-in".
  bool GeoBootstrapSOCKS = false;

  bool operator==(const XrayCompileOptions&) const = default;
};

}  // namespace qm::compiler
