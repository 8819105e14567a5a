/*
 * Signs small bundles with freshly generated keys and reads the results back through the JSON,
 * base64 and crypto libraries. The first two tests cover a plain runtime bundle and a hand-off;
 * the last covers key encodings and refused input. Since the keys differ from run to run, the
 * checks verify signatures and compare values with each other instead of with fixed texts.
 */
#include "tools/bundle_signer/bundle_signer.hpp"

#include <string>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"

namespace qm::bundle_signer {
namespace {

// A failed decode is recorded as a test failure and gives an empty text, so the test goes on to
// its later checks.
std::string decodeUrl(std::string_view text) {
  auto bytes = base64::decode(text, base64::Variant::UrlUnpadded);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : std::string();
}

json::Document parsed(const std::string& text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().text());
  return std::move(*doc);
}

TEST(BundleSigner, SignsThePayloadThatHoldsTheHmacBlock) {
  auto key = generateKey();
  ASSERT_TRUE(key.has_value());
  SigningOptions options{key->seed, "k1", "secret", std::string(qm::build::kSigningContextPrefix)};
  // Written as sent: the number 1.0 keeps its text, an old authenticity block
  // is replaced, an old signature block too.
  const std::string bundle =
      R"({"schema":"quellmark.runtime.v1","n":1.0,"signature":{"alg":"x","value":"y"},)"
      R"("authenticity":{"alg":"old"}})";
  auto signedText = signBundle(bundle, options);
  ASSERT_TRUE(signedText.has_value()) << signedText.error().text();
  // Looks at the raw text, because a parsed number could no longer show whether 1.0 had been
  // rewritten as 1.
  EXPECT_NE(signedText->find("\"n\":1.0"), std::string::npos);

  const json::Document out = parsed(*signedText);
  const json::Value* auth = out.root().find("authenticity");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->find("alg")->string(), "Ed25519");
  EXPECT_EQ(auth->find("key_id")->string(), "k1");
  const std::string payload = decodeUrl(auth->find("signed_payload")->string());
  // Rebuilds the signed message as a verifier must: the prefix, then the decoded payload bytes.
  EXPECT_TRUE(crypto::ed25519Verify(key->publicKey,
                                    std::string(qm::build::kSigningContextPrefix) + payload,
                                    decodeUrl(auth->find("value")->string())));

  // The payload repeats every member but the authenticity block.
  const json::Document signedPayload = parsed(payload);
  EXPECT_EQ(signedPayload.root().find("authenticity"), nullptr);
  for (const auto& m : out.root().members()) {
    if (m.name == "authenticity") continue;
    const json::Value* copy = signedPayload.root().find(m.name);
    ASSERT_NE(copy, nullptr) << m.name;
    EXPECT_TRUE(json::equalAsWritten(m.value, *copy)) << m.name;
  }

  // The HMAC covers the bundle without either block, so the new one matches.
  const json::Value* signature = out.root().find("signature");
  EXPECT_EQ(signature->find("alg")->string(), "HS256");
  auto mac = hmacSignatureValue(*signedText, "secret");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(signature->find("value")->string(), *mac);
  // The input bundle still has its old blocks and the output has new ones, yet both give the same
  // HMAC, because both blocks are left out of it.
  EXPECT_EQ(*mac, *hmacSignatureValue(bundle, "secret"));
}

TEST(BundleSigner, SignsTheBundleInsideAHandoff) {
  auto key = generateKey();
  ASSERT_TRUE(key.has_value());
  SigningOptions options{key->seed, "k1", "", std::string(qm::build::kSigningContextPrefix)};
  const std::string handoff =
      R"({"schema":"quellmark.host-runtime-handoff.v1","kill_switch":"soft",)"
      R"("runtime_bundle_json":"{\"schema\":\"quellmark.runtime.v1\"}"})";
  auto signedText = signBundle(handoff, options);
  ASSERT_TRUE(signedText.has_value()) << signedText.error().text();
  const json::Document out = parsed(*signedText);
  EXPECT_EQ(out.root().find("kill_switch")->string(), "soft");
  // The hand-off itself gets no block; the signature belongs inside the embedded bundle.
  EXPECT_EQ(out.root().find("authenticity"), nullptr);
  const json::Document inner = parsed(out.root().find("runtime_bundle_json")->string());
  EXPECT_NE(inner.root().find("authenticity"), nullptr);
  // The options hold an empty HMAC secret, so no "signature" block is added.
  EXPECT_EQ(inner.root().find("signature"), nullptr);
}

TEST(BundleSigner, KeysAndRefusals) {
  auto key = generateKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->seed.size(), 32u);
  // 32 bytes fill ten groups of three and leave two bytes: 44 characters with padding, 43 without.
  EXPECT_EQ(key->publicKeyStd.size(), 44u);
  EXPECT_EQ(key->publicKeyBase64Url.size(), 43u);
  auto again = keyFromFile("  " + key->seedBase64 + "\n");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->publicKey, key->publicKey);
  EXPECT_EQ(trustedKeysJson("k1", key->publicKey), "{\"k1\":\"" + key->publicKeyBase64Url + "\"}");

  // Eight base64 characters hold at most 6 bytes, so the 32-byte check refuses this text.
  EXPECT_FALSE(keyFromFile("c2hvcnQ=").has_value());
  SigningOptions options{key->seed, "k1", "", std::string(qm::build::kSigningContextPrefix)};
  EXPECT_FALSE(signBundle("[1]", options).has_value());
  EXPECT_FALSE(signBundle("{", options).has_value());
  // A wrong seed length is refused before the bundle is looked at.
  options.seed = "short";
  EXPECT_FALSE(signBundle("{}", options).has_value());
}

}  // namespace
}  // namespace qm::bundle_signer
