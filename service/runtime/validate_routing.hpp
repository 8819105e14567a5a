// Routing checks that every managed configuration passes, whatever its
// engine: the routing mode, the domestic bypass selectors with the direct
// Xray rules of the verified routing asset, and the signed metadata of the
// routing asset (identity, digests, canonical download URLs, validity spans
// and update channel). None of them needs a clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/time/time.hpp"

namespace desktopruntime {

struct RuntimeConfig;

qm::Status validateRoutingMode(RuntimeConfig cfg);
qm::Status validateDomesticBypassSelectors(RuntimeConfig cfg);
qm::Status validateRoutingGeoAssets(RuntimeConfig cfg);

// Reads one trimmed RFC 3339 time of the asset metadata, whole seconds only;
// name is the member's name in the messages.
qm::Result<qm::time::TimePoint> parseRoutingAssetTime(std::string_view text, std::string_view name);

// Whether a time (other than the zero time) holds a part of a second.
bool hasFractionalSecond(qm::time::TimePoint t);

// Whole seconds since 1970, rounded down, the zero time standing for
// 0001-01-01T00:00:00Z. Worked out on the counts so that no instant near
// either end of the time range overflows.
std::int64_t unixSeconds(qm::time::TimePoint t);

// expires == published + maxAgeSec, compared as a difference of whole
// seconds: adding the span to a time could overflow, and an overflowed sum
// could match a time it has nothing to do with.
bool spansMaxAge(qm::time::TimePoint published, qm::time::TimePoint expires,
                 std::int64_t maxAgeSec);
// The canonical download URL of one routing asset version on the download
// origin: https://<origin>/routing/<asset set id>/<version>.json.
std::string routingAssetURL(std::string_view assetSetID, std::int64_t version);
// 1 to 128 letters, digits, "_", ".", ":" or "-" after trimming.
bool isSafeRoutingAssetToken(std::string_view text);
// Exactly 64 hexadecimal digits of either case after trimming.
bool isSHA256Hex(std::string_view text);
// An https URL with a valid endpoint host, no user information and no
// fragment.
bool isSafeHTTPSAssetURL(std::string_view text);

}  // namespace desktopruntime
