/*
 * Checks the WFP backend, and the functions that judge its filters, against a simulated machine
 * kept under a temporary folder. The backend changes that machine through system, while control
 * reaches the same one from the side: it lists objects, plants foreign filters, makes chosen calls
 * fail, watches operations and plays a reboot. Filter names end in a generation such as " [7]"; an
 * apply adds the new generation first and removes the stale ones after. The two table tests call
 * the judging functions on hand-built lists, without a backend.
 */
#include "service/netguard/wfp_backend.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tests/child_test.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard {
namespace {

using platform::Guid;
using platform::WfpAction;
using platform::WfpCondition;
using platform::WfpDataType;
using platform::WfpFilter;
using platform::WfpMatch;
namespace wfp = platform::wfp;

// The simulated machine under a test's root.
WfpSystem simulatedWfpSystem(const std::filesystem::path& root) {
  // Both parts use one root, so a second call with the same root, even in another process, works
  // on the same simulated machine.
  WfpSystem system;
  system.ipHelper = platform::makeSimulatedIpHelper(root);
  system.engine = platform::makeSimulatedFilterEngine(root);
  return system;
}

// Gives the path only. SetUp creates the file, and the child process relies on its parent having
// done so.
std::string engineImage(const std::filesystem::path& root) {
  return (root / "xray.exe").native();
}

// An engine profile: complete through the engine permits.
KillSwitchProfile engineProfile(const std::string& exe) {
  KillSwitchProfile p;
  p.EngineApplicationID = exe;
  p.EndpointIPs = {"203.0.113.9"};
  p.EndpointPort = 443;
  WFPFilterRule dhcp;
  dhcp.Name = "quellmark-killswitch-allow-dhcp";
  dhcp.Action = "allow";
  dhcp.Protocol = "udp";
  // The ports become separate filters: the failure test below expects an error that names the one
  // for port 68.
  dhcp.RemotePorts = {"67", "68"};
  WFPFilterRule engine;
  engine.Name = "quellmark-killswitch-allow-engine";
  engine.Action = "allow";
  engine.ApplicationID = exe;
  p.Rules = {dhcp, engine};
  return p;
}

class WfpBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system = simulatedWfpSystem(dir.path());
    exe = engineImage(dir.path());
    std::ofstream(exe) << "x";
  }
  // Observers capture locals of the test body by reference. A failed ASSERT leaves the body early,
  // so the observer is dropped here before it could be called with those locals gone.
  void TearDown() override { control.setObserver(nullptr); }

  KillSwitchProfile profile() const { return engineProfile(exe); }

  // A failed read is reported and gives an empty list, so callers do not dereference an error.
  std::vector<WfpFilter> installed() {
    auto f = control.filters();
    EXPECT_TRUE(f);
    return f ? *f : std::vector<WfpFilter>{};
  }

  // Members are initialised in the order they are declared, so dir has to stay ahead of control,
  // which takes its path.
  platform::testing::TempDir dir;
  WfpSystem system;
  std::string exe;
  platform::SimulatedFilterEngineControl control{dir.path()};
  Context ctx = Context::background();
};

// Sets both marks of ownership, the provider and the sublayer. The fresh key keeps two filters
// apart even when their names are the same.
WfpFilter ownedFilter(std::string name, Guid layer, WfpAction action, std::uint64_t weight,
                      std::vector<WfpCondition> conditions = {}) {
  WfpFilter f;
  f.key = *platform::newGuid();
  f.name = std::move(name);
  f.providerKey = kWFPProviderKey;
  f.layerKey = layer;
  f.sublayerKey = kWFPSublayerKey;
  f.weight = weight;
  f.action = action;
  f.conditions = std::move(conditions);
  return f;
}

