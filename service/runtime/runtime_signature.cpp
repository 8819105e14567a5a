// The canonical form of a bundle and its optional HMAC "signature" block.
//
// The Ed25519 payload of the "authenticity" block repeats the "signature"
// block, so the HMAC cannot cover the authenticity block in turn: neither
// could be computed first. The HMAC therefore covers the bundle without
// both blocks; the signer computes it first and then signs the payload that
// holds it.

#include <map>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace desktopruntime {

qm::Result<std::string> canonicalizeRuntimeValue(const qm::json::Value& value) {
  return qm::json::canonicalize(value);
}

qm::Result<std::string> canonicalPayloadFromRaw(std::string_view text) {
  auto doc = qm::json::parse(std::string(text));
  if (!doc) return qm::fail(doc.error());
  return canonicalPayloadFromValue(doc->root());
}

qm::Result<std::string> canonicalPayloadFromValue(const qm::json::Value& root) {
  // A null document reads as a bundle without members.
  if (!root.isObject() && !root.isNull()) return qm::fail("runtime bundle is not a JSON object");
  // Sorted by the bytes of the names; the last of repeated members wins.
  std::map<std::string_view, const qm::json::Value*> members;
  for (const auto& m : root.members()) {
    if (m.name == "signature" || m.name == "authenticity") continue;
    members[m.name] = &m.value;
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ',';
    first = false;
    out += qm::json::quoteMemberName(name);
    out += ':';
    auto canonical = canonicalizeRuntimeValue(*value);
    if (!canonical) return qm::fail(canonical.error());
    out += *canonical;
  }
  out += '}';
  return out;
}

std::string runtimeBundleEnvelope::canonicalPayloadWithoutSignature() const {
  // The parse already refused anything but an object, so this cannot fail.
  auto canonical = authenticityDocument ? canonicalPayloadFromValue(authenticityDocument->root())
                                        : canonicalPayloadFromRaw(authenticityJSON);
  return canonical ? std::move(*canonical) : std::string();
}

qm::Status runtimeBundleEnvelope::VerifySignature(std::string_view secret) const {
  if (!qm::text::equalFold(qm::text::trimSpace(Signature.alg), "HS256")) {
    return qm::fail(
        fmt::format("unsupported runtime signature algorithm {}", qm::text::quote(Signature.alg)));
  }
  const std::string mac = qm::crypto::hmacSha256(secret, canonicalPayloadWithoutSignature());
  const std::string expected = qm::base64::encode(mac, qm::base64::Variant::UrlUnpadded);
  if (!qm::crypto::constantTimeEqual(expected, qm::text::trimSpace(Signature.value))) {
    return qm::fail("runtime bundle signature verification failed");
  }
  return {};
}

}  // namespace desktopruntime
