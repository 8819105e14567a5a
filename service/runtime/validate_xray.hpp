// Whether a runtime configuration may run on the Xray engine, and the checks
// that the other validators share: the server block, the REALITY parameters,
// the transport and TLS hello fragmentation, the endpoint host rule and the
// base64 key rule. Every check is a pure function that returns its first
// failure only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace desktopruntime {

struct RuntimeConfig;
struct XrayConfig;
struct XrayFragmentConfig;

qm::Status ValidateForXray(const RuntimeConfig& cfg);

qm::Status validateSharedServer(RuntimeConfig cfg);
qm::Status validateXrayRealityConfig(std::optional<XrayConfig> xray);
qm::Status validateXrayRealityTransport(std::string_view network, std::string_view mode,
                                        std::string_view path, std::string_view serviceName,
                                        bool multiMode);
// Of the transport only the network is examined.
qm::Status validateXrayFragment(std::optional<XrayFragmentConfig> fragment, std::string_view flow,
                                std::string_view network, std::string_view mode,
                                std::string_view path, std::string_view serviceName,
                                bool multiMode);

// A canonical decimal integer or "a-b" range within [minimum, maximum], at
// most maxLength characters; name prefixes the messages.
qm::Status validateCanonicalNumericOrRange(std::string_view value, std::int64_t minimum,
                                           std::int64_t maximum, std::size_t maxLength,
                                           std::string_view name);
// Decimal digits only, no leading zero (except "0" itself), within int64.
std::optional<std::int64_t> parseCanonicalDecimalInt(std::string_view text);

bool isSafeRealityServerName(std::string_view text);
bool isSupportedXrayFingerprint(std::string_view text);
// A host name of at least two labels, or any IP literal.
bool isValidEndpointHost(std::string_view text);
// Whether the text, exactly as given, is an IPv4 or IPv6 address.
bool isIPLiteral(std::string_view text);
// Standard padded base64 of exactly 32 bytes, without white space.
qm::Status validateBase64Key(std::string_view value, std::string_view name);
// The one decoder of such keys, for validation and compilation alike, so a
// key that validates always compiles; errors name the field.
qm::Result<std::string> decodeBase64Key(std::string_view value, std::string_view name);

// Private profiles are checked by the private profile module's validator
// (validatePrivateProfile). A test may put another in its place; installing
// a null function restores the module's own. Returns the one replaced.
using PrivateProfileValidator = qm::Status (*)(const RuntimeConfig& cfg,
                                               std::string_view expectedProtocol);
PrivateProfileValidator setPrivateProfileValidator(PrivateProfileValidator validator);
qm::Status runPrivateProfileValidator(const RuntimeConfig& cfg, std::string_view expectedProtocol);

}  // namespace desktopruntime
