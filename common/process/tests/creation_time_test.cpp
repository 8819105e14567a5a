#include "common/process/creation_time.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::process {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBootTime = 1790000000;  // seconds since 1970, as /proc/stat's btime
constexpr std::uint64_t kStartTicks = 123456;
constexpr const char* kBootId = "0c6f4e2a-9d1b-4c3e-8f7a-2b5d6e8f9a01";

// A planted proc file system for one process: the machine's boot time and
// boot id, and the process's own stat line.
class PlantedProc {
 public:
  explicit PlantedProc(pid_t pid) : pid_(pid) {
    bootTime(kBootTime);
    bootId(kBootId);
    process('S', kStartTicks);
  }
  const fs::path& root() const { return dir_.path(); }

  void bootTime(std::uint64_t seconds) {
    write(root() / "stat", "cpu  10 0 10 1000 0 0 0 0 0 0\nintr 0\nbtime " +
                               std::to_string(seconds) + "\nprocesses 100\n");
  }
  void bootId(const std::string& id) {
    fs::create_directories(root() / "sys" / "kernel" / "random");
    write(root() / "sys" / "kernel" / "random" / "boot_id", id + "\n");
  }
  // The process's line: its state and its start in ticks after boot, the
  // name holding blanks and parentheses as a name may.
  void process(char state, std::uint64_t ticks) {
    std::string line = std::to_string(pid_) + " (qm (engine) x) " + state;
    for (int field = 4; field <= 52; ++field) {
      line += ' ';
      line += field == 22 ? std::to_string(ticks) : std::string("0");
    }
    fs::create_directories(root() / std::to_string(pid_));
    write(root() / std::to_string(pid_) / "stat", line + "\n");
  }
  // The process's folder hidden, as a proc mounted with hidepid shows
  // another user's process.
  void hidden() { fs::remove_all(root() / std::to_string(pid_)); }
  // Its stat present but not readable as a file.
  void unreadable() {
    fs::remove(root() / std::to_string(pid_) / "stat");
    fs::create_directory(root() / std::to_string(pid_) / "stat");
  }

 private:
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  pid_t pid_;
  test_support::TempDir dir_{"qm-proc"};
};

// A process recorded once is the same process for as long as it runs,
// whatever the wall clock does meanwhile (a stepped clock moves the boot time
// the kernel reports), and is not when its id names another process or the
// process has ended. A record that cannot be read counts as running.
TEST(RecordedProcessTest, AProcessIsKnownWhateverTheWallClockDoes) {
  enum class Kept { WhatTheReadGave, TheCreationTimeOnly };
  struct Case {
    const char* what;
    Kept kept;
    std::function<void(PlantedProc&)> meanwhile;
    bool runs;
  };
  const Case cases[] = {
      {"nothing changed", Kept::WhatTheReadGave, [](PlantedProc&) {}, true},
      {"the clock stepped forward an hour", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.bootTime(kBootTime + 3600); }, true},
      {"the clock stepped back a day", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.bootTime(kBootTime - 86400); }, true},
      {"the clock stepped by a second", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.bootTime(kBootTime + 1); }, true},
      {"the id handed to a later process", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.process('S', kStartTicks + 250); }, false},
      {"the id handed to a process of a later boot started as early", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.bootId("5a0e1c7d-3b2f-4e6a-9c8d-7f1e2d3c4b5a"); }, false},
      {"exited, not yet collected", Kept::WhatTheReadGave,
       [](PlantedProc& p) { p.process('Z', kStartTicks); }, false},
      {"hidden from this user", Kept::WhatTheReadGave, [](PlantedProc& p) { p.hidden(); }, true},
      {"not readable", Kept::WhatTheReadGave, [](PlantedProc& p) { p.unreadable(); }, true},
      {"a record of the creation time only, nothing changed", Kept::TheCreationTimeOnly,
       [](PlantedProc&) {}, true},
      {"a record of the creation time only, the id handed on", Kept::TheCreationTimeOnly,
       [](PlantedProc& p) { p.process('S', kStartTicks + 250); }, false},
      {"a record of the creation time only, hidden from this user", Kept::TheCreationTimeOnly,
       [](PlantedProc& p) { p.hidden(); }, true},
  };
  // A live process of this test's own stands for the recorded one: the id
  // must name a process for anything to run.
  Options sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"600"};
  auto live = Process::start(Context::background(), sleeper);
  ASSERT_TRUE(live) << live.error().text();
  const pid_t pid = (*live)->pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlantedProc proc(pid);
    auto state = processState(pid, proc.root());
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_TRUE(*state);
    EXPECT_FALSE((*state)->ended);
    RecordedProcess recorded = recordOf(pid, **state);
    if (c.kept == Kept::TheCreationTimeOnly)
      recorded = RecordedProcess{pid, (*state)->created, std::nullopt};
    c.meanwhile(proc);
    EXPECT_EQ(recordedProcessRuns(recorded, proc.root()), c.runs);
  }
}

// The creation time is still the Windows file time a record shows: the boot
// time and the start in ticks after it, in 100 ns units from 1601.
TEST(RecordedProcessTest, TheCreationTimeIsAFileTimeOfTheBootTimeAndTheStart) {
  PlantedProc proc(::getpid());
  auto state = processState(::getpid(), proc.root());
  ASSERT_TRUE(state) << state.error().text();
  ASSERT_TRUE(*state);
  const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::uint64_t expected = kFileTimeUnixEpoch + (kBootTime + kStartTicks / hz) * 10000000 +
                                 (kStartTicks % hz) * 10000000 / hz;
  EXPECT_EQ((*state)->created, expected);
}

// An id that names no process reads as no process, whatever the proc file
// system holds; one whose stat says nothing readable fails.
TEST(RecordedProcessTest, AnEndedProcessIsNoProcessAndANonsenseRecordFails) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  PlantedProc gone(child);
  gone.hidden();
  auto none = processState(child, gone.root());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(
      recordedProcessRuns(RecordedProcess{child, std::nullopt, std::nullopt}, gone.root()));

  PlantedProc nonsense(::getpid());
  std::ofstream(nonsense.root() / std::to_string(::getpid()) / "stat", std::ios::trunc)
      << "1 (x) S 1 2\n";
  EXPECT_FALSE(processState(::getpid(), nonsense.root()));
}

}  // namespace
}  // namespace qm::process
