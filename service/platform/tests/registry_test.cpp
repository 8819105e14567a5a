/*
 * Runs the simulated registry against the rule store that SimulatedNrpt writes; the tests join the
 * two only by giving both the same temporary directory. A rule added or erased through
 * SimulatedNrpt has to show up as a subkey with string values, or vanish again, even for a key
 * that is already open. Failures are told apart by their Windows error codes. The last test turns
 * to process creation times, read for this process, its parent and process id 0.
 */
#include "service/platform/registry.hpp"
#include "service/platform/process_times.hpp"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

constexpr std::uint32_t kQueryAndList = kKeyQueryValue | kKeyEnumerateSubKeys | kKeyWow64_64Key;

TEST(SimulatedRegistry, PolicyKeyIsMissingUntilTheStoreExists) {
  testing::TempDir dir;
  auto reg = makeSimulatedRegistry(dir.path());
  auto missing = reg->OpenKey(RegistryRoot::LocalMachine, kDnsPolicyConfigKey, kQueryAndList);
  ASSERT_FALSE(missing);
  EXPECT_EQ(systemErrorCode(missing.error()), winerr::kFileNotFound);

  SimulatedNrpt nrpt(dir.path());
  // An edit that changes nothing still creates the store, so the policy key turns from missing
  // into present and empty. The registry object was made earlier and has to notice this at its
  // next open.
  ASSERT_TRUE(nrpt.edit([](std::vector<NrptRule>&) -> Status { return {}; }));
  auto key = reg->OpenKey(RegistryRoot::LocalMachine, kDnsPolicyConfigKey, kQueryAndList);
  ASSERT_TRUE(key);
  auto names = (*key)->ReadSubKeyNames();
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());

  auto other = reg->OpenKey(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services",
                            kQueryAndList);
  ASSERT_FALSE(other);
  EXPECT_EQ(systemErrorCode(other.error()), winerr::kFileNotFound);
}

