/*
 * Turns the "awg" JSON object into an AwgConfig and back, and refuses the whole block at the first
 * value that breaks a rule. The helpers in the unnamed namespace each read one key by name, check
 * it and call raiseFormat with a message that never quotes the offending value. fromJson runs them
 * inside catchFormat and then applies the rules that span several fields. Code after a raiseFormat
 * dereferences what was just checked, so it relies on that call not returning. toJson writes the
 * stored values under the same keys, while toString and the stream operator give only a fixed
 * text.
 */
#include "client/app/core/runtime/awg_config.hpp"

#include <algorithm>
#include <ostream>

#include <QByteArray>

#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

// The plain WireGuard keys of the block; the AmneziaWG ones are kAmneziaWgKeys.
constexpr const char* kWireGuardKeys[] = {"private_key", "public_key", "preshared_key",
                                          "addresses",   "dns",        "persistent_keepalive"};

// Matches the exact spelling against both key lists. A new key must be added to one of them, or
// fromJson refuses the block before reading it.
bool isAwgKey(const std::string& key) {
  const auto is = [&](const char* k) { return key == k; };
  return std::any_of(std::begin(kWireGuardKeys), std::end(kWireGuardKeys), is) ||
         std::any_of(kAmneziaWgKeys.begin(), kAmneziaWgKeys.end(), is);
}

// 2^32 - 1, the largest unsigned 32-bit value; it is kept in 64 signed bits so that range checks
// also see negative or larger input as it is.
constexpr std::int64_t kMaxHeader = 4'294'967'295;

QString awgLabel(const char* key) {
  return QStringLiteral("awg.") + QLatin1String(key);
}

bool isStdBase64Char(char16_t c) {
  return isAsciiAlnum(c) || c == u'+' || c == u'/';
}

QString extractWireGuardKey(const Json& obj, const char* key, bool refuseAllZero) {
  const QString l = awgLabel(key);
  const auto raw = textValue(member(obj, key));
  if (!raw || isBlankUnicode(*raw)) raiseFormat(l + " must be a non-empty string");
  // Tested on the untrimmed text, so what isSingleLine refuses is also refused at either end
  // instead of being trimmed away.
  if (!isSingleLine(*raw)) raiseFormat(l + " must be a safe single-line string");
  const QString k = trimUnicode(*raw);
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits plus one "=", 44 in all. The
  // size test comes first, so back() never sees an empty string.
  if (k.size() != 44 || k.back() != u'=' || !allOf(QStringView(k).left(43), isStdBase64Char)) {
    raiseFormat(l + " must be a WireGuard base64 key");
  }
  const auto decoded =
      QByteArray::fromBase64Encoding(k.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded || decoded.decoded.size() != 32) raiseFormat(l + " must encode 32 bytes");
  if (refuseAllZero &&
      std::all_of(decoded.decoded.begin(), decoded.decoded.end(), [](char b) { return b == 0; })) {
    raiseFormat(l + " must not be all-zero");
  }
  // The trimmed base64 text is returned, not the decoded bytes, so toJson can write it out
  // directly.
  return k;
}

// Keeps entries trimmed and in their given order. An empty list passes here; fromJson refuses it
// afterwards.
QList<QString> parseStringList(const Json& obj, const char* key) {
  const QString l = awgLabel(key);
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_array()) raiseFormat(l + " is required and must be a list");
  QList<QString> out;
  QList<QString> seen;
  for (const Json& entry : *v) {
    // Counts the entries kept so far, before the next one is looked at: 16 distinct entries
    // followed by a repeat fail, while a repeat among the first 16 leaves room for a 17th entry.
    if (out.size() >= 16) raiseFormat(l + " must not exceed 16 entries");
    const auto raw = textValue(&entry);
    if (!raw) raiseFormat(l + " entries must be strings");
    const QString trimmed = trimUnicode(*raw);
    if (trimmed.isEmpty() || utf16Length(trimmed) > 128 || !isSingleLine(*raw)) {
      raiseFormat(l + " entries must be 1-128 safe characters");
    }
    // Repeats are found without regard to case and the first spelling wins: "FD00::1/64" then
    // "fd00::1/64" keeps only the former.
    const QString lowered = trimmed.toLower();
    if (seen.contains(lowered)) continue;
    seen.append(lowered);
    out.append(trimmed);
  }
  return out;
}

std::int64_t extractInt(const Json& obj, const char* key, std::int64_t min, std::int64_t max) {
  const auto i = integerValue(member(obj, key));
  if (!i || *i < min || *i > max) raiseFormat(awgLabel(key) + " must be an integer in range");
  return *i;
}

bool extractBool(const Json& obj, const char* key) {
  const auto b = boolValue(member(obj, key));
  if (!b) raiseFormat(awgLabel(key) + " must be a bool");
  return *b;
}

