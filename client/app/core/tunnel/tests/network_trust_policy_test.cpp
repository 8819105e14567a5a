/*
 * Checks how physical network snapshots, trusted identities and the auto-connect policy are read
 * from JSON, compared, written back and turned into a decision. Small builders make JSON for
 * profiles, SSIDs and an Ethernet snapshot, and further helpers run that JSON through the readers
 * and flatten the outcome to a short string, so that one table can hold cases of quite different
 * kinds. A second test pins the exact JSON forms, equality and hashing, and the log texts that
 * leave ids out. The tests share no mutable state, so their order does not matter.
 */
#include "client/app/core/tunnel/physical_network_snapshot.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::client::tunnel {
namespace {

using nlohmann::json;

// Lower case and without padding, which is the spelling the reader accepts. The upper-case and
// space-padded spellings of this same GUID are dropped in the table below.
const char* kProfile = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The platform is a parameter so that a case can pair this kind with a platform it does not belong
// to: with "android" the reader rejects the identity.
json profile(const std::string& id, const std::string& platform = "windows") {
  return json{{"platform", platform}, {"kind", "windowsProfile"}, {"id", id}};
}

// The id is the base64 form of the SSID's raw bytes, not its text. Length and encoding rules
// therefore apply to the decoded bytes.
json ssid(const std::string& id, const std::string& platform = "android") {
  return json{{"platform", platform}, {"kind", "wifiSsid"}, {"id", id}};
}

// What reading an identity keeps: "none", or its id and label.
std::string kept(const json& value) {
  // The reader answers an empty optional for an identity it rejects; it does not throw.
  const auto identity = NetworkIdentity::fromJson(value);
  if (!identity) return "none";
  // A missing label shows as "-", so an unlabelled profile gives its id followed by "|-". That
  // keeps a dropped label apart from a dropped identity.
  return identity->id.toStdString() + "|" +
         identity->label.value_or(QStringLiteral("-")).toStdString();
}

// A Windows Ethernet network on a host that monitors and validates.
json windowsEthernet(bool available = true, bool validated = true) {
  // Both capabilities are on, so the validated flag counts: with false a listed network gives
  // "awaitingValidation" instead of "trusted". The attachment key is put together from platform,
  // type and attachment_id, here "windows:ethernet:adapter:profile".
  return json{
      {"platform", "windows"},
      {"type", "ethernet"},
      {"attachment_id", "adapter:profile"},
      {"identity", profile(kProfile)},
      {"available", available},
      {"validated", validated},
      {"captive_portal", false},
      {"capabilities", {{"monitoring_supported", true}, {"internet_validation_supported", true}}}};
}

NetworkTrustPolicy policyOf(const json& trusted) {
  // Version 1 is required, because a policy with another version or none reads as empty. Ethernet
  // is in the auto-connect list, so an Ethernet network missing from the trusted list gives
  // "connect".
  return NetworkTrustPolicy::fromJson(
      json{{"version", 1}, {"auto_connect_on", {"ethernet", "wifi"}}, {"trusted", trusted}});
}

// With enabled false the answer is "disabled" even on a listed, validated network.
std::string decision(const NetworkTrustPolicy& policy, const json& snapshot, bool enabled = true) {
  return name(policy.evaluate(PhysicalNetworkSnapshot::fromJson(snapshot), enabled)).toStdString();
}

// Answers a word instead of a bool so that it fits the string columns of the case table.
std::string blocks(const json& suppression, const json& snapshot) {
  return NetworkAutoConnectSuppression::fromJson(suppression)
                 .blocks(PhysicalNetworkSnapshot::fromJson(snapshot))
             ? "blocks"
             : "passes";
}

// The actual values are all computed while the table is built, and the loop at the end just
// compares them. An exception in one expression therefore ends the test before a single case is
// compared.
TEST(NetworkTrustPolicyTest, EdgeCases) {
  // It has no version on purpose and serves as the missing-version case itself. Both lists are
  // filled, so an empty result can only come from the version check. json::array keeps the
  // one-entry lists arrays, as bare braces around a single value are ambiguous in this library.
  const json filled = {{"auto_connect_on", json::array({"wifi"})},
                       {"trusted", json::array({profile(kProfile)})}};
  json version2 = filled;
  version2["version"] = 2;
  const json listed = json::array({profile(kProfile)});
  // The capability for internet validation is absent, which reads as unsupported. On such a host
  // validated=false does not hold trust back, unlike on the Windows snapshot above.
  json noValidation = json{{"platform", "android"},
                           {"type", "wifi"},
                           {"attachment_id", "wlan0"},
                           {"identity", ssid("SG9tZQ==")},
                           {"available", true},
                           {"validated", false},
                           {"capabilities", json::object({{"monitoring_supported", true}})}};
  json otherKey = windowsEthernet();
  // Only the attachment differs; the identity stays that of kProfile. A suppression bound to the
  // first key must let this snapshot pass.
  otherKey["attachment_id"] = "adapter:other";
  json noKey = windowsEthernet();
  // Leaves nothing to compare with a stored key. The suppression then blocks, so doubt counts
  // against connecting automatically.
  noKey.erase("attachment_id");
  // The attachment id contains a colon of its own, so the key is to be compared whole and cannot
  // be split back into three parts.
  const json keyed = {{"version", 1}, {"attachment_key", "windows:ethernet:adapter:profile"}};
  const std::string zeros = "00000000-0000-0000-0000-000000000000";
  const std::string upper = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // Dereferenced without a check, so kProfile must stay an id that the reader accepts.
  const NetworkIdentity a = *NetworkIdentity::fromJson(profile(kProfile));
  // Differs from a in the label alone, to tell sameNetwork, which ignores labels, from operator==,
  // which counts them.
  NetworkIdentity labelled = a;
  labelled.label = QStringLiteral("Office");

  // The two texts are owned strings because most of the values come from temporaries.
  struct Case {
    const char* what;
    std::string actual;
    std::string expected;
  };
  // The SSID limit is 32 decoded bytes: 32 times 'x' is kept, 33 times is dropped. Android reports
  // the text "<unknown ssid>" when it withholds the name, so it must not count as an identity. A
  // record of version 2 loses its key and behaves like a keyless one, which blocks even the
  // attachment its key does not name.
  const Case cases[] = {
      {"version 2 reads empty", NetworkTrustPolicy::fromJson(version2).toJson().dump(),
       R"({"version":1,"auto_connect_on":[],"trusted":[]})"},
      {"version missing reads empty", NetworkTrustPolicy::fromJson(filled).toJson().dump(),
       R"({"version":1,"auto_connect_on":[],"trusted":[]})"},
      {"only the three types, once, sorted on writing",
       NetworkTrustPolicy::fromJson(
           json{{"version", 1}, {"auto_connect_on", {"other", "none", "wifi", "wifi", 3}}})
           .toJson()
           .dump(),
       R"({"version":1,"auto_connect_on":["wifi"],"trusted":[]})"},
      {"types sort by name on writing",
       NetworkTrustPolicy(
           {PhysicalNetworkType::wifi, PhysicalNetworkType::mobile, PhysicalNetworkType::ethernet},
           {})
           .toJson()["auto_connect_on"]
           .dump(),
       R"(["ethernet","mobile","wifi"])"},
      {"upper-case GUID dropped", kept(profile(upper)), "none"},
      {"padded GUID dropped", kept(profile(" " + std::string(kProfile) + " ")), "none"},
      {"all-zero GUID dropped", kept(profile(zeros)), "none"},
      {"invalid profiles dropped on reading, order kept",
       policyOf(json::array({profile(upper), ssid("SG9tZQ=="), profile(zeros), profile(kProfile)}))
           .toJson()["trusted"]
           .dump(),
       R"([{"platform":"android","kind":"wifiSsid","id":"SG9tZQ=="},)"
       R"({"platform":"windows","kind":"windowsProfile","id":")" +
           std::string(kProfile) + R"("}])"},
      {"invalid profiles left out on writing",
       NetworkTrustPolicy({}, {NetworkIdentity{QStringLiteral("windows"),
                                               NetworkIdentityKind::windowsProfile,
                                               QString::fromStdString(upper),
                                               {}},
                               a})
                   .toJson()["trusted"]
                   .size() == 1
           ? "one"
           : "more",
       "one"},
      {"profile on android invalid", kept(profile(kProfile, "android")), "none"},
      {"ssid on windows invalid", kept(ssid("SG9tZQ==", "windows")), "none"},
      {"ssid of 32 bytes valid", kept(ssid(QByteArray(32, 'x').toBase64().toStdString())),
       QByteArray(32, 'x').toBase64().toStdString() + "|-"},
      {"ssid of 33 bytes invalid", kept(ssid(QByteArray(33, 'x').toBase64().toStdString())),
       "none"},
      {"ssid without padding invalid", kept(ssid("SG9tZQ")), "none"},
      {"ssid not UTF-8 invalid", kept(ssid(QByteArray("\xff\xfe").toBase64().toStdString())),
       "none"},
      {"unknown ssid invalid", kept(ssid(QByteArray("<unknown ssid>").toBase64().toStdString())),
       "none"},
      {"numeric label dropped, identity kept",
       kept(json{
           {"platform", "windows"}, {"kind", "windowsProfile"}, {"id", kProfile}, {"label", 7}}),
       std::string(kProfile) + "|-"},
      {"listed profile trusted", decision(policyOf(listed), windowsEthernet()), "trusted"},
      {"unlisted profile connects", decision(policyOf(json::array()), windowsEthernet()),
       "connect"},
      {"not validated awaits validation", decision(policyOf(listed), windowsEthernet(true, false)),
       "awaitingValidation"},
      {"not available unavailable", decision(policyOf(listed), windowsEthernet(false)),
       "unavailable"},
      {"switched off disabled", decision(policyOf(listed), windowsEthernet(), false), "disabled"},
      {"monitoring-only host trusts unvalidated Wi-Fi",
       PhysicalNetworkSnapshot::fromJson(noValidation).canTrust() ? "can" : "cannot", "can"},
      {"monitoring-only host: listed Wi-Fi trusted",
       decision(policyOf(json::array({ssid("SG9tZQ==")})), noValidation), "trusted"},
      {"unknown snapshot disabled",
       name(NetworkTrustPolicy({PhysicalNetworkType::wifi, PhysicalNetworkType::mobile,
                                PhysicalNetworkType::ethernet},
                               {a})
                .evaluate(PhysicalNetworkSnapshot::unknown(), true))
           .toStdString(),
       "disabled"},
      {"keyed suppression blocks the same key", blocks(keyed, windowsEthernet()), "blocks"},
      {"keyed suppression passes another key", blocks(keyed, otherKey), "passes"},
      {"keyless suppression blocks all", blocks(json{{"version", 1}}, otherKey), "blocks"},
      {"snapshot without key always blocked", blocks(keyed, noKey), "blocks"},
      {"key of another version ignored",
       blocks(json{{"version", 2}, {"attachment_key", "windows:ethernet:adapter:other"}}, otherKey),
       "blocks"},
      {"same key, other identity passes",
       blocks(json{{"version", 1},
                   {"attachment_key", "windows:ethernet:adapter:profile"},
                   {"identity", profile("1f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")}},
              windowsEthernet()),
       "passes"},
      {"labels differ: same network", a.sameNetwork(labelled) ? "same" : "other", "same"},
      {"labels differ: not equal", a == labelled ? "equal" : "unequal", "unequal"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
}

