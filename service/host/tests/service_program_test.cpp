// Starts the real QuellmarkTunnelService in a temporary directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/stand_in_path.hpp"
#include "service/host/tests/test_env.hpp"

namespace qm::host {
namespace {

using nlohmann::json;
using testing::readFile;

// Gives each test its own temporary root and runs the real program as a child process, with an
// environment that points its data, temp, pipe and simulated service manager folders below that
// root. The checks then read the files the program left there.
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qm::test_support::makeTempDir("qm-program");
    std::filesystem::create_directories(root / "tmp");
  }
  void TearDown() override {
    // A service the manager launched must not outlive the test.
    auto status = json::parse(
        readFile(sim() / "services" / "QuellmarkTunnelService" / "status.json"), nullptr, false);
    // A missing status file reads as an empty string, which the non-throwing parse turns into a
    // discarded value. The pid must be above 0 because kill(0, ...) would signal the test's own
    // process group.
    if (!status.is_discarded() && status.value("pid", 0) > 0)
      ::kill(status.value("pid", 0), SIGKILL);
    qm::test_support::removeTempDir(root);
  }

  std::filesystem::path stateDir() const { return root / "ProgramData" / "Quellmark"; }
  std::filesystem::path sim() const { return root / "sim"; }

  // Builds the child's environment from this process's own, dropping the entries the test sets
  // itself, so that a developer's settings can't leak in and no name appears twice.
  std::vector<std::string> environment(bool debug) const {
    std::vector<std::string> env;
    for (auto& kv : process::currentEnvironment()) {
      bool ours = false;
      for (const char* name :
           {"PROGRAMDATA=", "TMP=", "TEMP=", "QUELLMARK_", "RUNTIME_SIGNING_SECRET="}) {
        // A name that ends in "=" matches one variable, so "TMP=" leaves TMPDIR alone, while
        // "QUELLMARK_" drops the whole group with that prefix.
        ours = ours || kv.starts_with(name);
      }
      if (!ours) env.push_back(testing::withPowerShellStandIn(kv));
    }
    env.push_back("PROGRAMDATA=" + (root / "ProgramData").native());
    env.push_back("TMP=" + (root / "tmp").native());
    env.push_back("TEMP=" + (root / "tmp").native());
    env.push_back("QUELLMARK_SIM_DIR=" + sim().native());
    env.push_back("QUELLMARK_PIPE_DIR=" + (root / "pipe").native());
    if (debug) env.push_back("QUELLMARK_SERVICE_DEBUG=1");
    return env;
  }

  // Runs the program to its end with one set of arguments and without the debug variable. If the
  // run itself fails, the expectation is recorded and an empty result returned, so callers can
  // read the fields without a check.
  process::RunResult runVerb(std::vector<std::string> args) {
    process::Options o;
    o.path = QM_TUNNEL_SERVICE_PATH;
    o.args = std::move(args);
    o.env = environment(false);
    // Bounded, far past the service manager's own waits: a hang fails with
    // what the program wrote.
    auto r =
        process::run(Context::withTimeout(Context::background(), std::chrono::seconds(120)), o);
    EXPECT_TRUE(r);
    EXPECT_FALSE(r && r->interrupted) << "did not end in time; it wrote:\n" << r->out << r->err;
    return r ? *r : process::RunResult{};
  }

