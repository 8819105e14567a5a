/*
 * Checks which Ed25519 keys are trusted for runtime bundles, and which signed bundles those keys
 * accept or refuse. signer() signs whole fixtures, while craft() signs a payload that may differ
 * from the bundle around it, so a case can break one rule and still carry a good signature. The
 * texts go through runtimeauth::Verify, in places after parseRuntimeBundle or as a parsed
 * document, and errorText gives an empty string on success. The RuntimeSignature tests add the
 * HMAC block, which VerifySignature checks with a shared secret.
 */
#include "service/runtime/runtime_auth.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;
using contract_test::signer;

// Verify gives this one text for the refusals tested here, so the message cannot tell why an input
// failed. A new case proves its rule only if the rest of its input is valid.
const std::string kInvalid = std::string(runtimeauth::kAuthenticityError);

// Environment keys and authenticity fields use this unpadded form, the built-in key the padded one
// below. A 32-byte key takes 43 characters here and 44 there.
std::string url(std::string_view bytes) {
  return qm::base64::encode(bytes, qm::base64::Variant::UrlUnpadded);
}
std::string stdB64(std::string_view bytes) {
  return qm::base64::encode(bytes, qm::base64::Variant::StdPadded);
}

std::set<std::string> idsOf(const runtimeauth::KeySet& keys) {
  std::set<std::string> ids;
  for (const auto& [id, key] : keys) ids.insert(id);
  return ids;
}

// A bundle whose authenticity block signs `payload`, which need not repeat
// the bundle: the members of `bundle` (an object text) come first.
std::string craft(std::string bundle, std::string_view payload,
                  std::string_view keyId = signer().keyId, std::string_view alg = "Ed25519") {
  // The context prefix is signed but left out of signed_payload, so the verifying side must put it
  // back in front. The signer's own seed is used whatever keyId says, which lets a case pair a
  // good signature with an odd key id.
  auto sig = qm::crypto::ed25519Sign(
      signer().key.seed, std::string(qm::build::kSigningContextPrefix) + std::string(payload));
  // A fatal assertion cannot be used in a function that returns a string. If signing fails, the
  // value below is simply empty.
  EXPECT_TRUE(sig.has_value());
  const Json auth = {{"alg", alg},
                     {"key_id", keyId},
                     {"signed_payload", url(payload)},
                     {"value", url(sig.value_or(""))}};
  // The text must end in exactly this brace and hold at least one member, because the next line
  // goes on with a comma: {"n":1} becomes {"n":1,"authenticity":{...}}.
  bundle.pop_back();  // the closing brace
  return bundle + ",\"authenticity\":" + auth.dump() + "}";
}

// A blank environment leaves the built-in key in force, while environment text that is present but
// unacceptable empties the whole set, built-in key included. The empty object {} does the same.
TEST(RuntimeAuth, TrustedKeySources) {
  const std::string k1(32, '\x01'), k2(32, '\x02');
  const std::string k2url = url(k2);
  std::string many = "{";
  for (int i = 0; i < 33; ++i)
    many += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"" + k2url + "\"";
  many += "}";
  struct Case {
    std::string name, builtinID, builtinKey, environment;
    std::set<std::string> want;
  };
  // An empty want means that no key is trusted. The line-break case writes a JSON escape, so the
  // key text holds a real CR LF once parsed. The oversize case has 65536 blanks before the closing
  // brace and is otherwise valid, so only its size counts against it.
  const std::vector<Case> cases = {
      {"nothing configured", "", "", "", {}},
      {"built-in key alone", "builtin", stdB64(k1), "", {"builtin"}},
      {"blank environment", "builtin", stdB64(k1), " \n", {"builtin"}},
      {"environment adds keys",
       "builtin",
       stdB64(k1),
       R"({"k2":")" + k2url + "\"}",
       {"builtin", "k2"}},
      {"empty object disables every key", "builtin", stdB64(k1), "{}", {}},
      {"31-byte key disables every key",
       "builtin",
       stdB64(k1),
       R"({"k2":")" + url(std::string(31, 'x')) + "\"}",
       {}},
      {"built-in id with another key",
       "builtin",
       stdB64(k1),
       R"({"builtin":")" + k2url + "\"}",
       {}},
      {"built-in id with the same key",
       "builtin",
       stdB64(k1),
       R"({"builtin":")" + url(k1) + "\"}",
       {"builtin"}},
      {"padded environment key", "", "", R"({"k2":")" + k2url + "=\"}", {}},
      {"standard alphabet in environment key", "", "", R"({"k2":")" + stdB64(k2) + "\"}", {}},
      {"line breaks inside a key are skipped",
       "",
       "",
       R"({"k2":")" + k2url.substr(0, 20) + "\\r\\n" + k2url.substr(20) + "\"}",
       {"k2"}},
      {"key id with a dot", "", "", R"({"k.2":")" + k2url + "\"}", {}},
      {"key id of 65 characters",
       "",
       "",
       "{\"" + std::string(65, 'a') + "\":\"" + k2url + "\"}",
       {}},
      {"33 keys", "", "", many, {}},
      {"key that is not text", "", "", R"({"k2":1})", {}},
      {"not an object", "", "", R"(["k2"])", {}},
      {"trailing data", "", "", R"({"k2":")" + k2url + "\"} {}", {}},
      {"environment over 64 KiB",
       "",
       "",
       R"({"k2":")" + k2url + "\"" + std::string(65536, ' ') + "}",
       {}},
      {"built-in key unpadded", "builtin", url(k1), "", {}},
      {"built-in id invalid", "built in", stdB64(k1), "", {}},
      {"built-in key without id", "", stdB64(k1), "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(idsOf(runtimeauth::TrustedKeys(c.builtinID, c.builtinKey, c.environment)), c.want);
  }
  // Each source is valid alone, but they give k2 two different keys. Neither wins, so the order of
  // the sources cannot decide which key is trusted.
  const std::vector<std::string> conflicting = {R"({"k2":")" + k2url + "\"}",
                                                R"({"k2":")" + url(k1) + "\"}"};
  EXPECT_TRUE(runtimeauth::TrustedKeysFromSources("", "", conflicting).empty());
}

