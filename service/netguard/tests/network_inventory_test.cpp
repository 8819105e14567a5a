// The native network inventory over the simulated network model, the list
// normalisation the checks share, and the physical network report, decoded
// on its own and read through the PowerShell stand-in.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "service/netguard/network_inventory.hpp"
#include "service/netguard/network_values.hpp"
#include "service/netguard/powershell_output_runner.hpp"
#include "service/netguard/tests/stand_in_fixture.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/sim_store.hpp"

namespace qm::netguard {
namespace {

using platform::NetworkAdapter;
using platform::NetworkRoute;
using Strings = std::vector<std::string>;

// The index gives each adapter its own GUID and LUID: 3 becomes
// {00000000-0000-0000-0000-000000000003} and 0x1003. The doubled braces print as single ones. An
// index above 99 would make the GUID one digit too long.
NetworkAdapter adapter(std::string alias, std::uint32_t index, Strings addresses) {
  NetworkAdapter a;
  a.adapterName = fmt::format("{{00000000-0000-0000-0000-0000000000{:02}}}", index);
  a.friendlyName = std::move(alias);
  a.index = index;
  a.luid = 0x1000 + index;
  a.addresses = std::move(addresses);
  return a;
}

// Each test starts with an Ethernet adapter that holds the default route and a tunnel that holds
// two half-size routes, all in a fresh directory. Tests change the model through net and see the
// effect only by calling read() again.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net.putAdapter(adapter("Ethernet", 3, {"192.168.1.10/24"})));
    NetworkAdapter tunnel = adapter("quellmark0", 40, {"10.0.0.2/24", "fd00::2/64"});
    tunnel.dnsServers = {"9.9.9.9", "1.1.1.1"};
    ASSERT_TRUE(net.putAdapter(tunnel));
    // The two /1 routes together cover all of IPv4 and are more specific than the Ethernet /0
    // route, so the tunnel takes the traffic without replacing the default route.
    ASSERT_TRUE(net.putRoute({"0.0.0.0/1", 40, "10.0.0.1", 1}));
    ASSERT_TRUE(net.putRoute({"128.0.0.0/1", 40, "10.0.0.1", 1}));
    ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 25}));
  }
  nativeWindowsNetworkInventory read() {
    auto inv = readNativeWindowsNetworkInventory(Context::background(), *ip);
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failure the caller goes on with an empty inventory.
    EXPECT_TRUE(inv) << inv.error().text();
    return inv ? *inv : nativeWindowsNetworkInventory{};
  }
  Status editTunnel(const std::function<void(NetworkAdapter&)>& change) {
    return net.edit([&](platform::NetworkState& s) -> Status {
      for (NetworkAdapter& a : s.adapters) {
        // The tunnel is picked by index 40, not by name. If no adapter has that index, nothing
        // changes and the edit still reports success.
        if (a.index == 40) change(a);
      }
      return {};
    });
  }

  platform::testing::TempDir dir;
  // Members are built in order of declaration, so dir must stay above net and ip, which both take
  // their path from it. Sharing that path is what lets ip see the edits made through net.
  platform::SimulatedNetwork net{dir.path()};
  std::shared_ptr<platform::IpHelper> ip = platform::makeSimulatedIpHelper(dir.path());
};

