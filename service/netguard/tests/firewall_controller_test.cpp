/*
 * Checks how a firewall controller turns one profile into backend work and how it numbers each
 * attempt. Two recording backends stand in for the engine: one takes a whole profile in a single
 * call, the other gets a removal followed by one call per rule. A last test runs the platform
 * controller against simulated adapters and filters kept in a temporary directory, where the
 * tunnel adapter must exist before a profile can be applied.
 */
#include "service/netguard/firewall_controller.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "service/netguard/kill_switch_profile.hpp"
#include "service/netguard/tests/env_guard.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace qm::netguard {
namespace {

// A backend with only the rule-by-rule operations.
class RuleBackend : public firewallBackend {
 public:
  Status AddRule(const Context&, const WFPFilterRule& rule, std::uint64_t generation) override {
    // The generation is logged with the name so a test can see that the rules of one apply share
    // one number.
    calls.push_back("add " + rule.Name + " " + std::to_string(generation));
    return {};
  }
  Status RemoveAll(const Context&) override {
    calls.push_back("remove");
    if (removeErr) return fail(removeErr);
    return {};
  }
  std::vector<std::string> calls;
  Error removeErr;
};

// The controller is given this through the same constructor as RuleBackend, and the extra
// interface is what leads it to hand over the whole profile at once.
class BatchBackend final : public RuleBackend, public batchFirewallBackend {
 public:
  Status ApplyProfile(const Context&, const KillSwitchProfile&, std::uint64_t generation) override {
    generations.push_back(generation);
    return {};
  }
  std::vector<std::uint64_t> generations;
};

// The rules carry names only; with no addresses or ports in them, the endpoint fields alone decide
// whether the profile is accepted.
KillSwitchProfile validProfile() {
  KillSwitchProfile p;
  p.EndpointIPs = {"203.0.113.9"};
  p.EndpointPort = 443;
  p.Rules.resize(2);
  p.Rules[0].Name = "a";
  p.Rules[1].Name = "b";
  return p;
}

TEST(ServiceOwnedFirewallController, GenerationsMoveOnlyForCheckedProfiles) {
  auto backend = std::make_shared<BatchBackend>();
  serviceOwnedFirewallController controller(backend, 1000);
  const Context ctx;

  auto refused = validProfile();
  refused.EndpointPort = 0;
  auto st = controller.Apply(ctx, refused);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid firewall endpoint port");
  // A refused profile must not use up a number: the counter stays at 1000, so the next two applies
  // get 1001 and 1002.
  EXPECT_EQ(controller.generation(), 1000u);
  EXPECT_TRUE(backend->generations.empty());

  ASSERT_TRUE(controller.Apply(ctx, validProfile()));
  ASSERT_TRUE(controller.Apply(ctx, validProfile()));
  EXPECT_EQ(backend->generations, (std::vector<std::uint64_t>{1001, 1002}));

  EXPECT_EQ(controller.Installed(ctx).error().text(),
            "firewall backend cannot report installed rules");
  EXPECT_EQ(controller.InspectProtection(ctx).error().text(),
            "firewall backend cannot report installed rules");

  // The seed is read before and after construction, so the controller's own starting value must
  // lie between the two readings.
  const auto before = firewallGenerationSeed();
  auto fresh = newPlatformFirewallController("/nonexistent-sim");
  EXPECT_GE(fresh->generation(), before);
  EXPECT_LE(fresh->generation(), firewallGenerationSeed());
}

TEST(ServiceOwnedFirewallController, BackendsWithoutBatchGetACleanSlateThenEachRule) {
  auto backend = std::make_shared<RuleBackend>();
  serviceOwnedFirewallController controller(backend, 5);
  const Context ctx;
  ASSERT_TRUE(controller.Apply(ctx, validProfile()));
  // Starting from 5, the first apply takes generation 6 and stamps it on both rules.
  EXPECT_EQ(backend->calls, (std::vector<std::string>{"remove", "add a 6", "add b 6"}));
  backend->removeErr = Error("engine busy");
  auto st = controller.Apply(ctx, validProfile());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "clean stale firewall rules before apply: engine busy");
}

TEST(PlatformFirewallController, ArmsAndRemovesTheKillSwitchInTheSimulation) {
  platform::testing::TempDir dir;
  // Declared after dir and so destroyed before it, which restores the variable while the directory
  // object still exists.
  testing::EnvGuard env;
  env.set("QUELLMARK_SIM_DIR", dir.path().native());
  const auto xray = dir.path() / "xray.exe";
  { std::ofstream(xray) << "x"; }

  desktopruntime::runtimeBundleEnvelope env2;
  env2.Protocol = "xray.reality";
  env2.Routing.mode = "full_tunnel";
  env2.Server.ServerID = "s";
  env2.Server.BootstrapIPs = {"203.0.113.9"};
  env2.Server.Port = 443;
  auto profile = compileKillSwitchProfile(&env2, {}, xray.native());
  ASSERT_TRUE(profile);

  auto controller = newPlatformFirewallController(platform::simulationDirectory("/unused"));
  const Context ctx;
  auto st = controller->Apply(ctx, *profile);
  ASSERT_FALSE(st) << "the tunnel adapter does not exist yet";
  EXPECT_TRUE(
      st.error().text().starts_with("resolve required WFP tunnel interface \"quellmark0\": "))
      << st.error().text();

  platform::SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", "quellmark0", "Tunnel", 12, 0x99, true, {}}));
  ASSERT_TRUE(controller->Apply(ctx, *profile));
  auto inspection = controller->InspectProtection(ctx);
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->complete);
  EXPECT_GT(inspection->enabledFilters, 0);
  EXPECT_EQ(controller->Installed(ctx), true);

  ASSERT_TRUE(controller->Remove(ctx));
  EXPECT_EQ(controller->Installed(ctx), false);
  // Reads the engine state directly, so removal is proved without relying on the controller's own
  // answer, and the provider must be gone as well as the filters.
  platform::SimulatedFilterEngineControl control(dir.path());
  EXPECT_TRUE(control.filters()->empty());
  EXPECT_TRUE(control.providers()->empty());
}

}  // namespace
}  // namespace qm::netguard
