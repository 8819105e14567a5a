/*
 * Reads the dns JSON block into checked value objects and writes them back. DnsConfig::fromJson
 * takes its own fields first, then hands the nested survivability object to
 * DnsSurvivabilityConfig, which hands on its probe targets. Each layer ends its own FormatError as
 * a failed Result, and valueOrRaise raises it again one layer up, so the first violation met stops
 * the whole read. The checks that compare survivability with the resolver lists come after both
 * sides are parsed, because they need both.
 */
#include "client/app/core/runtime/dns_config.hpp"

#include "client/app/core/runtime/host_names.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::runtime {
namespace {

// Applied after trimming, so surrounding blanks do not count, while a character outside the basic
// plane counts as two units.
constexpr int kMaxText = 128;
constexpr int kMaxEntries = 16;

// Shared by the optional and the required text readers. A JSON null that arrives here is refused
// like any other non-string value. Blank text is tested first, so a lone newline is reported as
// empty and not as multi-line.
QString readText(const Json* v, const QString& label) {
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw)) {
    raiseFormat(label + QStringLiteral(" must be a non-empty string when present"));
  }
  // The raw text is tested, so "node" followed by a newline is refused although trimming would
  // have removed the newline.
  if (!isSingleLine(*raw)) raiseFormat(label + QStringLiteral(" must be a single-line string"));
  QString trimmed = trimUnicode(*raw);
  if (utf16Length(trimmed) > kMaxText) {
    raiseFormat(label + QStringLiteral(" must be at most %1 characters").arg(kMaxText));
  }
  return trimmed;
}

std::optional<QString> parseOptionalNonEmptyString(const Json* v, const QString& label) {
  if (isAbsent(v)) return std::nullopt;
  return readText(v, label);
}

// Only a null pointer counts as missing here; a JSON null goes on to readText and gets the message
// about a non-empty string.
QString parseRequiredString(const Json* v, const QString& label) {
  if (v == nullptr) raiseFormat(label + QStringLiteral(" is required"));
  return readText(v, label);
}

std::optional<bool> parseOptionalBool(const Json* v, const QString& label) {
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_boolean()) raiseFormat(label + QStringLiteral(" must be a boolean"));
  return v->get<bool>();
}

bool parseRequiredBool(const Json* v, const QString& label) {
  if (v == nullptr) raiseFormat(label + QStringLiteral(" is required"));
  if (!v->is_boolean()) raiseFormat(label + QStringLiteral(" must be a boolean"));
  return v->get<bool>();
}

// Entries trimmed, duplicates (exact) dropped, at most 16 retained.
QList<QString> parseStringListValue(const Json& v, const QString& label) {
  if (!v.is_array()) raiseFormat(label + QStringLiteral(" must be a list of strings"));
  QList<QString> out;
  for (const Json& entry : v) {
    // Tested before the entry is looked at. Twenty entries with five distinct values pass, but
    // once 16 distinct values are held, one more entry refuses the list even if it repeats an
    // earlier one.
    if (out.size() >= kMaxEntries) {
      raiseFormat(label + QStringLiteral(" must not exceed %1 entries").arg(kMaxEntries));
    }
    const auto raw = textValue(&entry);
    if (!raw) raiseFormat(label + QStringLiteral(" entries must be non-empty strings"));
    if (!isSingleLine(*raw))
      raiseFormat(label + QStringLiteral(" entries must be single-line strings"));
    QString trimmed = trimUnicode(*raw);
    if (trimmed.isEmpty() || utf16Length(trimmed) > kMaxText) {
      raiseFormat(label + QStringLiteral(" entries must be 1-%1 characters").arg(kMaxText));
    }
    if (!out.contains(trimmed)) out.append(trimmed);
  }
  return out;
}

// Unlike the optional text and boolean readers, this takes only a null pointer as absent: a JSON
// null is not an array and is refused.
QList<QString> parseOptionalStringList(const Json* v, const QString& label) {
  if (v == nullptr) return {};
  return parseStringListValue(*v, label);
}

