/*
 * Checks a routing asset against signed metadata and takes its direct-routing selectors into the
 * runtime envelope. The identity must first match the signed current or rollback release; only
 * then does its hash mean anything as a test of the bytes, and only bytes with that hash are
 * parsed. The asset may repeat its selectors in sing-box and Xray form, and both must say the same
 * as the canonical lists in the body. applyVerifiedRoutingAsset runs this chain on inline base64
 * content and changes the envelope only after all of it has passed, while ReadRoutingAsset applies
 * the identity and byte checks to a file.
 */
#include "service/runtime/routing_asset.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace desktopruntime {

namespace {

using qm::json::ObjectReader;
using qm::json::Value;

constexpr std::string_view kIdentityMismatch =
    "verified routing asset identity does not match signed metadata";

// Content failures share this one code, whereas identity and rule-form failures carry a
// descriptive text.
qm::unexpected<qm::Error> invalidAsset() {
  return qm::fail(std::string(kInvalidRoutingAsset));
}

// The reader's own text for a value that parsed but has the wrong shape.
constexpr std::string_view kWrongTypes = "JSON value has the wrong type for its field";

// Puts the step that failed in front of the JSON reader's own text and keeps the original error as
// the cause.
qm::Error readerError(std::string_view prefix, const qm::Error& cause) {
  return qm::wrapf(cause, "{}: {}", prefix, cause.text());
}
qm::Error readerError(std::string_view prefix) {
  return qm::errorf("{}: {}", prefix, kWrongTypes);
}

// Reads "rules" again as a list of objects with raw members. A missing member
// reads as empty input, which the JSON reader refuses.
qm::Result<std::vector<std::vector<std::string>>> ruleMemberNames(const Value& obj,
                                                                  std::string_view prefix) {
  // The object reader hands out values but not the names beside them, so the names are collected
  // separately to find members that it did not ask for.
  const Value* rules = obj.find("rules");
  auto doc = qm::json::parse(rules ? std::string(rules->rawText()) : std::string());
  if (!doc) return qm::fail(readerError(prefix, doc.error()));
  std::vector<std::vector<std::string>> out;
  const Value& root = doc->root();
  if (root.isNull()) return out;
  if (!root.isArray()) return qm::fail(readerError(prefix));
  for (const auto& item : root.items()) {
    std::vector<std::string> names;
    // A null entry still adds an empty name list, so that position i here stays the same rule as
    // position i in the caller's decoded list.
    if (!item.isNull()) {
      if (!item.isObject()) return qm::fail(readerError(prefix));
      for (const auto& m : item.members()) names.push_back(m.name);
    }
    out.push_back(std::move(names));
  }
  return out;
}

// Names are compared exactly, so "Domain" is not accepted for "domain". An empty list of names
// passes.
bool onlyMembers(const std::vector<std::string>& names,
                 std::initializer_list<std::string_view> allowed) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) {
    return std::find(allowed.begin(), allowed.end(), n) != allowed.end();
  });
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Reads the canonical lists and notes only whether "formats" is present; its content is checked
// later by parseVerifiedRoutingAssetFormats.
qm::Result<verifiedRoutingAssetBody> decodeBody(const Value& root) {
  verifiedRoutingAssetBody body;
  ObjectReader r(root, qm::json::BindOptions{});
  body.profile_id = r.text("profile_id");
  body.version = r.int64("version");
  body.mode = r.text("mode");
  body.domain_suffixes = r.textList("domain_suffixes");
  body.exception_hosts = r.textList("exception_hosts");
  body.ip_cidrs = r.textList("ip_cidrs");
  body.hasFormats = r.object("formats").present();
  if (!r.ok()) return qm::fail(std::string(kWrongTypes));
  return body;
}

// Opens a file read-only.
qm::Result<int> openRoutingAsset(const std::string& path) {
  // The close-on-exec flag keeps the descriptor from passing to a program that this process
  // starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qm::fail(std::string(kInvalidRoutingAsset));
  return fd;
}

// Owns the descriptor and closes it on every way out of the reading function. Copying is disabled
// because two owners would close the same number twice, and by then it could belong to another
// file.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

