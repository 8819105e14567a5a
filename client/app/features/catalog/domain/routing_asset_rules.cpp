/*
 * Turns the bytes of a routing asset into RoutingAssetRules, or throws when one check fails. The
 * parser first matches profile and version, then the policy metadata if the document carries the
 * known schema, and only then reads the three selector lists. Those lists pass through
 * RoutingConfig, and the lists it hands back are what every engine format in the document is
 * compared with. The checks share nothing but the parsed document and the rules being built; each
 * returns normally on success and leaves through refuse otherwise. Their order matters, since
 * later ones dereference members that earlier ones have proved present.
 */
#include "client/app/features/catalog/domain/routing_asset_rules.hpp"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "client/app/core/runtime/bundle_reading.hpp"
#include "client/core/unicode_text.hpp"
#include "common/json/json.hpp"

namespace qm::client::catalog {

namespace {

using Json = nlohmann::ordered_json;

// Decides how strict parsing is: a document with this schema must pass checkSignedPolicy, and one
// without it may carry no engine formats.
constexpr std::string_view kAssetSchema = "quellmark.routing-asset.v1";

// Being noreturn, it lets callers write a check as one line and use the tested pointer or value
// straight after it.
[[noreturn]] void refuse(const QString& message) {
  throw RoutingAssetUnavailableException(message);
}
[[noreturn]] void refuse(const char* message) {
  refuse(QString::fromUtf8(message));
}

QString qstr(const std::string& s) {
  return QString::fromStdString(s);
}

// Gives null for a missing key, and also when obj is not an object, because find then returns end.
// The pointer leads into obj, so it is valid only while the document lives unchanged.
const Json* memberOf(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts a null pointer, so a memberOf result can be passed in directly and a missing member
// simply fails the comparison. The match is exact, including case and white space.
bool isText(const Json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// Needs a real JSON boolean: the number 1 or the string "true" does not count as true, and a
// missing member equals neither value.
bool isBool(const Json* v, bool want) {
  return v && v->is_boolean() && v->get<bool>() == want;
}

// JSON numbers compare by value: 1 and 1.0 are the same version.
bool isNumberEqual(const Json* v, std::int64_t want) {
  if (!v || !v->is_number()) return false;
  if (v->is_number_float()) return v->get<double>() == static_cast<double>(want);
  // The parser stores non-negative integers as unsigned. The sign of want is tested first because
  // a negative one would otherwise wrap to a huge unsigned number and could match it.
  if (v->is_number_unsigned()) return want >= 0 && v->get<std::uint64_t>() == std::uint64_t(want);
  return v->get<std::int64_t>() == want;
}

// How a value appears in a mismatch message: strings bare, others as JSON.
QString shown(const Json* v) {
  // A missing member and an explicit null read the same in the message.
  if (!v || v->is_null()) return QStringLiteral("null");
  if (v->is_string()) return qstr(v->get<std::string>());
  // The replace handler keeps dump from throwing on ill-formed UTF-8, so building an error message
  // cannot raise an error of its own.
  return qstr(v->dump(-1, ' ', false, Json::error_handler_t::replace));
}

bool isNonBlankText(const Json* v) {
  return v && v->is_string() && !isBlankUnicode(qstr(v->get<std::string>()));
}

bool isObject(const Json* v) {
  return v && v->is_object();
}

QString lowerTrimmed(const QString& s) {
  return trimUnicode(s).toLower();
}

// Proves that asset_update_manifest is an object with a string source and a well-formed sha256,
// and that it names the same asset set as the caller expects. checkSourceProof relies on this
// having run.
void checkAssetUpdateManifest(const Json& doc, const QString& assetSetId) {
  const Json* m = memberOf(doc, "asset_update_manifest");
  if (!isObject(m)) refuse("routing asset signed policy metadata is invalid");
  const Json* sha = memberOf(*m, "sha256");
  const bool ok = isText(memberOf(*m, "schema"), "quellmark.routing-asset-update-manifest.v1") &&
                  isText(memberOf(*m, "profile_id"), assetSetId.toStdString()) &&
                  memberOf(*m, "source") && memberOf(*m, "source")->is_string() && sha &&
                  sha->is_string() && isRoutingAssetSha256Hex(qstr(sha->get<std::string>()));
  if (!ok) refuse("routing asset asset_update_manifest is invalid");
}

// Requires permission to redistribute, one of two accepted licenses and at least two named source
// assets.
void checkRedistribution(const Json& doc) {
  const Json* r = memberOf(doc, "redistribution");
  if (!isObject(r)) refuse("routing asset signed policy metadata is invalid");
  const Json* license = memberOf(*r, "license");
  const Json* assets = memberOf(*r, "source_assets");
  bool ok = isBool(memberOf(*r, "allowed"), true) &&
            (isText(license, "Unlicense") || isText(license, "Quellmark-owned")) && assets &&
            assets->is_array() && assets->size() >= 2;
  if (ok) {
    for (const auto& entry : *assets) {
      // The string test must stay to the left of the "or", since get_ref throws on another type.
      // The name is searched as a substring, so an entry such as "geo/zapret.dat" is refused too.
      if (!entry.is_string() ||
          entry.get_ref<const std::string&>().find("zapret.dat") != std::string::npos) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) refuse("routing asset redistribution proof is invalid");
}

// Walks proof.fallback.invalid_geo_data_fallback one level at a time. A level that is missing or
// no object ends in the general metadata message, while a wrong value inside the innermost object
// gets the specific one.
void checkFallbackProof(const Json& doc) {
  const Json* proof = memberOf(doc, "proof");
  const Json* fallback = isObject(proof) ? memberOf(*proof, "fallback") : nullptr;
  const Json* invalid =
      isObject(fallback) ? memberOf(*fallback, "invalid_geo_data_fallback") : nullptr;
  if (!isObject(invalid)) refuse("routing asset signed policy metadata is invalid");
  const bool ok = isText(memberOf(*invalid, "policy"), "fail_closed_to_verified_rollback") &&
                  isBool(memberOf(*invalid, "invalid_geo_data_import_allowed"), false) &&
                  isBool(memberOf(*invalid, "require_manifest_digest_match"), true) &&
                  isBool(memberOf(*invalid, "zapret_dat_dependency_gate"), true);
  if (!ok) refuse("routing asset invalid geo data fallback policy is invalid");
}

// Checks the list of sources in two passes of thought: each reference on its own, then the digest
// over the whole list, so that a changed, added, removed or reordered reference no longer fits
// source_digest.
void checkSourceProof(const Json& doc) {
  const Json* proof = memberOf(doc, "source_proof");
  if (!isObject(proof)) refuse("routing asset signed policy metadata is invalid");
  if (!isText(memberOf(*proof, "schema"), "quellmark.routing-source-proof.v1"))
    refuse("routing asset source_proof.schema is invalid");
  const Json* refs = memberOf(*proof, "references");
  if (!refs || !refs->is_array() || refs->empty())
    refuse("routing asset source_proof.references is incomplete");
  // Dereferenced below without a null test, which holds only because checkSignedPolicy calls
  // checkAssetUpdateManifest before this function.
  const Json* topManifest = memberOf(doc, "asset_update_manifest");
  static constexpr std::array<const char*, 5> kFields = {"source_id", "source_path",
                                                         "source_commit", "reuse_mode", "purpose"};
  for (std::size_t i = 0; i < refs->size(); ++i) {
    const Json& ref = (*refs)[i];
    if (!ref.is_object()) refuse("routing asset signed policy metadata is invalid");
    // Names the failing entry by its zero-based position, so a blank purpose in the first
    // reference reads "routing asset source_proof.references[0].purpose is invalid".
    const QString at = QStringLiteral("routing asset source_proof.references[%1]").arg(i);
    for (const char* field : kFields) {
      if (!isNonBlankText(memberOf(ref, field)))
        refuse(at + QLatin1Char('.') + QLatin1String(field) + QStringLiteral(" is invalid"));
    }
    // The field loop has just proved source_id to be a string, so it can be read here directly.
    // References without this prefix need no manifest, license or provenance of their own.
    if (!memberOf(ref, "source_id")->get_ref<const std::string&>().starts_with("roscomvpn_"))
      continue;
    const Json* manifest = memberOf(ref, "asset_update_manifest");
    if (!isObject(manifest)) refuse("routing asset signed policy metadata is invalid");
    // Compares one key of the reference's manifest with the document's. A key absent on either
    // side counts as different, so two missing values never pass as equal.
    const auto sameAsTop = [&](const char* key) {
      const Json* mine = memberOf(*manifest, key);
      const Json* top = memberOf(*topManifest, key);
      return mine && top && *mine == *top;
    };
    if (!isText(memberOf(ref, "license"), "Unlicense") ||
        !isNonBlankText(memberOf(ref, "provenance")) || !sameAsTop("source") ||
        !sameAsTop("sha256")) {
      refuse(at + QStringLiteral(" provenance is invalid"));
    }
  }
  // The digest covers the canonical text, not the bytes as they stand in the document. White space
  // and the order of object keys therefore do not affect it, but the order of the references does.
  const std::string canonical = routingAssetCanonicalJson(*refs);
  const QString digest =
      routingAssetSha256Hex(QByteArray(canonical.data(), qsizetype(canonical.size())));
  if (!isText(memberOf(*proof, "source_digest"), digest.toStdString()))
    refuse("routing asset source_proof.source_digest drifted");
}

void checkSignedPolicy(const Json& doc, const QString& assetSetId) {
  if (!isText(memberOf(doc, "asset_contract"), "quellmark.domestic-bypass-routing-asset.v1"))
    refuse("routing asset asset_contract is invalid");
  if (!isText(memberOf(doc, "route_contract"), "domestic_bypass_direct_selectors_only"))
    refuse("routing asset route_contract is invalid");
  const Json* forbidden = memberOf(doc, "forbidden_dependencies");
  // The list passes when it holds nothing but strings and at least one is exactly "zapret.dat".
  // Other names may stand beside it; an empty list fails.
  bool forbids = forbidden && forbidden->is_array();
  if (forbids) {
    bool named = false;
    for (const auto& entry : *forbidden) {
      if (!entry.is_string()) {
        forbids = false;
        break;
      }
      named = named || entry.get_ref<const std::string&>() == "zapret.dat";
    }
    forbids = forbids && named;
  }
  if (!forbids) refuse("routing asset must forbid zapret.dat dependency");
  // Must come before checkSourceProof, which reads this manifest unchecked.
  checkAssetUpdateManifest(doc, assetSetId);
  checkRedistribution(doc);
  checkFallbackProof(doc);
  // The asset set called "full" is the one exception that needs no source proof; its other policy
  // metadata is still checked.
  if (assetSetId != QLatin1String("full")) checkSourceProof(doc);
}

// A missing key is refused like a wrong type, while an empty list is accepted. Once this has
// returned, the caller may dereference the member, as the parser does when it builds the routing
// block.
QList<QString> selectorList(const Json& doc, const char* key) {
  const Json* list = memberOf(doc, key);
  if (!list || !list->is_array())
    refuse(QStringLiteral("routing asset %1 must be a list").arg(QLatin1String(key)));
  QList<QString> out;
  out.reserve(qsizetype(list->size()));
  for (const auto& entry : *list) {
    if (!entry.is_string())
      refuse(QStringLiteral("routing asset %1 entries must be strings").arg(QLatin1String(key)));
    out.append(qstr(entry.get<std::string>()));
  }
  return out;
}

// Compares entries in the form canonical gives them, not as written. With
// routingAssetEngineDomainSuffix, ".Example.com" and "example.com" both become "example.com" and
// are refused. Sorting a separate list puts equal entries side by side and leaves the caller's
// order alone.
void refuseDuplicates(const QList<QString>& entries, const char* key,
                      QString (*canonical)(const QString&)) {
  QList<QString> seen;
  seen.reserve(entries.size());
  for (const auto& e : entries) seen.append(canonical(e));
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    refuse(QStringLiteral("routing asset %1 contain duplicate canonical entries")
               .arg(QLatin1String(key)));
  }
}

// Takes its lists by value because it sorts them. Order is ignored but counts are not: a, a, b and
// a, b, b have the same size and still differ.
bool sameMultiset(QList<QString> a, QList<QString> b) {
  if (a.size() != b.size()) return false;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

QList<QString> engineSuffixes(const QList<QString>& suffixes) {
  QList<QString> out;
  out.reserve(suffixes.size());
  for (const auto& s : suffixes) out.append(routingAssetEngineDomainSuffix(s));
  return out;
}

// Appends the strings of rule[key] to `into`; `label` names the key in messages.
void gatherStrings(const Json& list, const QString& label, QList<QString>& into) {
  if (!list.is_array()) refuse(QStringLiteral("routing asset %1 must be a list").arg(label));
  for (const auto& entry : list) {
    if (!entry.is_string())
      refuse(QStringLiteral("routing asset %1 entries must be strings").arg(label));
    into.append(qstr(entry.get<std::string>()));
  }
}

// Collects the selectors of all rules by kind before comparing, so it does not matter how the
// document spreads them over its rules. Together they must be exactly the canonical lists, with
// nothing missing, extra or repeated.
void checkSingBox(const Json& form, const RoutingAssetRules& rules) {
  if (!form.is_object() || !isNumberEqual(memberOf(form, "version"), 1) ||
      !isText(memberOf(form, "format"), "source")) {
    refuse("routing asset formats.sing_box_rule_set is invalid");
  }
  const Json* list = memberOf(form, "rules");
  if (!list || !list->is_array())
    refuse("routing asset formats.sing_box_rule_set.rules must be a list");
  QList<QString> domains, suffixes, cidrs;
  for (const auto& rule : *list) {
    if (!rule.is_object()) refuse("routing asset sing-box rules must be objects");
    for (const auto& [key, value] : rule.items()) {
      QList<QString>* into = key == "domain"          ? &domains
                             : key == "domain_suffix" ? &suffixes
                             : key == "ip_cidr"       ? &cidrs
                                                      : nullptr;
      // An unknown key is refused, not skipped: a further condition or option in a rule could
      // change what it matches while the selectors still compare equal.
      if (!into) refuse("routing asset sing-box rule contains unsupported fields");
      gatherStrings(value, QStringLiteral("sing_box_rule_set.") + qstr(key), *into);
    }
  }
  if (!sameMultiset(domains, rules.exceptionHosts))
    refuse("routing asset sing-box domain rules do not match canonical exception hosts");
  // Suffixes are folded on both sides, so a leading dot or upper case makes no difference. Hosts
  // and CIDRs are compared as they stand.
  if (!sameMultiset(engineSuffixes(suffixes), engineSuffixes(rules.domainSuffixes)))
    refuse("routing asset sing-box suffix rules do not match canonical domain suffixes");
  if (!sameMultiset(cidrs, rules.ipCidrs))
    refuse("routing asset sing-box CIDR rules do not match canonical IP CIDRs");
}

// Serves both the Xray and the V2Ray format, with name used only for messages. Each rule is either
// a direct rule with selectors or the closing proxy rule, and the direct selectors are pooled over
// all rules before the comparison.
void checkXray(const Json& form, const char* name, const RoutingAssetRules& rules) {
  const QString format = QLatin1String(name);
  if (!form.is_object() || !isNumberEqual(memberOf(form, "version"), 1))
    refuse(QStringLiteral("routing asset formats.%1 is invalid").arg(format));
  const Json* list = memberOf(form, "rules");
  if (!list || !list->is_array())
    refuse(QStringLiteral("routing asset formats.%1.rules must be a list").arg(format));
  QList<QString> domains, ips;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& rule = (*list)[i];
    if (!rule.is_object() || !isText(memberOf(rule, "type"), "field"))
      refuse("routing asset Xray rules must be field rules");
    if (isText(memberOf(rule, "outboundTag"), "proxy")) {
      // The catch-all must be the last rule, since rules are tried in order and anything after it
      // would not be reached. That also limits it to one. It may have no keys beyond these three,
      // so it cannot carry a selector that escapes the comparison below.
      bool ok = i + 1 == list->size() && isText(memberOf(rule, "network"), "tcp,udp");
      for (const auto& [key, value] : rule.items())
        ok = ok && (key == "type" || key == "network" || key == "outboundTag");
      if (!ok) refuse("routing asset Xray proxy catch-all is invalid");
      continue;
    }
    for (const auto& [key, value] : rule.items()) {
      if (key != "type" && key != "domain" && key != "ip" && key != "outboundTag")
        refuse("routing asset Xray rule contains unsupported fields");
    }
    if (!isText(memberOf(rule, "outboundTag"), "direct"))
      refuse("routing asset Xray rule contains unsupported outbound");
    const Json* domain = memberOf(rule, "domain");
    const Json* ip = memberOf(rule, "ip");
    // A direct rule without domain or ip would add nothing to the pooled lists, so the comparisons
    // below could not notice it; it has to be refused here.
    if (!domain && !ip) refuse("routing asset Xray direct rule has no selectors");
    if (domain) gatherStrings(*domain, format + QStringLiteral(".domain"), domains);
    if (ip) gatherStrings(*ip, format + QStringLiteral(".ip"), ips);
  }
  for (auto& d : domains) {
    d = lowerTrimmed(d);
    // The prefix "domain:" is seven characters long, hence mid(7). For example
    // "domain:.Example.com" is first lowered, then its remainder ".example.com" loses the dot, and
    // the result is "domain:example.com".
    if (d.startsWith(QLatin1String("domain:.")))
      d = QStringLiteral("domain:") + routingAssetEngineDomainSuffix(d.mid(7));
  }
  // Hosts become exact "full:" matches and suffixes "domain:" matches. An entry with any other
  // prefix finds no partner here and makes the document fail.
  QList<QString> expected;
  expected.reserve(rules.exceptionHosts.size() + rules.domainSuffixes.size());
  for (const auto& h : rules.exceptionHosts) expected.append(QStringLiteral("full:") + h.toLower());
  for (const auto& s : rules.domainSuffixes)
    expected.append(QStringLiteral("domain:") + routingAssetEngineDomainSuffix(s));
  if (!sameMultiset(domains, expected))
    refuse("routing asset Xray domain rules do not match canonical selectors");
  if (!sameMultiset(ips, rules.ipCidrs))
    refuse("routing asset Xray IP rules do not match canonical IP CIDRs");
}

// Builds the complete rule text from the canonical lists and demands the same lines, for both the
// Mihomo and the Clash format.
void checkRuleLines(const Json& form, const char* name, const RoutingAssetRules& rules) {
  const QString format = QLatin1String(name);
  if (!form.is_object() || !isNumberEqual(memberOf(form, "version"), 1))
    refuse(QStringLiteral("routing asset formats.%1 is invalid").arg(format));
  const Json* list = memberOf(form, "rules");
  if (!list) refuse(QStringLiteral("routing asset %1.rules must be a list").arg(format));
  QList<QString> lines;
  gatherStrings(*list, format + QStringLiteral(".rules"), lines);
  QList<QString> expected;
  for (const auto& h : rules.exceptionHosts)
    expected.append(QStringLiteral("DOMAIN,%1,DIRECT").arg(h.toLower()));
  for (const auto& s : rules.domainSuffixes)
    expected.append(
        QStringLiteral("DOMAIN-SUFFIX,%1,DIRECT").arg(routingAssetEngineDomainSuffix(s)));
  for (const auto& c : rules.ipCidrs)
    expected.append(QStringLiteral("IP-CIDR,%1,DIRECT,no-resolve").arg(c));
  // The closing proxy line is expected in every mode but full tunnel, where its presence makes the
  // comparison fail.
  if (rules.mode != runtime::RoutingMode::fullTunnel)
    expected.append(QStringLiteral("MATCH,PROXY"));
  // The document's lines are not trimmed or folded first, so a different case or a stray space is
  // a mismatch.
  if (lines != expected)
    refuse(QStringLiteral("routing asset %1 rules do not match canonical selectors").arg(format));
}

void checkFormats(const Json& doc, const Json& formats, RoutingAssetRules& rules) {
  // The same schema makes the parser run checkSignedPolicy beforehand, so formats are accepted
  // only from a document whose policy metadata has passed.
  if (!isText(memberOf(doc, "schema"), kAssetSchema))
    refuse("routing asset schema is required for signed engine formats");
  if (!formats.is_object()) refuse("routing asset formats must be an object");
  for (const auto& [key, value] : formats.items()) {
    if (key != "sing_box_rule_set" && key != "xray_routing_rules" && key != "v2ray_routing_rules" &&
        key != "mihomo_rules" && key != "clash_rules") {
      refuse("routing asset contains unsupported engine format");
    }
  }
  // Stands in for a missing sing-box or Xray format. Null is no object, so the check refuses it
  // with its usual message, which makes these two mandatory. The other three are checked only when
  // present.
  static const Json kNull;
  const Json* singBox = memberOf(formats, "sing_box_rule_set");
  checkSingBox(singBox ? *singBox : kNull, rules);
  const Json* xray = memberOf(formats, "xray_routing_rules");
  checkXray(xray ? *xray : kNull, "xray_routing_rules", rules);
  if (const Json* v2ray = memberOf(formats, "v2ray_routing_rules"))
    checkXray(*v2ray, "v2ray_routing_rules", rules);
  if (const Json* mihomo = memberOf(formats, "mihomo_rules"))
    checkRuleLines(*mihomo, "mihomo_rules", rules);
  if (const Json* clash = memberOf(formats, "clash_rules"))
    checkRuleLines(*clash, "clash_rules", rules);
  // Set last, so the rules carry formats only after every one of them has matched the selectors.
  rules.formats = formats;
}

// Writes compact JSON with object keys sorted and arrays in their own order: {"b": 1, "a": [true,
// null]} becomes {"a":[true,null],"b":1}. It recurses once per nesting level, so the depth of the
// value must be bounded beforehand.
void writeCanonical(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
    case Json::value_t::string:
      // With the strict handler, dump throws on ill-formed UTF-8 instead of altering the text, so
      // a digest is never taken over replaced characters.
      out += value.dump(-1, ' ', false, Json::error_handler_t::strict);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        writeCanonical(e, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // The QString is only the sort key; the pointer leads to the original key, which is written
      // out. The order differs from that of UTF-8 bytes beyond the basic plane: U+1F600 starts
      // with the unit D83D and sorts before U+FF5E, though its bytes sort after.
      std::vector<std::pair<QString, const std::string*>> keys;
      keys.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it)
        keys.emplace_back(qstr(it.key()), &it.key());
      // QString orders by UTF-16 code unit, as the publisher does.
      std::sort(keys.begin(), keys.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [sortKey, key] : keys) {
        if (!first) out += ',';
        first = false;
        out += Json(*key).dump(-1, ' ', false, Json::error_handler_t::strict);
        out += ':';
        writeCanonical(value.at(*key), out);
      }
      out += '}';
      return;
    }
    // Reached by binary and discarded values, which JSON text cannot express.
    default:
      refuse("routing asset signed policy metadata contains unsupported value");
  }
}

}  // namespace

RoutingAssetUnavailableException::RoutingAssetUnavailableException(QString message)
    : ClientException(std::move(message)) {}

QString RoutingAssetUnavailableException::typeName() const {
  return QStringLiteral("RoutingAssetUnavailableException");
}

// Writes the selectors under the same keys as the asset, but no profile_id or version, so the
// result is not itself an input for parseVerifiedRoutingAssetRules. The formats key is left out
// when there are none.
nlohmann::ordered_json RoutingAssetRules::toJson() const {
  Json o = Json::object();
  o["mode"] = mode.wireName().toStdString();
  o["domain_suffixes"] = runtime::textList(domainSuffixes);
  o["exception_hosts"] = runtime::textList(exceptionHosts);
  o["ip_cidrs"] = runtime::textList(ipCidrs);
  if (formats) o["formats"] = *formats;
  return o;
}

QString routingAssetSha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Accepts lower-case digits only, the form routingAssetSha256Hex produces, so digests can be
// compared as plain text.
bool isRoutingAssetSha256Hex(const QString& value) {
  if (value.size() != 64) return false;
  return std::all_of(value.begin(), value.end(), [](QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f');
  });
}

std::string routingAssetCanonicalJson(const nlohmann::ordered_json& value) {
  std::string out;
  writeCanonical(value, out);
  return out;
}

// The common form in which suffixes are compared: trimmed, lower case and without leading dots. "
// ..Example.com" gives "example.com", and a suffix of dots alone gives an empty string.
QString routingAssetEngineDomainSuffix(const QString& suffix) {
  QString s = lowerTrimmed(suffix);
  qsizetype dots = 0;
  while (dots < s.size() && s.at(dots) == QLatin1Char('.')) ++dots;
  return s.mid(dots);
}

// Expects the asset set id and version the caller asked for and refuses a document that names
// others, so one asset cannot be taken for another.
RoutingAssetRules parseVerifiedRoutingAssetRules(const QByteArray& bytes,
                                                 const QString& expectedAssetSetId,
                                                 std::int64_t expectedVersion) {
  Json doc;
  try {
    // The bounded reader goes first: it refuses a byte order mark, which is
    // no JSON white space, and nesting deep enough to exhaust the stack of
    // the general reader and of the recursive walks below.
    const auto checked = qm::json::parse(bytes.toStdString());
    if (!checked) {
      // Passes through the handler below, which catches only the exceptions of nlohmann's library.
      refuse(QStringLiteral("routing asset is not valid UTF-8 JSON: ") +
             QString::fromStdString(checked.error().text()));
    }
    // nlohmann refuses ill-formed UTF-8 inside strings; bytes outside
    // strings are refused by the grammar.
    doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size());
  } catch (const Json::exception& e) {
    refuse(QStringLiteral("routing asset is not valid UTF-8 JSON: ") + QString::fromUtf8(e.what()));
  }
  if (!doc.is_object()) refuse("routing asset must be a JSON object");