TEST_F(InventoryTest, TunnelSnapshotCarriesPreferredIPv4DNSAndItsOwnRoutes) {
  // The alias is given in capitals to show that case does not matter in the lookup. The snapshot
  // gives IPv4 addresses without their prefix length, leaves out the tunnel's IPv6 address, sorts
  // the DNS servers and does not list the Ethernet route.
  auto snap = read().snapshot("QUELLMARK0");
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_TRUE(snap->InterfaceFound);
  EXPECT_EQ(snap->IPv4Addresses, Strings{"10.0.0.2"});
  EXPECT_EQ(snap->DNSServers, (Strings{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(snap->Routes, (Strings{"0.0.0.0/1", "128.0.0.0/1"}));
}

TEST_F(InventoryTest, TentativeAddressIsReportedOnlyOncePreferred) {
  // The state is keyed by the address with its prefix length, exactly as in the address list. An
  // address without an entry counts as preferred, which is why clearing the map is enough below.
  ASSERT_TRUE(editTunnel([](NetworkAdapter& a) { a.dadStates["10.0.0.2/24"] = 1; }));
  auto inv = read();
  // The inventory keeps the address and its state; it is the snapshot that filters. The tunnel is
  // at position 1 because SetUp adds it second.
  EXPECT_EQ(inv.Adapters[1].AddressStates.at("10.0.0.2/24"), 1u);
  auto snap = inv.snapshot("quellmark0");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->IPv4Addresses.empty());

  ASSERT_TRUE(editTunnel([](NetworkAdapter& a) { a.dadStates.clear(); }));
  snap = read().snapshot("quellmark0");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->IPv4Addresses, Strings{"10.0.0.2"});
}

TEST_F(InventoryTest, DownAdapterIsNotFoundAndCaseTwinsAreAmbiguous) {
  ASSERT_TRUE(editTunnel([](NetworkAdapter& a) { a.up = false; }));
  auto snap = read().snapshot("quellmark0");
  // An adapter that is down is an ordinary answer, not an error: the snapshot succeeds with
  // InterfaceFound false, and its routes are left out although they are still in the model.
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->InterfaceFound);
  EXPECT_TRUE(snap->Routes.empty());

  // The down one still counts: two adapters answer to the alias.
  ASSERT_TRUE(net.putAdapter(adapter("QuellMark0", 41, {"10.0.0.3/24"})));
  snap = read().snapshot("quellmark0");
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().text(), "network adapter identity is ambiguous");
}

TEST_F(InventoryTest, FingerprintFollowsEveryChangeAndNothingElse) {
  auto base = read().fingerprint();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64u);
  // A second read of an unchanged model must give the same value, otherwise a difference could not
  // be taken as a change.
  EXPECT_EQ(*read().fingerprint(), *base);

  // The changes pile up, as none is undone, so each fingerprint is compared with the one just
  // before it. The address state is altered on the IPv6 address, which the tunnel snapshot leaves
  // out, so the fingerprint must cover more than the snapshot does.
  const std::vector<std::pair<std::string, std::function<Status()>>> changes = {
      {"metric", [&] { return editTunnel([](NetworkAdapter& a) { a.metric = 5; }); }},
      {"dns", [&] { return editTunnel([](NetworkAdapter& a) { a.dnsServers = {"8.8.8.8"}; }); }},
      {"dad state",
       [&] { return editTunnel([](NetworkAdapter& a) { a.dadStates["fd00::2/64"] = 1; }); }},
      {"route",
       [&] {
         return net.putRoute({"203.0.113.0/24", 3, "192.168.1.1", 5});
       }},
  };
  std::string last = *base;
  for (const auto& [name, change] : changes) {
    ASSERT_TRUE(change()) << name;
    auto now = read().fingerprint();
    ASSERT_TRUE(now) << name;
    EXPECT_NE(*now, last) << name;
    last = *now;
  }
}

TEST_F(InventoryTest, EndedContextFailsTheRead) {
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto inv = readNativeWindowsNetworkInventory(ctx, *ip);
  ASSERT_FALSE(inv);
  // The error must be recognisable as a cancellation and not just as a failed read.
  EXPECT_TRUE(is(inv.error(), contextCanceled()));
}

