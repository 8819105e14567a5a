#include "service/host/engine_record.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/kernel_start.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/protected_files.hpp"
#include "service/platform/file_security.hpp"
#include "service/platform/process_times.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;

// What the record holds when the start-up reads it.
enum class Held {
  NotedByTheService,      // the engine as the launcher noted it
  NotedThenClockStepped,  // as the launcher noted it, its creation time since moved
  NotedBeforeAClockStep,  // the engine with its start, its creation time since moved
  AnotherStartNow,        // the engine's id, but another start
  AnEarlierBoot,          // the engine's id and start ticks, but of an earlier boot
  AnotherProcessNow,      // the engine's id, but another creation time (no start kept)
  AnEngineThatEnded,      // a child that has exited and been reaped
  AnEngineNotCollected,   // a child that has exited, not yet collected by its parent
  ALinkToTheRecord,       // a link in the record's place, to a record of the engine
  DamagedText,            // not a record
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

using qm::test_support::KernelStart;
using qm::test_support::kernelStart;

std::string recordOf(pid_t pid, std::uint64_t created, const KernelStart& start) {
  return nlohmann::json{{"engines",
                         {{{"pid", pid},
                           {"created", created},
                           {"boot_id", start.bootId},
                           {"start_ticks", start.ticks},
                           {"path", "/opt/Quellmark/xray.exe"}}}}}
      .dump();
}

// A start of the service ends only the engines its own record names, and
// only while the id still names the process it recorded (by its start, which
// a step of the wall clock does not move; by its creation time in a record
// written before starts were kept); a record it cannot trust ends nothing.
TEST(EngineProcessRecordTest, AStartEndsOnlyTheEnginesItsRecordNames) {
  struct Case {
    const char* what;
    Held held;
    bool ended;
    bool fails;
  };
  const Case cases[] = {
      {"an engine the service noted", Held::NotedByTheService, true, false},
      {"an engine the service noted, the clock stepped since", Held::NotedThenClockStepped, true,
       false},
      {"an engine noted before the clock was stepped", Held::NotedBeforeAClockStep, true, false},
      {"its id held by a process of another start", Held::AnotherStartNow, false, false},
      {"its id and start ticks, of an earlier boot", Held::AnEarlierBoot, false, false},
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
      case Held::NotedThenClockStepped: {
        ASSERT_TRUE(record.noteStarted(pid, "/opt/Quellmark/xray.exe"));
        std::ifstream in(file);
        nlohmann::json noted = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(noted.is_object());
        for (auto& e : noted["engines"]) {
          e["created"] = e["created"].get<std::uint64_t>() + 36000000000ull;
        }
        plant(file, noted.dump());
        break;
      }
      case Held::NotedBeforeAClockStep:
        plant(file, recordOf(pid, *created + 36000000000ull, kernelStart(pid)));
        break;
      case Held::AnotherStartNow: {
        KernelStart another = kernelStart(pid);
        another.ticks += 1;
        plant(file, recordOf(pid, *created, another));
        break;
      }
      case Held::AnEarlierBoot: {
        KernelStart earlier = kernelStart(pid);
        earlier.bootId = "5a0e1c7d-3b2f-4e6a-9c8d-7f1e2d3c4b5a";
        plant(file, recordOf(pid, *created, earlier));
        break;
      }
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
    EXPECT_EQ(static_cast<bool>(ended.error), c.fails) << ended.error.text();
    if (c.ended) {
      ASSERT_FALSE(ended.error);
      ASSERT_EQ(ended.ended.size(), 1u);
      EXPECT_EQ(ended.ended[0].pid, pid);
      EXPECT_EQ(ended.ended[0].path, "/opt/Quellmark/xray.exe");
      auto exit = (*engine)->wait();
      ASSERT_FALSE(exit);
      EXPECT_EQ(exit.error().text(), "signal: killed");
    } else {
      EXPECT_TRUE(ended.ended.empty());
      EXPECT_FALSE((*engine)->exited()) << "a process the record does not name was ended";
    }
    if (zombie > 0) ::waitpid(zombie, nullptr, 0);
    if (!ended.error) {
      // Once ended, nothing is left to end at the next start.
      auto again = record.endEarlierRun(Context::background());
      ASSERT_FALSE(again.error) << again.error.text();
      EXPECT_TRUE(again.ended.empty());
    }
  }
}

// The service's file security, except that a file cannot be replaced once
// `refusing` is set: the record cannot be emptied after its engines were
// ended.
class NoReplace : public platform::FileSecurity {
 public:
  bool refusing = false;