// The four default blocks, outbound and inbound for IPv4 and IPv6, at weight 100 and without
// conditions. Their order matters: the table below changes entry 0, outbound IPv4, and entry 2,
// inbound IPv4, by index.
std::vector<WfpFilter> aleBlocks(std::string suffix = " [7]") {
  return {ownedFilter("quellmark-killswitch-block-outbound-ipv4" + suffix,
                      wfp::kLayerAleAuthConnectV4, WfpAction::Block, 100),
          ownedFilter("quellmark-killswitch-block-outbound-ipv6" + suffix,
                      wfp::kLayerAleAuthConnectV6, WfpAction::Block, 100),
          ownedFilter("quellmark-killswitch-block-inbound-ipv4" + suffix,
                      wfp::kLayerAleAuthRecvAcceptV4, WfpAction::Block, 100),
          ownedFilter("quellmark-killswitch-block-inbound-ipv6" + suffix,
                      wfp::kLayerAleAuthRecvAcceptV6, WfpAction::Block, 100)};
}

WfpCondition appId() {
  return {wfp::kConditionAleAppId, WfpMatch::Equal, {WfpDataType::ByteBlob, 0, 0, "x\0"}};
}

// The table takes permits at the default weight of 900 as complete, and also tries 945, which must
// not count.
WfpFilter enginePermit(Guid layer, std::string fam, std::uint64_t weight = 900) {
  return ownedFilter("quellmark-killswitch-allow-engine-" + fam + " [7]", layer, WfpAction::Permit,
                     weight, {appId()});
}

// NotEqual makes the filter block traffic on interfaces other than the one given by value. The
// name stays the same whatever the value, so the table tells a matching pair from a mismatched one
// by the condition alone.
WfpFilter physical(Guid layer, std::string fam, Guid field, WfpDataType type, std::uint64_t value) {
  return ownedFilter("quellmark-killswitch-block-physical-packet-quellmark0-1-" + fam + " [7]",
                     layer, WfpAction::Block, 100,
                     {{field, WfpMatch::NotEqual, {type, value, 0, {}}}});
}

