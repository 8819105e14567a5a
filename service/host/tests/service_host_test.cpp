/*
 * Tests the service host's state waiting, its install, start, stop and uninstall paths, the
 * handler that answers service controls, and the command line, all without a real service
 * controller. A scripted service plays back states and records calls, and a scripted manager hands
 * out handles that forward to it, so a test can drop the host's handle and still read what
 * happened. Waits run on a fake clock that the test thread moves while the code under test sleeps
 * on a second thread. The handler and command-line tests share a fixture whose fakes supply the
 * runtime and a journal of its actions.
 */
#include "service/host/service_host.hpp"

#include <signal.h>

#include <future>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/host/cli.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/tests/runtime_fakes.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/platform/system_error.hpp"

namespace qm::host {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;
using testing::FakeRuntime;
using testing::ServiceEnv;

// Leaves the other fields at their defaults, so whole statuses can be compared with the reported
// ones.
ServiceStatus inState(ServiceState s) {
  ServiceStatus st;
  st.state = s;
  return st;
}

// An in-memory service: query answers from a script (the last entry
// repeats), and every call is recorded.
struct ScriptedService final : platform::ServiceHandle {
  // Must hold at least one state before query is called: size() - 1 wraps around on an empty
  // vector and the index would then run past the end.
  std::vector<ServiceState> script;
  std::size_t queries = 0;
  std::vector<std::string> calls;
  // An empty Error means the call succeeds; a set one is returned after the call has been
  // recorded.
  Error startErr, controlErr, recoveryErr;
  // Applied to the script when start or stop is requested.
  std::vector<ServiceState> afterStart, afterStop;

  Result<ServiceStatus> query() override {
    // Clamping to the last index makes the final state permanent. With {StopPending, Stopped},
    // query 0 gives StopPending, and queries 1, 2 and later give Stopped.
    ServiceState s = script[std::min(queries, script.size() - 1)];
    ++queries;
    return inState(s);
  }
  qm::Status start(const std::vector<std::string>&) override {
    calls.push_back("start");
    // A refused start returns before the script is swapped, so later queries carry on along the
    // old one. That is how a case can show the state changing on its own after a refusal.
    if (startErr) return fail(startErr);
    script = afterStart;
    // Restarting the count makes the next query read afterStart[0]. It also means queries counts
    // only the calls since the last accepted start or stop.
    queries = 0;
    return {};
  }
  // Records "stop" whatever control is passed, so the tests can't tell one control code from
  // another here. The returned StopPending is fixed and doesn't come from afterStop, which is read
  // from the next query on.
  Result<ServiceStatus> control(platform::ServiceControl) override {
    calls.push_back("stop");
    if (controlErr) return fail(controlErr);
    script = afterStop;
    queries = 0;
    return inState(ServiceState::StopPending);
  }
  qm::Status setRecoveryActions(const std::vector<platform::RecoveryAction>&,
                                std::chrono::seconds) override {
    calls.push_back("recovery");
    if (recoveryErr) return fail(recoveryErr);
    return {};
  }
  qm::Status setFailureActionsOnNonCrashFailures(bool) override {
    calls.push_back("non-crash");
    return {};
  }
  Result<platform::ServiceConfig> config() override { return platform::ServiceConfig{}; }
  Result<platform::RecoverySettings> recovery() override { return platform::RecoverySettings{}; }
  qm::Status deleteService() override {
    calls.push_back("delete");
    return {};
  }
};

// Runs fn on another thread and moves the fake clock 250 ms whenever that
// thread sleeps, until fn returns.
template <class F>
auto onFakeTime(FakeClock& clock, F fn) {
  // The async policy forces a real second thread. A deferred task would never become ready under
  // wait_for, and the loop below would spin forever.
  auto result = std::async(std::launch::async, fn);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // Time moves only while a thread is waiting on the clock. Advancing without a waiter would add
    // time that no sleep asked for, and the exact elapsed values in the tests would depend on
    // thread scheduling.
    if (clock.waiters() > 0) {
      clock.advance(std::chrono::milliseconds(250));
    } else {
      std::this_thread::yield();
    }
  }
  // Joins the work before the caller looks at anything fn touched, so the tests read the scripted
  // service without locking. An exception thrown by fn comes out here.
  return result.get();
}

