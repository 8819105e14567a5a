/*
 * Table tests for Windows app split tunnelling rules. The cases follow a rule from raw text to
 * verdict: an entry is normalised to a drive-qualified .exe path, a mode and its entries become a
 * process plan, and a runtime config is accepted or refused for its protocol, native TUN flag and
 * kill switch. Messages are compared in full, with an empty one standing for success, so rewording
 * an error in the runtime code breaks a row here.
 */
#include "service/runtime/app_split_tunnel.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/url.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tests/error_text.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;

TEST(AppSplitTunnel, NormalizeExecutablePathTable) {
  const std::string absolute = "path must be an absolute drive-qualified Windows path";
  const std::string unsafe = "path contains an unsafe segment";
  struct Case {
    std::string entry;
    std::string want;   // normalised path when valid
    std::string error;  // message when refused
  };
  // Accepted rows show what normalising changes: the drive letter is raised to upper case while
  // the rest keeps its case, slashes become backslashes and doubled separators collapse, so
  // c:/app/A.EXE gives C:\app\A.EXE. One backslash before the drive is dropped, but two make a UNC
  // path, which is refused.
  const std::vector<Case> cases = {
      {"C:\\App\\a.exe", "C:\\App\\a.exe", ""},
      {"c:/app/A.EXE", "C:\\app\\A.EXE", ""},
      {"  d:\\Tools\\\\x.exe  ", "D:\\Tools\\x.exe", ""},
      {"\\C:\\Tools\\x.exe", "C:\\Tools\\x.exe", ""},
      {"C:\\Tools\\.exe", "C:\\Tools\\.exe", ""},
      {"file:///C:/Program%20Files/App/app.exe", "C:\\Program Files\\App\\app.exe", ""},
      {"FILE://LocalHost/C:/Tools/x.exe", "C:\\Tools\\x.exe", ""},
      {"file:C:/Tools/x.exe", "C:\\Tools\\x.exe", ""},
      {"", "", "path is required"},
      {"file://server/C:/Tools/x.exe", "", "file URL host must be empty or localhost"},
      {"file://localhost:80/C:/x.exe", "", "file URL host must be empty or localhost"},
      {"file:///C:/x.exe?v=1", "", "file URL must not include query or fragment"},
      {"file:///C:/x.exe#top", "", "file URL must not include query or fragment"},
      {"https://example.com/app.exe", "", "unsupported URL scheme \"https\""},
      {"HTTP://example.com/app.exe", "", "unsupported URL scheme \"http\""},
      {"file:///C:/a\tb.exe", "",
       "invalid file URL: " +
           [] {
             // The expected text comes from the URL parser itself, so this row checks that its
             // message is passed on behind the prefix without depending on the parser's wording.
             auto u = qm::net::parseUrl("file:///C:/a\tb.exe");
             return u ? std::string() : u.error().text();
           }()},
      {"C:\\a\nb.exe", "", "path must be a single-line Windows executable path"},
      {"C", "", absolute},
      {"C:", "", absolute},
      {"C:\\", "", absolute},
      {"C:app.exe", "", absolute},
      {"app.exe", "", absolute},
      {"\\\\server\\share\\a.exe", "",
       "UNC and extended Windows paths are not supported for app rules"},
      {"\\\\?\\C:\\a.exe", "", "UNC and extended Windows paths are not supported for app rules"},
      {"C:\\App\\..\\a.exe", "", unsafe},
      {"C:\\App\\.\\a.exe", "", unsafe},
      {"C:\\App \\a.exe", "", unsafe},
      {"C:\\App\\a?.exe", "", unsafe},
      {"C:\\App\\a:b.exe", "", unsafe},
      {"C:\\\\", "", "path must include an executable filename"},
      {"C:\\Scripts\\run.ps1", "", "path must target a .exe file"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeWindowsExecutablePath(c.entry);
    EXPECT_EQ(errorText(got), c.error) << c.entry;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.entry;
    }
  }
}