TEST(NetworkValuesTest, NormalisesAddressesPrefixesAndRoutes) {
  EXPECT_EQ(normalizeNetworkValues({" 8.8.8.8", "8.8.8.8", "1.1.1.1", ""}),
            (Strings{"1.1.1.1", "8.8.8.8"}));
  EXPECT_EQ(normalizeNetworkValues({"2001:DB8:0:0::1", "10.0.0.5/24", "Local"}),
            (Strings{"10.0.0.5/24", "2001:db8::1", "local"}));
  EXPECT_EQ(normalizeNetworkRoutes({"10.0.0.5/24", "0.0.0.0/1"}),
            (Strings{"0.0.0.0/1", "10.0.0.0/24"}));
  EXPECT_EQ(runtimeIPv4Addresses({"10.8.0.2/32", "10.8.0.3", "::ffff:10.8.0.4/128", "fd00::2/64"}),
            (Strings{"10.8.0.2", "10.8.0.4"}));
  EXPECT_TRUE(hasAllNetworkValues({"10.0.0.0/24", "0.0.0.0/1"}, {"10.0.0.9/24"}));
  EXPECT_FALSE(hasAllNetworkValues({"0.0.0.0/1"}, {"0.0.0.0/1", "128.0.0.0/1"}));
  EXPECT_FALSE(sameNetworkValues({"8.8.8.8", "9.9.9.9"}, {"8.8.8.8"}));
}

// ---- physical network report --------------------------------------------------------------

std::string record(std::string_view type, std::string_view profile, std::string_view adapter,
                   bool internet = true) {
  // The arguments arrive as type, profile, adapter but are printed in the order of the JSON keys.
  // The flag is written as a bare true or false, because the decoder refuses a quoted one, as a
  // case below shows.
  return fmt::format(
      R"({{"profile_id":"{}","adapter_id":"{}","label":"Home","type":"{}","internet":{}}})",
      profile, adapter, type, internet ? "true" : "false");
}

// Both GUIDs have braces and one has capitals, so the expected reports show them brought to the
// bare lower-case form.
constexpr std::string_view kProfile = "{5C1F0B5E-0000-4000-8000-0000000000AA}";
constexpr std::string_view kAdapter = "{1B4DC2A0-0000-4000-8000-000000000001}";
constexpr std::string_view kCapsOn =
    R"("capabilities":{"internet_validation_supported":true,"captive_portal_detection_supported":false,"monitoring_supported":true,"wifi_identity_supported":true,"background_auto_connect_supported":false})";
constexpr std::string_view kCapsOff =
    R"("capabilities":{"internet_validation_supported":false,"captive_portal_detection_supported":false,"monitoring_supported":false,"wifi_identity_supported":false,"background_auto_connect_supported":false})";

TEST(PhysicalNetworkTest, DecodesTheScriptOutput) {
  // Left open after a comma so that a capabilities block and the closing brace can be added. It
  // has no attachment_id key at all, since that key is absent when no network is reported.
  const std::string none =
      R"({"platform":"windows","type":"none","identity":null,"available":false,"validated":false,"captive_portal":false,)";
  struct Case {
    std::string name;
    std::string output;
    std::string json;
  };
  // Two kinds of empty report are kept apart. Output that can be read but gives no single usable
  // network, such as an empty array or Wi-Fi together with Ethernet, keeps the capabilities on.
  // Output that cannot be read, through stray text around the array or a wrongly typed field,
  // turns them off. A zero profile GUID costs only the identity: the network is still available,
  // and its attachment ID ends at the colon.
  const std::vector<Case> cases = {
      {"one Wi-Fi network", "[" + record("wifi", kProfile, kAdapter) + "]\r\n",
       R"({"platform":"windows","type":"wifi","attachment_id":"1b4dc2a0-0000-4000-8000-000000000001:5c1f0b5e-0000-4000-8000-0000000000aa","identity":{"platform":"windows","kind":"windowsProfile","id":"5c1f0b5e-0000-4000-8000-0000000000aa","label":"Home"},"available":true,"validated":true,"captive_portal":false,)" +
           std::string(kCapsOn) + "}"},
      {"zero profile GUID",
       "[" + record("ethernet", "{00000000-0000-0000-0000-000000000000}", kAdapter, false) + "]",
       R"({"platform":"windows","type":"ethernet","attachment_id":"1b4dc2a0-0000-4000-8000-000000000001:","identity":null,"available":true,"validated":false,"captive_portal":false,)" +
           std::string(kCapsOn) + "}"},
      {"Wi-Fi with Ethernet",
       "[" + record("wifi", kProfile, kAdapter) + "," + record("ethernet", kProfile, kAdapter) +
           "]",
       none + std::string(kCapsOn) + "}"},
      {"other type", "[" + record("other", kProfile, kAdapter) + "]",
       none + std::string(kCapsOn) + "}"},
      {"no network", "[]", none + std::string(kCapsOn) + "}"},
      {"text beside the array", "WARNING: something\n[" + record("wifi", kProfile, kAdapter) + "]",
       none + std::string(kCapsOff) + "}"},
      {"a record of the wrong kind", R"([{"type":"wifi","internet":"yes"}])",
       none + std::string(kCapsOff) + "}"},
  };
  for (const Case& c : cases) {
    // The serialised text is compared, so the order of the keys and the absence of attachment_id
    // are checked along with the values.
    EXPECT_EQ(physicalNetworkJson(decodeWindowsPhysicalNetwork(c.output)).dump(), c.json) << c.name;
  }
}

