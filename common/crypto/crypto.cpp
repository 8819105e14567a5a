/*
 * Wraps OpenSSL for hashing, HMAC, Ed25519 signatures, X25519 key agreement and random bytes,
 * taking and returning raw binary strings. Failures go two ways: a digest or HMAC that cannot be
 * computed aborts the process, while key, signing and random operations report an error, or false
 * when verifying. Keys travel as 32 raw bytes and are turned into OpenSSL objects anew in each
 * call, so those functions keep no state between them. Sha256 is the exception, holding a running
 * context across update() calls until finish(). OpenSSL objects made inside a function sit in
 * unique_ptr owners, so early returns release them.
 */
#include "common/crypto/crypto.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qm::crypto {
namespace {

// One size serves Ed25519 seeds and public keys as well as X25519 private keys, public keys and
// shared secrets.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MdFree {
  void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;

// Both overloads only reinterpret the pointer. Nothing is copied and a view need not end in a zero
// byte, so the length has to be passed alongside.
const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// A digest that cannot be computed means the crypto library itself is
// unusable (missing provider, no memory); no caller could carry on safely.
[[noreturn]] void digestFault(const char* name) {
  std::fprintf(stderr, "fatal: %s digest unavailable\n", name);
  std::abort();
}

// Looks the algorithm up by name and sizes the output from it, giving 32 bytes for SHA-256 and 20
// for SHA-1. The length check makes sure that no partly filled buffer is returned.
std::string digest(const char* name, std::string_view data) {
  Md md(EVP_MD_fetch(nullptr, name, nullptr));
  if (!md) digestFault(name);
  std::string out(static_cast<std::size_t>(EVP_MD_get_size(md.get())), '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), bytes(out), &len, md.get(), nullptr) != 1 ||
      len != out.size()) {
    digestFault(name);
  }
  return out;
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string out(kKeySize, '\0');
  // len goes in as the buffer's capacity and comes back as the number of bytes written, so both
  // the call's result and the length are checked. The key stays owned by the caller.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, bytes(out), &len) != 1 || len != kKeySize) {
    return fail("cannot read public key");
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr ||
      EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    digestFault("SHA-256");
}

// Freeing null does nothing, so a moved-from object can be destroyed.
Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// The source is left with a null context. It can be destroyed or assigned to, but update() and
// finish() need a live one.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  // Without this test a self-move would free the context and then store the freed pointer back.
  if (this != &o) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    ctx_ = std::exchange(o.ctx_, nullptr);
  }
  return *this;
}

// How the input is split does not matter: "ab" followed by "c" gives the same digest as "abc" in
// one call.
void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    digestFault("SHA-256");
}

// Returns the digest of everything since construction or the last finish(), then starts the
// context again so the object can hash a new message. A second finish() straight after gives the
// digest of empty input.
std::string Sha256::finish() {
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c, bytes(out), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1)
    digestFault("SHA-256");
  return out;
}

std::string sha256(std::string_view data) {
  return digest("SHA256", data);
}
std::string sha256Hex(std::string_view data) {
  return toHex(sha256(data));
}
std::string blake2s256(std::string_view data) {
  return digest("BLAKE2S-256", data);
}
std::string sha1(std::string_view data) {
  return digest("SHA1", data);
}

std::string hmacSha256(std::string_view key, std::string_view data) {
  // The buffer has room for the largest digest OpenSSL supports. HMAC() reports the length it
  // used, 32 here, and the resize below trims to that.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be
  // an empty key, so hand it a valid pointer.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : bytes(key);
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytes(data), data.size(), bytes(out),
           &len) == nullptr) {
    digestFault("HMAC-SHA256");
  }
  out.resize(len);
  return out;
}

std::string toHex(std::string_view in) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  // The loop variable must be unsigned: as a signed char, a byte such as 0xAB would shift to a
  // negative index. Here it gives indexes 10 and 11, so "ab".
  for (unsigned char c : in) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// Wrong sizes, an unusable key, an OpenSSL failure and a bad signature all give false, so a caller
// cannot tell them apart.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  // OpenSSL is told to read kKeySize bytes from the key pointer, so a shorter view has to be
  // turned away first or the read would run past its end.
  if (publicKey.size() != kKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey), kKeySize));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Pure Ed25519: no message digest, no context string.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result may be 1, 0 or negative on error. Comparing with 1 matters because a negative value
  // converted to bool would be true.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message),
                          message.size()) == 1;
}

