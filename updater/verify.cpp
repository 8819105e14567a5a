/*
 * Computes a file's SHA-256 and decides whether a certificate subject names the expected
 * publisher. The digest functions end in one streaming read; those given a path open the file
 * first and read it under a background context. For the publisher, a name is split at its commas,
 * each value is unescaped and normalised, and the results are gathered by attribute type.
 * publisherMatches then picks between comparing common names, whole attribute sets or plain text,
 * depending on which sides hold attributes.
 */
#include "updater/verify.hpp"

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "updater/files.hpp"

namespace qm::updater {

Result<std::string> fileSha256(const Context& ctx, const ArtifactFile& file) {
  crypto::Sha256 h;
  // A failed or ended read returns its error here, so a digest of only part of the file is never
  // handed out.
  if (auto st = file.readAll(ctx, [&](std::string_view piece) { h.update(piece); }); !st)
    return fail(st.error());
  return h.finish();
}

Result<std::string> hashFile(const Context& ctx, const ArtifactFile& file) {
  auto digest = fileSha256(ctx, file);
  if (!digest) return fail(digest.error());
  return crypto::toHex(*digest);
}

Result<std::string> fileSha256(const std::string& path) {
  auto file = ArtifactFile::open(path);
  if (!file) return fail(file.error());
  return fileSha256(Context::background(), *file);
}

Result<std::string> hashFile(const std::string& path) {
  auto file = ArtifactFile::open(path);
  if (!file) return fail(file.error());
  return hashFile(Context::background(), *file);
}

// Splits at commas outside quotes and escapes. Quotes and backslashes stay in the parts, because
// unescapeDistinguishedNameValue needs them later. Empty text gives one empty part.
std::vector<std::string> splitDistinguishedName(std::string_view text) {
  std::vector<std::string> parts;
  std::string current;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      current.push_back(c);
      // The escaped character is taken along unseen, so "\," does not split and an escaped quote
      // does not toggle quoted.
      if (i + 1 < text.size()) current.push_back(text[++i]);
    } else if (c == '"') {
      current.push_back(c);
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      parts.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // gathered.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

namespace {

// Works from left to right and does not search inserted text again. from must not be empty, or i
// would never advance.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  s = std::move(out);
}

bool isStripChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"';
}

}  // namespace

std::string unescapeDistinguishedNameValue(std::string_view value) {
  std::string v = text::trimSpace(value);
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  replaceAll(v, "\\,", ",");
  replaceAll(v, "\\\"", "\"");
  replaceAll(v, "\\\\", "\\");
  return v;
}

// Makes spellings comparable: outer blanks and quotes go, inner runs of space become one blank,
// and case is folded. "Quellmark   Labs" in quotes becomes quellmark labs.
std::string normalizePublisherComponent(std::string_view value) {
  while (!value.empty() && isStripChar(value.front())) value.remove_prefix(1);
  while (!value.empty() && isStripChar(value.back())) value.remove_suffix(1);
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto [rune, len] = text::decodeRune(value, i);
    if (text::isSpace(rune)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(value.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return text::toLower(text::joinStrings(words, " "));
}

// Maps each lower-case type to its values in the order found, so a repeated CN gives two entries
// under cn. Parts without "=" are skipped; a bare name thus yields an empty map, which
// publisherMatches uses to tell it from a distinguished name.
DistinguishedName distinguishedNameAttributes(std::string_view textIn) {
  DistinguishedName out;
  for (const std::string& component : splitDistinguishedName(textIn)) {
    // The first "=" divides, so a value may contain more of them.
    const auto eq = component.find('=');
    if (eq == std::string::npos) continue;
    const std::string type =
        text::toLower(text::trimSpace(std::string_view(component).substr(0, eq)));
    if (type.empty()) continue;
    out[type].push_back(normalizePublisherComponent(
        unescapeDistinguishedNameValue(std::string_view(component).substr(eq + 1))));
  }
  return out;
}

bool containsPublisherValue(const std::vector<std::string>& values, std::string_view expected) {
  const std::string want = normalizePublisherComponent(expected);
  // An expected value of nothing but blanks or quotes matches nothing, not even an empty common
  // name.
  if (want.empty()) return false;
  for (const std::string& v : values)
    if (normalizePublisherComponent(v) == want) return true;
  return false;
}

// Compares the lists without regard to order, but with duplicates counted.
bool publisherValuesEqual(const std::vector<std::string>& actual,
                          const std::vector<std::string>& expected) {
  if (actual.size() != expected.size()) return false;
  std::vector<bool> used(actual.size(), false);
  for (const std::string& e : expected) {
    const std::string want = normalizePublisherComponent(e);
    bool found = false;
    for (std::size_t i = 0; i < actual.size() && !found; ++i) {
      // Each actual value can serve once: expected {a, a} against actual {a, b} fails at the
      // second a, although the sizes agree.
      if (!used[i] && normalizePublisherComponent(actual[i]) == want) {
        used[i] = true;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool publisherAttributesEqual(const DistinguishedName& actual, const DistinguishedName& expected) {
  // Equal counts, with each expected type then found in actual, mean that actual has no further
  // types. A missing type is compared as an empty list.
  if (actual.size() != expected.size()) return false;
  for (const auto& [type, values] : expected) {
    const auto it = actual.find(type);
    if (!publisherValuesEqual(it == actual.end() ? std::vector<std::string>{} : it->second, values))
      return false;
  }
  return true;
}

bool publisherMatches(std::string_view actual, std::string_view expected) {
  if (text::isBlank(actual) || text::isBlank(expected)) return false;
  const DistinguishedName actualAttrs = distinguishedNameAttributes(actual);
  const DistinguishedName expectedAttrs = distinguishedNameAttributes(expected);
  // An expected name that is a lone common name ("CN=Quellmark") names the
  // signer, not the certificate's whole subject: an issued certificate
  // always carries more attributes (organisation, country, ...), so it is
  // compared as a bare name. Any fuller distinguished name must match
  // exactly.
  if (!expectedAttrs.empty()) {
    const auto cn = expectedAttrs.find("cn");
    // A distinguished name without a common name is refused even if both sides are identical, and
    // a subject without attributes cannot satisfy one.
    if (cn == expectedAttrs.end() || cn->second.empty() || actualAttrs.empty()) return false;
    // Both counts matter: "CN=Quellmark, CN=Second" has one type but two values, so it goes on to
    // the full comparison.
    if (expectedAttrs.size() == 1 && cn->second.size() == 1) {
      const auto actualCn = actualAttrs.find("cn");
      return actualCn != actualAttrs.end() &&
             containsPublisherValue(actualCn->second, cn->second[0]);
    }
    return publisherAttributesEqual(actualAttrs, expectedAttrs);
  }
  const std::string want = normalizePublisherComponent(expected);
  // From here expected is a bare name. It is compared with the subject's common names alone, so
  // "Quellmark" does not match "CN=Other, O=Quellmark".
  if (!actualAttrs.empty()) {
    const auto actualCn = actualAttrs.find("cn");
    return actualCn != actualAttrs.end() && containsPublisherValue(actualCn->second, want);
  }
  // Neither side has attributes, so the two whole texts are compared in normalised form.
  return normalizePublisherComponent(actual) == want;
}

}  // namespace qm::updater