TEST(SimulatedRegistry, RulesAreSubkeysWithTheirValues) {
  testing::TempDir dir;
  SimulatedNrpt nrpt(dir.path());
  // With an empty key, addRule makes one up: 38 characters opening with a brace, the length of a
  // GUID's 36 plus its two braces.
  auto a = nrpt.addRule({"", "Quellmark.NativeTUN.0123", {"."}, {"10.0.0.1", "1.1.1.1"}, "lease"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key.size(), 38u);
  EXPECT_EQ(a->key.front(), '{');
  ASSERT_TRUE(nrpt.addRule({"{B}", "", {"corp.example"}, {"192.0.2.1"}, ""}));
  auto dup = nrpt.addRule({"{b}", "x", {"."}, {}, ""});
  ASSERT_FALSE(dup) << "subkey names are unique without regard to case";

  auto reg = makeSimulatedRegistry(dir.path());
  // The path is compared without regard to case, as the registry does.
  auto key = reg->OpenKey(RegistryRoot::LocalMachine,
                          "system\\currentcontrolset\\services\\dnscache\\parameters\\"
                          "dnspolicyconfig",
                          kQueryAndList);
  ASSERT_TRUE(key);
  auto names = (*key)->ReadSubKeyNames();
  ASSERT_TRUE(names);
  // Names come back in the order the rules were added and as they were spelled; the refused "{b}"
  // has left nothing behind.
  ASSERT_EQ(*names, (std::vector<std::string>{a->key, "{B}"}));

  auto rule = reg->OpenKey(RegistryRoot::LocalMachine,
                           std::string(kDnsPolicyConfigKey) + "\\" + a->key, kKeyQueryValue);
  ASSERT_TRUE(rule);
  struct Case {
    const char* value;
    std::string want;
    std::uint32_t code;
  };
  // Code 0 means the value must read as the wanted text; otherwise that text is unused. The server
  // list is joined with semicolons. "Name" fails as a value of a type that cannot be read as a
  // string, "ConfigOptions" as one that is not there.
  const Case cases[] = {
      {"DisplayName", "Quellmark.NativeTUN.0123", 0},
      {"GenericDNSServers", "10.0.0.1;1.1.1.1", 0},
      {"Comment", "lease", 0},
      {"Name", "", winerr::kUnsupportedType},
      {"ConfigOptions", "", winerr::kFileNotFound},
  };
  for (const Case& c : cases) {
    auto v = (*rule)->GetStringValue(c.value);
    if (c.code == 0) {
      ASSERT_TRUE(v) << c.value;
      EXPECT_EQ(*v, c.want) << c.value;
    } else {
      ASSERT_FALSE(v) << c.value;
      EXPECT_EQ(systemErrorCode(v.error()), c.code) << c.value;
    }
  }
  auto noList = (*rule)->ReadSubKeyNames();
  ASSERT_FALSE(noList) << "listing needs the right to enumerate";
  EXPECT_EQ(systemErrorCode(noList.error()), winerr::kAccessDenied);

  // A rule without a display name has no such value.
  auto b = reg->OpenKey(RegistryRoot::LocalMachine, std::string(kDnsPolicyConfigKey) + "\\{B}",
                        kKeyQueryValue);
  ASSERT_TRUE(b);
  auto noName = (*b)->GetStringValue("DisplayName");
  ASSERT_FALSE(noName);
  EXPECT_EQ(systemErrorCode(noName.error()), winerr::kFileNotFound);

  // A rule removed after the key was opened is gone for that key too.
  ASSERT_TRUE(nrpt.edit([](std::vector<NrptRule>& rules) -> Status {
    // The first rule is the one behind the key still open in "rule"; {B} stays.
    rules.erase(rules.begin());
    return {};
  }));
  auto gone = (*rule)->GetStringValue("DisplayName");
  ASSERT_FALSE(gone);
  EXPECT_EQ(systemErrorCode(gone.error()), winerr::kFileNotFound);
  auto noKey = reg->OpenKey(RegistryRoot::LocalMachine,
                            std::string(kDnsPolicyConfigKey) + "\\" + a->key, kKeyQueryValue);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(systemErrorCode(noKey.error()), winerr::kFileNotFound);
}

TEST(SimulatedRegistry, DamagedStoreIsAClearError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "nrpt");
  auto reg = makeSimulatedRegistry(dir.path());
  // In turn: JSON cut short, a rule without a key, a rule with an empty key, and servers given as
  // a string instead of a list. Each must fail the open and not pass for an empty policy.
  for (const char* text : {"[", R"({"rules": [{"display_name": "x"}]})",
                           R"({"rules": [{"key": "", "display_name": "x"}]})",
                           R"({"rules": [{"key": "{A}", "name_servers": "1.1.1.1"}]})"}) {
    { std::ofstream(dir.path() / "nrpt" / "rules.json", std::ios::trunc) << text; }
    // The stream was a temporary, so the text is flushed and the file closed before this open
    // reads it.
    auto key = reg->OpenKey(RegistryRoot::LocalMachine, kDnsPolicyConfigKey, kQueryAndList);
    ASSERT_FALSE(key) << text;
    EXPECT_NE(key.error().text().find("simulated NRPT store"), std::string::npos) << text;
  }
}

// File time counts 100 ns units from 1601. The bound below is (1577836800 + 11644473600) *
// 10000000, the start of 2020; a Unix time without the offset would be near 17000000000000000 and
// fall short.
TEST(ProcessTimes, CreationTimeIsAStableFileTimeOfARealProcess) {
  auto mine = currentProcessCreationFileTime();
  ASSERT_TRUE(mine) << mine.error().text();
  auto again = processCreationFileTime(::getpid());
  ASSERT_TRUE(again);
  EXPECT_EQ(*mine, *again);
  // After 2020-01-01 in file time, so the epoch offset was applied.
  EXPECT_GT(*mine, 132223104000000000ull);
  auto parent = processCreationFileTime(::getppid());
  ASSERT_TRUE(parent);
  EXPECT_LE(*parent, *mine) << "a parent starts before its child";
  auto none = processCreationFileTime(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(systemErrorCode(none.error()), winerr::kInvalidParameter);
}

}  // namespace
}  // namespace qm::platform