  const Json* profile = memberOf(doc, "profile_id");
  if (!isText(profile, expectedAssetSetId.toStdString())) {
    refuse(QStringLiteral("routing asset profile_id mismatch: expected=%1 actual=%2")
               .arg(expectedAssetSetId, shown(profile)));
  }
  const Json* version = memberOf(doc, "version");
  if (!isNumberEqual(version, expectedVersion)) {
    refuse(QStringLiteral("routing asset version mismatch: expected=%1 actual=%2")
               .arg(expectedVersion)
               .arg(shown(version)));
  }
  const Json* mode = memberOf(doc, "mode");
  if (!mode || !mode->is_string()) refuse("routing asset mode is required");

  // Runs before the selectors are read. A document with another schema or none skips it and can
  // then supply selectors only.
  if (isText(memberOf(doc, "schema"), kAssetSchema)) checkSignedPolicy(doc, expectedAssetSetId);

  const auto suffixes = selectorList(doc, "domain_suffixes");
  const auto hosts = selectorList(doc, "exception_hosts");
  const auto cidrs = selectorList(doc, "ip_cidrs");
  // Works on the lists as written in the document, ahead of the routing config, so a repeated
  // entry is reported whatever the config would make of it.
  refuseDuplicates(suffixes, "domain_suffixes", routingAssetEngineDomainSuffix);
  refuseDuplicates(hosts, "exception_hosts", lowerTrimmed);
  refuseDuplicates(cidrs, "ip_cidrs", lowerTrimmed);

