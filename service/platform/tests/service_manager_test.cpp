/*
 * Exercises a service manager that keeps each service as two JSON records, registration.json and
 * status.json, under services/<name> in a directory. The tests register a service through a
 * connection, then read, replace or overwrite those records, because the manager's answers must
 * follow the files and the live process they name, not the memory of one object. Started services
 * are real children of the test process, which therefore has to kill or collect them itself. The
 * last test runs a handler in the console instead, where a signal takes the place of a stop
 * control.
 */
#include "service/platform/service_manager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing/kernel_start.hpp"
#include "service/platform/process_times.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

using testing::TempDir;

// A configuration that passes validation as it stands, so a test can break one rule at a time.
// Delayed start is accepted here because the start type is automatic. The program ends at once, so
// starting it leaves nothing running.
ServiceConfig sampleConfig() {
  ServiceConfig c;
  c.displayName = "Sample";
  c.description = "A sample service.";
  c.startType = kServiceAutoStart;
  c.delayedAutoStart = true;
  c.binaryPathName = "\"/usr/bin/true\" run";
  c.serviceStartName = "LocalSystem";
  return c;
}

// The whole text of a record.
std::string readText(const std::filesystem::path& file) {
  // A file that cannot be opened gives an empty text, from which recordedPid then returns 0.
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process id a status record's text names; 0 when it names none.
pid_t recordedPid(const std::string& text) {
  // The 6 skipped characters are the quoted name and its colon, so {"pid":1234} gives 1234. The
  // search expects no space before the colon.
  const auto at = text.find("\"pid\":");
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
}

TEST(FileServiceManager, KeepsRegistrationsAcrossConnectionsAndRefusesDuplicates) {
  TempDir dir;
  auto scm = makeFileServiceManager(dir.path());
  auto conn = scm->connect();
  ASSERT_TRUE(conn);
  auto svc = (*conn)->createService("Sample", sampleConfig());
  ASSERT_TRUE(svc) << svc.error().text();
  // The actions with their reset period and the non-crash flag are set by separate calls but come
  // back below as one RecoverySettings value.
  ASSERT_TRUE((*svc)->setRecoveryActions({{RecoveryActionType::Restart, std::chrono::seconds(5)}},
                                         std::chrono::hours(24)));
  ASSERT_TRUE((*svc)->setFailureActionsOnNonCrashFailures(true));

  // The second attempt differs in its display name, so the comparison with sampleConfig() further
  // down would show if the refused call had overwritten the record.
  ServiceConfig other = sampleConfig();
  other.displayName = "Intruder";
  auto again = (*conn)->createService("Sample", other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "The specified service already exists.");
  EXPECT_EQ(systemErrorCode(again.error()), winerr::kServiceExists);

  // A new manager over the same directory sees the first registration only.
  auto conn2 = makeFileServiceManager(dir.path())->connect();
  auto reopened = (*conn2)->openService("Sample");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*(*reopened)->config(), sampleConfig());
  RecoverySettings wantRecovery{
      {{RecoveryActionType::Restart, std::chrono::seconds(5)}}, std::chrono::hours(24), true};
  EXPECT_EQ(*(*reopened)->recovery(), wantRecovery);
  // A service that was registered but never started reads as stopped.
  EXPECT_EQ((*(*reopened)->query()).state, ServiceState::Stopped);

  // The change goes through the first manager, yet the handle opened earlier from the second one
  // must report it, so a handle may not keep the configuration it saw when it was opened.
  auto tool = scm->runControlTool({"sidtype", "Sample", "restricted"});
  EXPECT_FALSE(tool.error) << tool.output;
  EXPECT_EQ((*(*reopened)->config()).sidType, "restricted");
  auto missingTool = scm->runControlTool({"sidtype", "Nope", "restricted"});
  EXPECT_TRUE(missingTool.error);
  // 1060 is the Windows code for a service that does not exist; the tool has to put it in its
  // output besides returning an error.
  EXPECT_NE(missingTool.output.find("1060"), std::string::npos);

  ASSERT_TRUE((*reopened)->deleteService());
  auto gone = (*conn2)->openService("Sample");
  ASSERT_FALSE(gone);
  EXPECT_EQ(systemErrorCode(gone.error()), winerr::kServiceDoesNotExist);
}

