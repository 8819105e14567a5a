// Thin wrappers over OpenSSL 3 for the primitives the product needs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::crypto {

// Raw digests (binary strings).
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
std::string blake2s256(std::string_view data);
// SHA-1 only where an outside format fixes it (never for authenticity).
std::string sha1(std::string_view data);

// SHA-256 fed in pieces, for data too large to hold at once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The raw 32-byte digest of everything fed so far; the object then starts
  // over empty.
  std::string finish();

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

// Lower-case hexadecimal of bytes.
std::string toHex(std::string_view bytes);

// Pure Ed25519 (RFC 8032, no pre-hash, no context). False for a key that is
// not 32 bytes, a signature that is not 64 bytes, or a bad signature.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

struct Ed25519KeyPair {
  std::string privateKey;  // 32-byte seed
  std::string publicKey;   // 32 bytes
};
Result<Ed25519KeyPair> ed25519Generate();
Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed);
Result<std::string> ed25519Sign(std::string_view privateSeed, std::string_view message);

// X25519: public key of a 32-byte private key, and a shared secret. A new
// private key comes already clamped (RFC 7748).
Result<std::string> x25519PublicKey(std::string_view privateKey);
Result<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view peerPublic);
Result<std::string> x25519GeneratePrivateKey();

// Cryptographically secure random bytes.
Result<std::string> randomBytes(std::size_t n);

// Compares in time that depends only on the lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace qm::crypto