// Checks both the number of queries and the fake time spent. The first query comes before any
// sleep, so n queries cost n - 1 sleeps of 250 ms: 4 queries take 750 ms. When the state is never
// reached, queries at 0, 250, ... 30000 ms make 121, and one more at 30250 ms is the first past
// the deadline, which gives 122.
TEST(WaitForServiceState, PollsEveryQuarterSecondUntilTheDeadline) {
  struct Case {
    const char* what;
    std::vector<ServiceState> script;
    std::size_t queries;
    std::chrono::milliseconds elapsed;
    std::string error;
  };
  const Case cases[] = {
      {"already there", {ServiceState::Stopped}, 1, std::chrono::milliseconds(0), ""},
      {"after three polls",
       {ServiceState::StopPending, ServiceState::StopPending, ServiceState::StopPending,
        ServiceState::Stopped},
       4,
       std::chrono::milliseconds(750),
       ""},
      {"never",
       {ServiceState::StopPending},
       122,
       std::chrono::milliseconds(30250),
       "service QuellmarkTunnelService did not reach state 1 within 30s"},
  };
  for (const auto& c : cases) {
    // A new clock for each case, also carried by the context, so the wait sleeps on the same clock
    // that onFakeTime advances.
    auto clock = std::make_shared<FakeClock>();
    TimePoint start = clock->now();
    ScriptedService svc;
    svc.script = c.script;
    auto r = onFakeTime(*clock, [&] {
      return waitForServiceState(Context::background(clock), svc, ServiceState::Stopped,
                                 std::chrono::seconds(30));
    });
    EXPECT_EQ(svc.queries, c.queries) << c.what;
    EXPECT_EQ(clock->now() - start, c.elapsed) << c.what;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->state, ServiceState::Stopped);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// A manager with one scripted service.
struct ScriptedManager final : platform::ServiceManager {
  // Borrowed, not owned. It must be set before a service is created or opened, because both
  // dereference it; tests that only reach runService can leave it null.
  ScriptedService* service = nullptr;
  Error createErr, openErr;
  // Returned by every control tool call. The default value stands for a successful run with no
  // output, which is what lets Install go through in its first test step.
  platform::ControlToolResult tool;
  std::vector<std::vector<std::string>> toolCalls;
  // Stays empty when createErr is set, so a value here proves that a registration went through.
  std::optional<platform::ServiceConfig> created;
  int runServiceCalls = 0;

  // The host receives an owning pointer and destroys it when done. Forwarding to a reference keeps
  // the recorded calls and the script position alive across handles, and lets one test open the
  // service several times.
  struct Borrowed final : platform::ServiceHandle {
    ScriptedService& s;
    explicit Borrowed(ScriptedService& svc) : s(svc) {}
    Result<ServiceStatus> query() override { return s.query(); }
    qm::Status start(const std::vector<std::string>& a) override { return s.start(a); }
    Result<ServiceStatus> control(platform::ServiceControl c) override { return s.control(c); }
    qm::Status setRecoveryActions(const std::vector<platform::RecoveryAction>& a,
                                  std::chrono::seconds r) override {
      return s.setRecoveryActions(a, r);
    }
    qm::Status setFailureActionsOnNonCrashFailures(bool on) override {
      return s.setFailureActionsOnNonCrashFailures(on);
    }
    Result<platform::ServiceConfig> config() override { return s.config(); }
    Result<platform::RecoverySettings> recovery() override { return s.recovery(); }
    qm::Status deleteService() override { return s.deleteService(); }
  };
  struct Conn final : platform::ServiceManagerConnection {
    ScriptedManager& m;
    explicit Conn(ScriptedManager& mgr) : m(mgr) {}
    Result<std::unique_ptr<platform::ServiceHandle>> createService(
        std::string_view, const platform::ServiceConfig& c) override {
      if (m.createErr) return fail(m.createErr);
      m.created = c;
      return std::unique_ptr<platform::ServiceHandle>(new Borrowed(*m.service));
    }
    Result<std::unique_ptr<platform::ServiceHandle>> openService(std::string_view) override {
      if (m.openErr) return fail(m.openErr);
      return std::unique_ptr<platform::ServiceHandle>(new Borrowed(*m.service));
    }
  };
  Result<std::unique_ptr<platform::ServiceManagerConnection>> connect() override {
    return std::unique_ptr<platform::ServiceManagerConnection>(new Conn(*this));
  }
  // Always fails as if the process had not been launched by the service controller. The handler is
  // not invoked, so the count is the only sign that the host took this path.
  qm::Status runService(std::string_view, platform::ServiceHandler&) override {
    ++runServiceCalls;
    return fail(platform::windowsError(platform::winerr::kFailedServiceControllerConnect));
  }
  platform::ControlToolResult runControlTool(const std::vector<std::string>& args) override {
    toolCalls.push_back(args);
    return tool;
  }
};

// Start and Stop look at the current state before acting. A service already in the wanted state
// gets no call, a pending start is only waited for, and a stopping service is waited down to
// Stopped before it is started. After a refusal the state is read again, and the refusal is
// reported only if the service is not already there or on its way.
TEST(WindowsServiceHost, StartAndStopFollowTheServiceState) {
  struct Case {
    const char* what;
    bool start;  // else stop
    // afterStart and afterStop may be left empty only where the matching request is not made or is
    // refused, since an accepted one makes them the script.
    std::vector<ServiceState> script, afterStart, afterStop;
    Error startErr, controlErr;
    std::vector<std::string> calls;
    std::string error;
  };
  using S = ServiceState;
  // In "start refused but already starting", the first query gives Stopped, the start fails, and
  // the second gives StartPending. The host then waits, and as StartPending repeats, the timeout
  // is the error reported, not "already running". In "start refused" the second query still gives
  // Stopped, so "disabled" comes back.
  const Case cases[] = {
      {"start a running service", true, {S::Running}, {}, {}, {}, {}, {}, ""},
      {"start a stopped service",
       true,
       {S::Stopped},
       {S::StartPending, S::Running},
       {},
       {},
       {},
       {"start"},
       ""},
      {"start a stopping service",
       true,
       {S::StopPending, S::StopPending, S::Stopped},
       {S::Running},
       {},
       {},
       {},
       {"start"},
       ""},
      {"start pending: only wait", true, {S::StartPending, S::Running}, {}, {}, {}, {}, {}, ""},
      {"start refused but already starting",
       true,
       {S::Stopped, S::StartPending},
       {},
       {},
       Error("already running"),
       {},
       {"start"},
       "service QuellmarkTunnelService did not reach state 4 within 30s"},
      {"start refused", true, {S::Stopped}, {}, {}, Error("disabled"), {}, {"start"}, "disabled"},
      {"stop a stopped service", false, {S::Stopped}, {}, {}, {}, {}, {}, ""},
      {"stop a running service",
       false,
       {S::Running},
       {},
       {S::StopPending, S::Stopped},
       {},
       {},
       {"stop"},
       ""},
      {"stop refused but stopped meanwhile",
       false,
       {S::Running, S::Stopped},
       {},
       {},
       {},
       Error("cannot accept"),
       {"stop"},
       ""},
      {"stop refused",
       false,
       {S::Running},
       {},
       {},
       {},
       Error("cannot accept"),
       {"stop"},
       "cannot accept"},
  };
  for (const auto& c : cases) {
    ScriptedService svc;
    svc.script = c.script;
    svc.afterStart = c.afterStart;
    svc.afterStop = c.afterStop;
    svc.startErr = c.startErr;
    svc.controlErr = c.controlErr;
    ScriptedManager mgr;
    mgr.service = &svc;
    windowsServiceHost host(mgr);
    auto clock = std::make_shared<FakeClock>();
    Context ctx = Context::background(clock);
    // Runs on fake time for every case, because the timeout case would otherwise take 30 real
    // seconds.
    auto r = onFakeTime(*clock, [&] { return c.start ? host.Start(ctx) : host.Stop(ctx); });
    EXPECT_EQ(svc.calls, c.calls) << c.what;
    // Success is turned into an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.what;
  }
}

// Goes through the install steps by making one fail at a time on the same manager. Each step
// clears the previous failure first, so the expected error can only come from the one just set.
TEST(WindowsServiceHost, InstallRegistersConfiguresAndKeepsPartialRegistrations) {
  ScriptedService svc;
  svc.script = {ServiceState::Stopped};
  ScriptedManager mgr;
  mgr.service = &svc;
  windowsServiceHost host(
      mgr, [] { return Result<std::filesystem::path>("/opt/quellmark/QuellmarkTunnelService"); });
  ASSERT_TRUE(host.Install(Context::background()));
  ASSERT_TRUE(mgr.created);
  // The path is wrapped in quotes, with the verb outside them, so the registered command starts
  // the program with "run" as its argument.
  EXPECT_EQ(mgr.created->binaryPathName, "\"/opt/quellmark/QuellmarkTunnelService\" run");
  EXPECT_EQ(
      mgr.toolCalls,
      (std::vector<std::vector<std::string>>{{"sidtype", "QuellmarkTunnelService", "restricted"}}));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"recovery", "non-crash"})) << "never started";

  // The tool's output is appended to its error with the surrounding spaces and newline trimmed.
  mgr.tool = {Error("exit status 5"), "  [SC] access denied \n"};
  auto sid = host.Install(Context::background());
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error().text(),
            "configure restricted service SID: exit status 5: [SC] access denied");

  mgr.tool = {};
  svc.recoveryErr = Error("bad actions");
  auto recovery = host.Install(Context::background());
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().text(), "configure service recovery actions: bad actions");
  // calls is not cleared between the installs, so this covers both failed ones as well as the
  // first. A service left half configured stays registered.
  EXPECT_EQ(std::count(svc.calls.begin(), svc.calls.end(), "delete"), 0)
      << "Install never removes what it created";

  mgr.createErr = platform::windowsError(platform::winerr::kServiceExists);
  EXPECT_EQ(host.Install(Context::background()).error().text(),
            "The specified service already exists.");

  windowsServiceHost noPath(mgr,
                            [] { return Result<std::filesystem::path>(fail("readlink failed")); });
  // Clears the creation error so that the failed path lookup is the only thing that can stop this
  // install.
  mgr.createErr = Error();
  EXPECT_EQ(noPath.Install(Context::background()).error().text(), "readlink failed");
}