TEST(HasCompleteQuellmarkWFPProtection, CompletenessTable) {
  // Takes base by value and appends to it, so each case owns its list and the last extra is
  // back(). The variants below rename that one, the IPv6 engine permit.
  auto with = [](std::vector<WfpFilter> extra, std::vector<WfpFilter> base = aleBlocks()) {
    for (auto& f : extra) base.push_back(std::move(f));
    return base;
  };
  const auto v4Engine = enginePermit(wfp::kLayerAleAuthConnectV4, "ipv4");
  const auto v6Engine = enginePermit(wfp::kLayerAleAuthConnectV6, "ipv6");
  auto defaultPacket = [](std::string fam, Guid layer) {
    return ownedFilter("quellmark-killswitch-block-outbound-" + fam + "-packet [7]", layer,
                       WfpAction::Block, 100);
  };
  auto conditioned = aleBlocks();
  // A condition narrows the block to part of the traffic, so inbound IPv4 is no longer blocked as
  // a whole.
  conditioned[2].conditions = {appId()};
  auto disabled = with({v4Engine, v6Engine});
  disabled[0].flags |= wfp::kFilterFlagDisabled;
  auto zero = with({v4Engine, v6Engine});
  zero.back().name = "quellmark-killswitch-allow-engine-ipv6 [0]";
  auto text = with({v4Engine, v6Engine});
  text.back().name = "quellmark-killswitch-allow-engine-ipv6 [x]";
  auto twoGenerations = with({v4Engine, v6Engine});
  // The other filters say 7 and this one says 8, as when an apply stopped halfway.
  twoGenerations.back().name = "quellmark-killswitch-allow-engine-ipv6 [8]";
  WfpFilter foreign =
      ownedFilter("someone else's filter", wfp::kLayerAleAuthConnectV4, WfpAction::Permit, 5);
  // With no provider and another sublayer, neither mark of ownership is left.
  foreign.providerKey.reset();
  foreign.sublayerKey = Guid{};

  struct Case {
    std::string name;
    std::vector<WfpFilter> filters;
    bool want;
  };
  // A complete set is the four blocks plus a second part covering both IP versions, all of one
  // generation. That part may be the engine permits, the default packet blocks, or a physical pair
  // naming the same interface. Indexes 12 and 13 fail because each block exempts a different
  // interface; 0x77 on both sides passes.
  const Case cases[] = {
      {"ALE blocks and both engine permits", with({v4Engine, v6Engine}), true},
      {"engine permit at the IPv4 layer only", with({v4Engine}), false},
      {"engine permit at weight 945",
       with({v4Engine, enginePermit(wfp::kLayerAleAuthConnectV6, "ipv6", 945)}), false},
      {"ALE blocks and both default packet blocks",
       with({defaultPacket("ipv4", wfp::kLayerOutboundIppacketV4),
             defaultPacket("ipv6", wfp::kLayerOutboundIppacketV6)}),
       true},
      {"IPv4 packet block only", with({defaultPacket("ipv4", wfp::kLayerOutboundIppacketV4)}),
       false},
      {"physical blocks on different indexes",
       with({physical(wfp::kLayerOutboundIppacketV4, "ipv4", wfp::kConditionInterfaceIndex,
                      WfpDataType::Uint32, 12),
             physical(wfp::kLayerOutboundIppacketV6, "ipv6", wfp::kConditionInterfaceIndex,
                      WfpDataType::Uint32, 13)}),
       false},
      {"physical pair on one LUID",
       with({physical(wfp::kLayerOutboundIppacketV4, "ipv4", wfp::kConditionIpLocalInterface,
                      WfpDataType::Uint64, 0x77),
             physical(wfp::kLayerOutboundIppacketV6, "ipv6", wfp::kConditionIpLocalInterface,
                      WfpDataType::Uint64, 0x77)}),
       true},
      {"a default ALE block with a condition", with({v4Engine, v6Engine}, conditioned), false},
      {"generation text 0", zero, false},
      {"generation text not a number", text, false},
      {"two generations", twoGenerations, false},
      {"a needed filter disabled", disabled, false},
      {"foreign filters elsewhere are ignored", with({foreign, v4Engine, v6Engine}), true},
      {"nothing", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hasCompleteQuellmarkWFPProtection(c.filters), c.want) << c.name;
}

TEST(ShouldRemoveStaleQuellmarkWFPRule, OnlyTheExactGenerationSuffixSurvives) {
  auto f = ownedFilter("", wfp::kLayerAleAuthConnectV4, WfpAction::Block, 100);
  struct Case {
    std::string name;
    bool stale;
  };
  // For generation 18 the suffix that survives is " [18]", with its space and both brackets. "x
  // [118]" ends in "18]" and is stale all the same, and so is "x[18]", which lacks the space.
  const Case cases[] = {{"x [18]", false}, {"x [118]", true}, {"x [18", true}, {"x[18]", true},
                        {"x", true},       {"]", true},       {"x [8]", true}};
  for (const Case& c : cases) {
    f.name = c.name;
    EXPECT_EQ(shouldRemoveStaleQuellmarkWFPRule(&f, 18), c.stale) << c.name;
  }
  EXPECT_FALSE(shouldRemoveStaleQuellmarkWFPRule(nullptr, 18));
  // The name is stale, but both marks of ownership are gone, and a filter of someone else must not
  // be picked for removal.
  f.providerKey.reset();
  f.sublayerKey = Guid{};
  f.name = "x [118]";
  EXPECT_FALSE(shouldRemoveStaleQuellmarkWFPRule(&f, 18)) << "not owned";
}

TEST_F(WfpBackendTest, NewGenerationIsAddedBeforeTheOldOneGoes) {
  wfpFirewallBackend backend(system);
  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 7));
  auto seven = installed();
  ASSERT_FALSE(seven.empty());

  std::vector<std::string> problems;
  // Looks at the filters during the second apply. There must be no moment without an owned filter
  // or with fewer than four default blocks at weight 100; deleting generation 7 before adding 8
  // would create one.
  control.setObserver([&](std::string_view op) {
    auto now = control.filters();
    if (!now) return;
    std::size_t owned = 0, blocks = 0;
    for (const auto& f : *now) {
      if (isQuellmarkOwnedWFPFilter(f)) ++owned;
      if (f.name.starts_with("quellmark-killswitch-block-") && f.weight == 100) ++blocks;
    }
    if (owned == 0) problems.push_back(std::string(op) + ": nothing owned");
    if (blocks < 4) problems.push_back(std::string(op) + ": default blocks missing");
  });
  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 8));
  control.setObserver(nullptr);
  EXPECT_TRUE(problems.empty()) << problems.front();

  auto eight = installed();
  // An equal count means generation 7 has gone completely. Were it still there, the list would be
  // twice as long.
  ASSERT_EQ(eight.size(), seven.size());
  for (std::size_t i = 0; i < eight.size(); ++i) {
    EXPECT_TRUE(eight[i].name.ends_with(" [8]")) << eight[i].name;
    // Different keys show that these are new objects, not the filters of generation 7 renamed.
    EXPECT_NE(eight[i].key, seven[i].key);
  }
  auto inspection = backend.InspectProtection(ctx);
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->complete);
  EXPECT_EQ(inspection->enabledFilters, static_cast<std::int64_t>(eight.size()));
  EXPECT_EQ(backend.HasRules(ctx), true);
}