TEST(FileServiceManager, ALinkOrAFifoInPlaceOfARecordIsRefusedNotFollowedOrWaitedOn) {
  TempDir dir;
  auto conn = makeFileServiceManager(dir.path())->connect();
  ASSERT_TRUE(conn);
  auto svc = (*conn)->createService("Sample", sampleConfig());
  ASSERT_TRUE(svc) << svc.error().text();
  const auto record = dir.path() / "services" / "Sample" / "registration.json";
  ASSERT_TRUE(std::filesystem::exists(record));
  const auto elsewhere = dir.path() / "elsewhere.json";
  // The record is moved, not damaged, so the link leads to a perfectly valid registration. Reading
  // it can fail only because links are refused.
  std::filesystem::rename(record, elsewhere);
  std::filesystem::create_symlink(elsewhere, record);
  EXPECT_FALSE((*svc)->config()) << "a link is not followed";
  std::filesystem::remove(record);
  // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  EXPECT_FALSE((*svc)->config()) << "a FIFO is refused at once, not waited on";
}

TEST(FileServiceManager, ValidatesWhatItIsGiven) {
  TempDir dir;
  auto conn = makeFileServiceManager(dir.path())->connect();
  ASSERT_TRUE(conn);
  struct Case {
    const char* what;
    std::string name;
    ServiceConfig config;
    std::uint32_t code;
  };
  // Applies one change to a fresh copy of the sample, so each case breaks a single rule.
  auto with = [](auto change) {
    ServiceConfig c = sampleConfig();
    change(c);
    return c;
  };
  // 123 is the Windows code for an invalid name. The delayed case changes the start type alone,
  // because the sample already asks for delayed start and the two then contradict each other.
  const Case cases[] = {
      {"empty name", "", sampleConfig(), 123},
      {"slash in name", "a/b", sampleConfig(), 123},
      {"no binary", "A", with([](ServiceConfig& c) { c.binaryPathName.clear(); }),
       winerr::kInvalidParameter},
      {"delayed without automatic start", "B",
       with([](ServiceConfig& c) { c.startType = kServiceDemandStart; }),
       winerr::kInvalidParameter},
      {"bad SID type", "C", with([](ServiceConfig& c) { c.sidType = "open"; }),
       winerr::kInvalidParameter},
  };
  for (const auto& c : cases) {
    auto r = (*conn)->createService(c.name, c.config);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(systemErrorCode(r.error()), c.code) << c.what;
  }
}

TEST(FileServiceManager, ControlsNeedARunningServiceAndTheDispatcherNeedsTheManager) {
  TempDir dir;
  auto scm = makeFileServiceManager(dir.path());
  auto conn = scm->connect();
  auto svc = (*conn)->createService("Sample", sampleConfig());
  ASSERT_TRUE(svc);
  auto stop = (*svc)->control(ServiceControl::Stop);
  ASSERT_FALSE(stop);
  EXPECT_EQ(systemErrorCode(stop.error()), winerr::kServiceNotActive);

  // The test process was not started by the manager as a service, so runService must refuse before
  // it calls the handler. Should execute run all the same, the test is marked as failed.
  struct NeverRun : ServiceHandler {
    ServiceExit execute(const std::vector<std::string>&, BlockingQueue<ControlRequest>&,
                        const std::function<void(const ServiceStatus&)>&) override {
      ADD_FAILURE() << "the handler must not run";
      return {};
    }
  } handler;
  auto run = scm->runService("Sample", handler);
  ASSERT_FALSE(run);
  EXPECT_EQ(systemErrorCode(run.error()), winerr::kFailedServiceControllerConnect);
}

