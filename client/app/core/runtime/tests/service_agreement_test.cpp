// The client's pre-flight reading and the tunnel service's bundle parser must
// agree on the same signed text: what both accept they read as the same
// protocol, server and lane, and a bundle that breaks a rule both readers
// check is refused by both. (Rules the service checks only when it validates
// the mapped configuration are out of this comparison.)
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::client::runtime {
namespace {

using testing::Change;
using testing::edited;
using testing::errorText;

// A lane fixture exactly as the repository holds it: both readers must take
// it without edits.
Json fixture(const char* name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/testdata/bundles/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

std::string signedText(const Json& doc) {
  static const auto key = bundle_signer::generateKey();
  bundle_signer::SigningOptions options;
  options.seed = key->seed;
  options.keyId = "test-key";
  auto text = bundle_signer::signBundle(doc.dump(2), options);
  EXPECT_TRUE(text) << errorText(text);
  return text ? *text : std::string();
}

struct Lane {
  const char* fixture;
  const char* protocol;
  const char* execution;  // empty: none
};
const Lane kLanes[] = {
    {"xray-native.json", "xray.reality", "windows-xray-native"},
    {"xray-legacy.json", "xray.reality", "windows-xray-legacy"},
    {"amneziawg.json", "amneziawg", ""},
    {"smart-awg.json", "amneziawg", "xray-awg"},
};

TEST(ServiceAgreementTest, EveryLaneReadsAlikeOnBothSides) {
  for (const Lane& lane : kLanes) {
    SCOPED_TRACE(lane.fixture);
    const std::string text = signedText(fixture(lane.fixture));
    const auto service = desktopruntime::parseRuntimeBundle(text);
    ASSERT_TRUE(service) << errorText(service);
    const auto client = RuntimeConfig::fromJson(Json::parse(text));
    ASSERT_TRUE(client) << errorText(client);

    EXPECT_EQ(client->protocol().wireName().toStdString(), lane.protocol);
    EXPECT_EQ(service->Protocol, lane.protocol);
    EXPECT_EQ(client->server().serverId().toStdString(), service->Server.ServerID);
    EXPECT_EQ(client->server().host().toStdString(), service->Server.Host);
    EXPECT_EQ(client->server().port(), service->Server.Port);
    const std::string clientLane =
        client->execution() ? client->execution()->engine().toStdString() : std::string();
    const std::string serviceLane = service->Execution ? service->Execution->engine : std::string();
    EXPECT_EQ(clientLane, lane.execution);
    EXPECT_EQ(serviceLane, lane.execution);

    const auto again = RuntimeConfig::fromJson(client->toJson());
    ASSERT_TRUE(again) << errorText(again);
    EXPECT_EQ(*again, *client);
  }
}

TEST(ServiceAgreementTest, SharedRulesRefuseOnBothSides) {
  const Json xray = fixture("xray-native.json");
  const Json awg = fixture("smart-awg.json");
  struct Case {
    const Json* base;
    std::initializer_list<Change> changes;
  };
  const Case cases[] = {
      {&xray, {{"/schema", R"("quellmark.runtime.v2")"}}},
      {&xray, {{"/protocol", R"("wireguard")"}}},
      {&xray, {{"/expires_at", R"("2024-12-31T23:00:00Z")"}}},
      {&xray, {{"/issued_at", R"("2025-01-01T00:00:00")"}}},
      {&xray, {{"/server/port", "443.0"}}},
      {&xray, {{"/dns/allow_plaintext_fallback", "true"}}},
      {&xray, {{"/lane", R"("native")"}}},
      {&awg, {{"/awg/header_protection_key", R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")"}}},
      {&awg, {{"/awg/h2", "[1500, 2500]"}}},
      {&awg, {{"/awg/s4", "33"}}},
      {&awg, {{"/execution", "null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changes.begin()->path);
    const std::string text = signedText(edited(*c.base, c.changes));
    EXPECT_FALSE(desktopruntime::parseRuntimeBundle(text)) << "service accepted";
    EXPECT_FALSE(RuntimeConfig::fromJson(Json::parse(text))) << "client accepted";
  }
}

}  // namespace
}  // namespace qm::client::runtime