TEST_F(WfpBackendTest, ExistingObjectsAreUsedAsTheyAre) {
  auto session = system.engine->Open({"x", "x", false, std::chrono::milliseconds(5000)});
  ASSERT_TRUE(session);
  // Puts a provider and a sublayer under the backend's own keys, but with other names and another
  // weight, as if the machine already had them.
  ASSERT_TRUE(
      (*session)->AddProvider({kWFPProviderKey, "Other name", "other", wfp::kFlagPersistent}));
  ASSERT_TRUE((*session)->AddSublayer(
      {kWFPSublayerKey, "Other", "o", wfp::kFlagPersistent, kWFPProviderKey, 3}));
  session->reset();
  wfpFirewallBackend backend(system);
  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 7));
  auto sublayers = control.sublayers();
  ASSERT_EQ(sublayers->size(), 2u);
  // The planted sublayer keeps its name and its weight of 3. The DNS one was absent, so the apply
  // created it, at 0xFFFF, the highest 16-bit weight.
  EXPECT_EQ((*sublayers)[0].name, "Other");
  EXPECT_EQ((*sublayers)[0].weight, 3);
  EXPECT_EQ((*sublayers)[1].name, "Quellmark DNS Kill Switch");
  EXPECT_EQ((*sublayers)[1].weight, 0xFFFF);
  EXPECT_EQ(control.providers()->at(0).name, "Other name");
}

TEST_F(WfpBackendTest, ForeignFiltersAreCountedJudgedAndRemoved) {
  wfpFirewallBackend backend(system);
  ASSERT_TRUE(backend.RemoveAll(ctx)) << "a clean machine";
  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 18));
  const auto ours = installed().size();

  // No provider key is set, but the filter sits in the backend's sublayer, which is enough for it
  // to be counted and removed as owned.
  auto foreign = [](std::string name, bool disabled = false) {
    WfpFilter f;
    f.name = std::move(name);
    f.layerKey = wfp::kLayerAleAuthConnectV4;
    f.sublayerKey = kWFPSublayerKey;
    f.action = WfpAction::Permit;
    f.weight = 10;
    if (disabled) f.flags = wfp::kFilterFlagDisabled;
    return f;
  };
  ASSERT_TRUE(control.plantFilter(foreign("other [18]")));
  ASSERT_TRUE(control.plantFilter(foreign("other [118]")));
  ASSERT_TRUE(control.plantFilter(foreign("other [18")));
  ASSERT_TRUE(control.plantFilter(foreign("off [18]", true)));
  // Outside that sublayer and without a provider key, this one must survive each step below.
  WfpFilter unrelated = foreign("elsewhere");
  unrelated.sublayerKey = Guid{};
  ASSERT_TRUE(control.plantFilter(unrelated));

  auto inspection = backend.InspectProtection(ctx);
  ASSERT_TRUE(inspection);
  // The three are "other [18]", "other [118]" and "other [18". "off [18]" is disabled, and
  // "elsewhere" is not owned.
  EXPECT_EQ(inspection->enabledFilters, static_cast<std::int64_t>(ours + 3))
      << "disabled ones are not counted";
  EXPECT_FALSE(inspection->complete) << "a name without a valid generation";

  // The same generation again. "other [118]" and "other [18" are stale and go, while the suffix "
  // [18]" keeps a filter whoever planted it, even a disabled one.
  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 18));
  std::vector<std::string> left;
  for (const auto& f : installed()) {
    if (f.name.starts_with("other") || f.name.starts_with("off") || f.name == "elsewhere")
      left.push_back(f.name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"other [18]", "off [18]", "elsewhere"}));

  // RemoveAll does not look at generations: what is owned goes, together with the provider and the
  // sublayers.
  ASSERT_TRUE(backend.RemoveAll(ctx));
  auto after = installed();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].name, "elsewhere");
  EXPECT_TRUE(control.providers()->empty());
  EXPECT_TRUE(control.sublayers()->empty());
  ASSERT_TRUE(backend.RemoveAll(ctx)) << "repeatable";
}