TEST(PhysicalNetworkTest, CanonicalGUID) {
  // Braces are optional and the result is lower case without them. The all-zero GUID, a leading
  // space, a missing digit and a wrong separator each give an empty string instead of an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{ABCDEF01-2345-6789-ABCD-EF0123456789}", "abcdef01-2345-6789-abcd-ef0123456789"},
      {"abcdef01-2345-6789-abcd-ef0123456789", "abcdef01-2345-6789-abcd-ef0123456789"},
      {"{00000000-0000-0000-0000-000000000000}", ""},
      {" {abcdef01-2345-6789-abcd-ef0123456789}", ""},
      {"abcdef01-2345-6789-abcd-ef012345678", ""},
      {"abcdef01x2345-6789-abcd-ef0123456789", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalNetworkGUID(in), want) << in;
}

class PhysicalNetworkStandInTest : public testing::StandInTest {};

TEST_F(PhysicalNetworkStandInTest, ReadsTheSimulatedAttachmentThroughTheScript) {
  // The second adapter belongs to the same network but is disconnected, so just one attachment
  // remains and the report is not ambiguous. The first adapter's GUID differs in case between the
  // two lists, so matching them must ignore case.
  writeSimFile(
      "network/physical.json",
      nlohmann::json{{"adapters",
                      {{{"interface_guid", kAdapter}, {"interface_type", 71}, {"status", "Up"}},
                       {{"interface_guid", "{1B4DC2A0-0000-4000-8000-000000000002}"},
                        {"interface_type", 6},
                        {"status", "Disconnected"}}}},
                     {"networks",
                      {{{"id", kProfile},
                        {"name", "Home"},
                        {"connected", true},
                        {"internet", true},
                        {"adapter_ids",
                         {"{1b4dc2a0-0000-4000-8000-000000000001}",
                          "{1B4DC2A0-0000-4000-8000-000000000002}"}}}}}}
          .dump());
  physicalNetworkSnapshot report = readDefaultPhysicalNetwork(Context::background());
  EXPECT_EQ(report.Type, "wifi");
  EXPECT_TRUE(report.Available);
  EXPECT_TRUE(report.Validated);
  EXPECT_EQ(report.AttachmentID,
            "1b4dc2a0-0000-4000-8000-000000000001:5c1f0b5e-0000-4000-8000-0000000000aa");
  // Asserted rather than expected, because the next line reads element 0 and must not run on an
  // empty list.
  ASSERT_EQ(scriptsRun().size(), 1u);
  EXPECT_EQ(scriptsRun()[0], physicalNetworkScript());
  EXPECT_TRUE(leftoverScripts().empty());
}

