// Whole-document checks, one per engine lane. The expected documents under
// golden/ are indented for reading; the compiler's compact bytes must equal
// their compact form exactly, member order included.
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler_fixtures.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "service/runtime/local_site_rules.hpp"

namespace qm::compiler {
namespace {

using namespace qm::compiler::test;

// The file name serves three times: for the expected document, for the actual one written on a
// mismatch, and as the trace label in failures.
struct Lane {
  const char* file;
  RuntimeConfig cfg;
  XrayCompileOptions options;
};

// Used by the lanes with a SOCKS inlet. The native TUN lanes start from empty options, because
// adding this inlet without geo bootstrap would be refused.
XrayCompileOptions legacyOptions() {
  XrayCompileOptions o;
  o.SOCKSInbound = true;
  o.SOCKS = sessionSOCKS();
  return o;
}

// Adds per-application and local site rules to the fixture, so native_tun.json pins how both are
// written.
RuntimeConfig nativeLane() {
  RuntimeConfig cfg = nativeXray();
  cfg.Routing.AllowLAN = false;
  cfg.Routing.AppRules.Mode = "include_only";
  cfg.Routing.AppRules.PackageIDs = {"C:\\Program Files\\Browser\\browser.exe"};
  // The pointee is const and shared, so copies of this configuration refer to one rule set that
  // cannot change under them.
  cfg.Routing.LocalSiteRules = std::make_shared<const desktopruntime::LocalSiteRules>(
      desktopruntime::LocalSiteRules{.Contract = "quellmark.local-site-rules.v1",
                                     .Mode = "exceptions",
                                     .Rules = {{.Action = "direct",
                                                .Domain = {"intranet.example.org"},
                                                .DomainSuffix = {"corp.example"},
                                                .IPCIDR = {"192.0.2.0/24"}}}});
  return cfg;
}

RuntimeConfig smartAWGLane() {
  RuntimeConfig cfg = smartAWG();
  cfg.Routing.DomesticBypassDefault = true;
  // One suffix has a leading dot and capitals, the other neither, so the expected document fixes
  // how each spelling comes out.
  cfg.Routing.DomesticDomainSuffixes = {".RU", "su"};
  cfg.Routing.DomesticExceptionHosts = {"ru"};
  cfg.Routing.DomesticIPCIDRs = {"5.8.0.0/16"};
  // These sets reach the document only because lanes() marks them ready for this lane.
  cfg.Routing.GeoRuleSets = desktopruntime::GeoRuleSets{
      .Files = {{.FileName = "geosite.dat",
                 .URL = "https://downloads.quellmark.example/geo/geosite.dat",
                 .SHA256 = std::string(64, 'a'),
                 .Size = 1024}},
      .ProxyGeosite = {"blocked"},
      .DirectGeosite = {"category-ru"},
      .DirectGeoip = {"ru"}};
  return cfg;
}

// Covers address forms that a plain setup would miss: two secure servers in one group, a server on
// port 853, and an IPv6 bootstrap address.
RuntimeConfig dnsFilteringLane() {
  RuntimeConfig cfg = legacyXray();
  cfg.DNS.Filtering = desktopruntime::DNSFiltering{
      .Profile = "ads",
      .Version = 1,
      .Fallback = "baseline",
      .ResolverGroups = {
          {.Profile = "ads",
           .SecureServers = {"https://ads.dns.example.net/dns-query",
                             "https://ads2.dns.example.net:853/dns-query"},
           .BootstrapServers = {"203.0.113.53"}},
          {.Profile = "baseline",
           .SecureServers = {"https://dns.example.net/dns-query"},
           .BootstrapServers = {"203.0.113.54"}},
          {.Profile = "baseline",
           .SecureServers = {"https://dns2.example.net/dns-query"},
           .BootstrapServers = {"2001:db8::53"}},
      }};
  return cfg;
}

std::vector<Lane> lanes() {
  XrayCompileOptions native;
  native.NativeTUN = serviceNativeTUN();

  XrayCompileOptions smart = legacyOptions();
  smart.OutboundBindIP = "192.168.1.20";
  // Left false, the geo rules would be missing from the output and the lane would no longer match
  // its document.
  smart.GeoRuleSetsReady = true;

  XrayCompileOptions filtering = legacyOptions();
  // Required by DNS filtering, which is refused without a port or with one above 65535.
  filtering.DNSForwarderPort = 53535;

  XrayCompileOptions fragment = legacyOptions();
  fragment.OutboundBindIP = "192.168.1.20";

  return {
      {"legacy_full_tunnel.json", legacyXray(), legacyOptions()},
      {"native_tun.json", nativeLane(), native},
      {"smart_awg.json", smartAWGLane(), smart},
      {"private_profile.json", privateWireGuard(), native},
      {"dns_filtering.json", dnsFilteringLane(), filtering},
      {"fragment.json", fragmentXray(), fragment},
  };
}

// A missing file yields an empty string and no error. The caller's parse then discards it, so a
// lane without an expected document fails like one that differs.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(XrayGolden, EachLaneCompilesToItsWholeDocument) {
  const std::filesystem::path goldenDir =
      std::filesystem::path(QM_SOURCE_DIR) / "service/compiler/tests/golden";
  const std::filesystem::path actualDir =
      std::filesystem::path(QM_BINARY_DIR) / "service/compiler/golden-actual";
  for (const auto& lane : lanes()) {
    SCOPED_TRACE(lane.file);
    auto bytes = XrayCompiler{}.CompileWithOptions(lane.cfg, lane.options);
    ASSERT_TRUE(bytes) << errorText(bytes);
    auto again = XrayCompiler{}.CompileWithOptions(lane.cfg, lane.options);
    ASSERT_TRUE(again);
    // Catches output that varies between runs before the comparison below, where it would look
    // like an ordinary difference.
    EXPECT_EQ(*bytes, *again) << "two compilations of the same input differ";

    const std::string golden = readFile(goldenDir / lane.file);
    const Json expected = Json::parse(golden, nullptr, /*allow_exceptions=*/false);
    // Dumping the parsed document removes its indentation but keeps member order, so reordered
    // members count as a difference.
    if (expected.is_discarded() || expected.dump() != *bytes) {
      // Leave the document beside the build for review.
      std::filesystem::create_directories(actualDir);
      // Indented for reading, since the compiler's own output is a single compact line.
      std::ofstream(actualDir / lane.file) << Json::parse(*bytes).dump(2) << '\n';
      // Records the failure without leaving the test, so one run writes the actual document of
      // each differing lane. A lane that fails to compile does end the loop, through the ASSERT
      // above.
      ADD_FAILURE() << "document differs from golden/" << lane.file << "; actual written to "
                    << (actualDir / lane.file).string();
    }
  }
}

}  // namespace
}  // namespace qm::compiler