TEST(RuntimeAuth, SignedFixturesVerify) {
  for (const char* lane : {"bundles/xray-native.json", "bundles/xray-legacy.json",
                           "bundles/amneziawg.json", "bundles/smart-awg.json"}) {
    SCOPED_TRACE(lane);
    const std::string signedText = signer().sign(fixture(lane));
    EXPECT_EQ(errorText(runtimeauth::Verify(signedText, signer().keys)), "");
    EXPECT_EQ(errorText(runtimeauth::Verify(signedText, {})), kInvalid);
    // This is the right public key under an id that the block does not name. It fails because the
    // key is chosen by key_id, not by trying those at hand.
    runtimeauth::KeySet otherID = {{"test-key-2", signer().key.publicKey}};
    EXPECT_EQ(errorText(runtimeauth::Verify(signedText, otherID)), kInvalid);
    auto env = parseRuntimeBundle(signedText);
    ASSERT_TRUE(env.has_value()) << errorText(env);
    EXPECT_EQ(errorText(runtimeauth::Verify(env->authenticityJSON, signer().keys)), "");
  }
}

// One changed byte anywhere (a member, the signature, the key id, the
// payload) and the bundle no longer verifies.
TEST(RuntimeAuth, AnyChangedByteFails) {
  const Json good = Json::parse(signer().sign(fixture("bundles/xray-native.json")));
  // The position must lie inside the text. Flipping the low bit keeps ASCII within ASCII, for
  // example q (0x71) becomes p (0x70), so the result can still be written as JSON.
  auto flipped = [](std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
  };
  std::vector<std::pair<std::string, Json>> changes;
  for (const auto& [name, value] : good.items()) {
    if (name == "authenticity") continue;
    Json j = good;
    if (value.is_string()) {
      j[name] = flipped(value.get<std::string>(), 0);
    } else if (value.is_object()) {
      j[name]["zz"] = 0;
    } else {
      j[name] = nullptr;
    }
    changes.emplace_back("member " + name, j);
  }
  for (const char* field : {"value", "signed_payload", "key_id"}) {
    Json j = good;
    std::string text = j["authenticity"][field];
    // The middle is used because the last character may carry spare bits: a 64-byte signature has
    // 512 bits and its 86 characters hold 516, so a change at the very end could decode to the
    // same bytes.
    j["authenticity"][field] = flipped(text, text.size() / 2);
    changes.emplace_back(std::string("authenticity ") + field, j);
  }
  {
    Json j = good;
    j["authenticity"]["alg"] = "ed25519";
    changes.emplace_back("lower-case alg", j);
  }
  {
    Json j = good;
    j["authenticity"]["key_id"] = 1;
    changes.emplace_back("key id not text", j);
  }
  {
    Json j = good;
    j.erase("authenticity");
    changes.emplace_back("no authenticity block", j);
  }
  {
    Json j = good;
    j["extra"] = true;
    changes.emplace_back("added member", j);
  }
  // Without this check the failures below could come from parsing and dumping the bundle again,
  // and not from the changes.
  EXPECT_EQ(errorText(runtimeauth::Verify(good.dump(), signer().keys)), "");
  for (const auto& [name, j] : changes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorText(runtimeauth::Verify(j.dump(), signer().keys)), kInvalid);
  }
}

