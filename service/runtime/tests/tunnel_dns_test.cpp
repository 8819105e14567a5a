/*
 * Checks which DNS servers preferDNS picks for a runtime bundle envelope. A table pairs envelopes,
 * built by a small helper, with the exact server list expected, and one loop compares them. Order
 * and spacing count, because the lists are compared as strings.
 */
#include "service/runtime/tunnel_dns.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/runtime_bundle.hpp"

namespace desktopruntime {
namespace {

using Servers = std::vector<std::string>;

runtimeBundleEnvelope envelope(std::string protocol, std::string mode, std::string engine,
                               Servers servers, Servers awgDNS) {
  runtimeBundleEnvelope env;
  env.Protocol = std::move(protocol);
  env.Routing.mode = std::move(mode);
  // An empty engine leaves Execution at its default, so those rows depend on protocol and mode
  // alone.
  if (!engine.empty()) env.Execution = {"quellmark.runtime-execution.v1", std::move(engine), ""};
  env.DNS.servers = std::move(servers);
  // With no awgDNS the AWG section is not created at all.
  if (!awgDNS.empty()) env.AWG.emplace().DNS = std::move(awgDNS);
  return env;
}

TEST(PreferDNS, ChoosesBundleServersThenAWGServersThenPublicResolvers) {
  const Servers publicResolvers = {"1.1.1.1", "9.9.9.9"};
  struct Case {
    std::string name;
    runtimeBundleEnvelope env;
    Servers want;
  };
  const Case cases[] = {
      {"bundle servers win, unchanged",
       envelope("amneziawg", "full_tunnel", "", {" 10.0.0.1", "local"}, {"10.9.0.1"}),
       {" 10.0.0.1", "local"}},
      {"in-process AmneziaWG falls back to its own servers",
       envelope("amneziawg", "full_tunnel", "", {}, {"10.9.0.1", "10.9.0.2"}),
       {"10.9.0.1", "10.9.0.2"}},
      {"in-process AmneziaWG without servers stays empty",
       envelope("amneziawg", "", "", {}, {}),
       {}},
      {"Smart AWG runs on the routing core",
       envelope("amneziawg", "smart_tunnel", "xray-awg", {}, {"10.9.0.1"}), publicResolvers},
      {"Xray", envelope("xray.reality", "full_tunnel", "", {}, {}), publicResolvers},
      {"WireGuard", envelope("wireguard", "private_profile", "", {}, {}), publicResolvers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(preferDNS(&c.env), c.want);
  }
  // A null envelope yields an empty list, not the public resolvers.
  EXPECT_TRUE(preferDNS(nullptr).empty());
}

}  // namespace
}  // namespace desktopruntime
