#include "service/host/engine_record.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/platform/process_times.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

// What the record holds when the start-up reads it.
enum class Held {
  NotedByTheService,     // the engine as the launcher noted it
  AnotherProcessNow,     // the engine's id, but another creation time
  AnEngineThatEnded,     // a child that has exited and been reaped
  AnEngineNotCollected,  // a child that has exited, not yet collected by its parent
  ALinkToTheRecord,      // a link in the record's place, to a record of the engine
  DamagedText,           // not a record
};

// Writes a file as the service would: owner-only.
void plant(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::string recordOf(pid_t pid, std::uint64_t created) {
  return nlohmann::json{
      {"engines", {{{"pid", pid}, {"created", created}, {"path", "/opt/Quellmark/xray.exe"}}}}}
      .dump();
}

// A start of the service ends only the engines its own record names, and
// only while the id still names the process it recorded; a record it cannot
// trust ends nothing.
TEST(EngineProcessRecordTest, AStartEndsOnlyTheEnginesItsRecordNames) {
  struct Case {
    const char* what;
    Held held;
    bool ended;
    bool fails;
  };
  const Case cases[] = {
      {"an engine the service noted", Held::NotedByTheService, true, false},
      {"its id held by another process", Held::AnotherProcessNow, false, false},
      {"an engine that has ended", Held::AnEngineThatEnded, false, false},
      {"an engine that ended and waits to be collected", Held::AnEngineNotCollected, false, false},
      {"a link in the record's place", Held::ALinkToTheRecord, false, true},
      {"a damaged record", Held::DamagedText, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("qm-engine-record");
    const fs::path file = dir.path() / "engine-processes.json";
    EngineProcessRecord record(file);

    process::Options sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.args = {"600"};
    auto engine = process::Process::start(Context::background(), sleeper);
    ASSERT_TRUE(engine) << engine.error().text();
    const pid_t pid = (*engine)->pid();
    auto created = platform::processCreationFileTime(pid);
    ASSERT_TRUE(created) << created.error().text();

    pid_t zombie = 0;
    switch (c.held) {
      case Held::NotedByTheService:
        ASSERT_TRUE(record.noteStarted(pid, "/opt/Quellmark/xray.exe"));
        break;
      case Held::AnotherProcessNow:
        plant(file, recordOf(pid, *created + 1));
        break;
      case Held::AnEngineThatEnded:
      case Held::AnEngineNotCollected: {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ASSERT_GT(child, 0);
        // Exited; collected now, or left uncollected until the start has
        // looked at it.
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
        auto childCreated = platform::processCreationFileTime(child);
        ASSERT_TRUE(childCreated);
        if (c.held == Held::AnEngineThatEnded) {
          ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        } else {
          zombie = child;
        }
        plant(file, recordOf(child, *childCreated));
        break;
      }
      case Held::ALinkToTheRecord:
        plant(dir.path() / "elsewhere.json", recordOf(pid, *created));
        fs::create_symlink(dir.path() / "elsewhere.json", file);
        break;
      case Held::DamagedText:
        plant(file, R"({"engines": [{"pid": -4, "created": 1}]})");
        break;
    }

    auto ended = record.endEarlierRun(Context::background());
    EXPECT_EQ(!ended, c.fails) << (ended ? "" : ended.error().text());
    if (c.ended) {
      ASSERT_TRUE(ended);
      ASSERT_EQ(ended->size(), 1u);
      EXPECT_EQ((*ended)[0].pid, pid);
      EXPECT_EQ((*ended)[0].path, "/opt/Quellmark/xray.exe");
      auto exit = (*engine)->wait();
      ASSERT_FALSE(exit);
      EXPECT_EQ(exit.error().text(), "signal: killed");
    } else {
      if (ended) EXPECT_TRUE(ended->empty());
      EXPECT_FALSE((*engine)->exited()) << "a process the record does not name was ended";
    }
    if (zombie > 0) ::waitpid(zombie, nullptr, 0);
    if (ended) {
      // Once ended, nothing is left to end at the next start.
      auto again = record.endEarlierRun(Context::background());
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_TRUE(again->empty());
    }
  }
}

}  // namespace
}  // namespace qm::host
