// The installed reg.exe stand-in, found on the session's search path as the
// client finds it, against the desktop folder of a fresh machine root.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/environment.hpp"
#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The command line names the key with its HKCU prefix, while registry.json stores keys without the
// hive. That is why kTheme, used directly as a JSON key, starts at Software, and why the stored
// Run key is looked up in the same short form.
const std::string kRun = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string kTheme = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Each test gets a new fixture object, so it has its own machine root, session and desktop folder.
// SetUp has to fill session and desktop first: reg() runs with that environment, and hive() reads
// the file in that folder.
class RegProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::Options o;
    o.path = "/bin/bash";
    // With bash -c, the argument after the script becomes $0, so the source folder is $1, the
    // machine root $2 and the binary folder $3. The installer's own output goes to standard error,
    // which leaves nothing but the env -0 listing on standard output for the parsing below.
    o.args = {"-c",
              "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
              "qm_machine_roots \"$2\"; qm_install_client_tools \"$3\" >&2; env -0",
              "install-steps",
              QM_SOURCE_DIR,
              (root.path() / "machine").string(),
              QM_BINARY_DIR};
    auto installed = process::run(Context::background(), o);
    ASSERT_TRUE(installed && installed->exit)
        << (installed ? installed->err : installed.error().text());
    // Entries end in a NUL because a value may itself contain newlines. For "A=1\0B=2\0" the loop
    // stores two entries and stops once rest is empty; a last entry without its NUL is stored too,
    // and then the break ends the loop.
    std::string_view rest = installed->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      session.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    desktop = *process::envLookup(session, "QUELLMARK_DESKTOP_DIR");
  }

  process::RunResult reg(std::vector<std::string> args, std::optional<std::string> input = {}) {
    process::Options o;
    // Through the search path, as the client starts it.
    o.path = "/usr/bin/env";
    o.args = {"reg.exe"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = session;
    process::RunOptions r;
    r.input = std::move(input);
    auto result = process::run(Context::background(), o, r);
    // This is EXPECT rather than ASSERT because a fatal assertion needs a function that returns
    // void. A failed start is recorded here and the caller carries on with a default result.
    EXPECT_TRUE(result) << (result ? "" : result.error().text());
    return result ? *result : process::RunResult{};
  }

  nlohmann::json hive() const {
    std::ifstream in(desktop + "/registry.json");
    std::stringstream text;
    text << in.rdbuf();
    // Parsing throws on an empty or malformed text, so a missing file fails the test instead of
    // passing as an empty registry.
    return nlohmann::json::parse(text.str());
  }

  test_support::TempDir root{"qm-reg-program"};
  std::vector<std::string> session;
  std::string desktop;
};

