/*
 * Works on the top-level members of a JSON bundle and adds signature blocks to them. The text is
 * parsed, reduced to unique names with raw value text, stripped of its old blocks and
 * canonicalised before an HMAC or Ed25519 signature is computed. The HMAC block goes in first, so
 * the Ed25519 signature covers it too. For a hand-off, the embedded bundle text is signed and put
 * back as a string. Errors pass up as failed Results, so a caller gets a complete signed text or
 * none.
 */
#include "tools/bundle_signer/bundle_signer.hpp"

#include <map>
#include <utility>
#include <vector>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace qm::bundle_signer {

namespace {

constexpr std::string_view kHandoffSchema = "quellmark.host-runtime-handoff.v1";

// One top-level member as it will be written: the name and the value's text.
struct OutMember {
  std::string name;
  std::string rawValue;
};

// The object's members, each name once with its last value, in the order
// the names first appear.
std::vector<OutMember> uniqueMembers(const json::Value& obj) {
  std::vector<OutMember> out;
  std::map<std::string, std::size_t> index;
  for (const auto& m : obj.members()) {
    // The map holds the position of each name in `out`. For {"a":1,"b":2,"a":3}, the third member
    // finds position 0 and overwrites it, which gives a=3, b=2.
    auto [it, fresh] = index.emplace(m.name, out.size());
    if (fresh) {
      out.push_back({m.name, std::string(m.value.rawText())});
    } else {
      out[it->second].rawValue = std::string(m.value.rawText());
    }
  }
  return out;
}

std::string writeObject(const std::vector<OutMember>& members) {
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += json::quoteValueString(members[i].name);
    out += ':';
    out += members[i].rawValue;
  }
  out += '}';
  return out;
}

std::vector<OutMember> without(std::vector<OutMember> members,
                               std::initializer_list<std::string_view> names) {
  // The list came in by value, so the caller's own list stays whole. signRuntimeBundle needs that:
  // it drops "signature" for the HMAC input and still uses the full list afterwards.
  std::erase_if(members, [&](const OutMember& m) {
    for (auto n : names) {
      if (m.name == n) return true;
    }
    return false;
  });
  return members;
}

Result<std::string> canonicalText(const std::string& objectText) {
  auto doc = json::parse(objectText);
  if (!doc) return fail(doc.error());
  return json::canonicalize(doc->root());
}

Result<json::Document> parseObject(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return fail(wrap(doc.error(), "bundle is not valid JSON: " + doc.error().text()));
  if (!doc->root().isObject()) return fail("bundle is not a JSON object");
  return doc;
}

std::string hmacOf(const std::string& canonical, std::string_view secret) {
  return base64::encode(crypto::hmacSha256(secret, canonical), base64::Variant::UrlUnpadded);
}

Result<std::string> signRuntimeBundle(std::string_view text, const SigningOptions& options) {
  auto doc = parseObject(text);
  if (!doc) return fail(doc.error());
  // The old block goes before anything is signed, so signing an already signed bundle does not
  // sign its former authenticity.
  std::vector<OutMember> members = without(uniqueMembers(doc->root()), {"authenticity"});

  if (!options.hmacSecret.empty()) {
    // The HMAC cannot cover the block that will hold it, so "signature" is left out of this input.
    auto canonical = canonicalText(writeObject(without(members, {"signature"})));
    if (!canonical) return fail(canonical.error());
    const std::string block = "{\"alg\":\"HS256\",\"value\":" +
                              json::quoteValueString(hmacOf(*canonical, options.hmacSecret)) + "}";
    bool replaced = false;
    for (auto& m : members) {
      if (m.name == "signature") {
        m.rawValue = block;
        replaced = true;
      }
    }
    // An existing block was replaced where it stood; a bundle without one gets it at the end.
    if (!replaced) members.push_back({"signature", block});
  }

  // Computed after the HMAC block is in place, so the payload contains the new "signature" and not
  // the old one.
  auto payload = canonicalText(writeObject(members));
  if (!payload) return fail(payload.error());
  std::string message = options.contextPrefix;
  message += *payload;
  auto signature = crypto::ed25519Sign(options.seed, message);
  if (!signature) return fail(signature.error());

  // The payload travels as the exact bytes that were signed. The context prefix is not part of it,
  // so a verifier has to put the prefix in front again.
  const std::string authenticity =
      "{\"alg\":\"Ed25519\",\"key_id\":" + json::quoteValueString(options.keyId) +
      ",\"signed_payload\":" +
      json::quoteValueString(base64::encode(*payload, base64::Variant::UrlUnpadded)) +
      ",\"value\":" +
      json::quoteValueString(base64::encode(*signature, base64::Variant::UrlUnpadded)) + "}";
  members.push_back({"authenticity", authenticity});
  return writeObject(members);
}

}  // namespace

