#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/nrpt_lease.hpp"
#include "service/netguard/powershell_quote.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/netguard/tests/env_guard.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the byte order mark and line ends as stored. A file that cannot be opened
// reads as empty text.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> scriptsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().native().starts_with("quellmark-powershell-")) out.push_back(e.path());
  }
  return out;
}

class PowerShellRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(sim() / "powershell");
    // PATH is replaced, not extended, so an interpreter installed on the machine is not found.
    env.set("PATH", QM_POWERSHELL_STAND_IN_DIR);
    env.set("TMP", tmp().native());
    env.set("QUELLMARK_SIM_DIR", sim().native());
    env.unset(std::string(kKeepPowerShellScriptsVariable));
  }
  fs::path tmp() const { return dir.path() / "tmp"; }
  fs::path sim() const { return dir.path() / "sim"; }
  // Replaces the previous outcome. The temporary stream closes at the end of the statement, so the
  // file is complete before the next Run.
  void outcome(const nlohmann::json& j) {
    std::ofstream(sim() / "powershell" / "outcome.json") << j.dump();
  }
  // One JSON object per line, oldest first. Before the first run the file is missing, which gives
  // an empty list; the cancellation test polls on that.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(sim() / "powershell" / "runs.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  platform::testing::TempDir dir;
  testing::EnvGuard env;
};

TEST_F(PowerShellRunnerTest, RunsTheScriptFileAndDeletesIt) {
  std::vector<std::string> trace;
  execPowerShellRunner runner([&](std::string_view line) { trace.emplace_back(line); });
  const std::string script = buildRemoveNativeNRPTScript("Quellmark.NativeTUN.x");
  ASSERT_TRUE(runner.Run(Context(), script));
  auto seen = runs();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["script"], script);
  const std::string file = seen[0]["args"].back();
  EXPECT_TRUE(fs::path(file).filename().native().starts_with("quellmark-powershell-"));
  EXPECT_EQ(fs::path(file).parent_path(), tmp());
  EXPECT_TRUE(scriptsIn(tmp()).empty());
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_TRUE(trace[0].starts_with("firewall: powershell elapsed_ms=")) << trace[0];
  EXPECT_TRUE(trace[0].ends_with(" failed=false")) << trace[0];
}

TEST_F(PowerShellRunnerTest, FailuresCarryTheOutputAndKeepTheFileOnlyForExactlyOne) {
  // The blanks around stdout and the empty stderr show that the error text carries the trimmed
  // output alone.
  outcome({{"exit_code", 3}, {"stdout", "  QUELLMARK_LEASE_MISSING\n"}, {"stderr", ""}});
  struct Case {
    std::optional<std::string> keep;
    bool kept;
  };
  // "true" and "01" are near misses and count like an unset variable.
  const Case cases[] = {{std::nullopt, false}, {"true", false}, {"01", false}, {"1", true}};
  for (const Case& c : cases) {
    // Each case starts from an empty folder, otherwise a script kept by one would be counted in
    // the next.
    fs::remove_all(tmp());
    fs::create_directories(tmp());
    if (c.keep) {
      env.set(std::string(kKeepPowerShellScriptsVariable), *c.keep);
    } else {
      env.unset(std::string(kKeepPowerShellScriptsVariable));
    }
    std::vector<std::string> trace;
    execPowerShellRunner runner([&](std::string_view line) { trace.emplace_back(line); });
    auto st = runner.Run(Context(), "throw 'QUELLMARK_LEASE_MISSING'");
    ASSERT_FALSE(st);
    const std::string file = runs().back()["args"].back();
    EXPECT_EQ(st.error().text(), "run PowerShell firewall script " + file +
                                     ": exit status 3: QUELLMARK_LEASE_MISSING");
    EXPECT_EQ(scriptsIn(tmp()).size(), c.kept ? 1u : 0u) << c.keep.value_or("unset");
    EXPECT_TRUE(trace.at(0).ends_with(" failed=true"));
  }
}