// A delete is issued only once the service is known to be stopped. The first part leaves it in
// StopPending until the wait gives up, and the lone "stop" shows that no delete followed. In the
// second part the service is already stopped, so it is deleted without a stop request.
TEST(WindowsServiceHost, UninstallStopsFirstAndKeepsTheServiceOnATimeout) {
  ScriptedService svc;
  svc.script = {ServiceState::Running};
  svc.afterStop = {ServiceState::StopPending};
  ScriptedManager mgr;
  mgr.service = &svc;
  windowsServiceHost host(mgr);
  auto clock = std::make_shared<FakeClock>();
  auto r = onFakeTime(*clock, [&] { return host.Uninstall(Context::background(clock)); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "service QuellmarkTunnelService did not reach state 1 within 30s");
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"stop"}));

  svc.script = {ServiceState::Stopped};
  svc.calls.clear();
  // Needs no fake clock, since a service that is already stopped causes no wait.
  ASSERT_TRUE(host.Uninstall(Context::background()));
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"delete"}));

  mgr.openErr = platform::windowsError(platform::winerr::kServiceDoesNotExist);
  EXPECT_EQ(host.Uninstall(Context::background()).error().text(),
            "The specified service does not exist as an installed service.");
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { Initialize("1", std::make_shared<BufferWriter>()); }

  struct Run {
    platform::ServiceExit exit;
    std::vector<ServiceStatus> reports;
  };
  // Queues all requests up front and runs the handler on the calling thread. Nothing is pushed
  // later, so unless the start fails, either one request must end the handler or close must be
  // true; otherwise it would keep waiting on the queue.
  Run execute(std::vector<platform::ControlRequest> requests, bool close) {
    auto rt = fake.make();
    windowsServiceHandler handler(*rt, Context::background(std::make_shared<FakeClock>()));
    platform::BlockingQueue<platform::ControlRequest> queue;
    for (auto& r : requests) queue.push(r);
    if (close) queue.close();
    Run run;
    run.exit =
        handler.execute({}, queue, [&](const ServiceStatus& s) { run.reports.push_back(s); });
    return run;
  }
  static platform::ControlRequest request(platform::ServiceControl c, std::uint32_t eventType = 0) {
    platform::ControlRequest r;
    r.control = c;
    r.eventType = eventType;
    return r;
  }

  ServiceEnv env;
  FakeRuntime fake;
};

