/*
 * Pins down, as plain text in and text out, the functions that prepare a core configuration and
 * process environment for a local control channel and compare two configurations. The
 * configuration tests start from the small document compiled() builds, edit or dump it, and mostly
 * compare the result as parsed JSON. The kControl endpoint feeds both the inbound expected in the
 * configuration and the proxy address expected in the environment, so those expectations change
 * together. No process is started and no port is opened.
 */
#include "service/engine/core_control.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qm::engine {
namespace {

using nlohmann::json;

// The environment test spells out this name, password and port again inside one expected string,
// so a change here has to be repeated there.
const compiler::SOCKSEndpoint kControl{
    .Port = 41000, .Username = "aaaaaaaaaaaaaaaaaaaaaaaa", .Password = "bbbbbbbbbbbbbbbbbbbbbbbb"};

// Builds a fresh document per call, so a test may edit its copy. Positions matter: later checks
// take the proxy as outbound 0, the direct one as outbound 1, and the catch-all rule as the last
// rule.
json compiled() {
  return json::parse(R"({
    "inbounds": [{"tag": "tun-in", "protocol": "tun"}],
    "outbounds": [{"tag": "proxy", "protocol": "vless"}, {"tag": "direct", "protocol": "freedom"}],
    "routing": {"rules": [{"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
                          {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}]}
  })");
}

TEST(AddCoreControlTest, AddsTheChannelAndRenamesTheProxy) {
  for (bool keep : {false, true}) {
    auto added = addCoreControl(compiled().dump(), kControl, keep, "proxy-b5-0");
    ASSERT_TRUE(added) << added.error().text();
    const json doc = json::parse(*added);
    EXPECT_EQ(doc["api"],
              (json{{"tag", "quellmark-core-control"},
                    {"services", {"HandlerService", "RoutingService", "StatsService"}}}));
    EXPECT_EQ(doc["stats"], json::object());
    // The control inbound is appended, so tun-in keeps index 0. The extra braces around user and
    // pass make accounts an array holding one object.
    EXPECT_EQ(
        doc["inbounds"].back(),
        (json{{"tag", "quellmark-core-control"},
              {"listen", "127.0.0.1"},
              {"port", 41000},
              {"protocol", "http"},
              {"settings",
               {{"accounts", {{{"user", kControl.Username}, {"pass", kControl.Password}}}}}}}));
    std::vector<std::string> tags;
    for (const auto& o : doc["outbounds"]) tags.push_back(o["tag"]);
    // Xray sends traffic that matches no rule to the first outbound. With keep true that stays the
    // renamed proxy; with keep false a blackhole entry goes in front, so unmatched traffic is
    // dropped instead of proxied.
    if (keep) {
      EXPECT_EQ(tags, (std::vector<std::string>{"proxy-b5-0", "direct"}));
    } else {
      EXPECT_EQ(tags,
                (std::vector<std::string>{"quellmark-default-block", "proxy-b5-0", "direct"}));
      EXPECT_EQ(doc["outbounds"][0]["protocol"], "blackhole");
    }
    // Rules are tried in order. The control rule has to come first, or the catch-all tcp,udp rule
    // would send control requests out through the proxy. The two original rules move from 0 and 1
    // to 1 and 2.
    const auto& rules = doc["routing"]["rules"];
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0], (json{{"type", "field"},
                              {"inboundTag", {"quellmark-core-control"}},
                              {"outboundTag", "quellmark-core-control"}}));
    EXPECT_EQ(rules[1]["outboundTag"], "direct");
    // The rule follows the rename; with the old tag it would point at an outbound that no longer
    // exists.
    EXPECT_EQ(rules[2]["outboundTag"], "proxy-b5-0");
    // Two-space indentation, members in key order.
    EXPECT_EQ(*added, doc.dump(2));
  }
}