AwgIntPair parseIntPair(const Json& obj, const char* key, std::int64_t min, std::int64_t max) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_array() || v->size() != 2) {
    raiseFormat(awgLabel(key) + " must be a two-item integer list");
  }
  const auto lo = integerValue(&(*v)[0]);
  const auto hi = integerValue(&(*v)[1]);
  // Three comparisons are enough: min <= lo <= hi <= max puts both numbers in range. Equal numbers
  // such as [5, 5] are accepted.
  if (!lo || !hi || *lo < min || *lo > *hi || *hi > max) {
    raiseFormat(awgLabel(key) + " must contain [min, max] integers in range");
  }
  return {*lo, *hi};
}

// Keeps "not given" apart from "given but blank": the first yields nullopt, the second an empty
// string that toJson still writes.
std::optional<QString> extractString(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw) raiseFormat(awgLabel(key) + " must be a string");
  QString trimmed = trimUnicode(*raw);
  if (utf16Length(trimmed) > 4096 || !isSingleLine(*raw)) {
    raiseFormat(awgLabel(key) + QStringLiteral(" must be 0-%1 safe characters").arg(4096));
  }
  return trimmed;
}

Json pairJson(const AwgIntPair& p) {
  return Json::array({p.min, p.max});
}

}  // namespace

bool isValidAwgCidr(QStringView s) {
  for (QChar c : s) {
    if (isTrimSpace(c.unicode())) return false;
  }
  const qsizetype slash = s.indexOf(u'/');
  // The first test covers both a missing slash (-1) and one with no address before it; the others
  // refuse an empty prefix and a second slash.
  if (slash <= 0 || slash == s.size() - 1 || s.indexOf(u'/', slash + 1) >= 0) return false;
  const auto prefix = parseLooseInteger(s.mid(slash + 1));
  if (!prefix) return false;
  const QStringView address = s.left(slash);
  if (parseIpv4(address)) return *prefix >= 0 && *prefix <= 32;
  if (parseIpv6(address)) return *prefix >= 0 && *prefix <= 128;
  return false;
}

qm::Result<AwgConfig> AwgConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    // Runs before any value is read, so a misspelt optional key fails instead of being silently
    // dropped.
    for (const auto& item : obj.items()) {
      const std::string& key = item.key();
      if (!isAwgKey(key)) raiseFormat("awg contains an unknown field");
    }
    AwgConfig c;
    c.privateKey_ = extractWireGuardKey(obj, "private_key", false);
    c.publicKey_ = extractWireGuardKey(obj, "public_key", false);
    if (!isAbsent(member(obj, "preshared_key"))) {
      c.presharedKey_ = extractWireGuardKey(obj, "preshared_key", false);
    }

    c.addresses_ = parseStringList(obj, "addresses");
    for (const QString& a : c.addresses_) {
      if (!isValidAwgCidr(a)) raiseFormat("awg.addresses entries must be IPv4/IPv6 CIDR ranges");
    }
    if (c.addresses_.isEmpty()) raiseFormat("awg.addresses must not be empty");
    c.dns_ = parseStringList(obj, "dns");
    for (const QString& d : c.dns_) {
      if (!isIpLiteral(d)) raiseFormat("awg.dns entries must be IPv4/IPv6 literals");
    }
    if (c.dns_.isEmpty()) raiseFormat("awg.dns must not be empty");

    c.jc_ = extractInt(obj, "jc", 0, 10);
    // With jc at 0 both bounds may be left out, but one that is present is still range-checked.
    // With jc above 0 both are read regardless.
    if (member(obj, "jmin") != nullptr || c.jc_ > 0) c.jmin_ = extractInt(obj, "jmin", 1, 1280);
    if (member(obj, "jmax") != nullptr || c.jc_ > 0) c.jmax_ = extractInt(obj, "jmax", 1, 1280);
    if (c.jmin_ && c.jmax_ && *c.jmax_ < *c.jmin_) raiseFormat("awg.jmin must be <= awg.jmax");

    const char* headers[] = {"h1", "h2", "h3", "h4"};
    for (int k = 0; k < 4; ++k) c.h_[k] = parseIntPair(obj, headers[k], 0, kMaxHeader);
    // Compares each of the six pairs once. Bounds are inclusive, so [5, 10] and [10, 20] overlap
    // at 10 and fail, while [5, 9] and [10, 20] pass.
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) {
        if (c.h_[a].min <= c.h_[b].max && c.h_[b].min <= c.h_[a].max) {
          raiseFormat("awg header ranges must be disjoint");
        }
      }
    }

    c.rekeyAfterTime_ = parseIntPair(obj, "rekey_after_time", 1, 65535);
    c.rejectAfterTime_ = parseIntPair(obj, "reject_after_time", 1, 65535);
    // Compares the latest rekey with the earliest reject, so the order holds for whatever values
    // are taken from the two ranges: [100, 120] with [120, 180] fails, with [121, 180] it passes.
    if (c.rekeyAfterTime_.max >= c.rejectAfterTime_.min) {
      raiseFormat("awg.rekey_after_time.max must be < awg.reject_after_time.min");
    }

    c.headerProtectionKey_ = extractWireGuardKey(obj, "header_protection_key", true);

    c.s_[0] = extractInt(obj, "s1", 12, 64);
    c.s_[1] = extractInt(obj, "s2", 12, 64);
    c.s_[2] = extractInt(obj, "s3", 12, 64);
    // The upper bound is 32 here, against 64 for the other three.
    c.s_[3] = extractInt(obj, "s4", 12, 32);

    c.randomTrailers_ = extractBool(obj, "random_trailers");
    c.disableCookies_ = extractBool(obj, "disable_cookies");

    c.contentPaddingAddition_ = parseIntPair(obj, "content_padding_addition", 0, 65535);
    c.rekeyTimeout_ = parseIntPair(obj, "rekey_timeout", 1, 65535);
    c.keepaliveTimeout_ = parseIntPair(obj, "keepalive_timeout", 1, 65535);
    c.maxHandshakeAttempts_ = parseIntPair(obj, "max_handshake_attempts", 1, 65535);
    // A required [min, max] pair, unlike the single interval of plain WireGuard; 0 is out of
    // range.
    c.persistentKeepalive_ = parseIntPair(obj, "persistent_keepalive", 1, 65535);

    const char* texts[] = {"i1", "i2", "i3", "i4", "i5"};
    for (int k = 0; k < 5; ++k) c.i_[k] = extractString(obj, texts[k]);
    return c;
  });
}