// A service process that ends without reporting stopped (a crash, a kill)
// reads as stopped with 1067, "the process terminated unexpectedly", at the
// next query, whether or not its parent has collected it yet, and its record
// says so from then on, so every later reader sees the same.
TEST(FileServiceManager, AServiceProcessThatDiesUnreportedReadsAsStoppedWith1067) {
  for (const bool collected : {true, false}) {
    SCOPED_TRACE(collected ? "collected" : "not yet collected");
    TempDir dir;
    ServiceConfig c = sampleConfig();
    // The program must still be alive when the test kills it, and it never reports a status of its
    // own.
    c.binaryPathName = "\"/bin/sleep\" 600";
    auto scm = makeFileServiceManager(dir.path());
    auto conn = scm->connect();
    ASSERT_TRUE(conn);
    auto svc = (*conn)->createService("Sample", c);
    ASSERT_TRUE(svc) << svc.error().text();
    ASSERT_TRUE((*svc)->start({}));
    const std::filesystem::path record = dir.path() / "services" / "Sample" / "status.json";
    const std::string text = readText(record);
    const pid_t pid = recordedPid(text);
    // The check has to come before the kill: with process id 0, kill would signal the test's whole
    // process group.
    ASSERT_GT(pid, 0) << text;
    auto running = (*svc)->query();
    ASSERT_TRUE(running);
    // Since sleep reports nothing, the test asks only that the state is not stopped, without
    // naming which one it is.
    EXPECT_NE(running->state, ServiceState::Stopped);

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    // WNOWAIT waits for the end of the process but leaves it uncollected, so its id still exists
    // as a zombie. In the round that does not collect it, the query meets that zombie and must
    // count it as dead, which a mere test for the id's existence would not do.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    if (collected) ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

    auto gone = (*svc)->query();
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_EQ(gone->state, ServiceState::Stopped);
    EXPECT_EQ(gone->win32ExitCode, 1067u);
    const std::string now = readText(record);
    // State 1 is the Windows number for a stopped service. The record itself is checked because
    // query() has to write its finding down, not just return it.
    EXPECT_NE(now.find("\"state\":1"), std::string::npos) << now;
    EXPECT_NE(now.find("\"win32_exit_code\":1067"), std::string::npos) << now;
    // Stopped, so it can be started again.
    auto again = (*svc)->start({});
    EXPECT_TRUE(again) << (again ? "" : again.error().text());
    // Collects the first process in the round that left it as a zombie.
    if (!collected) ::waitpid(pid, nullptr, 0);
    // The restarted sleep would outlive the test by minutes, so it is killed and collected too.
    // The test for a positive id keeps 0 away from kill.
    if (const pid_t next = recordedPid(readText(record)); next > 0) {
      ::kill(next, SIGKILL);
      ::waitpid(next, nullptr, 0);
    }
  }
}

using qm::test_support::KernelStart;
using qm::test_support::kernelStart;

