/*
 * Checks the crypto wrappers first against published vectors, then against each other: incremental
 * with one-shot hashing, signing with verifying, and the two sides of a key agreement. Vectors are
 * written in hexadecimal; unhex turns inputs into raw bytes, and toHex turns many results back so
 * that a mismatch prints readably. The Ed25519 cases share one fixture with a seed, its public key
 * and a signature. Refusals are checked too: wrong lengths and altered bytes must give false or a
 * failed Result.
 */
#include "common/crypto/crypto.hpp"

#include <gtest/gtest.h>

namespace qm::crypto {
namespace {

// Takes two digits at a time, so "0b10" gives the bytes 0x0b and 0x10. The bound i + 1 < size
// leaves out an unpaired last digit, and std::stoi throws on a pair that does not begin with a
// number.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Each row carries its function pointer, so one loop serves three algorithms; the row name is
// printed to show which one failed.
TEST(CryptoTest, DigestsMatchPublishedVectors) {
  struct Case {
    const char* name;
    std::string (*fn)(std::string_view);
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"sha256 abc", sha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha256 empty", sha256, "",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"blake2s empty", blake2s256, "",
       "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"blake2s abc", blake2s256, "abc",
       "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
      {"sha1 abc", sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toHex(c.fn(c.input)), c.hex) << c.name;
  }
  // Row 0 must stay the SHA-256 "abc" case, because its digest is reused here.
  EXPECT_EQ(sha256Hex("abc"), cases[0].hex);
  // Embedded NUL bytes are data, not terminators.
  EXPECT_NE(sha256(std::string("a\0b", 3)), sha256("a"));
}

// 300 bytes are four 64-byte SHA-256 blocks and 44 bytes more. The cuts 63, 64 and 65 fall just
// before, on and just after a block edge, while 0 and 300 leave one update empty.
TEST(CryptoTest, IncrementalSha256MatchesOneShotAtEverySplit) {
  std::string data;
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. The pattern repeats only after 256
  // bytes, so the first four blocks all differ.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64},
                          std::size_t{65}, std::size_t{299}, data.size()}) {
    Sha256 h;
    h.update(std::string_view(data).substr(0, cut));
    h.update(std::string_view(data).substr(cut));
    EXPECT_EQ(toHex(h.finish()), sha256Hex(data)) << cut;
  }
  // finish starts over: a second digest is of the new input alone.
  Sha256 h;
  h.update("ignored");
  (void)h.finish();
  h.update("abc");
  EXPECT_EQ(toHex(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  EXPECT_EQ(toHex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Test case 1: a 20-byte key of 0x0b.
  EXPECT_EQ(toHex(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // An empty key is a valid key, distinct from a one-byte zero key.
  EXPECT_EQ(hmacSha256("", "x").size(), 32u);
}

// The three constants belong together: pub is derived from seed, and sig is that seed's signature
// over the empty message. Replacing one means replacing all three.
class Ed25519Test : public ::testing::Test {
 protected:
  // RFC 8032, section 7.1, test 1 (empty message).
  const std::string seed =
      unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The two literals join into 128 digits, which is the 64 bytes a signature needs.
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
};

TEST_F(Ed25519Test, VerifiesAndSignsRfc8032Vector) {
  EXPECT_TRUE(ed25519Verify(pub, "", sig));

  auto pair = ed25519FromSeed(seed);
  ASSERT_TRUE(pair) << pair.error().text();
  EXPECT_EQ(pair->publicKey, pub);
  EXPECT_EQ(pair->privateKey, seed);
  auto signature = ed25519Sign(seed, "");
  ASSERT_TRUE(signature);
  // Ed25519 signatures are deterministic, so the bytes can be compared and not just verified.
  EXPECT_EQ(*signature, sig);
}

TEST_F(Ed25519Test, RefusesAlteredOrMisshapenInput) {
  std::string flippedSig = sig;
  flippedSig[10] = static_cast<char>(flippedSig[10] ^ 0x01);
  std::string flippedKey = pub;
  // Flips only the top bit of the first byte, 0xd7 to 0x57, so the key keeps its valid length.
  flippedKey[0] = static_cast<char>(flippedKey[0] ^ 0x80);

  EXPECT_FALSE(ed25519Verify(pub, "", flippedSig));
  EXPECT_FALSE(ed25519Verify(pub, "x", sig));
  EXPECT_FALSE(ed25519Verify(flippedKey, "", sig));
  EXPECT_FALSE(ed25519Verify(pub.substr(1), "", sig));
  EXPECT_FALSE(ed25519Verify(pub, "", sig.substr(1)));
  EXPECT_FALSE(ed25519Verify(pub, "", sig + "x"));
  EXPECT_FALSE(ed25519FromSeed(seed.substr(1)));
  // A 33-byte seed; the message is fine, so the length alone must cause the refusal.
  EXPECT_FALSE(ed25519Sign(seed + "x", "m"));
}

TEST_F(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = ed25519Generate();
  auto b = ed25519Generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->privateKey, b->privateKey);
  auto s = ed25519Sign(a->privateKey, "payload");
  ASSERT_TRUE(s);
  EXPECT_TRUE(ed25519Verify(a->publicKey, "payload", *s));
  // The same message and signature under another key must fail.
  EXPECT_FALSE(ed25519Verify(b->publicKey, "payload", *s));
}

TEST(CryptoTest, X25519MatchesRfc7748) {
  const std::string alice =
      unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alicePub = x25519PublicKey(alice);
  auto bobPub = x25519PublicKey(bob);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(toHex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(toHex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");

  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same 32 bytes.
  auto k1 = x25519SharedSecret(alice, *bobPub);
  auto k2 = x25519SharedSecret(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(toHex(*k1), shared);
  EXPECT_EQ(toHex(*k2), shared);

  EXPECT_FALSE(x25519PublicKey(alice.substr(1)));
  EXPECT_FALSE(x25519SharedSecret(alice, bobPub->substr(2)));
  // A low-order peer point gives the all-zero secret, which must be refused.
  EXPECT_FALSE(x25519SharedSecret(alice, std::string(32, '\0')));
}

TEST(CryptoTest, GeneratedX25519KeysAreClampedAndAgree) {
  auto a = x25519GeneratePrivateKey();
  auto b = x25519GeneratePrivateKey();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 32u);
  // Clamping clears the low three bits of byte 0 and sets the top two bits of byte 31 to 01: 0xFF
  // becomes 0xF8 in the first and 0x7F in the last.
  EXPECT_EQ(static_cast<unsigned char>((*a)[0]) & 0x07, 0);
  EXPECT_EQ(static_cast<unsigned char>((*a)[31]) & 0xC0, 0x40);
  auto ka = x25519SharedSecret(*a, *x25519PublicKey(*b));
  auto kb = x25519SharedSecret(*b, *x25519PublicKey(*a));
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(*ka, *kb);
}

TEST(CryptoTest, RandomBytesHaveTheAskedLength) {
  // Zero must succeed with an empty string, and 3 << 20 asks for 3 MiB in one call.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{3} << 20}) {
    auto r = randomBytes(n);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), n);
  }
  EXPECT_NE(*randomBytes(16), *randomBytes(16));
}

// Only the results are checked here; the timing is not measured.
TEST(CryptoTest, ConstantTimeEqualChecksLengthFirst) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // A prefix is not equal, even when the longer value only adds a NUL.
  EXPECT_FALSE(constantTimeEqual("secret", std::string_view("secret\0", 7)));
  EXPECT_FALSE(constantTimeEqual("ab", "abc"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
}

}  // namespace
}  // namespace qm::crypto
