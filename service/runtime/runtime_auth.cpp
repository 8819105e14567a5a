/*
 * Builds the set of signing keys and checks a bundle's signature against it. Key text is decoded
 * source by source and merged, and any fault empties the whole set, so a half-read configuration
 * never verifies anything. The check runs from cheap to costly: size, JSON shape, algorithm and
 * key id, then the signature over the embedded payload. The signature covers only that payload, so
 * the last step compares it with the bundle's own members; without it the outer members would be
 * unsigned. Both public forms of the check end in verifyParsed.
 */
#include "service/runtime/runtime_auth.hpp"

#include <map>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"

namespace runtimeauth {

namespace {

using qm::json::Value;

constexpr std::size_t kMaxKeySourceBytes = 65536;
constexpr std::size_t kMaxKeysPerSource = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kMaxBundleBytes = 1048576;
// 262144 bytes take 349528 base64 characters with padding, and a 64-byte Ed25519 signature takes
// 88. Unpadded text is slightly shorter (349526 and 86), so both limits leave two characters of
// slack.
constexpr std::size_t kMaxSignedPayloadChars = 349528;
constexpr std::size_t kMaxSignatureChars = 88;
constexpr std::size_t kMaxSignedPayloadBytes = 262144;

qm::Result<std::string> strictDecode(std::string_view text, qm::base64::Variant variant) {
  qm::base64::DecodeOptions opts;
  opts.skipNewlines = true;
  opts.strict = true;
  return qm::base64::decode(text, variant, opts);
}

// Adds id -> key unless the id is already there with another key.
bool addKey(KeySet& set, const std::string& id, const std::string& key) {
  // The same id with the same key is a harmless repeat. The same id with another key returns
  // false, on which the caller drops the whole set rather than choose between the two.
  auto it = set.find(id);
  if (it != set.end()) return qm::crypto::constantTimeEqual(it->second, key);
  set.emplace(id, key);
  return true;
}

// The object's members with the last of repeated names winning.
std::map<std::string_view, const Value*> lastMembers(const Value& obj) {
  // Names and pointers refer into obj, so its document must outlive the map.
  std::map<std::string_view, const Value*> out;
  for (const auto& m : obj.members()) out[m.name] = &m.value;
  return out;
}

// A member's text, or empty text when it is missing or not text.
std::string_view textOf(const Value& obj, std::string_view name) {
  // Both cases read as empty text, so a missing key_id is later refused by isKeyID like a
  // malformed one.
  const Value* v = obj.find(name);
  if (v == nullptr || !v->isString()) return {};
  return v->string();
}

qm::Status invalid() {
  return qm::fail(std::string(kAuthenticityError));
}

}  // namespace

bool isKeyID(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

KeySet KeysFromJSON(std::string_view source) {
  if (source.size() > kMaxKeySourceBytes) return {};
  auto doc = qm::json::parse(std::string(source));
  if (!doc || !doc->root().isObject()) return {};
  // Repeated names collapse before the count, so 33 members of which two share a name count as 32
  // and pass the limit. A value overwritten by a later one is not looked at.
  const auto members = lastMembers(doc->root());
  for (const auto& [name, value] : members) {
    if (!value->isString() && !value->isNull()) return {};
  }
  if (members.size() > kMaxKeysPerSource) return {};
  KeySet keys;
  for (const auto& [name, value] : members) {
    // A null value gets past the first loop and is refused here. One bad entry costs the whole
    // source, not just itself.
    if (!isKeyID(name) || !value->isString()) return {};
    // A 32-byte key is 43 characters in this form; a key that decodes to another length empties
    // the source.
    auto key = strictDecode(value->string(), qm::base64::Variant::UrlUnpadded);
    if (!key || key->size() != kPublicKeyBytes) return {};
    keys.emplace(std::string(name), std::move(*key));
  }
  return keys;
}

KeySet TrustedKeysFromSources(std::string_view builtinKeyID, std::string_view builtinPublicKey,
                              const std::vector<std::string>& sources) {
  KeySet set;
  for (const auto& source : sources) {
    // A blank source counts as not given, so an unset environment text leaves the built-in key in
    // force.
    if (qm::text::isBlank(source)) continue;
    KeySet keys = KeysFromJSON(source);
    // A source that yields nothing, even "{}", disables every key: an
    // operator who sets the variable means to replace the trust, not to
    // fall back silently to the built-in key.
    if (keys.empty()) return {};
    for (const auto& [id, key] : keys) {
      if (!addKey(set, id, key)) return {};
    }
  }
  // Both texts empty means there is no built-in key. With just one of them empty the checks below
  // fail and the set is emptied, including keys already taken from the sources.
  if (!builtinKeyID.empty() || !builtinPublicKey.empty()) {
    auto key = strictDecode(builtinPublicKey, qm::base64::Variant::StdPadded);
    if (!key || key->size() != kPublicKeyBytes || !isKeyID(builtinKeyID)) return {};
    // If a source gave "k1" one key and the built-in "k1" is another, the result is no keys at
    // all.
    if (!addKey(set, std::string(builtinKeyID), *key)) return {};
  }
  return set;
}

KeySet TrustedKeys(std::string_view builtinKeyID, std::string_view builtinPublicKey,
                   std::string_view environment) {
  return TrustedKeysFromSources(builtinKeyID, builtinPublicKey, {std::string(environment)});
}

qm::Result<qm::json::Document> runtimeAuthenticityObject(std::string_view text) {
  qm::json::ParseOptions opts;
  // Trailing data is let through the parser so that it can be told apart here: an object followed
  // by a newline passes, one followed by "x" gets its own error.
  opts.allowTrailing = true;
  auto doc = qm::json::parse(std::string(text), opts);
  if (!doc || !doc->root().isObject()) return qm::fail("runtime authenticity JSON is invalid");
  // JSON white space only: space, tab, CR and LF.
  if (doc->trailing().find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return qm::fail("runtime authenticity JSON has trailing data");
  }
  return std::move(*doc);
}

namespace {
// Declared early so that both Verify forms above the definition can share it.
qm::Status verifyParsed(const Value& root, const KeySet& keys, std::string_view contextPrefix);
}  // namespace

qm::Status Verify(std::string_view bundleText, const KeySet& keys) {
  return Verify(bundleText, keys, qm::build::kSigningContextPrefix);
}

qm::Status Verify(std::string_view bundleText, const KeySet& keys, std::string_view contextPrefix) {
  if (bundleText.empty() || bundleText.size() > kMaxBundleBytes) return invalid();
  auto bundle = runtimeAuthenticityObject(bundleText);
  if (!bundle) return invalid();
  return verifyParsed(bundle->root(), keys, contextPrefix);
}

qm::Status Verify(const qm::json::Document& bundle, const KeySet& keys) {
  // The document may have been parsed with trailing data allowed, so size, root type and trailing
  // text are checked again. Dropping one would let this form accept what the text form refuses.
  const std::string_view text = bundle.source();
  if (text.empty() || text.size() > kMaxBundleBytes) return invalid();
  if (!bundle.root().isObject()) return invalid();
  if (bundle.trailing().find_first_not_of(" \t\r\n") != std::string_view::npos) return invalid();
  return verifyParsed(bundle.root(), keys, qm::build::kSigningContextPrefix);
}

namespace {

qm::Status verifyParsed(const Value& root, const KeySet& keys, std::string_view contextPrefix) {
  const Value* auth = root.find("authenticity");
  if (auth == nullptr || !auth->isObject()) return invalid();
  const Value* alg = auth->find("alg");
  // An exact, case-sensitive match: the bundle cannot select another algorithm.
  if (alg == nullptr || !alg->isString() || alg->string() != "Ed25519") return invalid();

  const std::string_view keyID = textOf(*auth, "key_id");
  if (!isKeyID(keyID)) return invalid();
  auto key = keys.find(keyID);
  // KeySet is a plain map that any caller can fill, so the key length is checked again before it
  // reaches the verifier.
  if (key == keys.end() || key->second.size() != kPublicKeyBytes) return invalid();

  const std::string_view payloadText = textOf(*auth, "signed_payload");
  const std::string_view signatureText = textOf(*auth, "value");
  if (payloadText.size() > kMaxSignedPayloadChars || signatureText.size() > kMaxSignatureChars) {
    return invalid();
  }
  auto payload = strictDecode(payloadText, qm::base64::Variant::UrlUnpadded);
  // The character limit alone is not enough: 349528 unpadded characters can hold 262146 bytes, two
  // more than allowed.
  if (!payload || payload->size() > kMaxSignedPayloadBytes) return invalid();
  auto signature = strictDecode(signatureText, qm::base64::Variant::UrlUnpadded);
  if (!signature) return invalid();

  std::string message;
  message.reserve(contextPrefix.size() + payload->size());
  // The signature is over the prefix and the decoded payload bytes, joined with no separator.
  // Re-serialising the payload first would change the bytes and break valid signatures.
  message.append(contextPrefix);
  message.append(*payload);
  if (!qm::crypto::ed25519Verify(key->second, message, *signature)) return invalid();

  // The payload is parsed only once its signature holds.
  auto signedDoc = runtimeAuthenticityObject(*payload);
  if (!signedDoc) return invalid();
  const Value& signedRoot = signedDoc->root();
  if (signedRoot.find("authenticity") != nullptr) return invalid();

  // The payload must repeat the bundle without its authenticity block:
  // the same member names, and values equal as written.
  auto bundleMembers = lastMembers(root);
  bundleMembers.erase("authenticity");
  const auto payloadMembers = lastMembers(signedRoot);
  // Equal counts plus every bundle name found in the payload prove the two name sets equal, so no
  // loop the other way is needed. Members {a, b} against {a, b, c} fail here; {a, b} against {a,
  // c} fail below at b.
  if (bundleMembers.size() != payloadMembers.size()) return invalid();
  for (const auto& [name, value] : bundleMembers) {
    auto other = payloadMembers.find(name);
    if (other == payloadMembers.end()) return invalid();
    if (!qm::json::equalAsWritten(*value, *other->second)) return invalid();
  }
  return {};
}

}  // namespace

}  // namespace runtimeauth