TEST(AppSplitTunnel, ProcessRulePlanTable) {
  struct Case {
    std::string mode;
    std::vector<std::string> packages;
    WindowsProcessPlan want;
    std::string error;
  };
  // Blank entries do not count, so mode none accepts a list of blanks while exclude_only refuses
  // one as missing. Duplicates are compared after normalising and without regard to case:
  // c:/app/A.EXE matches C:\App\a.exe, and the first spelling stays in the plan. An unsupported
  // mode is quoted as given, blanks included.
  const std::vector<Case> cases = {
      {"", {}, {"none", {}}, ""},
      {"none", {" ", ""}, {"none", {}}, ""},
      {" Exclude_Only ",
       {"C:\\App\\a.exe", " ", "c:/app/A.EXE", "D:\\b.exe"},
       {"exclude_only", {"C:\\App\\a.exe", "D:\\b.exe"}},
       ""},
      {"include_only", {"file:///C:/x.exe"}, {"include_only", {"C:\\x.exe"}}, ""},
      {"none",
       {"C:\\a.exe"},
       {},
       "routing app_rules packages must be empty when mode is none on Windows"},
      {"exclude_only",
       {"", "  "},
       {},
       "routing app_rules packages are required when app split tunneling is enabled"},
      {" Split ", {}, {}, "unsupported app split tunnel mode \" Split \""},
      {"exclude_only",
       {"C:\\a.exe", " C:\\run.ps1 "},
       {},
       "invalid routing app_rules Windows executable path \" C:\\\\run.ps1 \": path must target a "
       ".exe file"},
  };
  for (const auto& c : cases) {
    const AppSplitTunnelConfig rules{.Mode = c.mode, .PackageIDs = c.packages};
    auto plan = rules.WindowsProcessRulePlan();
    EXPECT_EQ(errorText(plan), c.error) << c.mode;
    if (plan) {
      EXPECT_EQ(*plan, c.want) << c.mode;
    }
  }
}

TEST(AppSplitTunnel, ActivityAndPackageList) {
  // These entries are not paths, which shows that the list is trimmed and freed of blanks and
  // duplicates without any path check.
  const AppSplitTunnelConfig rules{.Mode = "INCLUDE_ONLY", .PackageIDs = {" a ", "a", "", "b"}};
  EXPECT_TRUE(rules.IsActive());
  EXPECT_EQ(rules.nonEmptyPackageIDs(), (std::vector<std::string>{"a", "b"}));
  // Being active takes both a mode other than none and an entry that is not blank; this line and
  // the next each remove one of the two.
  EXPECT_FALSE((AppSplitTunnelConfig{.Mode = "exclude_only", .PackageIDs = {" "}}).IsActive());
  EXPECT_FALSE((AppSplitTunnelConfig{.Mode = "none", .PackageIDs = {"a"}}).IsActive());
}

TEST(AppSplitTunnel, RulesPerLaneTable) {
  struct Case {
    const char* name;
    std::string protocol;
    bool nativeTUN;
    bool killSwitch;
    AppSplitTunnelConfig rules;
    std::string want;
  };
  const AppSplitTunnelConfig exclude{.Mode = "exclude_only", .PackageIDs = {"C:\\a.exe"}};
  const AppSplitTunnelConfig include{.Mode = "include_only", .PackageIDs = {"C:\\a.exe"}};
  const std::string needsKillSwitch =
      "routing app_rules exclude_only require kill switch on Windows so excluded executables are "
      "blocked fail-closed";
  const std::string noInclude =
      "routing app_rules include_only is not supported by the Windows runtime yet; stage "
      "default-deny process allowlisting before enabling include-only app split tunneling";
  // A row below shows the plain exclude rules accepted on native Xray, so the refusal of this copy
  // comes from its support level, which the message gives trimmed and in lower case.
  AppSplitTunnelConfig marked = exclude;
  marked.PlatformSupportLevel = " Windows_App_Rules_Not_Implemented ";
  // Exclude rules need the kill switch except on native Xray, and include rules pass there alone.
  // The native flag counts for nothing without the Xray protocol, as the amneziawg row that sets
  // it shows.
  const std::vector<Case> cases = {
      {"no rules", "amneziawg", false, false, {}, ""},
      {"exclude on AmneziaWG with kill switch", "amneziawg", false, true, exclude, ""},
      {"exclude on AmneziaWG without kill switch", "amneziawg", false, false, exclude,
       needsKillSwitch},
      {"exclude on legacy Xray without kill switch", "xray.reality", false, false, exclude,
       needsKillSwitch},
      {"exclude on native Xray without kill switch", "xray.reality", true, false, exclude, ""},
      {"include on native Xray", "xray.reality", true, true, include, ""},
      {"include on legacy Xray", "xray.reality", false, true, include, noInclude},
      {"include on AmneziaWG", "amneziawg", false, true, include, noInclude},
      {"native flag on another protocol", "amneziawg", true, false, include, noInclude},
      {"marked unsupported by the bundle", "xray.reality", true, true, marked,
       "routing app_rules are marked windows_app_rules_not_implemented by the runtime bundle"},
  };
  for (const auto& c : cases) {
    // Other fields keep their defaults, so the check has to reach its verdict without a session,
    // server or DNS settings.
    RuntimeConfig cfg;
    cfg.Protocol = c.protocol;
    cfg.WindowsNativeTUN = c.nativeTUN;
    cfg.Policy.KillSwitch = c.killSwitch;
    cfg.Routing.AppRules = c.rules;
    EXPECT_EQ(errorText(validateAppSplitTunnelRules(cfg)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace desktopruntime
