// Signs runtime bundles the way the backend does, for tests and local runs.
//
// The signer optionally adds the HMAC "signature" block first (HMAC-SHA256
// of the bundle's canonical form without its "signature" and "authenticity"
// members), then the "authenticity" block: an Ed25519 signature over the
// signing context prefix followed by a payload that repeats every other
// member of the bundle, "signature" included.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "qm/build_settings.hpp"

namespace qm::bundle_signer {

struct SigningOptions {
  std::string seed;   // 32-byte Ed25519 private seed
  std::string keyId;  // 1 to 64 of A-Z, a-z, 0-9, '_' and '-'
  // Adds the HMAC "signature" block when not empty.
  std::string hmacSecret;
  std::string contextPrefix = std::string(qm::build::kSigningContextPrefix);
};

// Signs a runtime bundle text. For a host hand-off, signs the bundle it
// embeds in "runtime_bundle_json" and leaves the rest of the hand-off as it
// was. Members keep their text as written; an earlier "authenticity" block
// is replaced, and so is the "signature" block when an HMAC secret is given.
qm::Result<std::string> signBundle(std::string_view json, const SigningOptions& options);

// The unpadded base64url HMAC-SHA256 of the bundle's canonical form without
// its "signature" and "authenticity" members.
qm::Result<std::string> hmacSignatureValue(std::string_view bundleJson, std::string_view secret);

struct SigningKey {
  std::string seed;                // 32 bytes
  std::string publicKey;           // 32 bytes
  std::string seedBase64;          // standard base64 with padding (the key file)
  std::string publicKeyStd;        // standard base64 with padding (the built-in key)
  std::string publicKeyBase64Url;  // unpadded base64url (the environment key list)
};

qm::Result<SigningKey> generateKey();
qm::Result<SigningKey> keyFromSeed(std::string_view seed);
// The seed written in a key file: standard base64, surrounding white space
// ignored.
qm::Result<SigningKey> keyFromFile(std::string_view fileText);

// A QUELLMARK_RUNTIME_SIGNING_KEYS value that trusts one key.
std::string trustedKeysJson(std::string_view keyId, std::string_view publicKey);

}  // namespace qm::bundle_signer