QList<QString> parseRequiredStringList(const Json* v, const QString& label) {
  if (v == nullptr) raiseFormat(label + QStringLiteral(" is required"));
  QList<QString> out = parseStringListValue(*v, label);
  // Counts what is left after trimming and dropping repeats, so the same name written twice, once
  // with a trailing blank, is one entry and fails.
  if (out.size() < 2) raiseFormat(label + QStringLiteral(" must contain at least 2 entries"));
  return out;
}

// A plain DNS host name: two or more labels, never an IP literal.
bool isValidEndpointHostname(QStringView trimmed) {
  // The host-name check accepts lower case only, so a lowered copy is tested; the list keeps the
  // spelling it was read with.
  return isDottedDnsHostname(trimmed.toString().toLower());
}

// Accepts two shapes: https or h3 with the path exactly /dns-query, and tls or quic with no path
// at all. In both the host must be a dotted DNS name, so a resolver given by IP address fails, as
// does any other scheme.
bool isEncryptedResolverUrlWithHostname(const QString& trimmed) {
  // Searching the whole text first refuses a bare trailing "?" or "#" without depending on how Uri
  // reports an empty query or fragment.
  if (trimmed.contains(QLatin1Char('@')) || trimmed.contains(QLatin1Char('?')) ||
      trimmed.contains(QLatin1Char('#'))) {
    return false;
  }
  const auto uri = Uri::parse(trimmed);
  if (!uri || uri->scheme.isEmpty()) return false;
  if (uri->scheme == QLatin1String("https") || uri->scheme == QLatin1String("h3")) {
    if (uri->path != QLatin1String("/dns-query")) return false;
  } else if (uri->scheme == QLatin1String("tls") || uri->scheme == QLatin1String("quic")) {
    if (!uri->path.isEmpty()) return false;
  } else {
    return false;
  }
  if (uri->userInfo || uri->query || uri->fragment) return false;
  if (uri->hostIsIpv6 || !isValidEndpointHostname(uri->host)) return false;
  // A missing port is accepted, and 65535 is the highest one allowed.
  return !(uri->port && *uri->port > 65535);
}

// An empty list passes, so the optional lists can go through here without a separate presence
// test. The message is fixed and does not name the entry that failed.
template <class Pred>
void requireEach(const QList<QString>& list, Pred pred, const char* message) {
  for (const QString& entry : list) {
    if (!pred(entry)) raiseFormat(QString::fromUtf8(message));
  }
}

bool isPublicIpv4(const Ipv4Bytes& b) {
  const int a = b[0];
  const int s = b[1];
  if (a == 0 || a == 10 || a == 127 || a == 169) return false;
  if (a == 100 && s >= 64 && s <= 127) return false;
  if (a == 172 && s >= 16 && s <= 31) return false;
  if (a == 192 && s == 168) return false;
  // First octets from 224 up are multicast and, above that, reserved.
  return a < 224;
}

}  // namespace