TEST_F(HandlerTest, ReportsItsStatesAndAnswersControls) {
  ServiceStatus carried = inState(ServiceState::Running);
  // The odd checkpoint marks this status as the one carried by the request. Finding it among the
  // reports shows that an interrogation is answered with the request's own status and not with one
  // the handler builds.
  carried.checkpoint = 42;
  auto interrogate = request(platform::ServiceControl::Interrogate);
  interrogate.currentStatus = carried;
  auto run =
      execute({interrogate, request(platform::ServiceControl::PowerEvent, 10),
               request(platform::ServiceControl::PowerEvent, 18),
               request(platform::ServiceControl::PowerEvent, 7),
               request(platform::ServiceControl::Stop), request(platform::ServiceControl::Stop)},
              false);
  EXPECT_EQ(run.exit.exitCode, 0u);
  EXPECT_FALSE(run.exit.serviceSpecific);
  ServiceStatus running = inState(ServiceState::Running);
  running.acceptedControls = 0x45;
  // Two stop requests yield a single StopPending, so the second has no effect. The final stopped
  // state is not reported here; the handler hands back its exit value instead.
  EXPECT_EQ(run.reports, (std::vector<ServiceStatus>{inState(ServiceState::StartPending), running,
                                                     carried, inState(ServiceState::StopPending)}));
  // Three power events go in and two resumes come out, so the event type decides whether the
  // network is told.
  EXPECT_EQ(fake.network->events(), (std::vector<std::string>{"power_resume", "power_resume"}));
  EXPECT_EQ(fake.journal.snapshot().back(), "shutdown");
}