  // Recasts the asset as a routing config block, so its mode and selectors go through the same
  // parsing as any other. LAN access is fixed to off, and the bypass default is on only for the
  // mode "smart_tunnel".
  Json block = Json::object();
  block["mode"] = *mode;
  block["allow_lan"] = false;
  block["domestic_bypass_default"] = mode->get_ref<const std::string&>() == "smart_tunnel";
  block["domestic_domain_suffixes"] = *memberOf(doc, "domain_suffixes");
  block["domestic_exception_hosts"] = *memberOf(doc, "exception_hosts");
  block["domestic_ip_cidrs"] = *memberOf(doc, "ip_cidrs");
  auto routing = runtime::RoutingConfig::fromJson(block);
  // The config's own error text goes out through raiseFormat and not as a refusal by this code.
  // The lines after it dereference routing, so it must not return.
  if (!routing) runtime::raiseFormat(QString::fromStdString(routing.error().text()));

  // Filled from the parsed config, not from the raw lists, so the engine formats are compared with
  // the values the caller receives.
  RoutingAssetRules rules;
  rules.mode = routing->mode();
  rules.domainSuffixes = routing->domesticDomainSuffixes();
  rules.exceptionHosts = routing->domesticExceptionHosts();
  rules.ipCidrs = routing->domesticIpCidrs();
  // Only the smart tunnel depends on having selectors; the check lets other modes through with
  // empty lists.
  if (rules.mode == runtime::RoutingMode::smartTunnel && !rules.hasDomesticBypassSelectors())
    refuse("smart routing asset must include domestic bypass selectors");

  // An explicit null counts as no formats at all. Any other value, even an empty object, goes to
  // checkFormats, which refuses the empty one for its missing sing-box format.
  if (const Json* formats = memberOf(doc, "formats"); formats && !formats->is_null())
    checkFormats(doc, *formats, rules);
  return rules;
}

}  // namespace qm::client::catalog
