// Signed transport contracts: a runtime bundle for the Xray protocol may carry
// its proxy outbound (or the proxy and a TLS-fragmenting dialer outbound)
// already in the Xray core's own outbound form. The block is accepted only
// when it matches one of the two contracts of the embedded schema, agrees
// with the runtime configuration built from the same bundle, and the Xray
// settings it implies pass the Xray validation.
//
// Every reason to refuse a present block is the one error
// "transport_block_invalid", with no detail.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "service/runtime/runtime_config.hpp"

namespace qm::compiler {

using TransportValue = nlohmann::ordered_json;

inline constexpr std::string_view kContractV1 = "quellmark.xray-transport.go.v1";
inline constexpr std::string_view kContractV2 = "quellmark.xray-transport.go.v2";
inline constexpr std::size_t kMaxSignedTransportBytes = 16384;

// The one error value for every refusal of a present block.
const Error& transportBlockInvalid();
// A block is present but signed transports are not allowed.
const Error& transportBlockDisabled();

// The embedded contract schema, parsed once on first use. Its text is fixed
// at build time, so a schema that does not parse ends the process with
// "transport_schema_invalid".
const TransportValue& transportContractSchema();

// Whether the configuration's signed transport block, if any, is acceptable.
// Succeeds when there is no block, whatever the flag; a present block fails
// with "transport_block_disabled" when not allowed, and is otherwise checked
// only for "xray.reality" configurations.
Status ValidateSignedTransport(bool allowed, const desktopruntime::RuntimeConfig& cfg);

// The accepted outbound objects of a block, in block order and as decoded:
// one for a v1 contract, two for v2.
Result<std::vector<TransportValue>> signedTransportOutbounds(
    std::string_view block, const desktopruntime::RuntimeConfig& cfg);

// Reads one JSON value with numbers as reals and refuses duplicate member
// names, invalid syntax and anything but white space after the value.
Result<TransportValue> decodeTransportValue(std::string_view text);

// The closed JSON Schema subset of the contract schema (keywords $schema,
// type, const, enum, anyOf, properties, required, additionalProperties,
// items, prefixItems, minItems, maxItems, minLength, maxLength, pattern,
// minimum and maximum). Any other keyword fails the match.
bool matchesTransportSchema(const TransportValue& schema, const TransportValue& value);

// Whether the Xray settings a v2 block implies agree with the configured
// ones.
bool matchesFlattenedXrayForV2(const desktopruntime::XrayConfig& flattened,
                               const desktopruntime::XrayConfig& configured);

}  // namespace qm::compiler