// The presence of a colon picks the parser. Text that is no address at all, such as "local", gives
// false, which hasUnsafeDirectResolver relies on to count it as a non-public server.
bool isPublicIpLiteral(QStringView trimmed) {
  if (!trimmed.contains(u':')) {
    const auto v4 = parseIpv4(trimmed);
    return v4 && isPublicIpv4(*v4);
  }
  const auto v6 = parseIpv6(trimmed);
  if (!v6) return false;
  const Ipv6Bytes& b = *v6;
  // A mapped address is ten zero bytes, two bytes FF, then the four IPv4 bytes. It goes through
  // the IPv4 rules so that a private address gets the same answer in either spelling.
  bool mapped = b[10] == 0xFF && b[11] == 0xFF;
  for (int i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return isPublicIpv4({b[12], b[13], b[14], b[15]});
  bool zeroPrefix = true;
  for (int i = 0; i < 15; ++i) zeroPrefix = zeroPrefix && b[i] == 0;
  if (zeroPrefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // The mask FE drops the lowest bit, so first bytes FC and FD both match the seven-bit prefix.
  if ((b[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
  // C0 keeps the top two bits of the second byte, so 80 to BF match and the range runs from fe80
  // to febf.
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;     // fe80::/10
  return b[0] != 0xFF;                                         // ff00::/8
}

// ---- Probe targets -------------------------------------------------------------

qm::Result<DnsSurvivabilityProbeTargets> DnsSurvivabilityProbeTargets::fromJson(const Json& obj) {
  return catchFormat([&] {
    const QString prefix = QStringLiteral("dns.survivability.probe_targets.");
    DnsSurvivabilityProbeTargets t;
    // Whatever the key suggests, the entries are DNS host names, and an IP literal is refused.
    // Each of the three lists is read and checked before the next one is touched, so a bad entry
    // here is reported ahead of a missing list further down.
    t.publicIp_ = parseRequiredStringList(member(obj, "public_ip"), prefix + "public_ip");
    requireEach(t.publicIp_, isValidEndpointHostname,
                "dns.survivability.probe_targets.public_ip entries must be plain DNS hostnames");
    t.encryptedResolverUrls_ = parseRequiredStringList(member(obj, "encrypted_resolver_urls"),
                                                       prefix + "encrypted_resolver_urls");
    requireEach(t.encryptedResolverUrls_, isEncryptedResolverUrlWithHostname,
                "dns.survivability.probe_targets.encrypted_resolver_urls entries must be named "
                "encrypted resolver URLs");
    t.consistencyDomains_ =
        parseRequiredStringList(member(obj, "consistency_domains"), prefix + "consistency_domains");
    requireEach(
        t.consistencyDomains_, isValidEndpointHostname,
        "dns.survivability.probe_targets.consistency_domains entries must be plain DNS hostnames");
    return t;
  });
}

// Json keeps keys in insertion order, so the order of these assignments is the order of the
// output; it differs from the order in which fromJson reads.
Json DnsSurvivabilityProbeTargets::toJson() const {
  Json out = Json::object();
  out["public_ip"] = textList(publicIp_);
  out["consistency_domains"] = textList(consistencyDomains_);
  out["encrypted_resolver_urls"] = textList(encryptedResolverUrls_);
  return out;
}

// Covers the same fields as the defaulted operator==. A field added to the class joins the
// comparison by itself but has to be added here by hand.
std::size_t DnsSurvivabilityProbeTargets::hash() const noexcept {
  return hashAll(publicIp_, consistencyDomains_, encryptedResolverUrls_);
}

// ---- Survivability -------------------------------------------------------------

namespace {

struct FixedFlag {
  const char* key;
  bool value;
};
// One table drives both directions: a row added here becomes a required key in fromJson and is
// written by toJson. The rows are checked from top to bottom, so their order decides which wrong
// flag is reported.
constexpr FixedFlag kSurvivabilityFlags[] = {
    {"encrypted_transport_required", true},
    {"plaintext_fallback_allowed", false},
    {"leak_guard_required", true},
    {"bootstrap_isolated", true},
    {"consistency_probe_required", true},
    {"pollution_negative_control_required", true},
    {"native_application_proof_required", true},
};

}  // namespace

qm::Result<DnsSurvivabilityConfig> DnsSurvivabilityConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    const QString prefix = QStringLiteral("dns.survivability.");
    // The trimmed text must match in exact case, unlike the strategy below, which is lowered
    // before it is compared.
    if (parseRequiredString(member(obj, "contract_id"), prefix + "contract_id") != contractId()) {
      raiseFormat(
          QStringLiteral("dns.survivability.contract_id must be quellmark.dns-survivability.v1"));
    }
    // The lowered form is also what is stored, so "Remote_First" is written back as
    // "remote_first".
    const QString strategy =
        parseRequiredString(member(obj, "resolver_strategy"), prefix + "resolver_strategy")
            .toLower();
    if (strategy != QLatin1String("remote_first") && strategy != QLatin1String("local_first")) {
      raiseFormat(QStringLiteral(
          "dns.survivability.resolver_strategy must be remote_first or local_first"));
    }
    for (const FixedFlag& f : kSurvivabilityFlags) {
      const QString label = prefix + QLatin1String(f.key);
      if (parseRequiredBool(member(obj, f.key), label) != f.value) {
        raiseFormat(label +
                    (f.value ? QStringLiteral(" must be true") : QStringLiteral(" must be false")));
      }
    }
    const Json* quorum = member(obj, "min_resolver_quorum");
    if (quorum == nullptr)
      raiseFormat(QStringLiteral("dns.survivability.min_resolver_quorum is required"));
    const auto q = integerValue(quorum);
    if (!q) raiseFormat(QStringLiteral("dns.survivability.min_resolver_quorum must be an integer"));
    // There is no upper bound at this point. DnsConfig::fromJson later compares the quorum with
    // lists of at most 16 entries, so a quorum of 17 passes here and fails there.
    if (*q < 2) raiseFormat(QStringLiteral("dns.survivability.min_resolver_quorum must be >= 2"));
    const Json* targets = member(obj, "probe_targets");
    if (targets == nullptr)
      raiseFormat(QStringLiteral("dns.survivability.probe_targets is required"));
    if (!targets->is_object()) {
      raiseFormat(QStringLiteral("dns.survivability.probe_targets must be an object"));
    }
    // The targets have no public default constructor, so they are parsed first and moved into the
    // new object. A failure inside them is raised again and caught by the catchFormat around this
    // reader.
    DnsSurvivabilityConfig c(valueOrRaise(DnsSurvivabilityProbeTargets::fromJson(*targets)));
    c.resolverStrategy_ = strategy;
    c.minResolverQuorum_ = *q;
    return c;
  });
}

Json DnsSurvivabilityConfig::toJson() const {
  Json out = Json::object();
  out["contract_id"] = utf8(contractId());
  out["resolver_strategy"] = utf8(resolverStrategy_);
  // The flags are written from the table and not from the object, since fromJson accepts no other
  // values.
  for (const FixedFlag& f : kSurvivabilityFlags) out[f.key] = f.value;
  out["min_resolver_quorum"] = minResolverQuorum_;
  out["probe_targets"] = probeTargets_.toJson();
  return out;
}

std::size_t DnsSurvivabilityConfig::hash() const noexcept {
  return hashAll(resolverStrategy_, minResolverQuorum_, probeTargets_);
}

// ---- DNS block -----------------------------------------------------------------

qm::Result<DnsConfig> DnsConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    DnsConfig c;
    // An absent or null mode leaves mode_ empty; a present one is stored in lower case.
    if (auto mode = parseOptionalNonEmptyString(member(obj, "mode"), QStringLiteral("dns.mode"))) {
      const QString lowered = mode->toLower();
      static const QList<QString> kModes = {"node", "custom", "secure", "doh", "remote_first"};
      if (!kModes.contains(lowered)) {
        raiseFormat(
            QStringLiteral("dns.mode must be one of: node, custom, secure, doh, remote_first"));
      }
      c.mode_ = lowered;
    }
    c.servers_ = parseOptionalStringList(member(obj, "servers"), QStringLiteral("dns.servers"));
    requireEach(
        c.servers_,
        [](const QString& s) {
          // "local" matches in any letter case and is kept as written.
          return s.compare(QLatin1String("local"), Qt::CaseInsensitive) == 0 || isIpLiteral(s);
        },
        "dns.servers entries must be IP literals or local");
    c.secureServers_ = parseOptionalStringList(member(obj, "secure_servers"),
                                               QStringLiteral("dns.secure_servers"));
    requireEach(c.secureServers_, isEncryptedResolverUrlWithHostname,
                "dns.secure_servers entries must be named encrypted resolver URLs");
    c.profileId_ =
        parseOptionalNonEmptyString(member(obj, "profile_id"), QStringLiteral("dns.profile_id"));
    c.leakGuard_ = parseOptionalBool(member(obj, "leak_guard"), QStringLiteral("dns.leak_guard"));
    c.allowPlaintextFallback_ = parseOptionalBool(member(obj, "allow_plaintext_fallback"),
                                                  QStringLiteral("dns.allow_plaintext_fallback"));
    c.bootstrapServers_ = parseOptionalStringList(member(obj, "bootstrap_servers"),
                                                  QStringLiteral("dns.bootstrap_servers"));
    requireEach(
        c.bootstrapServers_, [](const QString& s) { return isIpLiteral(s); },
        "dns.bootstrap_servers entries must be IP literals");

    const Json* survivability = member(obj, "survivability");
    // A null survivability is treated as absent, which skips the quorum and probe checks below as
    // well.
    if (!isAbsent(survivability)) {
      if (!survivability->is_object()) {
        raiseFormat(QStringLiteral("dns.survivability must be an object when present"));
      }
      c.survivability_ = valueOrRaise(DnsSurvivabilityConfig::fromJson(*survivability));
      const std::int64_t quorum = c.survivability_->minResolverQuorum();
      // The list reader has already dropped repeats, so the quorum is met by distinct entries: a
      // quorum of 3 with two secure servers and one of them repeated is refused.
      if (c.secureServers_.size() < quorum) {
        raiseFormat(QStringLiteral(
            "dns.secure_servers count must satisfy dns.survivability.min_resolver_quorum"));
      }
      if (c.bootstrapServers_.size() < quorum) {
        raiseFormat(QStringLiteral(
            "dns.bootstrap_servers count must satisfy dns.survivability.min_resolver_quorum"));
      }
      // Both sides are lowered for the comparison only, so a difference in letter case does not
      // count as a missing URL. The test runs one way: a secure server that no probe names is
      // accepted.
      QList<QString> secure;
      for (const QString& s : c.secureServers_) secure.append(trimUnicode(s).toLower());
      for (const QString& url : c.survivability_->probeTargets().encryptedResolverUrls()) {
        if (!secure.contains(trimUnicode(url).toLower())) {
          raiseFormat(
              QStringLiteral("dns.survivability.probe_targets.encrypted_resolver_urls must "
                             "be present in dns.secure_servers"));
        }
      }
    }
    // Only two explicit true values clash; an absent flag counts as false here but stays absent in
    // the model.
    if (c.leakGuard_.value_or(false) && c.allowPlaintextFallback_.value_or(false)) {
      raiseFormat(QStringLiteral("dns cannot enable leak_guard and plaintext fallback together"));
    }
    return c;
  });
}

