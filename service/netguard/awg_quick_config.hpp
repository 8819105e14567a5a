// The AmneziaWG quick-config file the tunnel host loads (an INI text with an
// [Interface] and [Peer] sections), its rendering as device UAPI set text,
// the adapter's deterministic GUID, and the summary of a UAPI get text that
// the host's status lines show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error/error.hpp"
#include "common/net/net.hpp"
#include "service/platform/filter_engine.hpp"

namespace qm::netguard {

struct AwgQuickPeer {
  std::string publicKey;     // 32 raw bytes
  std::string presharedKey;  // 32 raw bytes, or empty
  std::vector<net::Prefix> allowedIPs;
  std::string endpoint;  // as written ("host:port" or "[v6]:port"), or empty
  std::uint16_t persistentKeepalive = 0;
};

struct AwgQuickConfig {
  // The file name without its ".conf" ending.
  std::string name;
  std::string privateKey;  // 32 raw bytes
  std::vector<net::Prefix> addresses;
  std::uint32_t mtu = 0;  // 0: the adapter's default
  std::vector<net::Address> dnsServers;
  std::vector<std::string> dnsSearch;
  // "Table = off": the host installs no routes.
  bool tableOff = false;
  std::uint16_t listenPort = 0;
  // The junk packet count (0 when the file names none).
  std::uint32_t junkPacketCount = 0;
  // Every other AmneziaWG device parameter as (UAPI key, UAPI value), in the
  // order of the file.
  std::vector<std::pair<std::string, std::string>> awgParams;
  std::vector<AwgQuickPeer> peers;
};

// Parses a quick-config text. Errors name the line ("line N: ...") and never
// repeat a key's value.
Result<AwgQuickConfig> parseAwgQuickConfig(std::string_view name, std::string_view text);
// Reads and parses a file; the configuration's name is the file name without
// ".conf".
Result<AwgQuickConfig> loadAwgQuickConfig(const std::filesystem::path& path);

// The configuration as UAPI set text (key=value lines). Zero-valued device
// parameters are left to the device's defaults. A peer endpoint must be an
// address literal with a port.
Result<std::string> renderAwgUAPI(const AwgQuickConfig& config);

// The host's UAPI text: the rendering, with "jc=0" in front when the junk
// packet count is 0 (the rendering leaves a zero count out).
Result<std::string> awgUAPIConfig(const AwgQuickConfig& config);

// The adapter GUID of a configuration: the same name, keys and allowed IPs
// give the same GUID, whatever the order of the peers and allowed IPs.
Result<platform::Guid> deterministicAWGGUID(const AwgQuickConfig& config);

// What a status line shows of a UAPI get text: never a key or the value of a
// header or special-packet parameter.
struct awgIPCStatusSummary {
  std::string endpoint;
  std::vector<std::string> allowedIPs;
  std::string handshake = "0.000000000";
  std::string txBytes = "0";
  std::string rxBytes = "0";
  std::string keepalive = "0";
  bool presharedKeyPresent = false;
  std::vector<std::string> headers;
  std::vector<std::string> instructions;
};

awgIPCStatusSummary summarizeAWGIPCStatus(std::string_view uapiGet);
std::string normalizeHandshakeNsec(std::string_view nsec);
bool isZeroHex(std::string_view text);

}  // namespace qm::netguard