TEST(RuntimeAuth, PayloadEqualityAndDocumentShape) {
  const std::string bundle = R"({"schema":"quellmark.runtime.v1","n":1,"list":[1,"a"]})";
  const std::string longID(65, 'k');
  runtimeauth::KeySet keys = signer().keys;
  // Both odd ids are given the right key, so a refusal comes from the form of the id and not from
  // a failed lookup.
  keys[longID] = signer().key.publicKey;
  keys["test.key"] = signer().key.publicKey;
  const std::string good = craft(bundle, bundle);
  struct Case {
    std::string name, text;
    bool ok;
  };
  // Member order and white space are free, but list order counts and 1.0 does not equal 1. Blank,
  // tab, CR and LF may follow the document; the other space-like characters tried here are
  // refused. The last case puts 1048576 blanks before the closing brace, so it stays valid JSON
  // and fails by size.
  const std::vector<Case> cases = {
      {"payload equal to the bundle", good, true},
      {"members reordered with white space",
       craft(bundle, " {\"list\" : [1, \"a\"],\n\"n\":1, \"schema\":\"quellmark.runtime.v1\"} "),
       true},
      {"1.0 where the bundle has 1",
       craft(bundle, R"({"schema":"quellmark.runtime.v1","n":1.0,"list":[1,"a"]})"), false},
      {"list in another order",
       craft(bundle, R"({"schema":"quellmark.runtime.v1","n":1,"list":["a",1]})"), false},
      {"payload missing a member", craft(bundle, R"({"schema":"quellmark.runtime.v1","n":1})"),
       false},
      {"payload holding authenticity",
       craft(bundle, R"({"schema":"quellmark.runtime.v1","n":1,"list":[1,"a"],"authenticity":{}})"),
       false},
      {"payload with trailing value", craft(bundle, bundle + " {}"), false},
      {"key id of 65 characters", craft(bundle, bundle, longID), false},
      {"key id with a dot", craft(bundle, bundle, "test.key"), false},
      {"trailing blanks and line breaks", good + " \r\n\t", true},
      {"second JSON value", good + " {}", false},
      {"trailing no-break space", good + "\u00a0", false},
      {"trailing ideographic space", good + " \u3000", false},
      {"trailing form feed", good + "\f", false},
      {"trailing vertical tab", good + "\v", false},
      {"null document", "null", false},
      {"empty text", "", false},
      {"over 1 MiB", good.substr(0, good.size() - 1) + std::string(1048576, ' ') + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(runtimeauth::Verify(c.text, keys)), c.ok ? "" : kInvalid);
    // A bundle parsed once already gets the same answer from its document.
    qm::json::ParseOptions opts;
    // This allows text such as good + " {}" to yield a document, so that overload of Verify must
    // itself refuse what follows the first value. Text that does not parse is covered by the check
    // above alone.
    opts.allowTrailing = true;
    if (auto doc = qm::json::parse(c.text, opts)) {
      runtimeauth::KeySet builtin = keys;
      EXPECT_EQ(errorText(runtimeauth::Verify(*doc, builtin)), c.ok ? "" : kInvalid);
    }
  }
}

// Each input would verify without its limit: line breaks inside the Base64
// texts are skipped by the decoder, so only the length check refuses them.
TEST(RuntimeAuth, FieldLengthLimitsComeBeforeDecoding) {
  const std::string bundle = R"({"schema":"quellmark.runtime.v1"})";
  const std::string good = craft(bundle, bundle);
  ASSERT_EQ(errorText(runtimeauth::Verify(good, signer().keys)), "");
  // The added line breaks leave the decoded bytes as they were. chars must not be below the
  // present length, or the unsigned subtraction wraps to a huge count.
  auto padded = [&](const char* member, std::size_t chars) {
    Json j = Json::parse(good);
    std::string text = j["authenticity"][member].get<std::string>();
    text += std::string(chars - text.size(), '\n');
    j["authenticity"][member] = text;
    return j.dump();
  };
  struct Case {
    std::string name, text;
    bool ok;
  };
  // The signature takes 86 characters, so 88 means two added line breaks and 89 means three.
  // 349528 is the padded Base64 length of 262144 bytes: 87382 groups of up to three bytes, four
  // characters each.
  const std::vector<Case> cases = {
      {"signature of 88 characters", padded("value", 88), true},
      {"signature of 89 characters", padded("value", 89), false},
      {"signed payload of 349528 characters", padded("signed_payload", 349528), true},
      {"signed payload of 349529 characters", padded("signed_payload", 349529), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(runtimeauth::Verify(c.text, signer().keys)), c.ok ? "" : kInvalid);
  }

  // A decoded payload above 262144 bytes is refused even though its text is
  // within the character limit.
  auto sized = [](std::size_t bytes) {
    const std::string head = R"({"schema":"quellmark.runtime.v1","pad":")";
    return head + std::string(bytes - head.size() - 2, 'p') + "\"}";
  };
  // 262145 bytes encode to 349527 characters, still within 349528, so only the limit on decoded
  // bytes refuses them. Bundle and block together take about 612000 bytes, well below 1 MiB.
  for (const auto& [bytes, ok] : {std::pair{std::size_t{262144}, true}, {262145, false}}) {
    SCOPED_TRACE(bytes);
    const std::string big = sized(bytes);
    ASSERT_EQ(big.size(), bytes);
    EXPECT_EQ(errorText(runtimeauth::Verify(craft(big, big), signer().keys)), ok ? "" : kInvalid);
  }
}

