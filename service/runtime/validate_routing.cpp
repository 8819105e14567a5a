/*
 * Checks the routing part of a configuration and returns the first problem as a message. The
 * validators take the configuration by value and trim or lower copies of single fields, so the
 * caller's object stays as it is. For the routing asset, the current and the rollback version pass
 * through the same helpers for digest, URL, time and validity span, and the expected URL is
 * rebuilt from id and version instead of being trusted from the input. Times are compared with
 * each other and not with the present.
 */
#include "service/runtime/validate_routing.hpp"

#include <fmt/format.h>

#include "common/net/net.hpp"
#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::text::quote;
using qm::text::trimSpace;

bool isRoutingHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Times are counted in nanoseconds here; dividing by this gives seconds, and the remainder is the
// part of a second.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0001-01-01T00:00:00Z in seconds since 1970: the instant the zero time
// stands for.
constexpr std::int64_t kZeroTimeUnixSeconds = -62'135'596'800;

}  // namespace

// Comparing the remainder with zero also works before 1970, where the count and therefore the
// remainder are negative.
bool hasFractionalSecond(qm::time::TimePoint t) {
  return !qm::time::isZero(t) && t.time_since_epoch().count() % kNanosPerSecond != 0;
}

std::int64_t unixSeconds(qm::time::TimePoint t) {
  if (qm::time::isZero(t)) return kZeroTimeUnixSeconds;
  const std::int64_t ns = t.time_since_epoch().count();
  // Integer division rounds towards zero, so a negative count with a remainder needs one second
  // less. For -1,500,000,000 ns the quotient is -1 and the remainder negative, which gives -2; for
  // -2,000,000,000 ns there is no remainder and -2 stays.
  return ns / kNanosPerSecond - (ns % kNanosPerSecond < 0 ? 1 : 0);
}

// Both operands are nanosecond counts divided down to seconds, or the fixed zero time, so their
// difference fits easily into 64 bits.
bool spansMaxAge(qm::time::TimePoint published, qm::time::TimePoint expires,
                 std::int64_t maxAgeSec) {
  return unixSeconds(expires) - unixSeconds(published) == maxAgeSec;
}

qm::Status validateRoutingMode(RuntimeConfig cfg) {
  // Case and outer blanks do not matter, so " Full_Tunnel " passes. A mode of blanks only counts
  // as missing, not as unsupported.
  const std::string mode = qm::text::toLowerAscii(trimSpace(cfg.Routing.Mode));
  if (mode.empty()) return fail("routing mode is required");
  if (mode != "full_tunnel" && mode != "smart_tunnel") {
    return fail(fmt::format("unsupported routing mode {}", quote(cfg.Routing.Mode)));
  }
  return {};
}

qm::Status validateDomesticBypassSelectors(RuntimeConfig cfg) {
  for (const auto& entry : cfg.Routing.DomesticIPCIDRs) {
    const std::string cidr = trimSpace(entry);
    // Blank entries in this list are skipped, unlike blank matchers in the Xray rules below, which
    // are errors.
    if (cidr.empty()) continue;
    if (auto prefix = qm::net::Prefix::parse(cidr); !prefix) {
      return fail(qm::wrapf(prefix.error(), "invalid routing domestic_ip_cidrs entry {}: {}",
                            quote(entry), prefix.error()));
    }
  }
  for (const auto& rule : cfg.Routing.XrayRoutingRules) {
    // Only rules that send traffic to "direct" may come this way; a rule with another type or
    // outbound tag fails the whole configuration. The comparison is case-sensitive.
    if (trimSpace(rule.Type) != "field" || trimSpace(rule.OutboundTag) != "direct") {
      return fail("routing Xray routing rules must be direct field rules");
    }
    // One of the two matcher lists is enough, but a rule with neither would name no traffic to
    // bypass.
    if (rule.Domain.empty() && rule.IP.empty()) {
      return fail("routing Xray routing rules must include domain or ip matchers");
    }
    for (const auto& ip : rule.IP) {
      const std::string matcher = trimSpace(ip);
      if (matcher.empty())
        return fail("routing Xray routing rules must not include empty ip matchers");
      if (auto prefix = qm::net::Prefix::parse(matcher); !prefix) {
        return fail(qm::wrapf(prefix.error(), "invalid routing Xray ip matcher {}: {}", quote(ip),
                              prefix.error()));
      }
    }
    for (const auto& domain : rule.Domain) {
      if (trimSpace(domain).empty()) {
        return fail("routing Xray routing rules must not include empty domain matchers");
      }
    }
  }
  return {};
}