// The written JSON carries the ids, while the toString texts name just the platform, the type or
// kind and the availability.
TEST(NetworkTrustPolicyTest, JsonFormsAndTextsKeepIdsOut) {
  const auto snapshot = PhysicalNetworkSnapshot::fromJson(windowsEthernet());
  EXPECT_EQ(snapshot.attachmentKey(), QStringLiteral("windows:ethernet:adapter:profile"));
  EXPECT_EQ(snapshot.toString(),
            QStringLiteral("PhysicalNetworkSnapshot(windows, ethernet, available=true)"));
  EXPECT_EQ(snapshot.identity->toString(),
            QStringLiteral("NetworkIdentity(windows, windowsProfile)"));

  NetworkIdentity labelled = *snapshot.identity;
  labelled.label = QStringLiteral("Office");
  // The identity goes in with a label, but the expected text has none: a suppression does not
  // write labels.
  const NetworkAutoConnectSuppression record{snapshot.attachmentKey(), labelled};
  EXPECT_EQ(record.toJson().dump(),
            R"({"version":1,"attachment_key":"windows:ethernet:adapter:profile",)"
            R"("identity":{"platform":"windows","kind":"windowsProfile","id":")" +
                std::string(kProfile) + R"("}})");
  // Without a key the record writes an explicit null and leaves the identity out altogether.
  EXPECT_EQ(NetworkAutoConnectSuppression{}.toJson().dump(),
            R"({"version":1,"attachment_key":null})");
  const json written = json::parse(record.toJson().dump());
  // Reading back cannot restore the label, so the expected record uses the unlabelled identity of
  // the snapshot.
  EXPECT_EQ(NetworkAutoConnectSuppression::fromJson(written),
            (NetworkAutoConnectSuppression{record.attachmentKey, *snapshot.identity}));

  // Unlike a suppression, a policy does write labels, so "Office" survives the way through JSON.
  const NetworkTrustPolicy policy = policyOf(json::array({json::parse(labelled.toJson().dump())}));
  EXPECT_EQ(NetworkTrustPolicy::fromJson(json::parse(policy.toJson().dump())), policy);
  EXPECT_EQ(policy.trusted().front().label, QStringLiteral("Office"));
  // The types are given in the opposite order from policyOf. They form a set, so the order affects
  // neither equality nor the hash, and equal policies must hash alike.
  const NetworkTrustPolicy reordered({PhysicalNetworkType::wifi, PhysicalNetworkType::ethernet},
                                     policy.trusted());
  EXPECT_EQ(reordered, policy);
  EXPECT_EQ(reordered.hash(), policy.hash());
  // An argument of {} means "keep the present value", while an empty list is a value and replaces
  // the old one. Mixing the two up would either wipe the types or keep the trusted networks.
  EXPECT_EQ(policy.copyWith({}, QList<NetworkIdentity>{}).autoConnectOn(), policy.autoConnectOn());
  EXPECT_TRUE(policy.copyWith({}, QList<NetworkIdentity>{}).trusted().isEmpty());
  // An empty set passed as a value clears the types, hence the inequality.
  EXPECT_NE(policy.copyWith(std::set<PhysicalNetworkType>{}), policy);

  json android = windowsEthernet();
  // The identity remains a Windows profile; the canTrust check below depends on that mismatch.
  android["platform"] = "android";
  android["capabilities"] = json::object({{"needs_location_for_wifi_identity", true}});
  EXPECT_TRUE(PhysicalNetworkSnapshot::fromJson(android).androidNeedsLocationForSsid());
  // An absent permission flag counts as not granted, so the first check is true and this flag
  // alone turns it to false.
  android["capabilities"]["location_permission_granted"] = true;
  EXPECT_FALSE(PhysicalNetworkSnapshot::fromJson(android).androidNeedsLocationForSsid());
  // The profile's platform differs from the snapshot's, so nothing is trusted.
  EXPECT_FALSE(PhysicalNetworkSnapshot::fromJson(android).canTrust());
  json unknownType = windowsEthernet();
  // A type the reader does not know becomes other instead of failing the whole snapshot.
  unknownType["type"] = "satellite";
  EXPECT_EQ(PhysicalNetworkSnapshot::fromJson(unknownType).type, PhysicalNetworkType::other);
}

}  // namespace
}  // namespace qm::client::tunnel