// The manager knows the service's process by its id together with its
// start (its creation time, in a record written before starts were kept):
// an id that an unrelated process took over after the service died is a
// service that died, not one that runs, and a step of the wall clock, which
// moves every creation time, changes nothing. A record without either is
// judged by the id alone.
TEST(FileServiceManager, AProcessIdTakenOverByAnotherProcessIsADeadService) {
  // This test's own process stands for the unrelated one that got the id.
  const pid_t live = ::getpid();
  auto liveCreated = processCreationFileTime(live);
  ASSERT_TRUE(liveCreated) << liveCreated.error().text();
  // A child that has ended and been collected gives an id that was real but no longer names a
  // process.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const KernelStart liveStart = kernelStart(live);
  ASSERT_FALSE(liveStart.bootId.empty());
  // One tick apart is already another process: the start must match exactly.
  const KernelStart anotherStart{liveStart.bootId, liveStart.ticks + 1};
  // The same ticks under another boot id must not match either, so both halves of the start count.
  const KernelStart anEarlierBoot{"5a0e1c7d-3b2f-4e6a-9c8d-7f1e2d3c4b5a", liveStart.ticks};
  // 3600 seconds times 10,000,000 units per second.
  const std::uint64_t kHour = 36000000000ull;  // in 100 ns units

  // The cases fix which evidence wins. A recorded start decides, even against the creation time: a
  // matching start with a time one hour off is running, and another start with the right time is
  // stopped. Without a start the creation time decides, where a difference of 1 is enough, and
  // without both the id alone does. An id that names no process is stopped whatever else is
  // recorded.
  const struct {
    const char* what;
    pid_t pid;
    std::optional<std::uint64_t> created;
    std::optional<KernelStart> start;
    ServiceState state;
    std::uint32_t exitCode;
  } cases[] = {
      {"alive with its creation time", live, *liveCreated, {}, ServiceState::Running, 0},
      {"alive with another creation time", live, *liveCreated + 1, {}, ServiceState::Stopped, 1067},
      {"ended", ended, *liveCreated, {}, ServiceState::Stopped, 1067},
      {"alive, recorded without a time", live, std::nullopt, {}, ServiceState::Running, 0},
      {"ended, recorded without a time", ended, std::nullopt, {}, ServiceState::Stopped, 1067},
      {"alive with its start, the clock stepped since", live, *liveCreated + kHour, liveStart,
       ServiceState::Running, 0},
      {"alive with another start", live, *liveCreated, anotherStart, ServiceState::Stopped, 1067},
      {"alive with the start of an earlier boot", live, *liveCreated, anEarlierBoot,
       ServiceState::Stopped, 1067},
      {"ended, with a start", ended, std::nullopt, liveStart, ServiceState::Stopped, 1067},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto conn = makeFileServiceManager(dir.path())->connect();
    ASSERT_TRUE(conn);
    auto svc = (*conn)->createService("Sample", sampleConfig());
    ASSERT_TRUE(svc) << svc.error().text();
    const auto record = dir.path() / "services" / "Sample" / "status.json";
    // Overwrites the status as if the service had been running (state 4) under the case's process
    // id.
    nlohmann::json status = {{"state", 4}, {"accepted_controls", accept::kStop}, {"pid", c.pid}};
    // Fields a case does not have are left out altogether, not written as zero, so the record
    // looks like one that never held them.
    if (c.created) status["created"] = *c.created;
    if (c.start) {
      status["boot_id"] = c.start->bootId;
      status["start_ticks"] = c.start->ticks;
    }
    ASSERT_TRUE(sim::writeFile(record, status.dump()));

    auto got = (*svc)->query();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->win32ExitCode, c.exitCode);
    // In the running cases the recorded id is the test's own process, so the round ends before any
    // control is sent.
    if (c.state != ServiceState::Stopped) continue;

    // Stopped, so a control finds nothing to control and a start starts it,
    // recording the new process by its id, creation time and start.
    auto stop = (*svc)->control(ServiceControl::Stop);
    ASSERT_FALSE(stop);
    EXPECT_EQ(systemErrorCode(stop.error()), winerr::kServiceNotActive);
    auto started = (*svc)->start({});
    ASSERT_TRUE(started) << started.error().text();
    auto text = sim::readFile(record);
    // The read can fail, and it can also succeed without finding a file; both are ruled out before
    // the text is used.
    ASSERT_TRUE(text && *text);
    // Parsing with exceptions turned off gives a discarded value for bad JSON, which the
    // is_object() check then catches.
    const auto now = nlohmann::json::parse(**text, nullptr, false);
    ASSERT_TRUE(now.is_object()) << **text;
    const pid_t child = now.value("pid", 0);
    ASSERT_GT(child, 0) << **text;
    EXPECT_NE(child, c.pid);
    // The new process may have ended already, but until the waitpid at the end of the round it
    // stays a zombie whose times can still be read. Collecting it earlier would break these
    // comparisons.
    auto childCreated = processCreationFileTime(child);
    ASSERT_TRUE(childCreated) << childCreated.error().text();
    EXPECT_EQ(now.value("created", std::uint64_t{0}), *childCreated) << **text;
    const KernelStart childStart = kernelStart(child);
    EXPECT_EQ(now.value("boot_id", std::string()), childStart.bootId) << **text;
    EXPECT_EQ(now.value("start_ticks", std::uint64_t{0}), childStart.ticks) << **text;
    ::waitpid(child, nullptr, 0);
  }
}

