/*
 * Checks the routing validators by comparing their error text with exact expected messages, where
 * an empty string means the config was accepted. The mode and bypass selector tests fill a fresh
 * RuntimeConfig from table rows. The geo asset test starts each row from one valid asset set and
 * applies a mutation, so the message can be traced to that change. Where a message ends in a
 * parser's own words, the expected text is produced by calling the same parser.
 */
#include "service/runtime/validate_routing.hpp"

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/net.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tests/error_text.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;

// Spells out the canonical path separately from routingAssetURL, so a change to the path built
// there makes these tests fail instead of moving the expectation along with it.
std::string assetURL(std::string_view id, int version) {
  return fmt::format("https://{}/routing/{}/{}.json", qm::build::kDownloadOriginHost, id, version);
}

// The baseline has to satisfy all the linked rules at once: rollback version 6 is below 7, each
// URL carries its own version, and both expiry times lie exactly 86400 seconds after their
// publication times. Changing one of these values alone breaks the rows that expect success.
RoutingGeoAssetsConfig validGeoAssets() {
  return {.AssetSetID = "ru-direct",
          .Version = 7,
          .SHA256 = std::string(64, 'a'),
          .DownloadURL = assetURL("ru-direct", 7),
          .RollbackDownloadURL = assetURL("ru-direct", 6),
          .RollbackVersion = 6,
          .RollbackSHA256 = std::string(64, 'b'),
          .PublishedAt = "2025-01-01T00:00:00Z",
          .ExpiresAt = "2025-01-02T00:00:00Z",
          .MaxAgeSec = 86400,
          .RollbackPublishedAt = "2024-12-31T00:00:00Z",
          .RollbackExpiresAt = "2025-01-01T00:00:00Z",
          .UpdateChannel = "stable"};
}

TEST(ValidateRouting, RoutingMode) {
  // Surrounding blanks and letter case are ignored, so " SMART_TUNNEL " passes, while a mode of
  // blanks counts as missing. An inner space is kept, which makes "full tunnel" unsupported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"full_tunnel", ""},
      {" SMART_TUNNEL ", ""},
      {"", "routing mode is required"},
      {" \t", "routing mode is required"},
      {"split", "unsupported routing mode \"split\""},
      {"full tunnel", "unsupported routing mode \"full tunnel\""},
  };
  for (const auto& [mode, want] : cases) {
    RuntimeConfig cfg;
    cfg.Routing.Mode = mode;
    EXPECT_EQ(errorText(validateRoutingMode(cfg)), want) << mode;
  }
}

TEST(ValidateRouting, DomesticBypassSelectors) {
  // Returns the parser's error for the text, or an empty string if it parses, so the rows don't
  // depend on the parser's wording.
  const auto prefixError = [](const std::string& text) {
    auto p = qm::net::Prefix::parse(text);
    return p ? std::string() : p.error().text();
  };
  const auto rule = [](std::string type, std::vector<std::string> domain,
                       std::vector<std::string> ip, std::string tag) {
    XrayRoutingRule r;
    r.Type = std::move(type);
    r.Domain = std::move(domain);
    r.IP = std::move(ip);
    r.OutboundTag = std::move(tag);
    return r;
  };
  // A valid rule that also stands in front of the blank domain rule below, showing that checking
  // continues past the first good rule.
  const XrayRoutingRule direct = rule("field", {"domain:example.ru"}, {}, "direct");
  struct Case {
    const char* name;
    std::vector<std::string> cidrs;
    std::vector<XrayRoutingRule> rules;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty and valid prefixes", {"", " 10.0.0.0/8 ", "2001:db8::/32"}, {direct}, ""},
      {"bare address",
       {"10.0.0.1"},
       {},
       "invalid routing domestic_ip_cidrs entry \"10.0.0.1\": " + prefixError("10.0.0.1")},
      {"padded rule fields", {}, {rule(" field ", {}, {" 10.0.0.0/8 "}, " direct ")}, ""},
      {"proxy outbound",
       {},
       {rule("field", {"x"}, {}, "proxy")},
       "routing Xray routing rules must be direct field rules"},
      {"other type",
       {},
       {rule("geo", {"x"}, {}, "direct")},
       "routing Xray routing rules must be direct field rules"},
      {"no matchers",
       {},
       {rule("field", {}, {}, "direct")},
       "routing Xray routing rules must include domain or ip matchers"},
      {"blank ip matcher",
       {},
       {rule("field", {}, {" "}, "direct")},
       "routing Xray routing rules must not include empty ip matchers"},
      {"bad ip matcher",
       {},
       {rule("field", {}, {"10.0.0.0/33"}, "direct")},
       "invalid routing Xray ip matcher \"10.0.0.0/33\": " + prefixError("10.0.0.0/33")},
      {"blank domain matcher",
       {},
       {direct, rule("field", {""}, {}, "direct")},
       "routing Xray routing rules must not include empty domain matchers"},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    cfg.Routing.DomesticIPCIDRs = c.cidrs;
    cfg.Routing.XrayRoutingRules = c.rules;
    EXPECT_EQ(errorText(validateDomesticBypassSelectors(cfg)), c.want) << c.name;
  }
}