// The exit code separates a failed start (1), a failed stop after a request (2) and a failed stop
// after the queue closed (3). A closed queue with a working stop counts as a normal end and gives
// 0.
TEST_F(HandlerTest, ExitCodesTellWhereItFailed) {
  struct Case {
    const char* what;
    bool pipeStartFails, stopFails, closeQueue;
    std::uint32_t exit;
  };
  const Case cases[] = {
      {"start failed", true, false, false, 1},
      {"stop failed after a stop request", false, true, false, 2},
      {"queue closed", false, false, true, 0},
      {"stop failed after the queue closed", false, true, true, 3},
  };
  for (const auto& c : cases) {
    // Both errors are set for every case, to an empty Error where none is wanted, because the
    // fakes outlive the loop and would carry a failure into the next case.
    fake.pipe->startErr = c.pipeStartFails ? Error("busy") : Error();
    fake.pipe->closeErr = c.stopFails ? Error("stuck") : Error();
    std::vector<platform::ControlRequest> reqs;
    if (!c.closeQueue) reqs.push_back(request(platform::ServiceControl::Shutdown));
    auto run = execute(reqs, c.closeQueue);
    EXPECT_EQ(run.exit.exitCode, c.exit) << c.what;
    if (c.pipeStartFails) {
      EXPECT_EQ(run.reports.size(), 1u) << "only start pending was reported";
    }
  }
}