// The other process of the test below: it applies the engine profile of the
// given generation to the simulated machine under the given root.
constexpr const char* kChildGeneration = "QM_TEST_CHILD_GENERATION";
TEST(WfpBackendSecondProcess, AppliesTheProfileUnderTheGivenRoot) {
  // In an ordinary run of the tests there is no child root, and the test skips itself.
  const char* root = platform::testing::childRoot();
  if (root == nullptr) GTEST_SKIP() << "runs only as another test's second process";
  const char* generationText = std::getenv(kChildGeneration);
  ASSERT_NE(generationText, nullptr);
  const std::string_view digits(generationText);
  std::uint64_t generation = 0;
  // from_chars stops at the first character that is not a digit, so end is checked as well: "7x"
  // would otherwise pass as 7.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), generation);
  ASSERT_TRUE(ec == std::errc() && end == digits.data() + digits.size() && !digits.empty())
      << "generation \"" << digits << "\"";
  wfpFirewallBackend backend(simulatedWfpSystem(root));
  auto st =
      backend.ApplyProfile(Context::background(), engineProfile(engineImage(root)), generation);
  ASSERT_TRUE(st) << st.error().text();
}

TEST_F(WfpBackendTest, FiltersOutliveTheProcessAndRebootsDropThem) {
  // The child is told which test to run by its name as text, so renaming that test means changing
  // this string.
  ASSERT_TRUE(platform::testing::runTestInChild(
      "WfpBackendSecondProcess.AppliesTheProfileUnderTheGivenRoot",
      {{platform::testing::kChildRootVariable, dir.path().native()}, {kChildGeneration, "7"}}));

  wfpFirewallBackend backend(system);
  auto inspection = backend.InspectProtection(ctx);
  ASSERT_TRUE(inspection);
  EXPECT_TRUE(inspection->complete) << "a new process sees the filters";
  EXPECT_GT(inspection->enabledFilters, 0);

  // The reboot drops the filters but keeps the provider and both sublayers, so the machine is
  // unprotected until a profile is applied again.
  ASSERT_TRUE(control.reboot());
  inspection = backend.InspectProtection(ctx);
  ASSERT_TRUE(inspection);
  EXPECT_FALSE(inspection->complete);
  EXPECT_EQ(inspection->enabledFilters, 0);
  EXPECT_EQ(control.providers()->size(), 1u);
  EXPECT_EQ(control.sublayers()->size(), 2u);
}