// Empty lists and unset options are left out, so an empty "servers" array is not written back, yet
// reading the result gives an empty list again. A flag explicitly set to false is kept, because
// the test asks whether the optional holds a value.
Json DnsConfig::toJson() const {
  Json out = Json::object();
  if (mode_) out["mode"] = utf8(*mode_);
  if (!servers_.isEmpty()) out["servers"] = textList(servers_);
  if (profileId_) out["profile_id"] = utf8(*profileId_);
  if (leakGuard_) out["leak_guard"] = *leakGuard_;
  if (allowPlaintextFallback_) out["allow_plaintext_fallback"] = *allowPlaintextFallback_;
  if (!bootstrapServers_.isEmpty()) out["bootstrap_servers"] = textList(bootstrapServers_);
  if (!secureServers_.isEmpty()) out["secure_servers"] = textList(secureServers_);
  if (survivability_) out["survivability"] = survivability_->toJson();
  return out;
}

bool DnsConfig::hasNonLocalResolver() const {
  for (const QString& s : servers_) {
    if (isPublicIpLiteral(trimUnicode(s))) return true;
  }
  // No address test is needed here, because fromJson admits secure servers by DNS host name only.
  return !secureServers_.isEmpty();
}

// Not the opposite of hasNonLocalResolver: a list with one public address and "local" makes both
// true, and with no direct servers this one is false.
bool DnsConfig::hasUnsafeDirectResolver() const {
  for (const QString& s : servers_) {
    if (!isPublicIpLiteral(trimUnicode(s))) return true;
  }
  return false;
}

std::size_t DnsConfig::hash() const noexcept {
  return hashAll(mode_, servers_, profileId_, leakGuard_, allowPlaintextFallback_,
                 bootstrapServers_, secureServers_, survivability_);
}

}  // namespace qm::client::runtime