TEST(AddCoreControlTest, KeepsAnExistingStatsBlockAndRefusesBadInput) {
  json withStats = compiled();
  withStats["stats"] = {{"kept", true}};
  auto added = addCoreControl(withStats.dump(), kControl, true, "proxy");
  ASSERT_TRUE(added);
  EXPECT_EQ(json::parse(*added)["stats"], (json{{"kept", true}}));

  // Ports 0 and 65536 lie just outside the valid range. The missing-credential cases use 1 and
  // 65535, the ends of that range, so the empty field alone explains their refusal.
  const struct {
    const char* name;
    compiler::SOCKSEndpoint endpoint;
    std::string doc;
    std::string want;  // empty: any error
  } cases[] = {
      {"port 0", {0, "u", "p"}, compiled().dump(), "invalid core control endpoint"},
      {"port 65536", {65536, "u", "p"}, compiled().dump(), "invalid core control endpoint"},
      {"no user", {1, "", "p"}, compiled().dump(), "invalid core control endpoint"},
      {"no password", {65535, "u", ""}, compiled().dump(), "invalid core control endpoint"},
      {"not JSON", kControl, "{", ""},
      {"no inbounds", kControl, R"({"outbounds":[],"routing":{"rules":[]}})", ""},
      {"no rules", kControl, R"({"inbounds":[],"outbounds":[],"routing":{}})", ""},
      {"entry not an object", kControl, R"({"inbounds":[],"outbounds":[1],"routing":{"rules":[]}})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = addCoreControl(c.doc, c.endpoint, false, "proxy-b5-0");
    ASSERT_FALSE(r) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
}

TEST(CoreControlEnvironmentTest, LeavesExactlyOneProxyVariable) {
  // Proxy names match in any letter case and as whole names, so HTTP_PROXY_USER stays. The gRPC
  // names go by the prefix with its underscore, so Grpc_x goes and GRPCX stays.
  const std::vector<std::string> env = {"PATH=/bin",
                                        "http_proxy=http://corp:3128",
                                        "Https_Proxy=http://x",
                                        "ALL_PROXY=socks5://y",
                                        "no_proxy=localhost",
                                        "Grpc_x=1",
                                        "GRPC_TRACE=all",
                                        "GRPCX=kept",
                                        "HOME=/root",
                                        "HTTP_PROXY_USER=kept"};
  const auto out = coreControlEnvironment(env, kControl);
  // Kept entries hold their order and the new variable comes last. Its URL scheme is http because
  // the control inbound speaks that protocol.
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/bin", "GRPCX=kept", "HOME=/root",
                                           "HTTP_PROXY_USER=kept",
                                           "HTTPS_PROXY=http://aaaaaaaaaaaaaaaaaaaaaaaa:"
                                           "bbbbbbbbbbbbbbbbbbbbbbbb@127.0.0.1:41000"}));
}

TEST(SameRetainedCoreConfigTest, ComparesAllButRoutingAndTheProxy) {
  const std::string base = compiled().dump();
  auto with = [&](auto edit) {
    json d = compiled();
    edit(d);
    return d.dump();
  };
  const struct {
    const char* name;
    std::string other;
    bool same;
  } cases[] = {
      {"identical, other layout", compiled().dump(2), true},
      {"other routing", with([](json& d) {
         d["routing"] = {{"rules", json::array()}};
       }),
       true},
      {"no routing", with([](json& d) { d.erase("routing"); }), true},
      {"other proxy server", with([](json& d) {
         // The entry tagged "proxy" may differ in content. Once it is renamed, as in a later case,
         // it no longer counts as that entry and the comparison fails.
         d["outbounds"][0]["settings"] = {{"address", "203.0.113.1"}};
       }),
       true},
      {"other direct outbound", with([](json& d) { d["outbounds"][1]["protocol"] = "blackhole"; }),
       false},
      {"outbounds reordered", with([](json& d) {
         d["outbounds"].push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
         std::swap(d["outbounds"][1], d["outbounds"][2]);
       }),
       false},
      {"other inbound", with([](json& d) { d["inbounds"][0]["tag"] = "tun-2"; }), false},
      {"renamed proxy is retained", with([](json& d) { d["outbounds"][0]["tag"] = "proxy-b5-0"; }),
       false},
      {"not JSON", "{", false},
      {"not an object", "[]", false},
  };
  for (const auto& c : cases) {
    // Both argument orders are tried, so the answer must be symmetric and unreadable input on
    // either side must give false.
    EXPECT_EQ(sameRetainedCoreConfig(base, c.other), c.same) << c.name;
    EXPECT_EQ(sameRetainedCoreConfig(c.other, base), c.same) << c.name;
  }
}

}  // namespace
}  // namespace qm::engine
