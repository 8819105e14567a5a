// Runtime bundle authenticity: the trusted signing keys and the Ed25519 check
// of a bundle's "authenticity" block. Knows nothing of the service's records.
//
// A bundle is authentic when its "authenticity" block carries an Ed25519
// signature, by a trusted key, over the signing context prefix followed by a
// payload that repeats every other member of the bundle.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/json/json.hpp"

namespace runtimeauth {

// Key identifier -> 32-byte Ed25519 public key. Built once, read-only after.
using KeySet = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kAuthenticityError =
    "runtime bundle authenticity signature is missing or invalid";

// 1 to 64 ASCII letters, digits, '_' or '-'.
bool isKeyID(std::string_view text);

// The built-in key (standard padded base64) plus the keys of the
// environment text. Never fails: any fault yields an empty set.
KeySet TrustedKeys(std::string_view builtinKeyID, std::string_view builtinPublicKey,
                   std::string_view environment);
KeySet TrustedKeysFromSources(std::string_view builtinKeyID, std::string_view builtinPublicKey,
                              const std::vector<std::string>& sources);
// One source: a JSON object of key ids to unpadded base64url keys; empty on
// any fault.
KeySet KeysFromJSON(std::string_view source);

// Checks the bundle text as received against the trusted keys, with the
// signing context prefix fixed at build time. Every failure is the single
// error kAuthenticityError.
qm::Status Verify(std::string_view bundleText, const KeySet& keys);
// The same with an explicit 28-byte context prefix.
qm::Status Verify(std::string_view bundleText, const KeySet& keys, std::string_view contextPrefix);
// The same for a bundle text that was parsed already (its first value, with
// whatever followed it): the checks are those of the text form.
qm::Status Verify(const qm::json::Document& bundle, const KeySet& keys);

// Exactly one JSON object, numbers kept as written, nothing but white space
// after it.
qm::Result<qm::json::Document> runtimeAuthenticityObject(std::string_view text);

}  // namespace runtimeauth