  // Returns the start-up log's messages without the first word of each line. In a line without a
  // space find() gives npos, npos + 1 wraps to 0, and the whole line is kept.
  std::vector<std::string> traceMessages() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(stateDir() / "service-startup.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  std::filesystem::path root;
};

// Masks the file type out of st_mode, so a directory compares equal to plain 0700. If stat fails,
// the expectation fails and the zeroed struct gives 0.
mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Reads whole lines from a descriptor until one satisfies `until` or the
// stream ends; returns every line read.
std::vector<std::string> readLines(int fd, std::string& pending,
                                   const std::function<bool(const std::string&)>& until) {
  std::vector<std::string> lines;
  char buf[4096];
  for (;;) {
    // Lines already buffered are handed out before the next read, which could otherwise block
    // although a full line is waiting. What follows the matching line stays in pending for the
    // next call with the same buffer.
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (until(lines.back())) return lines;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // At the end of the stream, or on a read error, an unfinished last line stays in pending and
    // is not returned.
    if (n <= 0) return lines;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs the service in the foreground, waits for its ready event, stops it with SIGTERM, and then
// compares the events on stderr and the start-up trace with the expected sequences.
TEST_F(ServiceProgramTest, ConsoleDebugRunStartsAndStopsOnSigterm) {
  process::Options o;
  o.path = QM_TUNNEL_SERVICE_PATH;
  o.args = {"run"};
  o.env = environment(true);
  o.stderrMode = process::Stdio::Pipe;
  auto child = process::Process::start(Context::background(), o);
  ASSERT_TRUE(child) << child.error().text();
  auto err = (*child)->takeStderr();
  std::string pending;
  // Text that isn't JSON counts as not ready instead of throwing, so other output before the event
  // doesn't end the test.
  auto isReady = [](const std::string& line) {
    auto j = json::parse(line, nullptr, false);
    return !j.is_discarded() && j.value("event_id", 0) == 1001;
  };
  auto lines = readLines(err.get(), pending, isReady);
  ASSERT_FALSE(lines.empty());
  ASSERT_TRUE(isReady(lines.back())) << "the service reports ready";
  ASSERT_EQ(::kill((*child)->pid(), SIGTERM), 0);
  // The predicate is never satisfied, so this reads until the child closes stderr. Draining the
  // pipe before wait() keeps the child from blocking on a full one while it shuts down.
  auto rest = readLines(err.get(), pending, [](const std::string&) { return false; });
  lines.insert(lines.end(), rest.begin(), rest.end());
  EXPECT_TRUE((*child)->wait()) << "exit code 0";

  std::vector<std::pair<int, std::string>> events;
  for (const auto& line : lines) {
    // This parse throws on bad input, so a stderr line that isn't JSON fails the test.
    auto j = json::parse(line);
    events.emplace_back(j["event_id"].get<int>(), j["component"].get<std::string>());
    EXPECT_EQ(j["version"], "1");
    EXPECT_EQ(j["service_epoch"], 1);
  }
  EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{1000, "QuellmarkTunnelService"},
                                                              {1000, "service"},
                                                              {1001, "service"},
                                                              {1003, "service"}}));
  // Index 2 is the third event in the sequence checked above, the one with id 1001.
  auto ready = json::parse(lines[2]);
  EXPECT_EQ(ready["fields"]["strict_signing"], false);

  // The pipe's own lines depend on who is at this machine's console; the
  // pipe tests check them.
  std::vector<std::string> startStop, pipeLines, scriptLines;
  // Sorts the trace into script, pipe and start/stop lines, so that the start/stop order can be
  // compared exactly while the number of pipe lines may vary.
  for (auto& line : traceMessages()) {
    if (line.starts_with("firewall: powershell ")) {
      scriptLines.push_back(line);
    } else {
      (line.starts_with("pipe: ") ? pipeLines : startStop).push_back(line);
    }
  }
  // The legacy network clean-up's script, with nothing to clean up.
  ASSERT_EQ(scriptLines.size(), 1u);
  EXPECT_TRUE(scriptLines[0].ends_with(" failed=false")) << scriptLines[0];
  EXPECT_EQ(startStop,
            (std::vector<std::string>{
                "start: begin", "start: load persisted state", "start: load persisted state ok",
                "start: pipe server start", "start: pipe server start ok",
                "start: resume persisted state", "start: ready", "stop: begin"}));
  // Fatal on purpose: the next check indexes size() - 2, which would wrap with fewer than two
  // lines.
  ASSERT_GE(pipeLines.size(), 2u);
  EXPECT_EQ(pipeLines[pipeLines.size() - 2], R"(pipe: listen \\.\pipe\quellmark.tunnel.v1)");
  EXPECT_EQ(pipeLines.back(), "pipe: listen ok");
  EXPECT_EQ(modeOf(stateDir()), 0700u);
  EXPECT_EQ(modeOf(stateDir() / "runtime"), 0700u);
  EXPECT_EQ(modeOf(stateDir() / "service-startup.log"), 0600u);
}

