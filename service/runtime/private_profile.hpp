// Private profiles: a server the person runs or owns, handed to the service in
// place of a signed runtime bundle as the document
// "quellmark.private-profile.v1". Without a signature to vouch for it, the
// document is held to hard size and shape limits and unique member names, is
// turned into a RuntimeConfig with fixed defaults, and that configuration is
// refused whenever it carries an option reserved for managed bundles.
//
// Every refusal is one bare code without detail: "private_profile_invalid",
// "private_profile_protocol_unsupported" or
// "private_profile_dns_outside_routes".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {

inline constexpr std::size_t kMaxPrivateProfileBytes = 65536;
inline constexpr std::string_view kNativeProofSchema = "quellmark.native-proof-requirements.v1";

struct privateProfileEndpoint {
  std::string Host;       // "host"
  std::int64_t Port = 0;  // "port"
};

// The document's members; "config" stays raw JSON text until the protocol is
// known.
struct privateProfileEnvelope {
  std::string Schema;     // "schema"
  std::string ProfileID;  // "profile_id"
  std::string Name;       // "name"
  std::string SessionID;  // "session_id"
  std::string Protocol;   // "protocol"
  privateProfileEndpoint Endpoint;
  std::string Config;  // "config", raw
};

// Admits the document and builds its validated configuration: "amneziawg"
// for the in-process AmneziaWG engine, "wireguard" and "xray.reality" for the
// Xray core with native TUN.
qm::Result<RuntimeConfig> ParsePrivateProfile(std::string_view json);

// Whether a configuration is an acceptable private profile of the expected
// protocol. The engine validators reach it for every private configuration.
qm::Status validatePrivateProfile(const RuntimeConfig& cfg, std::string_view expectedProtocol);

// The document's structure limits: one JSON value and nothing after it, no
// value more than 8 levels below the top, no array of more than 128 elements,
// no object of more than 48 members and no member name twice in one object.
qm::Status uniqueJSONMembers(std::string_view json);

// The configuration of a private profile's envelope as an independent copy,
// marked for the native TUN lane when the envelope runs there, and validated
// for its protocol.
qm::Result<RuntimeConfig> privateRuntimeConfig(const runtimeBundleEnvelope& env);

// A display name: not empty, no white space at either end, at most 80
// characters, no control or bidirectional formatting character.
bool privateProfileName(std::string_view name);
// An IP address without brackets or zone, or a host name of letters, digits
// and inner hyphens (one trailing dot allowed) that is not digits and dots.
bool privateEndpointHost(std::string_view host);
// 1 to maxCount entries, each an IP prefix of at most 49 bytes.
bool privateCIDRs(const std::vector<std::string>& prefixes, std::size_t maxCount);
// At most 16 entries, each an IP address that is neither unspecified nor
// multicast.
bool privateDNS(const std::vector<std::string>& servers);
// Every DNS address lies inside at least one of the prefixes.
bool privateDNSCovered(const std::vector<std::string>& servers,
                       const std::vector<std::string>& prefixes);
// 44 characters of padded standard base64 for exactly 32 bytes; all-zero bytes
// only when zeroAllowed.
bool privateKey(std::string_view key, bool zeroAllowed);

// The bundle parser reaches the profile parser through this slot, so tests of
// the service can stand in their own. A null function restores
// ParsePrivateProfile.
using PrivateProfileParser = qm::Result<RuntimeConfig> (*)(std::string_view json);
PrivateProfileParser setPrivateProfileParser(PrivateProfileParser parser);

}  // namespace desktopruntime