  Result<std::unique_ptr<platform::FileHandle>> open(const fs::path& path,
                                                     std::uint32_t access) override {
    return host_.open(path, access);
  }
  Result<std::unique_ptr<platform::FileHandle>> createExclusive(const fs::path& path) override {
    return host_.createExclusive(path);
  }
  Result<std::unique_ptr<platform::FileHandle>> openForAppend(const fs::path& path) override {
    return host_.openForAppend(path);
  }
  Status createDirectories(const fs::path& path) override { return host_.createDirectories(path); }
  Status rename(const fs::path& from, const fs::path& to) override {
    if (refusing) return fail(Error("the disk refused the change"));
    return host_.rename(from, to);
  }
  Status renameNoReplace(const fs::path& from, const fs::path& to) override {
    return host_.renameNoReplace(from, to);
  }
  Status remove(const fs::path& path) override { return host_.remove(path); }

 private:
  platform::FileSecurity& host_ = serviceFileSecurity();
};

// What the start does with an earlier run's engines: each one ended is
// noted, and then the start waits for the tunnel interface they held to go,
// also when ending them failed part way (the ones that were ended may still
// be letting go of it); the failure is still reported.
TEST(EngineProcessRecordTest, AStartNotesWhatItEndedAndWaitsForTheInterfaceEvenWhenItFails) {
  enum class Record { AnEngine, AnEngineButTheRecordCannotBeEmptied, Nothing, Damaged };
  struct Case {
    const char* what;
    Record record;
    bool fails;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"an engine ended", Record::AnEngine, false, {"ended", "interface gone"}},
      {"an engine ended, the record not emptied",
       Record::AnEngineButTheRecordCannotBeEmptied,
       true,
       {"ended", "interface gone"}},
      {"nothing recorded", Record::Nothing, false, {}},
      {"a damaged record", Record::Damaged, true, {"interface gone"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir("qm-engine-record");
    const fs::path file = dir.path() / "engine-processes.json";
    NoReplace noReplace;
    EngineProcessRecord record = c.record == Record::AnEngineButTheRecordCannotBeEmptied
                                     ? EngineProcessRecord(file, noReplace)
                                     : EngineProcessRecord(file);
    process::Options sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.args = {"600"};
    auto engine = process::Process::start(Context::background(), sleeper);
    ASSERT_TRUE(engine) << engine.error().text();
    if (c.record == Record::Damaged) {
      plant(file, "not a record");
    } else if (c.record != Record::Nothing) {
      ASSERT_TRUE(record.noteStarted((*engine)->pid(), "/opt/Quellmark/xray.exe"));
    }
    noReplace.refusing = true;

    std::vector<std::string> steps;
    const Status s = endEarlierRunEngines(
        Context::background(), record,
        [&](const RecordedEngine& e) {
          EXPECT_EQ(e.pid, (*engine)->pid());
          steps.push_back("ended");
        },
        [&](const Context&) -> Status {
          steps.push_back("interface gone");
          return {};
        });
    EXPECT_EQ(!s, c.fails) << (s ? "" : s.error().text());
    EXPECT_EQ(steps, c.steps);
    if (c.record == Record::AnEngine || c.record == Record::AnEngineButTheRecordCannotBeEmptied) {
      auto exit = (*engine)->wait();
      ASSERT_FALSE(exit);
      EXPECT_EQ(exit.error().text(), "signal: killed");
    }
  }
}

}  // namespace
}  // namespace qm::host