// Each of the four values, including "1 " with a trailing space and the empty string, must lead to
// the service controller, so the run count ends at 4. With exactly "1" the count stays at 4.
TEST_F(HandlerTest, TheDebugVariableMustBeExactlyOne) {
  ScriptedManager mgr;
  windowsServiceHost host(mgr);
  auto rt = fake.make();
  for (const char* value : {"true", "1 ", "0", ""}) {
    ::setenv("QUELLMARK_SERVICE_DEBUG", value, 1);
    auto r = host.Run(Context::background(), *rt);
    ASSERT_FALSE(r) << value;
    EXPECT_EQ(r.error().text(), "The service process could not connect to the service controller.");
  }
  EXPECT_EQ(mgr.runServiceCalls, 4);

  // "1": the console run, where a console signal becomes a stop request.
  ::setenv("QUELLMARK_SERVICE_DEBUG", "1", 1);
  // Raises the signal from inside Start, which works only if the console run has installed its
  // signal handling before it starts the pipe. With the default action SIGINT would end the test
  // process.
  struct SignallingPipe final : PipeServer {
    qm::Status Start(const Context&) override {
      ::raise(SIGINT);
      return {};
    }
    qm::Status Close() override { return {}; }
  };
  // Built by hand to swap in the signalling pipe; the other parts are the fixture's fakes, so the
  // shutdown still reaches the journal checked below.
  RuntimeParts parts;
  parts.coordinator = fake.coordinator;
  parts.engineRouter = fake.router;
  parts.pipeServer = std::make_shared<SignallingPipe>();
  parts.networkManager = fake.network;
  serviceRuntime signalled(std::move(parts), {}, {}, "", {});
  EXPECT_TRUE(host.Run(Context::background(), signalled));
  ::unsetenv("QUELLMARK_SERVICE_DEBUG");
  EXPECT_EQ(mgr.runServiceCalls, 4);
  EXPECT_EQ(fake.journal.snapshot().back(), "shutdown");
}

// A host that records the verbs it runs.
struct RecordingHost final : serviceHost {
  std::vector<std::string> verbs;
  Error err;
  qm::Status done(const char* verb) {
    // Recorded before the error is looked at, so a verb that fails still counts as having been
    // run.
    verbs.push_back(verb);
    if (err) return fail(err);
    return {};
  }
  qm::Status Install(const Context&) override { return done("install"); }
  qm::Status Run(const Context&, serviceRuntime&) override { return done("run"); }
  qm::Status Start(const Context&) override { return done("start"); }
  qm::Status Stop(const Context&) override { return done("stop"); }
  qm::Status Uninstall(const Context&) override { return done("uninstall"); }
};

// No arguments means "run", and arguments after the verb are ignored. Verbs are case sensitive:
// "Run" gets the usage text on the error stream and code 1. A successful "run" prints nothing,
// while the other verbs confirm completion, and a failure is prefixed with its verb.
TEST_F(HandlerTest, CommandLineAssemblesFirstAndAnswersEveryVerb) {
  struct Case {
    std::vector<std::string> args;
    Error err;
    int code;
    std::string verb, out, errText;
  };
  const std::string usage = "usage: QuellmarkTunnelService [run|install|uninstall|start|stop]\n";
  const Case cases[] = {
      {{}, {}, 0, "run", "", ""},
      {{"run", "extra"}, {}, 0, "run", "", ""},
      {{"install"}, {}, 0, "install", "install completed\n", ""},
      {{"uninstall"}, {}, 0, "uninstall", "uninstall completed\n", ""},
      {{"start"}, {}, 0, "start", "start completed\n", ""},
      {{"stop"}, {}, 0, "stop", "stop completed\n", ""},
      {{"install"},
       Error("The specified service already exists."),
       1,
       "install",
       "",
       "install: The specified service already exists.\n"},
      {{"run"},
       Error("The service process could not connect to the service controller."),
       1,
       "run",
       "",
       "run: The service process could not connect to the service controller.\n"},
      {{"Run"}, {}, 1, "", "", usage},
      {{"status"}, {}, 1, "", "", usage},
  };
  for (const auto& c : cases) {
    RecordingHost host;
    host.err = c.err;
    BufferWriter out, err;
    int assembled = 0;
    int code = runCLI(Context::background(), c.args, out, err, host, [&] {
      ++assembled;
      return fake.make();
    });
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(code, c.code) << label;
    // Holds for unknown verbs too: the runtime is built before the verb is checked, so "status"
    // assembles one and then only prints the usage.
    EXPECT_EQ(assembled, 1) << label << ": the runtime is assembled for every verb";
    EXPECT_EQ(host.verbs,
              c.verb.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.verb})
        << label;
    EXPECT_EQ(out.contents(), c.out) << label;
    EXPECT_EQ(err.contents(), c.errText) << label;
  }
}

}  // namespace
}  // namespace qm::host