qm::Status validateRoutingGeoAssets(RuntimeConfig cfg) {
  // The asset is optional, and a configuration without one passes.
  if (!cfg.Routing.GeoAssets) return {};
  const auto& g = *cfg.Routing.GeoAssets;
  if (!isSafeRoutingAssetToken(g.AssetSetID))
    return fail("routing geo_assets asset_set_id is invalid");
  if (g.Version <= 0) return fail("routing geo_assets version must be positive");
  if (!isSHA256Hex(g.SHA256)) return fail("routing geo_assets sha256 must be a SHA-256 hex digest");
  if (!isSafeHTTPSAssetURL(g.DownloadURL)) {
    return fail("routing geo_assets download_url must be an HTTPS URL");
  }
  // Compared untrimmed with the rebuilt URL. An address padded with blanks gets through the HTTPS
  // check above, which trims, but fails here.
  if (g.DownloadURL != routingAssetURL(g.AssetSetID, g.Version)) {
    return fail("routing geo_assets download_url must use the canonical download origin and path");
  }
  // The rollback version lies between 1 and version - 1, so an asset of version 1 cannot pass: the
  // smallest valid pair is version 2 with rollback version 1.
  if (g.RollbackVersion <= 0 || g.RollbackVersion >= g.Version) {
    return fail("routing geo_assets rollback_version must be older than version");
  }
  if (!isSHA256Hex(g.RollbackSHA256)) {
    return fail("routing geo_assets rollback_sha256 must be a SHA-256 hex digest");
  }
  if (!isSafeHTTPSAssetURL(g.RollbackDownloadURL)) {
    return fail("routing geo_assets rollback_download_url must be an HTTPS URL");
  }
  if (g.RollbackDownloadURL != routingAssetURL(g.AssetSetID, g.RollbackVersion)) {
    return fail(
        "routing geo_assets rollback_download_url must use the canonical download origin and path");
  }
  if (g.MaxAgeSec <= 0) return fail("routing geo_assets max_age_sec must be positive");
  auto published = parseRoutingAssetTime(g.PublishedAt, "published_at");
  if (!published) return fail(published.error());
  auto expires = parseRoutingAssetTime(g.ExpiresAt, "expires_at");
  if (!expires) return fail(expires.error());
  auto rollbackPublished = parseRoutingAssetTime(g.RollbackPublishedAt, "rollback_published_at");
  if (!rollbackPublished) return fail(rollbackPublished.error());
  auto rollbackExpires = parseRoutingAssetTime(g.RollbackExpiresAt, "rollback_expires_at");
  if (!rollbackExpires) return fail(rollbackExpires.error());
  // One max_age_sec serves both versions. With 3600, each expires_at must be exactly one hour
  // after its own published_at; a shorter span fails just as a longer one does.
  if (!spansMaxAge(*published, *expires, g.MaxAgeSec)) {
    return fail("routing geo_assets expires_at must equal published_at + max_age_sec");
  }
  if (!spansMaxAge(*rollbackPublished, *rollbackExpires, g.MaxAgeSec)) {
    return fail(
        "routing geo_assets rollback_expires_at must equal rollback_published_at + max_age_sec");
  }
  const std::string channel = trimSpace(g.UpdateChannel);
  if (channel != "lab" && channel != "beta" && channel != "stable") {
    return fail("routing geo_assets update_channel is unsupported");
  }
  return {};
}

qm::Result<qm::time::TimePoint> parseRoutingAssetTime(std::string_view text,
                                                      std::string_view name) {
  auto t = qm::time::parseRfc3339(trimSpace(text));
  if (!t) {
    return fail(qm::wrapf(t.error(), "routing geo_assets {} is invalid: {}", name, t.error()));
  }
  if (hasFractionalSecond(*t)) {
    return fail(fmt::format("routing geo_assets {} must use whole-second precision", name));
  }
  return *t;
}

// Trims the id as isSafeRoutingAssetToken does, so both work on the same text. The id "geo-1" with
// version 7 gives the path /routing/geo-1/7.json.
std::string routingAssetURL(std::string_view assetSetID, std::int64_t version) {
  return fmt::format("https://{}/routing/{}/{}.json", qm::build::kDownloadOriginHost,
                     trimSpace(assetSetID), version);
}

// "/" is not among the allowed characters, so an accepted id stays a single path segment in
// routingAssetURL. The gRPC service name of the Xray transport is held to this rule too.
bool isSafeRoutingAssetToken(std::string_view text) {
  const std::string token = trimSpace(text);
  if (token.empty() || token.size() > 128) return false;
  for (char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool isSHA256Hex(std::string_view text) {
  const std::string digest = trimSpace(text);
  if (digest.size() != 64) return false;
  for (char c : digest) {
    if (!isRoutingHexDigit(c)) return false;
  }
  return true;
}

bool isSafeHTTPSAssetURL(std::string_view text) {
  auto url = qm::net::parseUrl(trimSpace(text));
  if (!url) return false;
  if (qm::text::toLowerAscii(url->scheme) != "https") return false;
  if (url->host.empty() || url->hasUserinfo || url->hasFragment) return false;
  // Accepts IP literals as well as names; the geo asset check narrows this afterwards by comparing
  // the complete URL.
  return isValidEndpointHost(url->hostname());
}

}  // namespace desktopruntime