Result<std::string> hmacSignatureValue(std::string_view bundleJson, std::string_view secret) {
  auto doc = parseObject(bundleJson);
  if (!doc) return fail(doc.error());
  auto canonical = canonicalText(
      writeObject(without(uniqueMembers(doc->root()), {"signature", "authenticity"})));
  if (!canonical) return fail(canonical.error());
  return hmacOf(*canonical, secret);
}

Result<std::string> signBundle(std::string_view json, const SigningOptions& options) {
  if (options.seed.size() != 32) return fail("signing seed must be 32 bytes");
  if (options.contextPrefix.size() != 28) return fail("signing context prefix must be 28 bytes");
  auto doc = parseObject(json);
  if (!doc) return fail(doc.error());
  const json::Value* schema = doc->root().find("schema");
  const bool handoff = schema != nullptr && schema->isString() &&
                       text::trimSpace(schema->string()) == kHandoffSchema;
  if (!handoff) return signRuntimeBundle(json, options);

  std::vector<OutMember> members = uniqueMembers(doc->root());
  const json::Value* embedded = doc->root().find("runtime_bundle_json");
  if (embedded == nullptr || !embedded->isString()) {
    return fail("hand-off has no runtime_bundle_json text");
  }
  // The embedded text takes the same path as a direct call, including the schema test, so an
  // embedded hand-off would be opened in turn.
  auto signedBundle = signBundle(embedded->string(), options);
  if (!signedBundle) return fail(signedBundle.error());
  for (auto& m : members) {
    // The signed bundle is an object, but the hand-off carries it as text, so it is quoted as one
    // JSON string.
    if (m.name == "runtime_bundle_json") m.rawValue = json::quoteValueString(*signedBundle);
  }
  return writeObject(members);
}

Result<SigningKey> keyFromSeed(std::string_view seed) {
  auto pair = crypto::ed25519FromSeed(seed);
  if (!pair) return fail(pair.error());
  SigningKey key;
  key.seed = pair->privateKey;
  key.publicKey = pair->publicKey;
  key.seedBase64 = base64::encode(key.seed, base64::Variant::StdPadded);
  key.publicKeyStd = base64::encode(key.publicKey, base64::Variant::StdPadded);
  key.publicKeyBase64Url = base64::encode(key.publicKey, base64::Variant::UrlUnpadded);
  return key;
}

Result<SigningKey> generateKey() {
  auto pair = crypto::ed25519Generate();
  if (!pair) return fail(pair.error());
  // Passing the new seed through keyFromSeed fills the encoded forms in one place for new and
  // loaded keys alike.
  return keyFromSeed(pair->privateKey);
}

Result<SigningKey> keyFromFile(std::string_view fileText) {
  auto seed = base64::decode(text::trimSpace(fileText), base64::Variant::StdPadded);
  if (!seed || seed->size() != 32) {
    return fail("key file must hold a 32-byte seed in standard base64");
  }
  return keyFromSeed(*seed);
}

std::string trustedKeysJson(std::string_view keyId, std::string_view publicKey) {
  return "{" + json::quoteValueString(keyId) + ":" +
         json::quoteValueString(base64::encode(publicKey, base64::Variant::UrlUnpadded)) + "}";
}

}  // namespace qm::bundle_signer