TEST(ValidateRouting, GeoAssetsTable) {
  using G = RoutingGeoAssetsConfig&;
  // Same idea as prefixError, for timestamps.
  const auto timeError = [](std::string_view text) {
    auto t = qm::time::parseRfc3339(text);
    return t ? std::string() : t.error().text();
  };
  // mutate edits a fresh valid asset set in place, and want is the first error expected
  // afterwards.
  struct Case {
    const char* name;
    std::function<void(G)> mutate;
    std::string want;
  };
  // Shared by the rows whose URL is still acceptable HTTPS but differs from the expected address.
  // Plain http, user information and a fragment are reported earlier, with the HTTPS message.
  const std::string canonicalMsg =
      "routing geo_assets download_url must use the canonical download origin and path";
  // Some mutations break several rules, so these rows also pin the order of checks. Version 0 no
  // longer matches the URL for 7 and is not above rollback 6, yet the version message must come
  // first. Likewise, rollback version 7 is reported before its mismatch with the rollback URL for
  // 6.
  const std::vector<Case> cases = {
      {"valid", [](G) {}, ""},
      {"asset set id with a blank", [](G g) { g.AssetSetID = "ru direct"; },
       "routing geo_assets asset_set_id is invalid"},
      {"version 0", [](G g) { g.Version = 0; }, "routing geo_assets version must be positive"},
      {"digest of 63 digits", [](G g) { g.SHA256.pop_back(); },
       "routing geo_assets sha256 must be a SHA-256 hex digest"},
      {"upper-case digest", [](G g) { g.SHA256 = std::string(64, 'F'); }, ""},
      {"plain http", [](G g) { g.DownloadURL.replace(0, 5, "http"); },
       "routing geo_assets download_url must be an HTTPS URL"},
      {"user information", [](G g) { g.DownloadURL.insert(8, "user@"); },
       "routing geo_assets download_url must be an HTTPS URL"},
      {"fragment", [](G g) { g.DownloadURL += "#top"; },
       "routing geo_assets download_url must be an HTTPS URL"},
      {"query", [](G g) { g.DownloadURL += "?v=7"; }, canonicalMsg},
      {"port",
       [](G g) {
         // Port 443 is the HTTPS default, so this addresses the same server, but an explicit port
         // is still not the canonical form.
         g.DownloadURL =
             fmt::format("https://{}:443/routing/ru-direct/7.json", qm::build::kDownloadOriginHost);
       },
       canonicalMsg},
      {"other host",
       [](G g) { g.DownloadURL = "https://cdn.example.net/routing/ru-direct/7.json"; },
       canonicalMsg},
      {"other version", [](G g) { g.DownloadURL = assetURL("ru-direct", 8); }, canonicalMsg},
      {"rollback equal to version", [](G g) { g.RollbackVersion = 7; },
       "routing geo_assets rollback_version must be older than version"},
      {"rollback 0", [](G g) { g.RollbackVersion = 0; },
       "routing geo_assets rollback_version must be older than version"},
      {"rollback digest", [](G g) { g.RollbackSHA256 = "xyz"; },
       "routing geo_assets rollback_sha256 must be a SHA-256 hex digest"},
      {"rollback URL with a fragment", [](G g) { g.RollbackDownloadURL += "#"; },
       "routing geo_assets rollback_download_url must be an HTTPS URL"},
      {"rollback URL of the current version", [](G g) { g.RollbackDownloadURL = g.DownloadURL; },
       "routing geo_assets rollback_download_url must use the canonical download origin and path"},
      {"max age 0", [](G g) { g.MaxAgeSec = 0; },
       "routing geo_assets max_age_sec must be positive"},
      {"published with a fraction", [](G g) { g.PublishedAt = "2025-01-01T00:00:00.5Z"; },
       "routing geo_assets published_at must use whole-second precision"},
      {"published with a zero fraction", [](G g) { g.PublishedAt = "2025-01-01T00:00:00.000Z"; },
       ""},
      {"padded published time", [](G g) { g.PublishedAt = " 2025-01-01T00:00:00Z "; }, ""},
      {"empty published time", [](G g) { g.PublishedAt = ""; },
       "routing geo_assets published_at is invalid: " + timeError("")},
      {"rollback expiry unreadable", [](G g) { g.RollbackExpiresAt = "2025-01-01"; },
       "routing geo_assets rollback_expires_at is invalid: " + timeError("2025-01-01")},
      {"expiry one second off", [](G g) { g.ExpiresAt = "2025-01-02T00:00:01Z"; },
       "routing geo_assets expires_at must equal published_at + max_age_sec"},
      // 86400 + 2^55 seconds is 86400 s once counted in nanoseconds modulo 2^64.
      {"max age that matches only when the span overflows",
       [](G g) { g.MaxAgeSec = 86400 + (std::int64_t{1} << 55); },
       "routing geo_assets expires_at must equal published_at + max_age_sec"},
      {"largest max age", [](G g) { g.MaxAgeSec = std::numeric_limits<std::int64_t>::max(); },
       "routing geo_assets expires_at must equal published_at + max_age_sec"},
      {"zero published times",
       [](G g) {
         // Both pairs change together because they share MaxAgeSec.
         g.PublishedAt = g.RollbackPublishedAt = "0001-01-01T00:00:00Z";
         g.ExpiresAt = g.RollbackExpiresAt = "2025-01-01T00:00:00Z";
         // Seconds from year 1 to 1970 plus seconds from 1970 to 2025 give 63,871,286,400. That
         // span is far beyond the roughly 9.2 billion seconds a signed 64-bit nanosecond count can
         // hold, so the comparison must not go through one.
         g.MaxAgeSec = 62'135'596'800 + 1'735'689'600;
       },
       ""},
      {"times in other offsets",
       [](G g) {
         // Both times are midnight UTC, on 1 and 2 January: 03:00 minus 3 hours, and 19:00 plus 5
         // hours. The gap is 86400 seconds even though the local clock readings differ by 16
         // hours.
         g.PublishedAt = "2025-01-01T03:00:00+03:00";
         g.ExpiresAt = "2025-01-01T19:00:00-05:00";
       },
       ""},
      {"rollback expiry one second off", [](G g) { g.RollbackExpiresAt = "2024-12-31T23:59:59Z"; },
       "routing geo_assets rollback_expires_at must equal rollback_published_at + max_age_sec"},
      {"channel Stable", [](G g) { g.UpdateChannel = "Stable"; },
       "routing geo_assets update_channel is unsupported"},
      {"padded channel", [](G g) { g.UpdateChannel = " beta "; }, ""},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    // Rebuilt for each row so that no mutation carries over into the next.
    cfg.Routing.GeoAssets = validGeoAssets();
    c.mutate(*cfg.Routing.GeoAssets);
    EXPECT_EQ(errorText(validateRoutingGeoAssets(cfg)), c.want) << c.name;
  }
  // Geo assets are optional: a config that never set them passes.
  EXPECT_TRUE(validateRoutingGeoAssets(RuntimeConfig{}));
}

// Blanks around the id are dropped but its case is kept, so " A " becomes A and not a.
TEST(ValidateRouting, CanonicalAssetURLTrimsTheId) {
  EXPECT_EQ(routingAssetURL(" A ", 7),
            fmt::format("https://{}/routing/A/7.json", qm::build::kDownloadOriginHost));
}

}  // namespace
}  // namespace desktopruntime
