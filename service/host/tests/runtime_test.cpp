/*
 * Checks the service runtime from the detection of installed files through start, health checks
 * and stop. The first tests run the detection functions and newServiceRuntime against real files
 * in a ServiceEnv; the later ones drive a runtime built over scripted fakes. Those compare up to
 * three outputs of one run: the journal gives the order of calls, the startup trace the steps in
 * words, and the structured log the event ids and fields. Signing variables, the directory
 * protection hook and the signed transport validator are process-wide, so tests that depend on
 * them set them first and clear or restore what would disturb others.
 */
#include "service/host/runtime.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/clock/fake_clock.hpp"
#include "common/crypto/crypto.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/host/coordinator_bridge.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/service_paths.hpp"
#include "service/host/startup_trace.hpp"
#include "service/host/tests/runtime_fakes.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/runtime/runtime_mapping.hpp"

namespace qm::host {
namespace {

using nlohmann::json;
using testing::FakeRuntime;
using testing::readFile;
using testing::ServiceEnv;

// The trace's messages without their timestamps.
std::vector<std::string> traceLines(const ServiceEnv& env) {
  std::vector<std::string> out;
  std::istringstream in(readFile(env.stateDir() / "service-startup.log"));
  // Cuts after the first space, so the timestamp must not contain one. A line without a space is
  // kept whole, because npos + 1 wraps to 0.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

std::vector<json> records(const BufferWriter& w) {
  std::vector<json> out;
  std::istringstream in(w.contents());
  // Each line must be a complete JSON value; json::parse throws on anything else, which fails the
  // test.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(DetectRuntimeReadiness, ListsEachMissingFileOnceAndClearsWhatItBlocks) {
  ServiceEnv env;
  struct Case {
    const char* what;
    std::vector<std::string> present;
    // False leaves the path empty, which differs from a path whose file is absent: it is not
    // reported as missing and does not block Xray.
    bool withTun2Socks;
    // `awg` is also the expected value of WintunPresent, since AWG needs only wintun.dll in these
    // cases.
    bool xray, awg;
    std::vector<std::string> missing;
  };
  // A missing wintun.dll blocks both engines, while a missing xray.exe or tun2socks.exe blocks
  // Xray alone. The missing files are expected in the order xray.exe, tun2socks.exe, wintun.dll.
  const Case cases[] = {
      {"everything installed", {"xray.exe", "tun2socks.exe", "wintun.dll"}, true, true, true, {}},
      {"no wintun.dll", {"xray.exe", "tun2socks.exe"}, true, false, false, {"wintun.dll"}},
      {"no xray.exe", {"tun2socks.exe", "wintun.dll"}, true, false, true, {"xray.exe"}},
      {"no tun2socks.exe", {"xray.exe", "wintun.dll"}, true, false, true, {"tun2socks.exe"}},
      {"no tun2socks path", {"xray.exe", "wintun.dll"}, false, true, true, {}},
      {"nothing installed", {}, true, false, false, {"xray.exe", "tun2socks.exe", "wintun.dll"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own per case keeps the files of one case from satisfying the next.
    auto dir = env.root() / ("svc" + std::to_string(n++));
    std::filesystem::create_directories(dir);
    for (const auto& f : c.present) std::ofstream(dir / f) << "x";
    runtimeInstallPaths p;
    p.XrayBinaryPath = (dir / "xray.exe").native();
    p.Tun2SocksBinaryPath = c.withTun2Socks ? (dir / "tun2socks.exe").native() : "";
    p.WintunDLLPath = (dir / "wintun.dll").native();
    p.RuntimeArchitecture = currentRuntimeArchitecture();
    RuntimeReadiness r = detectRuntimeReadiness("", p);
    EXPECT_EQ(r.XrayAvailable, c.xray) << c.what;
    EXPECT_EQ(r.AWGAvailable, c.awg) << c.what;
    EXPECT_EQ(r.WintunPresent, c.awg) << c.what;
    EXPECT_EQ(r.MissingBinaries, c.missing) << c.what;
    // Even a full installation advertises no capability here, as no build receipt lies next to
    // xray.exe.
    EXPECT_TRUE(r.Capabilities.empty()) << c.what;
  }

  // The default paths are empty and add no entry of their own, so the work directory error is the
  // only one listed, yet all three availability flags stay false.
  runtimeInstallPaths broken;
  broken.RuntimeWorkDirError = "boom";
  RuntimeReadiness r = detectRuntimeReadiness(" secret ", broken);
  EXPECT_EQ(r, (RuntimeReadiness{{}, false, false, false, true, {"runtime work dir: boom"}, {}}));
  // Compares the dumped text, which fixes the key order too. The empty capabilities and
  // unsupported reasons are left out of the JSON.
  EXPECT_EQ(readinessJson(r).dump(),
            R"({"xray_available":false,"awg_available":false,"wintun_present":false,)"
            R"("strict_signing":true,"missing_binaries":["runtime work dir: boom"]})");
}

TEST(DetectRuntimeReadiness, AdvertisesTheSmartCoreWhenItsReceiptVerifies) {
  ServiceEnv env;
  std::string core = "core bytes";
  // Two hashes form a chain: the receipt names the digest of the core, and the caller passes the
  // digest of the receipt.
  std::string receipt = json{
      {"schema", "quellmark.desktop-xray-build.v1"},
      {"goos", "windows"},
      {"goarch", "amd64"},
      {"sha256", crypto::sha256Hex(
                     core)}}.dump();
  for (const char* f : {"xray.exe", "wintun.dll"}) std::ofstream(env.root() / f) << "x";
  // Replaces the placeholder, so that the file's hash equals the sha256 in the receipt.
  std::ofstream(env.root() / "xray.exe", std::ios::trunc) << core;
  // Written byte for byte as dumped, because the digest passed below is taken over this exact
  // text.
  std::ofstream(env.root() / "xray.exe.receipt.json") << receipt;
  runtimeInstallPaths p;
  p.XrayBinaryPath = (env.root() / "xray.exe").native();
  p.WintunDLLPath = (env.root() / "wintun.dll").native();
  p.RuntimeArchitecture = currentRuntimeArchitecture();
  EXPECT_EQ(detectRuntimeReadiness("", p, crypto::sha256Hex(receipt)).Capabilities,
            std::vector<std::string>{"awg_smart_core_v1"});
  // The same files without the receipt's digest advertise nothing: a receipt on disk is not enough
  // by itself.
  EXPECT_TRUE(detectRuntimeReadiness("", p).Capabilities.empty());
}

TEST(NewServiceRuntime, ProtectsItsDirectoriesAndReadsSigningMaterial) {
  ServiceEnv env;
  ::setenv("RUNTIME_SIGNING_SECRET", " \t\n", 1);
  ::setenv("QUELLMARK_RUNTIME_SIGNING_KEYS", R"({"bad key!":"AAAA"})", 1);
  auto rt = newServiceRuntime();
  ::unsetenv("RUNTIME_SIGNING_SECRET");
  ::unsetenv("QUELLMARK_RUNTIME_SIGNING_KEYS");

  EXPECT_EQ(rt->signingSecret(), "") << "white space only means no secret";
  EXPECT_TRUE(rt->trustedSigningKeys().empty());
  // With neither a secret nor a trusted key, strict signing stays off, and the reason is reported
  // instead of failing the construction.
  EXPECT_FALSE(rt->readiness().StrictSigningOn);
  EXPECT_EQ(rt->readiness().UnsupportedReasons,
            std::vector<std::string>{"runtime signing public keys are not configured"});
  const auto& paths = rt->installedPaths();
  EXPECT_EQ(paths.RuntimeWorkDirError, "");
  EXPECT_EQ(paths.XrayConfigPath, (env.stateDir() / "runtime" / "xray-session.json").native());
  EXPECT_EQ(paths.AWGConfigPath, (env.stateDir() / "runtime" / "awg-session.conf").native());
  EXPECT_TRUE(paths.XrayBinaryPath.ends_with("/xray.exe"));
  for (const auto& dir : {env.stateDir(), env.stateDir() / "runtime"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask 07777 covers the setuid, setgid and sticky bits as well, so the mode must be
    // exactly owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(NewServiceRuntime, InstallsTheSignedTransportCheckOfTheCompiler) {
  ServiceEnv env;
  auto cfg = compiler::test::legacyXray();
  cfg.SignedTransport = compiler::test::v1Block("tcp").dump();
  // Removes a validator that an earlier newServiceRuntime in this process may have installed;
  // otherwise the first check below could pass for the wrong reason.
  desktopruntime::setSignedTransportValidator(nullptr);
  auto before = desktopruntime::runSignedTransportValidator(true, cfg);
  // Without a validator, a config that carries a signed transport block is refused, not let
  // through.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "transport_block_invalid");

  // Only the side effect matters here: building the runtime installs the process-wide validator.
  auto rt = newServiceRuntime();
  auto after = desktopruntime::runSignedTransportValidator(true, cfg);
  EXPECT_TRUE(after) << after.error().text();
  cfg.SignedTransport = "{}";
  // An empty block is still refused, which shows that the installed check looks at the content and
  // does not accept everything.
  EXPECT_FALSE(desktopruntime::runSignedTransportValidator(true, cfg));
}

TEST(NewServiceRuntime, TrustsTheEnvironmentKeysOnlyWhenEveryEntryIsGood) {
  ServiceEnv env;
  auto pair = crypto::ed25519Generate();
  ASSERT_TRUE(pair);
  // The good key is generated afresh and encoded as unpadded base64url, the form in which the
  // variable carries it.
  std::string key = base64::encode(pair->publicKey, base64::Variant::UrlUnpadded);
  struct Case {
    std::string keys;
    bool strict;
  };
  // The second case pairs a good entry with one whose id is malformed: the good one must not
  // survive alone, so the whole set is dropped. The last two have an unusable key value and text
  // that is not JSON.
  const Case cases[] = {
      {R"({"lab-1":")" + key + R"("})", true},
      {R"({"lab-1":")" + key + R"(","bad key!":")" + key + R"("})", false},
      {R"({"lab-1":"c2hvcnQ"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    ::setenv("QUELLMARK_RUNTIME_SIGNING_KEYS", c.keys.c_str(), 1);
    auto rt = newServiceRuntime();
    EXPECT_EQ(rt->readiness().StrictSigningOn, c.strict) << c.keys;
    // The key set is filled exactly when strict signing is on, so a partly accepted set would fail
    // here.
    EXPECT_EQ(rt->trustedSigningKeys().empty(), !c.strict) << c.keys;
    auto reasons = rt->readiness().UnsupportedReasons;
    // Counts instead of searching, so that a reason listed twice fails too.
    EXPECT_EQ(std::count(reasons.begin(), reasons.end(),
                         "runtime signing public keys are not configured"),
              c.strict ? 0 : 1)
        << c.keys;
  }
  ::unsetenv("QUELLMARK_RUNTIME_SIGNING_KEYS");
}

TEST(DetectRuntimeInstallPaths, FallsBackForThePathsAndRecordsProtectionFailures) {
  ServiceEnv env;
  // Without PROGRAMDATA the state lives in the machine's data folder, never
  // under the shared temporary folder (only the path is computed here).
  ::unsetenv("PROGRAMDATA");
  EXPECT_EQ(defaultStateFilePath(), "/var/lib/Quellmark/state.db");
  ::setenv("PROGRAMDATA", (env.root() / "tmp" / "ProgramData").c_str(), 1);
  auto fallback = env.root() / "tmp" / "ProgramData" / "Quellmark";
  // A failed lookup of the executable's path does not stop the detection: the service directory
  // becomes "." and the file paths are relative to it.
  auto p = detectRuntimeInstallPaths(Result<std::filesystem::path>(fail("no path")));
  EXPECT_EQ(p.ServiceDir, ".");
  EXPECT_EQ(p.WintunDLLPath, "./wintun.dll");
  EXPECT_EQ(p.XrayConfigPath, (fallback / "runtime" / "xray-session.json").native());

  auto saved = protectDirectoryFunc;
  // Refuses only the state directory itself and passes other paths, such as its runtime child, to
  // the real function.
  protectDirectoryFunc = [&](const std::filesystem::path& d) -> qm::Status {
    if (d == fallback) return fail("denied");
    return saved(d);
  };
  auto denied = detectRuntimeInstallPaths(std::filesystem::path("/opt/qm/QuellmarkTunnelService"));
  // Put back before the checks, because the lambda refers to locals of this test and must not be
  // called once they are gone.
  protectDirectoryFunc = saved;
  EXPECT_EQ(denied.ServiceDir, "/opt/qm");
  // The protection failure is kept in the result, and ServiceDir is still filled in; the caller
  // learns of the problem from this field.
  EXPECT_EQ(denied.RuntimeWorkDirError, "denied");
  std::string trace = readFile(fallback / "service-startup.log");
  // The leading space ends the timestamp and the line feed ends the entry, so the message is
  // matched whole. The trace adds the directory, which RuntimeWorkDirError leaves out.
  EXPECT_NE(trace.find(" runtime state dir protection failed: " + fallback.native() + ": denied\n"),
            std::string::npos)
      << trace;
}

class RuntimeStartTest : public ::testing::Test {
 protected:
  // Sends the structured log to a fresh buffer for each test. Members are constructed before SetUp
  // runs, so `log` already exists.
  void SetUp() override { Initialize("1", log); }
  ServiceEnv env;
  std::shared_ptr<BufferWriter> log = std::make_shared<BufferWriter>();
  FakeRuntime fake;
};

TEST_F(RuntimeStartTest, StartsInOrderAndStopsJoiningFailures) {
  auto rt = fake.make();
  Context run = Context::withCancel(Context::background(std::make_shared<FakeClock>()));
  ASSERT_TRUE(rt->Start(run));
  EXPECT_EQ(traceLines(env),
            (std::vector<std::string>{"start: begin", "start: load persisted state",
                                      "start: load persisted state ok", "start: pipe server start",
                                      "start: pipe server start ok",
                                      "start: resume persisted state", "start: ready"}));
  // The pipe starts before the resume, and "settled" comes last, after the resume has finished.
  EXPECT_EQ(fake.journal.snapshot(),
            (std::vector<std::string>{"nrpt-reconcile", "load", "legacy-cleanup", "pipe-start",
                                      "resume", "settled"}));
  auto recs = records(*log);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["event_id"], 1000);
  EXPECT_EQ(recs[0]["component"], "service");
  EXPECT_EQ(recs[1]["event_id"], 1001);
  // These are the values of the scripted `readiness` in FakeRuntime, not the result of a detection
  // on disk.
  EXPECT_EQ(recs[1]["fields"], (json{{"xray_available", true},
                                     {"awg_available", true},
                                     {"wintun_present", true},
                                     {"strict_signing", false}}));

  // Set after the start, since the fakes read their errors only when called.
  fake.pipe->closeErr = Error("pipe close failed");
  fake.coordinator->shutdownErr = Error("shutdown failed");
  run.cancel();
  // Takes a context of its own, because `run` is already cancelled and the shutdown work still has
  // to be done.
  auto stopped = rt->Stop(Context::background());
  ASSERT_FALSE(stopped);
  // Both texts, joined by a line feed in call order, prove that a failed pipe close does not keep
  // the coordinator from shutting down.
  EXPECT_EQ(stopped.error().text(), "pipe close failed\nshutdown failed");
  EXPECT_EQ(fake.network->stops(), 1);
  EXPECT_EQ(traceLines(env).back(), "stop: begin");
  EXPECT_EQ(records(*log).back()["event_id"], 1003);
}

TEST_F(RuntimeStartTest, PendingNetworkRecoverySkipsResumptionAndCleansUp) {
  fake.nrptErr = Error("nrpt stuck");
  fake.legacyErr = Error("lease stuck");
  fake.coordinator->disconnectErr = Error("teardown failed");
  auto rt = fake.make();
  // Start succeeds although both recovery steps failed: the failures are stored and only change
  // how the start goes on.
  ASSERT_TRUE(rt->Start(Context::withCancel(Context::background(std::make_shared<FakeClock>()))));

  EXPECT_EQ(rt->startupNetworkRecoveryErr().text(), "nrpt stuck\nlease stuck");
  auto calls = fake.journal.snapshot();
  // The stored recovery error takes the place of a resume error, so the clean-up for a failed
  // resume runs although no resume was tried.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "resume"), 0)
      << "no resumption while recovery is pending";
  // The pipe's changes wait until the clean-up is done, so it cannot undo
  // a connect that arrived meanwhile.
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 4, calls.end()),
      (std::vector<std::string>{"disconnect-hook", "clear-persisted", "disconnect", "settled"}));
  auto trace = traceLines(env);
  for (const std::string want :
       {"start: native NRPT recovery requires attention",
        "start: owned network recovery remains pending",
        // One call is one line: the joined error's line feed is escaped.
        "start: resume persisted state failed: nrpt stuck\\nlease stuck",
        "start: post-resume disconnect cleanup failed: teardown failed", "start: ready"}) {
    EXPECT_NE(std::find(trace.begin(), trace.end(), want), trace.end()) << want;
  }
  // The standard error text keeps the raw line feed of the joined error, so that message spans two
  // lines here, while the trace escapes it to stay on one.
  EXPECT_EQ(fake.stderrOut->contents(),
            "resume persisted state failed: nrpt stuck\nlease stuck\n"
            "post-resume disconnect cleanup failed: teardown failed\n");
  auto recs = records(*log);
  // Start, recovery warning, failed resume and ready. The failed disconnect adds no record; it
  // appears only in the trace and on standard error.
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[1]["level"], "WARN");
  EXPECT_EQ(recs[1]["fields"], json({{"network_recovery", "pending"}}));
  EXPECT_EQ(recs[2]["fields"], json({{"error", "nrpt stuck\nlease stuck"}}));
  EXPECT_EQ(recs[3]["event_id"], 1001) << "the service still becomes ready";
}

TEST_F(RuntimeStartTest, AKillSwitchModeKeepsTheTunnelOnAFailedResume) {
  // An unreadable state is logged and traced, but the start goes on to the pipe and the resume.
  fake.coordinator->loadErr = Error("state unreadable");
  fake.coordinator->resumeErr =
      Error("no_active_session: persisted desired state has no runtime bundle");
  // Any other outcome of the failed resume is the same as without a mode: the persisted session is
  // cleared, but the disconnect that would normally follow is left out.
  fake.coordinator->snapshot.KillSwitchMode = "always";
  auto rt = fake.make();
  ASSERT_TRUE(rt->Start(Context::withCancel(Context::background(std::make_shared<FakeClock>()))));
  auto calls = fake.journal.snapshot();
  ASSERT_GE(calls.size(), 2u);
  // Without a mode the order is clear-persisted, disconnect, settled; here clear-persisted
  // directly before the end shows that the disconnect was skipped.
  EXPECT_EQ(calls[calls.size() - 2], "clear-persisted") << "no disconnect with a kill-switch mode";
  EXPECT_EQ(calls.back(), "settled");
  auto trace = traceLines(env);
  EXPECT_NE(
      std::find(trace.begin(), trace.end(), "start: load persisted state failed: state unreadable"),
      trace.end());
  EXPECT_EQ(records(*log)[1]["fields"], json({{"error", "state unreadable"}}));
}

TEST_F(RuntimeStartTest, APipeServerThatCannotStartFailsTheStart) {
  fake.pipe->startErr = Error("address in use");
  auto rt = fake.make();
  auto r = rt->Start(Context::withCancel(Context::background(std::make_shared<FakeClock>())));
  ASSERT_FALSE(r);
  // The pipe's error reaches the caller unchanged, while the trace puts the failed step in front
  // of it.
  EXPECT_EQ(r.error().text(), "address in use");
  EXPECT_EQ(traceLines(env).back(), "start: pipe server start failed: address in use");
  auto recs = records(*log);
  EXPECT_EQ(recs.back()["level"], "FATAL");
  EXPECT_EQ(recs.back()["event_id"], 1004);
  EXPECT_EQ(recs.back()["fields"], json({{"error", "address in use"}}));
  auto calls = fake.journal.snapshot();
  ASSERT_GE(calls.size(), 2u);
  // Nothing may come between these two entries, so neither a resume nor a clean-up runs after the
  // pipe has failed.
  EXPECT_EQ(calls[calls.size() - 2], "pipe-start");
  EXPECT_EQ(calls.back(), "settled") << "nothing is left waiting on a pipe that never started";
}

TEST(StartupGate, HoldsChangesUntilOpenAndGivesUpWithTheCaller) {
  StartupGate gate;
  auto ctx = Context::withCancel(Context::background(std::make_shared<FakeClock>()));
  std::thread waiter([&] {
    auto s = gate.wait(ctx);
    EXPECT_FALSE(s);
    EXPECT_TRUE(is(s.error(), contextCanceled()));
  });
  // The cancel may come before or after the thread reaches wait(); with the gate still closed,
  // both must end in the cancellation error.
  ctx.cancel();
  waiter.join();

  // Atomic because the held thread writes it while this one reads it.
  std::atomic<bool> passed{false};
  std::thread held([&] {
    EXPECT_TRUE(gate.wait(Context::background()));
    passed = true;
  });
  // Holds however the threads are scheduled, as the gate is opened only on the next line.
  EXPECT_FALSE(passed.load());
  gate.open();
  held.join();
  EXPECT_TRUE(passed.load());
  EXPECT_TRUE(gate.wait(Context::background())) << "an open gate passes at once";
}

// An engine status record with the members the health loop decides on.
EngineStatus engineStatus(std::string phase, bool running, int exitCode, std::string lastError,
                          std::optional<std::int64_t> blocked = {},
                          std::optional<bool> degraded = {}) {
  EngineStatus s;
  s.Phase = std::move(phase);
  s.Running = running;
  s.ExitCode = exitCode;
  s.LastError = std::move(lastError);
  s.ShieldBlockedResponses = blocked;
  // Left absent unless given, which keeps "no verdict" apart from a verdict of false.
  s.FilteringDegraded = degraded;
  return s;
}

TEST_F(RuntimeStartTest, HealthCheckHandsDeadEnginesToRecovery) {
  struct Case {
    const char* what;
    std::string phase;
    EngineStatus status;
    // A dash is stricter than empty: no call at all may be made, not even the two refreshes.
    std::string transient;  // empty: no recovery
  };
  // A last error is passed on trimmed, so "  core exited\n" becomes "core exited"; without one the
  // message is built from phase, running flag and exit code. In the last case the phase still says
  // running, but the false flag alone counts as a dead engine.
  const Case cases[] = {
      {"healthy", "connected", engineStatus("running", true, -1, "", 7, true), ""},
      {"reconnecting is left alone", "reconnecting", engineStatus("error", false, 1, ""), "-"},
      {"error phase with a message", "degraded", engineStatus("error", false, 2, "  core exited\n"),
       "transient engine_crashed core exited"},
      {"running but not running", "connected", engineStatus("running", false, -1, ""),
       "transient engine_crashed engine health check failed: phase=running running=false "
       "exit_code=-1"},
  };
  for (const auto& c : cases) {
    // New fakes for each case, so the journal starts empty and the fixed indexes below hold.
    FakeRuntime f;
    ASSERT_TRUE(f.router);
    f.coordinator->snapshot.Phase = c.phase;
    f.engine->setStatus(c.status);
    auto rt = f.make();
    // A dead engine does not make the check itself fail, as long as the coordinator accepts the
    // transient failure.
    ASSERT_TRUE(rt->checkEngineHealthOnce(Context::background())) << c.what;
    auto calls = f.journal.snapshot();
    if (c.transient == "-") {
      EXPECT_TRUE(calls.empty()) << c.what;
      continue;
    }
    ASSERT_GE(calls.size(), 4u) << c.what;
    // Both refreshes come before the reports to the coordinator, so what it is told reflects the
    // refreshed state.
    EXPECT_EQ(calls[0], "check-dns");
    EXPECT_EQ(calls[1], "refresh-awg");
    EXPECT_EQ(calls[3], "telemetry " + c.phase + " " + c.status.Phase);
    if (c.transient.empty()) {
      EXPECT_EQ(calls[2], "filtering connected true 7");
      EXPECT_EQ(calls.size(), 4u) << c.what;
    } else {
      // Recovery adds exactly one call, after the filtering and telemetry reports, which are made
      // for a dead engine too.
      ASSERT_EQ(calls.size(), 5u) << c.what;
      EXPECT_EQ(calls[4], c.transient) << c.what;
    }
  }
}

// The health loop hands the coordinator the router's own record, whole:
// protocol, session, server, the AmneziaWG counters and an absent
// filtering verdict stay as the engine reported them.
TEST_F(RuntimeStartTest, HealthCheckPassesTheWholeEngineRecord) {
  fake.coordinator->snapshot.Phase = "connected";
  // The two optional arguments are left out, so the blocked count and the filtering verdict are
  // both absent.
  EngineStatus status = engineStatus("running", true, -1, "");
  status.Protocol = "amneziawg";
  status.SessionID = "rt-1";
  status.ServerID = "srv-1";
  desktopruntime::AWGTelemetry awg;
  awg.LastHandshakeAtMs = 1700000000000;
  awg.BytesUp = 10;
  awg.BytesDown = 20;
  status.AWGTelemetry = awg;
  fake.engine->setStatus(status);
  auto rt = fake.make();
  ASSERT_TRUE(rt->checkEngineHealthOnce(Context::background()));
  ASSERT_EQ(fake.coordinator->telemetry.size(), 1u);
  EXPECT_EQ(fake.coordinator->telemetry[0], status);
  EXPECT_EQ(fake.journal.snapshot()[2], "filtering connected none none");
}

TEST_F(RuntimeStartTest, HealthMonitorTicksEveryTwoSecondsUntilTheRunEnds) {
  auto clock = std::make_shared<FakeClock>();
  fake.coordinator->snapshot.Phase = "connected";
  fake.engine->setStatus(engineStatus("stopped", false, 0, ""));
  // Makes each recovery attempt fail, to show that an error does not end the loop.
  fake.coordinator->transientErr =
      Error("no_active_session: reconnect requested without a stored runtime bundle");
  auto rt = fake.make();
  Context run = Context::withCancel(Context::background(clock));
  rt->startEngineHealthMonitor(run);
  // The monitor must be waiting on the clock before time moves; an advance made earlier would not
  // count towards its first interval.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(fake.journal.snapshot().empty()) << "the first check runs one interval after start";
  // Completes the 2000 ms interval, 1999 + 1, and so releases the first check.
  clock->advance(std::chrono::milliseconds(1));
  std::string failure =
      "transient engine_crashed engine health check failed: phase=stopped running=false "
      "exit_code=0";
  // Moving the fake clock only wakes the monitor thread; the check runs there, so the test has to
  // wait for its entry.
  ASSERT_TRUE(fake.journal.waitFor(failure));
  clock->advance(std::chrono::seconds(2));
  ASSERT_TRUE(fake.journal.waitFor(failure, 2)) << "a failed check is traced and the loop goes on";
  // Cancelled before the reset, so the loop has its signal to end when the runtime joins it. After
  // that no thread writes to the trace, and the file can be read.
  run.cancel();
  rt.reset();  // joins the monitor
  // The trace carries the error returned by the coordinator, not the message about the dead engine
  // that was handed to it.
  EXPECT_NE(readFile(env.stateDir() / "service-startup.log")
                .find(" engine health check failed: no_active_session: reconnect requested without "
                      "a stored runtime bundle\n"),
            std::string::npos);
  EXPECT_EQ(clock->waiters(), 0u) << "the ticker ends with the task";
}

// The connect proof of an AmneziaWG tunnel reads the runtime's engine
// router: a fresh handshake of the running device is the proof; without a
// router there is nothing to read.
TEST_F(RuntimeStartTest, TheHandshakeProofReadsTheEngineRouter) {
  auto clock = std::make_shared<FakeClock>();
  // Taken from the fake clock that the wait also uses, so the age of the handshake does not depend
  // on real time.
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch())
          .count();
  EngineStatus status = fake.engine->Status();
  desktopruntime::AWGTelemetry awg;
  awg.DeviceGeneration = "1";
  awg.DeviceStartedAtMs = nowMs - 10000;
  awg.ObservedAtMs = nowMs;
  // One second old and nine seconds after the device started, so the handshake is recent and
  // belongs to this run of the device.
  awg.LastHandshakeAtMs = nowMs - 1000;
  awg.BytesDown = 20;
  status.AWGTelemetry = awg;
  fake.engine->setStatus(status);
  desktopruntime::RuntimeConfig cfg;
  cfg.Protocol = "amneziawg";
  cfg.SessionID = "rt-1";
  cfg.Server.ServerID = "srv-1";

  auto rt = fake.make();
  auto proof = rt->waitForAWGHandshake(Context::background(clock), cfg);
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(*proof, awg);
  // A single refresh: the first reading already proves the handshake, so there is no second poll.
  EXPECT_EQ(fake.journal.snapshot(), std::vector<std::string>{"refresh-awg"});

  // make() copies the pointer when it is called, so only the runtime built next is without a
  // router; `rt` keeps its own.
  fake.router = nullptr;
  auto none = fake.make()->waitForAWGHandshake(Context::background(clock), cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "handshake_timeout: native AWG handshake proof is unavailable");
  // The missing proof must count as transient, so that callers can tell it from a permanent
  // failure.
  EXPECT_TRUE(anyTransient(none.error()));
}

}  // namespace
}  // namespace qm::host
