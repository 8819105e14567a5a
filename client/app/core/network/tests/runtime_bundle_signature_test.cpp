// The bundle text the client hands on must still verify in the tunnel
// service, which checks the signed payload against the members as written.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/core/network/runtime_bundle_response.hpp"
#include "common/json/json.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::client::network {
namespace {

using Json = nlohmann::ordered_json;

// Numbers a general JSON writer re-formats (1.0, 1e3, 0.10, -0), escapes, a
// repeated member and members out of order.
constexpr const char* kBundle = R"({
  "zeta": {"weights": [1.0, 1e3, 0.10, -0], "ratio": 2.50},
  "schema": "quellmark.runtime.v1",
  "session_id": "sess-\u0031",
  "issued_at": "2025-01-01T00:00:00Z",
  "expires_at": "2025-01-02T00:00:00Z",
  "protocol": "amneziawg",
  "client_platform": "windows",
  "server": {"server_id": "de-1", "host": "de1.example.net", "port": 443.0},
  "note": "a\/b \"q\" \u00e9",
  "repeat": 1,
  "repeat": 1.0
})";

TEST(RuntimeBundleSignatureTest, HandedOnTextVerifiesAndAReformattedOneDoesNot) {
  const auto key = bundle_signer::generateKey();
  ASSERT_TRUE(key.has_value());
  bundle_signer::SigningOptions options;
  options.seed = key->seed;
  options.keyId = "test-key";
  const auto signedText = bundle_signer::signBundle(kBundle, options);
  ASSERT_TRUE(signedText.has_value()) << signedText.error().text();
  const runtimeauth::KeySet keys{{"test-key", key->publicKey}};
  ASSERT_TRUE(runtimeauth::Verify(*signedText, keys).has_value());

  const std::string reply = "{\"bundle\": " + *signedText + "}";
  auto source = qm::json::parse(reply);
  ASSERT_TRUE(source.has_value());
  const auto response = ClientRuntimeBundleResponse::fromJson(
      Json::parse(reply), source->root(), QStringLiteral("windows"), QStringLiteral("amneziawg"));
  const std::string handedOn = response.bundleJson().toStdString();
  const auto verified = runtimeauth::Verify(handedOn, keys);
  EXPECT_TRUE(verified.has_value()) << verified.error().text();

  // The same text through a general JSON writer no longer verifies.
  const std::string reformatted = Json::parse(*signedText).dump();
  EXPECT_FALSE(runtimeauth::Verify(reformatted, keys).has_value());
}

}  // namespace
}  // namespace qm::client::network