// Unset optional fields are left out, not written as null. The output can differ from the parsed
// input, since strings were trimmed and repeated list entries dropped.
Json AwgConfig::toJson() const {
  Json out = Json::object();
  out["private_key"] = utf8(privateKey_);
  out["public_key"] = utf8(publicKey_);
  if (presharedKey_) out["preshared_key"] = utf8(*presharedKey_);
  out["addresses"] = textList(addresses_);
  out["dns"] = textList(dns_);
  out["header_protection_key"] = utf8(headerProtectionKey_);
  out["h1"] = pairJson(h_[0]);
  out["h2"] = pairJson(h_[1]);
  out["h3"] = pairJson(h_[2]);
  out["h4"] = pairJson(h_[3]);
  out["s1"] = s_[0];
  out["s2"] = s_[1];
  out["s3"] = s_[2];
  out["s4"] = s_[3];
  out["random_trailers"] = randomTrailers_;
  out["disable_cookies"] = disableCookies_;
  out["content_padding_addition"] = pairJson(contentPaddingAddition_);
  out["rekey_after_time"] = pairJson(rekeyAfterTime_);
  out["rekey_timeout"] = pairJson(rekeyTimeout_);
  out["reject_after_time"] = pairJson(rejectAfterTime_);
  out["keepalive_timeout"] = pairJson(keepaliveTimeout_);
  out["max_handshake_attempts"] = pairJson(maxHandshakeAttempts_);
  out["persistent_keepalive"] = pairJson(persistentKeepalive_);
  const char* texts[] = {"i1", "i2", "i3", "i4", "i5"};
  for (int k = 0; k < 5; ++k) {
    if (i_[k]) out[texts[k]] = utf8(*i_[k]);
  }
  out["jc"] = jc_;
  if (jmin_) out["jmin"] = *jmin_;
  if (jmax_) out["jmax"] = *jmax_;
  return out;
}

QString AwgConfig::toString() const {
  return QStringLiteral("AwgConfig(<redacted>)");
}

// Takes in every field that the defaulted operator== compares. A field added to the class should
// be added here too, or configs differing only in it will share a hash.
std::size_t AwgConfig::hash() const noexcept {
  std::size_t h = hashAll(privateKey_, publicKey_, presharedKey_, addresses_, dns_,
                          headerProtectionKey_, randomTrailers_, disableCookies_,
                          contentPaddingAddition_, rekeyAfterTime_, rekeyTimeout_, rejectAfterTime_,
                          keepaliveTimeout_, maxHandshakeAttempts_, persistentKeepalive_);
  for (const AwgIntPair& p : h_) h = hashMix(h, p.hash());
  for (std::int64_t s : s_) h = hashMix(h, hashOf(s));
  for (const auto& t : i_) h = hashMix(h, hashOf(t));
  return hashMix(h, hashAll(jc_, jmin_, jmax_));
}

std::ostream& operator<<(std::ostream& os, const AwgConfig& v) {
  return os << v.toString().toStdString();
}

}  // namespace qm::client::runtime