// Verbs are case-sensitive, so "Run" is unknown. The state folder is still set up before the usage
// text is printed, and a plain run outside the service manager fails with an error.
TEST_F(ServiceProgramTest, UnknownVerbsPrintUsageAfterAssemblingAndRunNeedsTheManager) {
  auto r = runVerb({"Run"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("usage: QuellmarkTunnelService [run|install|uninstall|start|stop]\n"))
      << r.err;
  EXPECT_EQ(modeOf(stateDir() / "runtime"), 0700u) << "the runtime was assembled first";

  // With no argument the program takes the run path, as the "run: " prefix of the error shows.
  auto run = runVerb({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(
      run.err.ends_with("run: The service process could not connect to the service controller.\n"))
      << run.err;
}

// Walks one registration through install, start, stop and uninstall, repeating verbs in states
// where they have nothing to do. The steps build on each other through the files in the simulator
// folder, so their order matters.
TEST_F(ServiceProgramTest, VerbsDriveTheSimulatedServiceManager) {
  auto regFile = sim() / "services" / "QuellmarkTunnelService" / "registration.json";
  auto statusFile = sim() / "services" / "QuellmarkTunnelService" / "status.json";

  auto install = runVerb({"install"});
  EXPECT_EQ(install.exitCode, 0) << install.err;
  EXPECT_EQ(install.out, "install completed\n");
  // The raw text is kept so that the second install can be shown to leave the file byte for byte
  // the same.
  std::string registered = readFile(regFile);
  auto reg = json::parse(registered);
  EXPECT_EQ(reg["display_name"], "Quellmark Tunnel Service");
  EXPECT_EQ(reg["description"], "Manages VPN tunnel connections for Quellmark VPN.");
  // The path is quoted so that one with spaces stays a single word, and "run" follows outside the
  // quotes as the argument.
  EXPECT_EQ(reg["binary_path_name"],
            "\"" + std::filesystem::canonical(QM_TUNNEL_SERVICE_PATH).native() + "\" run");
  EXPECT_EQ(reg["start_type"], 2);
  EXPECT_EQ(reg["delayed_auto_start"], true);
  EXPECT_EQ(reg["service_start_name"], "LocalSystem");
  EXPECT_EQ(reg["sid_type"], "restricted");
  // Parsed values are compared, so the order of the keys in the file doesn't matter, but the order
  // of the three restart delays does.
  EXPECT_EQ(
      reg["recovery"],
      json::parse(R"({"actions":[{"delay_ms":5000,"type":1},{"delay_ms":15000,"type":1},)"
                  R"({"delay_ms":30000,"type":1}],"failure_actions_on_non_crash_failures":true,)"
                  R"("reset_period_s":86400})"));

  auto again = runVerb({"install"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(again.err.ends_with("install: The specified service already exists.\n")) << again.err;
  EXPECT_EQ(readFile(regFile), registered) << "the first registration is unchanged";

  // Stopping a service that was never started counts as done, not as an error.
  auto stopIdle = runVerb({"stop"});
  EXPECT_EQ(stopIdle.out, "stop completed\n") << stopIdle.err;

  auto start = runVerb({"start"});
  EXPECT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(start.out, "start completed\n");
  auto running = json::parse(readFile(statusFile));
  EXPECT_EQ(running["state"], 4);
  EXPECT_EQ(running["accepted_controls"], 0x45);
  EXPECT_EQ(runVerb({"start"}).out, "start completed\n") << "already running";

  auto stop = runVerb({"stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  // The file is read again because the running state parsed earlier is only a snapshot.
  auto stopped = json::parse(readFile(statusFile));
  EXPECT_EQ(stopped["state"], 1);
  EXPECT_EQ(stopped["win32_exit_code"], 0);
  auto trace = traceMessages();
  EXPECT_EQ(trace.back(), "stop: begin");

  auto uninstall = runVerb({"uninstall"});
  EXPECT_EQ(uninstall.out, "uninstall completed\n") << uninstall.err;
  EXPECT_FALSE(std::filesystem::exists(regFile));
  auto gone = runVerb({"uninstall"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_TRUE(gone.err.ends_with(
      "uninstall: The specified service does not exist as an installed service.\n"));
}

}  // namespace
}  // namespace qm::host