Result<Ed25519KeyPair> ed25519Generate() {
  auto seed = randomBytes(kKeySize);
  if (!seed) return fail(seed.error());
  return ed25519FromSeed(*seed);
}

// Any 32 bytes will do as a seed. The public key is computed from it, and the pair keeps the seed
// itself as the private half, in the form ed25519Sign() takes.
Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed) {
  if (seed.size() != kKeySize) return fail("ed25519 private seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), kKeySize));
  if (!key) return fail("invalid ed25519 private seed");
  auto pub = rawPublicKey(key.get());
  if (!pub) return fail(pub.error());
  return Ed25519KeyPair{std::string(seed), std::move(*pub)};
}

// Needs only the seed, as OpenSSL works out the public key from it. Ed25519 signing uses no random
// input, so the same seed and message give the same signature.
Result<std::string> ed25519Sign(std::string_view privateSeed, std::string_view message) {
  if (privateSeed.size() != kKeySize) return fail("ed25519 private seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(privateSeed), kKeySize));
  if (!key) return fail("invalid ed25519 private seed");
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail("ed25519 signing failed");
  }
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // Ed25519 takes the whole message in one call; OpenSSL has no piecewise update for it.
  if (EVP_DigestSign(ctx.get(), bytes(sig), &len, bytes(message), message.size()) != 1 ||
      len != kEd25519SignatureSize) {
    return fail("ed25519 signing failed");
  }
  return sig;
}

Result<std::string> x25519PublicKey(std::string_view privateKey) {
  if (privateKey.size() != kKeySize) return fail("x25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), kKeySize));
  if (!key) return fail("invalid x25519 private key");
  return rawPublicKey(key.get());
}

// Each side passes its own private key and the other's public key, and both arrive at the same 32
// bytes. This is the raw curve output, with no hash or key derivation applied.
Result<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view peerPublic) {
  if (privateKey.size() != kKeySize) return fail("x25519 private key must be 32 bytes");
  if (peerPublic.size() != kKeySize) return fail("x25519 public key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(privateKey), kKeySize));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublic), kKeySize));
  if (!key) return fail("invalid x25519 private key");
  if (!peer) return fail("invalid x25519 public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The order is fixed: derive_init selects the operation, set_peer needs that done, and the
  // derive below needs both.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    return fail("x25519 key agreement failed");
  }
  std::string out(kKeySize, '\0');
  std::size_t len = out.size();
  // The library refuses a low-order peer key (all-zero result) here.
  if (EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != kKeySize) {
    return fail("x25519 key agreement failed");
  }
  return out;
}

Result<std::string> x25519GeneratePrivateKey() {
  auto key = randomBytes(kKeySize);
  if (!key) return fail(key.error());
  std::string& k = *key;
  // Clamps the key as X25519 defines: the low three bits of the first byte are cleared, and in the
  // last byte the top bit is cleared and the next one set. With both bytes 0xFF the results are
  // 0xF8 and 0x7F; with both 0x00 they are 0x00 and 0x40. Indexes 0 and 31 exist because
  // randomBytes() returned exactly 32 bytes.
  k[0] = static_cast<char>(static_cast<unsigned char>(k[0]) & 0xF8);
  k[31] = static_cast<char>((static_cast<unsigned char>(k[31]) & 0x7F) | 0x40);
  return key;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  // RAND_bytes takes an int count; fill large requests in pieces.
  constexpr std::size_t kChunk = 1 << 20;
  // A request for 2.5 MiB is filled as two pieces of 1048576 bytes and one of 524288. If a piece
  // fails, the whole buffer is dropped and the caller gets only the error.
  for (std::size_t off = 0; off < n; off += kChunk) {
    const std::size_t len = std::min(kChunk, n - off);
    if (RAND_bytes(bytes(out) + off, static_cast<int>(len)) != 1) {
      return fail("secure random source failed");
    }
  }
  return out;
}

// Unequal lengths return at once, so the timing can show the length. For equal lengths it does not
// depend on where the contents differ, which an ordinary comparison would reveal.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, so it is answered here and not passed on.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qm::crypto