// Sets variables for one test and puts the old values back.
class ScopedVariables {
 public:
  ~ScopedVariables() {
    // Goes backwards so that a variable set twice ends with its first value. PROGRAMDATA is set
    // twice below: undoing the second call gives "/installed/ProgramData", undoing the first gives
    // what was there before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // it. A variable that was not set is remembered as such and is later unset, not made empty.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // One entry per call of set, in call order, holding the value from just before that call.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A service runs in the machine's environment recorded at registration and
// in the system folder, whatever the environment and folder of whoever
// starts it.
TEST(FileServiceManager, StartsTheServiceInTheEnvironmentRecordedAtRegistration) {
  TempDir dir;
  // System32 has to exist, because the service is started with it as its working folder.
  const std::filesystem::path systemRoot = dir.path() / "Windows";
  std::filesystem::create_directories(systemRoot / "System32");
  const std::filesystem::path seen = dir.path() / "seen";
  ScopedVariables vars;
  vars.set("SystemRoot", systemRoot.native());
  vars.set("PROGRAMDATA", "/installed/ProgramData");
  vars.set("PATH", "/caller/bin:.:/usr/bin:/bin");
  vars.set("HOME", "/caller/home");

  ServiceConfig c = sampleConfig();
  // The shell writes its environment and then its folder to a side file and renames it at the end.
  // The file "seen" therefore appears complete or not at all, and the loop waiting for it cannot
  // read half of it.
  c.binaryPathName = "\"/bin/sh\" -c \"env >" + seen.native() + ".new; pwd >>" + seen.native() +
                     ".new; mv " + seen.native() + ".new " + seen.native() + "\"";
  auto scm = makeFileServiceManager(dir.path() / "sim");
  auto conn = scm->connect();
  ASSERT_TRUE(conn);
  auto svc = (*conn)->createService("Sample", c);
  ASSERT_TRUE(svc) << svc.error().text();
  // The record may hold the signing secret: only its owner reads it.
  const std::filesystem::path record = dir.path() / "sim" / "services" / "Sample";
  struct stat st {};
  ASSERT_EQ(::lstat((record / "registration.json").c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission bits together with the setuid,
  // setgid and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // What the starter has and the registration did not record never arrives.
  vars.set("PROGRAMDATA", "/starter/ProgramData");
  vars.set("QUELLMARK_STARTER_ONLY", "1");
  ASSERT_TRUE((*svc)->start({}));
  // start() does not wait for the command to finish. The loop allows 1000 steps of 10 ms, about 10
  // seconds; if the file never comes, the list of lines stays empty and the check below stops the
  // test.
  for (int i = 0; i < 1000 && !std::filesystem::exists(seen); ++i) ::usleep(10'000);
  std::ifstream in(seen);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty());
  // pwd ran after env, so the folder is the last line; once it is removed, only the environment is
  // left.
  EXPECT_EQ(lines.back(), (systemRoot / "System32").native());
  lines.pop_back();
  std::set<std::string> env(lines.begin(), lines.end());
  // PWD, SHLVL and _ are put there by the shell itself and say nothing about what the manager
  // passed on.
  env.erase("PWD=" + (systemRoot / "System32").native());
  env.erase("SHLVL=1");
  env.erase("_=/usr/bin/env");
  const std::string r = systemRoot.native();
  // PROGRAMDATA keeps its value from registration, not the later one. PATH is built from the
  // system root and fixed system folders, so not even the PATH in force at registration gets
  // through. The last two entries tell the process its simulation directory and service name.
  const std::set<std::string> want = {
      "SystemRoot=" + r,
      "PROGRAMDATA=/installed/ProgramData",
      "PATH=" + r + "/System32:" + r + ":" + r + "/System32/Wbem:" + r +
          "/System32/WindowsPowerShell/v1.0:/usr/sbin:/usr/bin:/sbin:/bin",
      "QUELLMARK_SIM_DIR=" + (dir.path() / "sim").native(),
      "QUELLMARK_SIM_SERVICE=Sample",
  };
  for (const std::string& kv : want) EXPECT_TRUE(env.contains(kv)) << kv;
  // Other variables are tolerated; only those that could have come from the starter are ruled out.
  for (const std::string& kv : env) {
    EXPECT_FALSE(kv.starts_with("QUELLMARK_STARTER_ONLY=") || kv.starts_with("HOME=") ||
                 kv.starts_with("PATH=/caller"))
        << "from the starter: " << kv;
  }
}

// Reports running, raises a console signal, and checks the request it gets.
struct SignalledHandler : ServiceHandler {
  std::uint32_t exitCode = 0;
  std::optional<ControlRequest> seen;
  ServiceExit execute(const std::vector<std::string>&, BlockingQueue<ControlRequest>& requests,
                      const std::function<void(const ServiceStatus&)>& report) override {
    ServiceStatus running;
    running.state = ServiceState::Running;
    running.acceptedControls = accept::kStop;
    report(running);
    ::raise(SIGTERM);
    // The signal is raised after the running status was reported, so the stop request can carry
    // that status. pop() then waits for the request made from the signal.
    seen = requests.pop();
    return {false, exitCode};
  }
};

TEST(ConsoleRun, SignalsBecomeStopRequestsAndExitCodesBecomeErrors) {
  SignalledHandler ok;
  ASSERT_TRUE(runServiceInConsole("Sample", ok));
  ASSERT_TRUE(ok.seen);
  EXPECT_EQ(ok.seen->control, ServiceControl::Stop);
  EXPECT_EQ(ok.seen->currentStatus.state, ServiceState::Running) << "carries the last status";

  SignalledHandler failing;
  // A nonzero exit code is taken as a Windows error code, so 2 comes back with the text for a
  // missing file, while 0 in the first run is success.
  failing.exitCode = 2;
  auto r = runServiceInConsole("Sample", failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(systemErrorCode(r.error()), 2u);
  EXPECT_EQ(r.error().text(), "The system cannot find the file specified.");
}

}  // namespace
}  // namespace qm::platform