TEST_F(PowerShellRunnerTest, ScriptBytesArriveExactlyAndAMalformedOutcomeIsRefused) {
  // Every quote character and every control character reaches the
  // interpreter as written.
  std::string script = quotePowerShellList({"'\u2018\u2019\u201A\u201B\"`$"});
  // Starts at 1, leaving out the null character, and ends at 0x1F. With 0x7F that makes 32 control
  // characters, line feed and carriage return among them.
  for (int c = 1; c < 0x20; ++c) script.push_back(static_cast<char>(c));
  script.push_back('\x7F');
  execPowerShellRunner runner;
  outcome({{"exit_code", 0}});
  ASSERT_TRUE(runner.Run(Context(), script));
  EXPECT_EQ(runs().back()["script"], script);

  // Without an outcome to follow, a script the stand-in does not know
  // fails rather than passing unnoticed.
  fs::remove(sim() / "powershell" / "outcome.json");
  auto unknown = runner.Run(Context(), script);
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().text().find(": exit status 1: powershell stand-in: stand-in does not "
                                        "know this script"),
            std::string::npos)
      << unknown.error().text();

  // A test's outcome file of the wrong shape ends the stand-in with its
  // refusal, not with a crash or an exit code cut to eight bits.
  for (const nlohmann::json& bad :
       {nlohmann::json{{"exit_code", "3"}}, nlohmann::json{{"exit_code", 256}},
        nlohmann::json{{"exit_code", -1}}, nlohmann::json{{"stdout", 1}},
        nlohmann::json{{"hang", "yes"}}}) {
    // Cut to eight bits, 256 would be 0 and pass as success, and -1 would be 255. Both must come
    // back as exit status 64 instead.
    outcome(bad);
    auto st = runner.Run(Context(), "x");
    ASSERT_FALSE(st) << bad.dump();
    EXPECT_NE(st.error().text().find(": exit status 64: powershell stand-in: outcome file"),
              std::string::npos)
        << bad.dump() << ": " << st.error().text();
  }
}

// What another account could have put among the stand-in's records: each
// run is refused with the reason, at once, and nothing is written through.
TEST_F(PowerShellRunnerTest, APlantedRecordOutcomeOrFolderIsRefusedWithoutWritingThrough) {
  const fs::path store = sim() / "powershell";
  const fs::path theirs = dir.path() / "theirs";
  struct Case {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  };
  // Giving a file to another account takes root. Without it that case gets a null reason and the
  // loop passes over it.
  const bool root = ::geteuid() == 0;
  // Opening a link while refusing to follow it fails with ELOOP, and opening a pipe for writing
  // without blocking fails with ENXIO when nobody reads. An ASSERT inside a plant function leaves
  // that function alone, so the loop still goes on to Run.
  const std::vector<Case> cases = {
      {"link at the record", [&] { fs::create_symlink(theirs / "kept", store / "runs.jsonl"); },
       "runs.jsonl: Too many levels of symbolic links"},
      {"pipe at the record", [&] { ASSERT_EQ(::mkfifo((store / "runs.jsonl").c_str(), 0600), 0); },
       "runs.jsonl: No such device or address"},
      {"link at the outcome", [&] { fs::create_symlink(theirs / "kept", store / "outcome.json"); },
       "outcome.json: Too many levels of symbolic links"},
      {"pipe at the outcome",
       [&] { ASSERT_EQ(::mkfifo((store / "outcome.json").c_str(), 0600), 0); },
       "outcome.json is not a regular file"},
      {"another account's outcome",
       [&] {
         outcome({{"exit_code", 0}});
         if (root) {
           ASSERT_EQ(::chown((store / "outcome.json").c_str(), 65534, 65534), 0);
         }
       },
       root ? "outcome.json belongs to another account" : nullptr},
      {"link at the folder",
       [&] {
         fs::remove_all(store);
         fs::create_directory_symlink(theirs, store);
       },
       "powershell is a link"},
  };
  execPowerShellRunner runner;
  for (const Case& c : cases) {
    if (c.reason == nullptr) continue;
    fs::remove_all(theirs);
    fs::remove_all(store);
    fs::create_directories(theirs);
    fs::create_directories(store);
    std::ofstream(theirs / "kept") << R"({"exit_code":0})";
    c.plant();
    auto st = runner.Run(Context(), "x");
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().text().find(": exit status 64: powershell stand-in: "), std::string::npos)
        << c.what << ": " << st.error().text();
    EXPECT_NE(st.error().text().find(c.reason), std::string::npos)
        << c.what << ": " << st.error().text();
    EXPECT_EQ(readAll(theirs / "kept"), R"({"exit_code":0})") << c.what;
    // The one entry is kept. A run recorded through the folder link would have added runs.jsonl
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(theirs), fs::directory_iterator()), 1) << c.what;
  }
}

