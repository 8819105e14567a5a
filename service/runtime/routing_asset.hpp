// The verified routing asset: the domestic selectors of smart routing, sent
// by the client inside the hand-off and checked again here against the
// bundle's signed "routing.geo_assets" metadata, its SHA-256 digest, its body
// and the two engine-specific rule forms it carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"

namespace desktopruntime {

inline constexpr std::size_t kMaxRoutingAssetBytes = 8388608;
inline constexpr std::string_view kInvalidRoutingAsset = "invalid_routing_asset";

// The hand-off's "verified_routing_asset" member.
struct verifiedRoutingAsset {
  std::string asset_set_id;
  std::int64_t version = 0;
  std::string sha256;
  std::string content_base64;
  std::string file_path;
  // The client's bookkeeping; not used by the service.
  std::string source;
  std::string published_at;
  std::string update_channel;
  std::string cached_at;
  std::string prepared_at;
};

// The JSON object in the asset file.
struct verifiedRoutingAssetBody {
  std::string profile_id;
  std::int64_t version = 0;
  std::string mode;
  std::vector<std::string> domain_suffixes;
  std::vector<std::string> exception_hosts;
  std::vector<std::string> ip_cidrs;
  bool hasFormats = false;
};

// The asset's identity: which asset set, version and digest it claims.
struct RoutingAssetIdentity {
  std::string AssetSetID;
  std::int64_t Version = 0;
  std::string SHA256;
  std::string FilePath;
};

// The content of an asset that passed its checks, decoded once: its body
// and its whole parse, for the rule forms.
struct VerifiedRoutingAsset {
  verifiedRoutingAssetBody body;
  qm::json::Document document;
};

// Identity check then byte check; returns the decoded content.
qm::Result<VerifiedRoutingAsset> VerifyRoutingAssetBytes(
    const RoutingAssetIdentity& identity, const RoutingGeoAssetsConfig& signedMetadata,
    std::string_view content);
// Reads the file at identity.FilePath with the rights of the calling
// process and verifies it. The service never calls this for a path named
// by its pipe client.
qm::Result<std::string> ReadRoutingAsset(const RoutingAssetIdentity& identity,
                                         const RoutingGeoAssetsConfig& signedMetadata);

qm::Status validateRoutingAssetIdentity(const RoutingAssetIdentity& identity,
                                        const RoutingGeoAssetsConfig& signedMetadata);
qm::Result<verifiedRoutingAssetBody> parseRoutingAssetBytes(const RoutingAssetIdentity& identity,
                                                            std::string_view content);
// A drive-rooted local path (not a network or device path).
bool isLocalRoutingAssetPath(std::string_view path);

qm::Result<std::vector<verifiedXrayRule>> parseVerifiedRoutingAssetFormats(
    std::string_view content, const verifiedRoutingAssetBody& body);
// The same of a parsed content.
qm::Result<std::vector<verifiedXrayRule>> parseVerifiedRoutingAssetFormats(
    const qm::json::Value& root, const verifiedRoutingAssetBody& body);
qm::Status validateVerifiedSingBoxRuleSet(std::string_view raw,
                                          const verifiedRoutingAssetBody& body);
qm::Result<std::vector<verifiedXrayRule>> parseVerifiedXrayRoutingRules(
    std::string_view raw, const verifiedRoutingAssetBody& body);

// "full:" + each exception host, then "domain:" + each normalised suffix.
std::vector<std::string> RoutingAssetDomainMatchers(const std::vector<std::string>& exceptionHosts,
                                                    const std::vector<std::string>& suffixes);
// Trimmed, one leading '.' removed, empty entries dropped; order kept.
std::vector<std::string> normalizedRoutingAssetSuffixes(const std::vector<std::string>& suffixes);
// Equal as multisets: same length and equal after sorting by bytes.
bool sameStrings(std::vector<std::string> a, std::vector<std::string> b);

}  // namespace desktopruntime