TEST(RuntimeSignature, BothBlocksVerifyTogether) {
  const std::string secret = "s3cret";
  const std::string signedText = signer().sign(fixture("bundles/xray-native.json"), secret);
  auto env = parseRuntimeBundle(signedText);
  ASSERT_TRUE(env.has_value()) << errorText(env);
  EXPECT_EQ(errorText(runtimeauth::Verify(env->authenticityJSON, signer().keys)), "");
  // Verify is not given the secret and VerifySignature is not given the keys, so a caller that
  // wants both answers has to ask for both.
  EXPECT_EQ(errorText(env->VerifySignature(secret)), "");
  EXPECT_EQ(errorText(env->VerifySignature("other")),
            "runtime bundle signature verification failed");

  const Json good = Json::parse(signedText);
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> changes = {
      {"server display name", [](Json& j) { j["server"]["display_name"] = "Amsterdam 2"; }},
      {"connect time-out", [](Json& j) { j["policy"]["connect_timeout_ms"] = 15001; }},
      {"xray spider path", [](Json& j) { j["xray"]["spider_x"] = "/a"; }},
      {"added member", [](Json& j) { j["extra"] = 1; }},
      {"session id", [](Json& j) { j["session_id"] = "rt-xray-native-0002"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    Json j = good;
    change(j);
    auto changed = parseRuntimeBundle(j.dump());
    ASSERT_TRUE(changed.has_value()) << errorText(changed);
    EXPECT_EQ(errorText(runtimeauth::Verify(changed->authenticityJSON, signer().keys)), kInvalid);
    EXPECT_EQ(errorText(changed->VerifySignature(secret)),
              "runtime bundle signature verification failed");
  }
  // A new HMAC value without a new Ed25519 signature fails authenticity.
  Json j = good;
  // The HMAC block is part of what Ed25519 signs, so changing one character of it is enough
  // although no other member moves.
  j["signature"]["value"] = "A" + j["signature"]["value"].get<std::string>().substr(1);
  auto reSigned = parseRuntimeBundle(j.dump());
  ASSERT_TRUE(reSigned.has_value());
  EXPECT_EQ(errorText(runtimeauth::Verify(reSigned->authenticityJSON, signer().keys)), kInvalid);
}

TEST(RuntimeSignature, AlgorithmAndValueForms) {
  const std::string secret = "s3cret";
  const Json good = Json::parse(signer().sign(fixture("bundles/amneziawg.json"), secret));
  const std::string value = good["signature"]["value"];
  struct Case {
    std::string name, alg, value, want;
  };
  // Blanks around alg and value are ignored and alg may be in lower case, but an added = is
  // refused. For an unknown algorithm the message quotes alg as it came, untrimmed and with its
  // line break escaped.
  const std::vector<Case> cases = {
      {"as signed", "HS256", value, ""},
      {"lower-case alg with blanks", " hs256 ", value, ""},
      {"value with blanks around", "HS256", "\t" + value + " ", ""},
      {"padded value", "HS256", value + "=", "runtime bundle signature verification failed"},
      {"other algorithm", "HS512\n", value, "unsupported runtime signature algorithm \"HS512\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = good;
    // The HMAC does not cover its own block, so the expected value stays the same. The Ed25519
    // signature does cover it and no longer fits these bundles.
    j["signature"] = {{"alg", c.alg}, {"value", c.value}};
    auto env = parseRuntimeBundle(j.dump());
    ASSERT_TRUE(env.has_value()) << errorText(env);
    EXPECT_EQ(errorText(env->VerifySignature(secret)), c.want);
  }
}

}  // namespace
}  // namespace desktopruntime