TEST_F(WfpBackendTest, FailuresSayWhereAndLeaveWhatTheTableSays) {
  wfpFirewallBackend backend(system);
  EXPECT_EQ(backend.AddRule(ctx, {}, 1).error().text(),
            "WFP rules are applied as a complete profile");

  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 7));
  const auto count = installed().size();
  // Lets two AddFilter calls through and fails the third, once.
  ASSERT_TRUE(control.failCalls("AddFilter", platform::fwperr::kInUse, 1, 2));
  auto st = backend.ApplyProfile(ctx, profile(), 8);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().text(),
      "add WFP rule \"quellmark-killswitch-allow-dhcp---68-ipv4 [8]\": The object is referenced by "
      "other objects so cannot be deleted.");
  // Generation 7 is still whole, with two filters of 8 on top: the failed apply neither takes back
  // its own adds nor touches the old set.
  EXPECT_EQ(installed().size(), count + 2) << "two generations";
  EXPECT_FALSE(backend.InspectProtection(ctx)->complete);

  // This time the adds succeed and the listing for the cleanup fails, so the apply reports an
  // error although generation 9 is in place.
  ASSERT_TRUE(control.failCalls("EnumFilters", platform::fwperr::kTimeout, 1));
  st = backend.ApplyProfile(ctx, profile(), 9);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with("remove stale WFP rules after apply: enumerate WFP rules: "))
      << st.error().text();

  ASSERT_TRUE(backend.ApplyProfile(ctx, profile(), 10));
  // Generation 7, part of 8 and the whole of 9 had piled up. One good apply brings the count back
  // to a single set.
  EXPECT_EQ(installed().size(), count) << "a later apply clears every stale generation";

  // Three failures, one for each of the next three calls. Each call opens a session under its own
  // error prefix, which tells them apart.
  ASSERT_TRUE(control.failCalls("Open", platform::fwperr::kTimeout, 3));
  EXPECT_TRUE(
      backend.ApplyProfile(ctx, profile(), 11).error().text().starts_with("open WFP session: "));
  EXPECT_TRUE(backend.RemoveAll(ctx).error().text().starts_with("open WFP cleanup session: "));
  EXPECT_TRUE(
      backend.InspectProtection(ctx).error().text().starts_with("open WFP inspection session: "));

  ASSERT_TRUE(control.failCalls("DeleteSublayer", platform::fwperr::kInUse, 1));
  st = backend.RemoveAll(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "delete WFP sublayer {66E4FE2F-5596-4C7F-A927-8F921FD84164}: The object is "
            "referenced by other objects so cannot be deleted.");
  ASSERT_TRUE(backend.RemoveAll(ctx)) << "finishes what the previous attempt left";

  { std::ofstream(dir.path() / "wfp" / "store.json") << "garbage"; }
  // A damaged store has to be reported. Taken as an empty machine, it would look as if the removal
  // had worked.
  st = backend.RemoveAll(ctx);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("is damaged"), std::string::npos) << st.error().text();

  Context done = Context::withCancel(ctx);
  done.cancel();
  // No step has put a good store back, yet the error is the context's: an ended context is noticed
  // before the damage is.
  EXPECT_EQ(backend.ApplyProfile(done, profile(), 12).error().text(), "context canceled");
}

TEST_F(WfpBackendTest, InspectionGivesUpWaitingWhenItsContextEnds) {
  wfpFirewallBackend backend(system);
  std::promise<void> applying;
  std::promise<void> release;
  auto released = release.get_future().share();
  // A promise takes one value and throws on a second set_value, while an apply adds several
  // filters, so this flag lets just the first AddFilter stop in the observer.
  bool first = true;
  control.setObserver([&](std::string_view op) {
    // The name is compared before the flag is read, so operations of the inspecting thread do not
    // touch first.
    if (op != "AddFilter" || !first) return;
    first = false;
    applying.set_value();
    released.wait();
  });
  auto apply =
      std::async(std::launch::async, [&] { return backend.ApplyProfile(ctx, profile(), 7); });
  // From here on the apply is known to be held inside its first AddFilter.
  applying.get_future().wait();

  Context inspectCtx = Context::withCancel(ctx);
  auto inspection =
      std::async(std::launch::async, [&] { return backend.InspectProtection(inspectCtx); });
  // The inspection is expected to be waiting for the held apply, so the cancel is what ends it.
  // The result is the same if the cancel arrives before the wait has begun.
  inspectCtx.cancel();
  auto got = inspection.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(qm::is(got.error(), contextCanceled()));
  // An ended context gives an error and not false, which a caller would read as having no rules.
  auto installed = backend.HasRules(inspectCtx);
  ASSERT_FALSE(installed);

  // Has to come before apply.get(), which would otherwise wait for a thread that is itself waiting
  // for this release.
  release.set_value();
  ASSERT_TRUE(apply.get());
  control.setObserver(nullptr);
  EXPECT_EQ(backend.HasRules(ctx), true);
}

}  // namespace
}  // namespace qm::netguard