TEST_F(RegProgramTest, AddsQueriesAndDeletesTheRunValueBesideTheTheme) {
  // The theme's brightness, as the person's desktop keeps it.
  {
    nlohmann::json h;
    h[kTheme]["AppsUseLightTheme"] = 0;
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool reads it.
    std::ofstream(desktop + "/registry.json") << h.dump();
  }
  // Quotes, spaces and backslashes must all survive unchanged. The arguments go over as a list
  // with no shell in between, so only the tool's own handling could alter them.
  const std::string data = "\"C:\\Program Files\\Quellmark\\Quellmark.exe\" --quellmark-login";
  auto added = reg({"add", kRun, "/v", "Quellmark", "/t", "REG_SZ", "/d", data, "/f"});
  EXPECT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(added.out, "The operation completed successfully.\r\n");
  // Overwriting needs /f or a yes; a no keeps the value.
  auto refused = reg({"add", kRun, "/v", "quellmark", "/d", "other"}, "n\n");
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_NE(refused.out.find("cancelled"), std::string::npos);

  auto query = reg({"query", kRun, "/v", "Quellmark"});
  EXPECT_EQ(query.exitCode, 0) << query.err;
  EXPECT_EQ(query.out,
            "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
            "    Quellmark    REG_SZ    " +
                data + "\r\n\r\n");
  nlohmann::json h = hive();
  EXPECT_EQ(h[kTheme]["AppsUseLightTheme"], 0);
  EXPECT_EQ(h["Software\\Microsoft\\Windows\\CurrentVersion\\Run"]["Quellmark"], data);
  struct stat st {};
  ASSERT_EQ(::stat((desktop + "/registry.json").c_str(), &st), 0);
  // The mask picks out the group and other permission bits: 0600 gives 0, while 0644 would give
  // 044 and fail.
  EXPECT_EQ(st.st_mode & 0077, 0U);

  auto deleted = reg({"delete", kRun, "/v", "Quellmark", "/f"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  const std::string missing =
      "ERROR: The system was unable to find the specified registry key or value.\r\n";
  auto again = reg({"delete", kRun, "/v", "Quellmark", "/f"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, missing);
  auto gone = reg({"query", kRun, "/v", "Quellmark"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, missing);
  EXPECT_EQ(hive()[kTheme]["AppsUseLightTheme"], 0);

  auto syntax = reg({"add", kRun, "/v"});
  EXPECT_EQ(syntax.exitCode, 1);
  EXPECT_EQ(syntax.err, "ERROR: Invalid syntax.\r\nType \"REG ADD /?\" for usage.\r\n");
  auto elsewhere = reg({"add", "HKLM\\Software\\Run", "/v", "Quellmark", "/d", "x", "/f"});
  EXPECT_EQ(elsewhere.exitCode, 1);
}

TEST_F(RegProgramTest, RefusesALinkedOrForeignFile) {
  const std::string target = (root.path() / "elsewhere.json").string();
  // The target holds valid JSON, so its content cannot be the reason for the refusal.
  std::ofstream(target) << "{}";
  ASSERT_EQ(::symlink(target.c_str(), (desktop + "/registry.json").c_str()), 0);
  auto added = reg({"add", kRun, "/v", "Quellmark", "/d", "x", "/f"});
  EXPECT_EQ(added.exitCode, 1);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix and
  // lets more text follow.
  EXPECT_EQ(added.err.rfind("ERROR: Access is denied.\r\n", 0), 0U) << added.err;
  auto query = reg({"query", kRun});
  EXPECT_EQ(query.exitCode, 1);
  // Neither the link nor what it points to changed.
  EXPECT_TRUE(fs::is_symlink(desktop + "/registry.json"));
  std::ifstream in(target);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{}");

  // A damaged file is kept, not replaced.
  fs::remove(desktop + "/registry.json");
  std::ofstream(desktop + "/registry.json") << "{not json";
  ::chmod((desktop + "/registry.json").c_str(), 0600);
  auto damaged = reg({"add", kRun, "/v", "Quellmark", "/d", "x", "/f"});
  EXPECT_EQ(damaged.exitCode, 1);
  std::ifstream kept(desktop + "/registry.json");
  std::stringstream keptText;
  keptText << kept.rdbuf();
  EXPECT_EQ(keptText.str(), "{not json");
}

// Bytes that are not text in a name or a value: a clear error, the file as it
// was, and no temporary file left beside it.
TEST_F(RegProgramTest, ANameOrValueThatIsNotTextIsRefusedCleanly) {
  // The first case spoils the name with 0xff, a byte UTF-8 never uses; the second spoils the data
  // with 0xc3, a lead byte whose continuation is missing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add", kRun, "/v", "bad\xff", "/d", "y", "/f"},
        std::vector<std::string>{"add", kRun, "/v", "Quellmark", "/d", "data\xc3", "/f"}}) {
    auto added = reg(args);
    EXPECT_EQ(added.exitCode, 1) << added.err;
    EXPECT_NE(added.err.find("ERROR: The value name or data is not valid text."), std::string::npos)
        << added.err;
  }
  for (const auto& entry : fs::directory_iterator(desktop)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
  // The second case had a valid name, so this query would find Quellmark if the bad data had been
  // stored.
  auto query = reg({"query", kRun, "/v", "Quellmark"});
  EXPECT_EQ(query.exitCode, 1);
}

}  // namespace
}  // namespace qm