// ---- Canonical selector forms ---------------------------------------------------------

std::vector<std::string> normalizedRoutingAssetSuffixes(const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  for (const auto& s : suffixes) {
    // Trims first, so a dot behind leading spaces is found too. Only one dot is removed: "
    // .example.org " becomes "example.org", and an entry that was just "." disappears.
    std::string n = qm::text::trimSpace(s);
    if (!n.empty() && n.front() == '.') n.erase(0, 1);
    if (!n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// Builds the Xray spelling of the selectors: the exception host "a.example.org" becomes
// "full:a.example.org", which matches that name alone, and the suffix "example.net" becomes
// "domain:example.net", which matches its subdomains too. Suffixes are expected without their
// leading dot.
std::vector<std::string> RoutingAssetDomainMatchers(const std::vector<std::string>& exceptionHosts,
                                                    const std::vector<std::string>& suffixes) {
  std::vector<std::string> out;
  out.reserve(exceptionHosts.size() + suffixes.size());
  for (const auto& h : exceptionHosts) out.push_back("full:" + h);
  for (const auto& s : suffixes) out.push_back("domain:" + s);
  return out;
}

// Compares as multisets: order is ignored but repeats count, so {a, a, b} and {a, b, b} differ.
// The parameters are taken by value because sorting must not reorder the caller's lists.
bool sameStrings(std::vector<std::string> a, std::vector<std::string> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

// ---- Identity, bytes and file ------------------------------------------------------------------

qm::Status validateRoutingAssetIdentity(const RoutingAssetIdentity& identity,
                                        const RoutingGeoAssetsConfig& signedMetadata) {
  const bool sameSet =
      !identity.AssetSetID.empty() && identity.AssetSetID == signedMetadata.AssetSetID;
  // Version and hash have to match as a pair. The current version with the rollback hash, or the
  // reverse, fits neither release.
  const bool current = identity.Version == signedMetadata.Version &&
                       qm::text::equalFold(identity.SHA256, signedMetadata.SHA256);
  const bool rollback = identity.Version == signedMetadata.RollbackVersion &&
                        qm::text::equalFold(identity.SHA256, signedMetadata.RollbackSHA256);
  // The length test also covers metadata without a rollback release: an identity with an empty
  // hash could equal an empty rollback hash, but it is still refused here.
  if (!sameSet || !(current || rollback) || identity.SHA256.size() != 64) {
    return qm::fail(std::string(kIdentityMismatch));
  }
  return {};
}

// The byte checks, with the content parsed once.
qm::Result<VerifiedRoutingAsset> checkRoutingAssetBytes(const RoutingAssetIdentity& identity,
                                                        std::string_view content) {
  if (content.empty() || content.size() > kMaxRoutingAssetBytes) return invalidAsset();
  // Hashing precedes parsing, so the JSON parser only sees bytes that the identity vouches for.
  // The comparison ignores the case of the hex digits.
  if (!qm::text::equalFold(qm::crypto::sha256Hex(content), identity.SHA256)) return invalidAsset();
  auto doc = qm::json::parse(std::string(content));
  if (!doc) return invalidAsset();
  auto body = decodeBody(doc->root());
  if (!body) return invalidAsset();
  // The body has to name the same set and version as the identity, so correctly hashed content
  // cannot stand for another release.
  if (body->profile_id != identity.AssetSetID || body->version != identity.Version ||
      body->mode != "smart_tunnel") {
    return invalidAsset();
  }
  // One filled list is enough; an asset without a single selector would have nothing to route.
  if (body->domain_suffixes.empty() && body->exception_hosts.empty() && body->ip_cidrs.empty()) {
    return invalidAsset();
  }
  // The parsed document travels with the body, so that the rule forms can be read from it without
  // parsing the content again.
  return VerifiedRoutingAsset{std::move(*body), std::move(*doc)};
}

// Relies on the caller having matched the identity with the signed metadata. Taken alone, it
// proves only that content and identity agree with each other.
qm::Result<verifiedRoutingAssetBody> parseRoutingAssetBytes(const RoutingAssetIdentity& identity,
                                                            std::string_view content) {
  auto checked = checkRoutingAssetBytes(identity, content);
  if (!checked) return qm::fail(checked.error());
  return std::move(checked->body);
}

// The full check for content already in memory: first the identity against the metadata, then the
// bytes against the identity.
qm::Result<VerifiedRoutingAsset> VerifyRoutingAssetBytes(
    const RoutingAssetIdentity& identity, const RoutingGeoAssetsConfig& signedMetadata,
    std::string_view content) {
  if (auto st = validateRoutingAssetIdentity(identity, signedMetadata); !st) {
    return qm::fail(st.error());
  }
  return checkRoutingAssetBytes(identity, content);
}

// Accepts only an absolute path on a drive letter: "C:\x" and "C:/x" pass, while "C:x",
// "\\server\share" and "/x" do not. It looks at the text alone and never touches the file system.
bool isLocalRoutingAssetPath(std::string_view path) {
  const std::string p = qm::text::trimSpace(path);
  if (p.empty()) return false;
  if (p.starts_with("\\\\") || p.starts_with("//")) return false;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// Returns the raw bytes of the file, not the decoded body; decoding serves here only as a check.
qm::Result<std::string> ReadRoutingAsset(const RoutingAssetIdentity& identity,
                                         const RoutingGeoAssetsConfig& signedMetadata) {
  if (auto st = validateRoutingAssetIdentity(identity, signedMetadata); !st) {
    return qm::fail(st.error());
  }
  auto fd = openRoutingAsset(identity.FilePath);
  if (!fd) return qm::fail(fd.error());
  FileCloser closer(*fd);
  struct stat st {};
  // The open descriptor is examined, not the path, so the answer is about the very file that is
  // read below even if the path is replaced meanwhile. Sizes below 1 are ruled out before the
  // cast, which would turn a negative size into a huge one.
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxRoutingAssetBytes) {
    return invalidAsset();
  }
  // Capped whatever the file system reports: a file that grew since the
  // size check then fails the byte check.
  std::string content;
  content.resize(kMaxRoutingAssetBytes + 1);
  std::size_t got = 0;
  while (got < content.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until the end of the file
    // or a full buffer. A file that shrank since the size check ends early and then fails the
    // hash.
    const ssize_t n = ::read(*fd, content.data() + got, content.size() - got);
    if (n < 0) return invalidAsset();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  content.resize(got);
  if (auto body = parseRoutingAssetBytes(identity, content); !body) return qm::fail(body.error());
  return content;
}

// ---- Rule forms ------------------------------------------------------------------------------

qm::Status validateVerifiedSingBoxRuleSet(std::string_view raw,
                                          const verifiedRoutingAssetBody& body) {
  constexpr std::string_view kParseSet = "parse verified routing asset sing_box_rule_set";
  auto doc = qm::json::parse(std::string(raw));
  if (!doc) return qm::fail(readerError(kParseSet, doc.error()));
  const Value& root = doc->root();
  struct rule {
    std::vector<std::string> domain, domainSuffix, ipCIDR;
  };
  ObjectReader r(root, qm::json::BindOptions{});
  const std::int64_t version = r.int64("version");
  const std::string format = r.text("format");
  std::vector<rule> rules;
  for (const auto& rr : r.objectList("rules")) {
    rules.push_back({rr.textList("domain"), rr.textList("domain_suffix"), rr.textList("ip_cidr")});
  }
  if (!r.ok()) return qm::fail(readerError(kParseSet));
  if (version != 1 || qm::text::trimSpace(format) != "source") {
    return qm::fail("verified routing asset sing_box_rule_set is invalid");
  }
  auto names = ruleMemberNames(root, "parse verified routing asset sing-box rules");
  if (!names) return qm::fail(names.error());
  // Both lists come from the same "rules" member; equal lengths are what makes indexing the names
  // by rule number valid below.
  if (names->size() != rules.size())
    return qm::fail("verified routing asset sing-box rules are invalid");
  std::vector<std::string> domains, suffixes, cidrs;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!onlyMembers((*names)[i], {"domain", "domain_suffix", "ip_cidr"})) {
      return qm::fail("verified routing asset sing-box rule contains unsupported fields");
    }
    append(domains, rules[i].domain);
    append(suffixes, rules[i].domainSuffix);
    append(cidrs, rules[i].ipCIDR);
  }
  if (!sameStrings(domains, body.exception_hosts)) {
    return qm::fail(
        "verified routing asset sing-box domain rules do not match canonical exception hosts");
  }
  // Only the body's side is normalized. A body suffix ".example.org" must therefore appear in the
  // rule set as "example.org", and the dotted spelling there is a mismatch.
  if (!sameStrings(suffixes, normalizedRoutingAssetSuffixes(body.domain_suffixes))) {
    return qm::fail(
        "verified routing asset sing-box suffix rules do not match canonical domain suffixes");
  }
  // CIDRs are compared as text, so two spellings of the same network do not match.
  if (!sameStrings(cidrs, body.ip_cidrs)) {
    return qm::fail("verified routing asset sing-box CIDR rules do not match canonical IP CIDRs");
  }
  return {};
}

// Checks the Xray rules much as the sing-box set is checked, but also returns them, because they
// end up in the envelope's routing settings.
qm::Result<std::vector<verifiedXrayRule>> parseVerifiedXrayRoutingRules(
    std::string_view raw, const verifiedRoutingAssetBody& body) {
  constexpr std::string_view kParseRules = "parse verified routing asset xray_routing_rules";
  auto doc = qm::json::parse(std::string(raw));
  if (!doc) return qm::fail(readerError(kParseRules, doc.error()));
  const Value& root = doc->root();
  ObjectReader r(root, qm::json::BindOptions{});
  const std::int64_t version = r.int64("version");
  std::vector<verifiedXrayRule> rules;
  for (const auto& rr : r.objectList("rules")) {
    rules.push_back(
        {rr.text("type"), rr.textList("domain"), rr.textList("ip"), rr.text("outboundTag")});
  }
  if (!r.ok()) return qm::fail(readerError(kParseRules));
  if (version != 1) return qm::fail("verified routing asset xray_routing_rules is invalid");
  auto names = ruleMemberNames(root, "parse verified routing asset Xray rules");
  if (!names) return qm::fail(names.error());
  if (names->size() != rules.size())
    return qm::fail("verified routing asset Xray rules are invalid");
  std::vector<std::string> domains, ips;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // This name hides the object reader r of the outer scope for the rest of the loop.
    const verifiedXrayRule& r = rules[i];
    if (!onlyMembers((*names)[i], {"type", "domain", "ip", "outboundTag"})) {
      return qm::fail("verified routing asset Xray rule contains unsupported fields");
    }
    // These rules are handed on unchanged, so one with another outbound would steer traffic
    // somewhere the canonical lists do not describe.
    if (r.type != "field" || r.outboundTag != "direct") {
      return qm::fail("verified routing asset Xray rules must be direct field rules");
    }
    // A rule without matchers adds nothing to the lists compared below, so those comparisons would
    // not notice it; it has to be caught here.
    if (r.domain.empty() && r.ip.empty()) {
      return qm::fail("verified routing asset Xray rules must include domain or ip matchers");
    }
    append(domains, r.domain);
    append(ips, r.ip);
  }
  // Xray keeps hosts and suffixes in one "domain" list, so both canonical lists are merged into
  // their prefixed spelling before the comparison.
  const auto matchers = RoutingAssetDomainMatchers(
      body.exception_hosts, normalizedRoutingAssetSuffixes(body.domain_suffixes));
  if (!sameStrings(domains, matchers)) {
    return qm::fail("verified routing asset Xray domain rules do not match canonical selectors");
  }
  if (!sameStrings(ips, body.ip_cidrs)) {
    return qm::fail("verified routing asset Xray IP rules do not match canonical IP CIDRs");
  }
  return rules;
}

// Parses the text and hands over to the overload below, which callers that already hold the
// document use directly.
qm::Result<std::vector<verifiedXrayRule>> parseVerifiedRoutingAssetFormats(
    std::string_view content, const verifiedRoutingAssetBody& body) {
  auto doc = qm::json::parse(std::string(content));
  if (!doc) return qm::fail(readerError("parse verified routing asset formats", doc.error()));
  return parseVerifiedRoutingAssetFormats(doc->root(), body);
}

qm::Result<std::vector<verifiedXrayRule>> parseVerifiedRoutingAssetFormats(
    const Value& root, const verifiedRoutingAssetBody& body) {
  constexpr std::string_view kParseFormats = "parse verified routing asset formats";
  const Value* formats = root.isObject() ? root.find("formats") : nullptr;
  // The rule forms are optional: an absent or null "formats" gives an empty rule list and no
  // error. Once the object is there, both forms are required.
  if (formats == nullptr || formats->isNull()) return std::vector<verifiedXrayRule>{};
  if (!formats->isObject()) return qm::fail(readerError(kParseFormats));
  const Value* singBox = formats->find("sing_box_rule_set");
  const Value* xray = formats->find("xray_routing_rules");
  if (singBox == nullptr || xray == nullptr) {
    return qm::fail(
        "verified routing asset formats must include sing_box_rule_set and xray_routing_rules");
  }
  // The sing-box form is only checked for agreement and then dropped; the Xray rules alone are
  // returned.
  if (auto st = validateVerifiedSingBoxRuleSet(singBox->rawText(), body); !st) {
    return qm::fail(st.error());
  }
  return parseVerifiedXrayRoutingRules(xray->rawText(), body);
}

// ---- Applying an asset to the envelope ----------------------------------------------------------

qm::Status runtimeBundleEnvelope::applyVerifiedRoutingAsset(const verifiedRoutingAsset& asset) {
  // Needs the signed metadata already in the envelope, since the asset's own set id, version and
  // hash are claims to be compared with it.
  if (!Routing.geo_assets) {
    return qm::fail(
        "runtime handoff cannot attach an asset without signed routing.geo_assets metadata");
  }
  const RoutingAssetIdentity identity{asset.asset_set_id, asset.version, asset.sha256,
                                      asset.file_path};
  // The service runs with more rights than its pipe client, so it never
  // opens a file that the client names: the client always sends the asset
  // inline, and a reference to a file is refused.
  if (asset.content_base64.empty()) return invalidAsset();

  const std::string& encoded = asset.content_base64;
  // Counts the trailing '=' characters. When the text consists of nothing else, the search result
  // wraps to 0 after the addition, and all of it counts as padding.
  const std::size_t padding =
      encoded.size() - std::min(encoded.size(), encoded.find_last_not_of('=') + 1);
  // Works out the decoded size before anything is decoded, so oversized content is refused without
  // allocating its output: 8 characters ending in "==" give 6 - 2 = 4 bytes. The inner minimum
  // keeps the subtraction from going below zero when padding exceeds the estimate.
  const std::size_t estimated = encoded.size() / 4 * 3 - std::min(encoded.size() / 4 * 3, padding);
  if (estimated > kMaxRoutingAssetBytes) return invalidAsset();
  qm::base64::DecodeOptions opts;
  opts.skipNewlines = true;
  opts.strict = false;
  auto content = qm::base64::decode(encoded, qm::base64::Variant::StdPadded, opts);
  if (!content) return invalidAsset();
  auto verified = VerifyRoutingAssetBytes(identity, *Routing.geo_assets, *content);
  if (!verified) return qm::fail(verified.error());
  // Points into verified, which has to stay alive and unmoved until the lists below are copied.
  const verifiedRoutingAssetBody* body = &verified->body;
  auto rules = parseVerifiedRoutingAssetFormats(verified->document.root(), *body);
  if (!rules) return qm::fail(rules.error());

  // No routing member is written before this point, so a refused asset leaves the envelope as it
  // was. The suffixes are stored as the body spells them, while the Xray rules carry the
  // normalized form.
  Routing.domestic_bypass_default = true;
  Routing.domestic_domain_suffixes = body->domain_suffixes;
  Routing.domestic_exception_hosts = body->exception_hosts;
  Routing.domestic_ip_cidrs = body->ip_cidrs;
  Routing.XrayRoutingRules = std::move(*rules);
  return {};
}

}  // namespace desktopruntime