TEST_F(PhysicalNetworkStandInTest, FailedOrCutShortRunGivesTheUnreadableRecord) {
  writeSimFile("powershell/outcome.json", R"({"exit_code": 1, "stderr": "NLM failed"})");
  execPowerShellOutputRunner runner;
  PowerShellRun run = runner.RunOutput(Context::background(), physicalNetworkScript());
  ASSERT_TRUE(run.err);
  // The text from stderr appears in the error and in the output as well, so a caller can find the
  // reason in either.
  EXPECT_EQ(run.err.text(), "run PowerShell network probe: exit status 1: NLM failed");
  EXPECT_EQ(run.output, "NLM failed");
  // A failed run is not passed on as an error by this reader; the caller gets the same record as a
  // default-built snapshot.
  EXPECT_EQ(physicalNetworkJson(readWindowsPhysicalNetwork(Context::background(), runner)).dump(),
            physicalNetworkJson(physicalNetworkSnapshot{}).dump());

  // The planned failure is taken away first, so that the ended context is the only thing left that
  // can make the second run fail.
  std::filesystem::remove(sim() / "powershell" / "outcome.json");
  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  physicalNetworkSnapshot report = readDefaultPhysicalNetwork(ended);
  EXPECT_EQ(report.Type, "none");
  // This is what separates a failed read from a machine with no network: both have type none, but
  // the latter still reports monitoring as supported.
  EXPECT_FALSE(report.Capabilities.monitoringSupported);
  EXPECT_TRUE(leftoverScripts().empty());
}

// A physical record that is no plain file of sensible size (a FIFO nobody
// writes, a link, a runaway file) ends the script at once with the reason,
// as a damaged record does: the report is the unreadable one and no run
// waits on the file.
TEST_F(PhysicalNetworkStandInTest, ARecordThatIsNoPlainFileFailsTheRunWithItsReason) {
  const std::filesystem::path file = sim() / "network" / "physical.json";
  // Each make puts one kind of bad file at the path, and reason is a piece of the message expected
  // in the output. A failed ASSERT inside make leaves only that lambda, so the round carries on
  // after it.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
      {"link",
       [&] {
         // The link's target is a well-formed record, so the run can fail only because the path is
         // a link and not because of its content.
         writeSimFile("network/elsewhere.json", R"({"adapters": [], "networks": []})");
         std::filesystem::create_symlink(sim() / "network" / "elsewhere.json", file);
       },
       "open"},
      {"damaged", [&] { writeSimFile("network/physical.json", "{\"adapters\": "); },
       "is not a JSON object"},
      {"runaway",
       [&] {
         writeSimFile("network/physical.json", "");
         // One byte over the limit is the smallest size that must be refused. Resizing the empty
         // file gets there without building content of that length in memory.
         std::filesystem::resize_file(file, platform::sim::kMaxFileSize + 1);
       },
       "is larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is made anew in each round, since mkfifo and create_symlink both fail when
    // something is already at the path.
    std::filesystem::remove_all(sim() / "network");
    std::filesystem::create_directories(sim() / "network");
    c.make();
    execPowerShellOutputRunner runner;
    // The bound only keeps a hanging stand-in from hanging the test.
    PowerShellRun run =
        runner.RunOutput(Context::withTimeout(Context::background(), std::chrono::seconds(20)),
                         physicalNetworkScript());
    ASSERT_TRUE(run.err);
    EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
    // The output now holds a message instead of an array, so decoding it must also end in the
    // unreadable record.
    EXPECT_EQ(physicalNetworkJson(decodeWindowsPhysicalNetwork(run.output)).dump(),
              physicalNetworkJson(physicalNetworkSnapshot{}).dump());
  }
  std::filesystem::remove_all(sim() / "network");
  // Checked once after all the rounds, so a script file left behind by any of the failed runs
  // shows up here.
  EXPECT_TRUE(leftoverScripts().empty());
}

}  // namespace
}  // namespace qm::netguard