TEST_F(PowerShellRunnerTest, AnEndedContextKillsTheInterpreter) {
  outcome({{"hang", true}});
  execPowerShellRunner runner;
  Context ctx = Context::withCancel(Context());
  auto run = std::async(std::launch::async, [&] { return runner.Run(ctx, "Start-Sleep 3600"); });
  // Wait until the interpreter has started and recorded its run.
  for (int i = 0; i < 2000 && runs().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 2000 rounds of 5 ms, about ten seconds. Cancelling before a run
  // is recorded would test a start that never happened, not the kill.
  ASSERT_FALSE(runs().empty());
  ctx.cancel();
  auto st = run.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(qm::is(st.error(), contextCanceled())) << st.error().text();
  EXPECT_TRUE(scriptsIn(tmp()).empty());
}

TEST_F(PowerShellRunnerTest, MissingInterpreterAndTheScriptFile) {
  env.set("PATH", (dir.path() / "empty").native());
  execPowerShellRunner runner;
  auto st = runner.Run(Context(), "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("exec: \"powershell.exe\": executable file not found in $PATH"),
            std::string::npos)
      << st.error().text();
  // Holds whether or not a script file was written before the search failed.
  EXPECT_TRUE(scriptsIn(tmp()).empty());

  auto empty = writeTempPowerShellScript("");
  ASSERT_TRUE(empty);
  // Even an empty script gets the UTF-8 byte order mark. Windows PowerShell reads a file without
  // one in the system's code page, which garbles non-ASCII characters.
  EXPECT_EQ(readAll(*empty), "\xEF\xBB\xBF");
  EXPECT_EQ(fs::status(*empty).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto other = writeTempPowerShellScript("a");
  ASSERT_TRUE(other);
  EXPECT_NE(*empty, *other);
  // The literal is split because a hex escape takes in the hex digits that follow it: \xBFa would
  // be read as a single escape.
  EXPECT_EQ(readAll(*other),
            "\xEF\xBB\xBF"
            "a");

  env.set("TMP", (dir.path() / "missing").native());
  auto bad = writeTempPowerShellScript("x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("create temporary PowerShell script: "))
      << bad.error().text();
}

// A root service never runs a program from its working folder: only the
// absolute entries of the search path are searched, whatever the others say.
TEST(ProgramSearch, SkipsEmptyAndRelativeEntries) {
  platform::testing::TempDir dir;
  const fs::path work = dir.path() / "work";
  const fs::path system = dir.path() / "system";
  for (const fs::path& d : {work, work / "sub", system}) {
    fs::create_directories(d);
    // Each folder holds an executable, so a search that finds nothing in work or sub has skipped
    // them and not merely missed.
    std::ofstream(d / "powershell.exe") << "#!/bin/sh\n";
    fs::permissions(d / "powershell.exe", fs::perms::owner_all);
  }
  // Goes back in the destructor, so a failed ASSERT restores the working folder too. The member
  // before is initialised ahead of the constructor body, while the old folder is still current.
  // Declared after dir, inWork is destroyed first, and the process has left the folder when dir
  // goes.
  struct WorkingFolder {
    fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& to) { fs::current_path(to); }
    ~WorkingFolder() {
      std::error_code ec;
      fs::current_path(before, ec);
    }
  } inWork(work);
  struct Case {
    std::string path;
    std::optional<fs::path> found;
  };
  // An empty entry, whether first, last or between two colons, traditionally means the working
  // folder. With sub ahead of system, the match in sub is passed over and the one in system is
  // returned.
  const std::vector<Case> cases = {
      {"/nonexistent::/usr/bin", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"sub:./sub", std::nullopt},
      {":" + system.native(), system / "powershell.exe"},
      {"sub:" + system.native() + ":", system / "powershell.exe"},
  };
  for (const Case& c : cases) {
    auto found = lookPath("powershell.exe", c.path);
    if (c.found) {
      ASSERT_TRUE(found) << c.path << ": " << found.error().text();
      EXPECT_EQ(*found, c.found->native()) << c.path;
    } else {
      EXPECT_FALSE(found) << c.path << ": " << *found;
    }
  }
}

TEST(RecordingPowerShellRunner, RecordsAndFailsOnRequest) {
  RecordingPowerShellRunner r;
  ASSERT_TRUE(r.Run(Context(), "one"));
  // Applies to the runs after this call. A failing run is still recorded, so "two" is in the list
  // below.
  r.failWith(Error("QUELLMARK_X"));
  EXPECT_EQ(r.Run(Context(), "two").error().text(), "QUELLMARK_X");
  EXPECT_EQ(r.scripts(), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace qm::netguard
