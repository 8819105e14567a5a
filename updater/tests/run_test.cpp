/*
 * Runs the updater end to end through runUpdater and runCLI, then checks exit codes, the order of
 * dependency calls and the JSON report left on disk. The fixture signs a small package, writes it
 * to a temporary folder and hands its path to a fake that stands in for download, installer and
 * process lookup, while digest and signature checks work on the real file. Each noted fake call
 * also records the report's state at that moment, so one list shows both call order and report
 * progress. Tests about time run the updater in a background thread and move a shared fake clock;
 * they must wait until the run is waiting on that clock, or has reached the download, before
 * moving it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/crypto/crypto.hpp"
#include "updater/download.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/report.hpp"
#include "updater/run.hpp"
#include "updater/tests/test_support.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Parsing runs with exceptions off, so text that is not JSON gives a discarded value instead of a
// throw. Callers can test it with is_object().
ordered_json readJsonFile(const std::string& path) {
  return ordered_json::parse(testing::readFile(path), nullptr, false);
}

// Recording fakes: every call notes the report's stage as it stood then.
class FakeDeps : public Deps {
 public:
  // reportPath must be the path the run gets as --report-path, since note() reads the report from
  // there. artifact is the path that download() hands back.
  FakeDeps(std::string reportPath, std::string artifact, std::shared_ptr<FakeClock> clock)
      : reportPath_(std::move(reportPath)),
        artifact_(std::move(artifact)),
        clock_(std::move(clock)) {}

  // Fetches and writes nothing: it returns the path of a file the test must already have put
  // there. With blockDownload set it stays until the run's context ends and then fails with that
  // context's error.
  Result<std::string> download(const Context& ctx, const std::string&,
                               const std::string&) override {
    note("download");
    // Set after note(), so a test that sees this flag knows the call is already in the list.
    downloading = true;
    if (blockDownload) {
      ctx.wait();
      // The "Get:" prefix imitates a transport error. The tests expect the report to give the
      // cause of the ended run instead of this text.
      return fail(wrap(ctx.err(), "Get: " + ctx.err().text()));
    }
    return artifact_;
  }
  // The real check of the signature block against the fake's trusted
  // keys, on the run's descriptor.
  SignatureOutcome verifySignature(const Context& ctx, const ArtifactFile& file,
                                   const std::string& publisher) override {
    note("verify");
    SignatureOutcome out = checkArtifactSignature(ctx, file, trustedKeys, publisher);
    // The hook runs after the check has its result and before the run learns it, which places a
    // file change exactly between verification and install.
    if (afterVerify) afterVerify();
    return out;
  }
  // Takes results from the front of the installs queue, one for each call; an empty queue means
  // exit code 0 with no output. Codes {1618, 1618, 0} therefore play out as two busy attempts and
  // one success.
  InstallOutcome install(const Context&, const std::string&, const std::string&, bool) override {
    // Must come before the lock below: note() takes the same non-recursive mutex and would
    // deadlock if it were already held.
    note("install");
    std::lock_guard lock(mu);
    installTimes.push_back(clock_->steadyNow());
    InstallResult r = installs.empty() ? InstallResult{0, ""} : installs.front();
    if (!installs.empty()) installs.erase(installs.begin());
    // Called with mu held, so a hook must not lock mu or call note().
    if (onInstall) onInstall();
    return {r, {}};
  }
  // The failure text has the form of a Linux readlink error, and the tests look for it word for
  // word inside the report's reason.
  Result<std::string> processExecutable(const Context&, long long) override {
    if (callerGone) return fail("readlink /proc/42/exe: No such file or directory");
    std::lock_guard lock(mu);
    return callerPath;
  }
  std::chrono::system_clock::time_point now() override { return clock_->now(); }

  // Entries read "call:result/stage/lifecycle_status", for example
  // "verify:in_progress/verifying/not_configured". Without a readable report the entry is
  // "call:none"; a missing member leaves its part empty.
  void note(const std::string& call) {
    ordered_json r = readJsonFile(reportPath_);
    std::lock_guard lock(mu);
    calls.push_back(call + ":" +
                    (r.is_object() ? r.value("result", "") + "/" + r.value("stage", "") : "none") +
                    (r.is_object() ? "/" + r.value("lifecycle_status", "") : ""));
  }

  // Guards the lists and callerPath while a run is in the background. Tests read the lists without
  // it after the run has been joined.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<InstallResult> installs;
  std::vector<SteadyTimePoint> installTimes;
  std::function<void()> onInstall;
  std::function<void()> afterVerify;
  std::vector<std::string> trustedKeys;
  std::string callerPath = "C:\\Program Files\\Quellmark\\QuellmarkClient.exe";
  // Atomic because tests flip it without the lock while a background run may be asking for the
  // caller.
  std::atomic<bool> callerGone{false};
  std::atomic<bool> downloading{false};
  // A plain bool, so it has to be set before the run's thread starts.
  bool blockDownload = false;

 private:
  std::string reportPath_;
  std::string artifact_;
  std::shared_ptr<FakeClock> clock_;
};

// Gives each test a fresh folder, clock, signing seed and fake, set up so that a run with the
// default arguments succeeds.
class RunUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty dir would turn the paths below into paths at the file system root, so setup stops
    // here.
    ASSERT_FALSE(dir.empty());
    artifact = dir + "/quellmark-update-7.msi";
    // Has to precede rewriteArtifact(), which writes body when it gets no content.
    body = signedBody("package", "CN=Quellmark, O=Quellmark");
    rewriteArtifact();
    report = dir + "/reports/r.json";
    deps = std::make_unique<FakeDeps>(report, artifact, clock);
    // Trusts the public half of the seed that signs body. Tests for untrusted files replace or
    // empty this list.
    deps->trustedKeys = {crypto::ed25519FromSeed(seed)->publicKey};
  }
  std::string signedBody(const std::string& content, const std::string& subject,
                         const std::string& key = {}) const {
    // The block signs the digest of content alone, while --sha256 in args() covers content and
    // block together. An empty key means the fixture's own seed.
    return content + *signatureBlock(crypto::sha256(content), subject, key.empty() ? seed : key);
  }
  void rewriteArtifact(const std::string& content = {}) const {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // a run opens it. Empty content selects body, so this helper cannot write an empty file.
    std::ofstream(artifact, std::ios::binary | std::ios::trunc)
        << (content.empty() ? body : content);
  }
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) {
    // The digest is that of body, whatever the artifact holds now. A test with other content
    // passes --sha256 again in extra, and the tests count on that later value being used.
    return testing::updateArgs("https://dl.example/client.msi", crypto::sha256Hex(body), report,
                               extra);
  }
  RunOutcome run(const std::vector<std::string>& a, const Context& ctx) {
    ParsedOptions p = parseOptions(a);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_FALSE(p.error);
    return runUpdater(ctx, *deps, p.options);
  }
  // Runs in the background so the test can move the clock.
  std::jthread start(std::vector<std::string> a, const Context& ctx, RunOutcome& out) {
    // Reset before the thread exists; otherwise tickUntilFinished() could see the end of an
    // earlier run and stop at once.
    finished = false;
    // The arguments and context are copied, but out is a reference and must outlive the thread.
    // Tests declare it outside the block that holds the jthread, whose destructor joins, and read
    // it after that block.
    return std::jthread([this, a, ctx, &out] {
      out = run(a, ctx);
      finished = true;
    });
  }
  // Moves the clock a second at a time until the run has ended (the run's
  // own limit ends it at the latest).
  void tickUntilFinished() {
    while (!finished) {
      // The short real sleep that follows each step gives the run's threads time to react to the
      // new fake time.
      clock->advance(1s);
      std::this_thread::sleep_for(1ms);
    }
  }
  std::atomic<bool> finished{false};

  testing::TempDir tmp{"qm-upd-run"};
  // Members are initialised in the order they are declared: tmp must stand before dir, and clock
  // before root.
  std::string dir = tmp.path(), artifact, report, body;
  std::string seed = testing::testSigningSeed();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
  std::unique_ptr<FakeDeps> deps;
};

TEST_F(RunUpdaterTest, ReportSequencesOfTheThreeRoads) {
  RunOutcome full = run(args(), root);
  EXPECT_EQ(full.exitCode, 0);
  EXPECT_EQ(deps->calls,
            (std::vector<std::string>{"download:in_progress/downloading/not_configured",
                                      "verify:in_progress/verifying/not_configured",
                                      "install:in_progress/installing/not_configured"}));
  ordered_json last = readJsonFile(report);
  EXPECT_EQ(last["result"], "pass");
  EXPECT_EQ(last["stage"], "completed");
  EXPECT_EQ(last["installer_exit_code"], 0);
  EXPECT_EQ(last["lifecycle_status"], "completed");
  EXPECT_FALSE(last.contains("caller_pid"));
  EXPECT_EQ(last["timeout_seconds"], 1800);
  EXPECT_EQ(last["updater_version"], "0.3.11");

  // A successful install removes the artifact, so the next run needs it written again.
  rewriteArtifact();
  deps->calls.clear();
  EXPECT_EQ(run(args({"--stage-only", "true"}), root).exitCode, 0);
  EXPECT_EQ(deps->calls,
            (std::vector<std::string>{"download:in_progress/downloading/not_configured",
                                      "verify:in_progress/verifying/not_configured"}));
  last = readJsonFile(report);
  EXPECT_EQ(last["result"], "staged");
  EXPECT_EQ(last["stage"], "ready_to_install");
  EXPECT_EQ(last["stage_only"], true);
  EXPECT_FALSE(last.contains("installer_exit_code"));
  // The staged file has to survive, as the next run takes it as its source.
  EXPECT_TRUE(fs::exists(artifact));

  deps->calls.clear();
  // With a local source in the test's own folder nothing is downloaded or copied: the file is
  // checked and installed where it lies.
  EXPECT_EQ(run(args({"--apply-staged", "true", "--source", artifact}), root).exitCode, 0);
  EXPECT_EQ(deps->calls,
            (std::vector<std::string>{"verify:in_progress/verifying/not_configured",
                                      "install:in_progress/installing/not_configured"}));
  EXPECT_EQ(readJsonFile(report)["apply_staged"], true);
}

TEST_F(RunUpdaterTest, InstallerCodesAndDigests) {
  // 3010 is the Windows Installer code for success with a restart pending. The run ends with 0,
  // while the report keeps the code and the trimmed output.
  deps->installs = {{3010, " restart needed \n"}};
  EXPECT_EQ(run(args(), root).exitCode, 0);
  ordered_json r = readJsonFile(report);
  EXPECT_EQ(r["installer_exit_code"], 3010);
  EXPECT_EQ(r["installer_output"], "restart needed");

  rewriteArtifact();
  deps->installs = {{1603, "fatal error"}};
  RunOutcome failed = run(args(), root);
  // An installer failure passes its own code through as the updater's exit code, unlike the
  // updater's own failures below, which end with 1.
  EXPECT_EQ(failed.exitCode, 1603);
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"], "installer exited with code 1603");
  EXPECT_EQ(r["installer_exit_code"], 1603);
  EXPECT_EQ(r["installer_output"], "fatal error");
  EXPECT_FALSE(r.contains("stage"));
  EXPECT_EQ(deps->installTimes.size(), 2u);  // 3010 once, 1603 once: not retried

  // A digest of other case passes; another digest fails before any check.
  std::string upper = crypto::sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // The artifact was not rewritten after the 1603 run, so this also relies on a failed install
  // leaving the file in place. The result queue is empty by now, which means success.
  EXPECT_EQ(run(args({"--sha256", upper}), root).exitCode, 0);
  rewriteArtifact();
  deps->calls.clear();
  // 64 hex digits are the right length for a SHA-256, so the value passes the command line and
  // fails only when compared with the file.
  RunOutcome mismatch = run(args({"--sha256", std::string(64, 'a')}), root);
  EXPECT_EQ(mismatch.exitCode, 1);
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"], "sha256 mismatch: expected " + std::string(64, 'a') + ", got " +
                             crypto::sha256Hex(body));
  EXPECT_EQ(r["sha256_expected"], std::string(64, 'a'));
  EXPECT_EQ(r["sha256_actual"], crypto::sha256Hex(body));
  EXPECT_FALSE(r.contains("signature_status"));
  EXPECT_EQ(deps->calls.size(), 1u);  // downloaded, never verified
}

TEST_F(RunUpdaterTest, BusyInstallerIsRetriedAfterWaitsWithReverification) {
  // 1618 is the Windows Installer code for another installation already in progress, the one
  // result here that leads to another attempt.
  deps->installs = {{1618, ""}, {1618, ""}, {0, "ok"}};
  RunOutcome out;
  {
    std::jthread t = start(args(), root, out);
    ASSERT_TRUE(clock->blockUntilWaiters(2));  // the run's limit and the first wait
    // Moved only once the wait is registered. An earlier step would be lost, since the wait would
    // then count its 500ms from the later time.
    clock->advance(500ms);
    ASSERT_TRUE(clock->blockUntilWaiters(2));
    clock->advance(2000ms);
  }
  EXPECT_EQ(out.exitCode, 0);
  ASSERT_EQ(deps->installTimes.size(), 3u);
  EXPECT_EQ(deps->installTimes[1] - deps->installTimes[0], 500ms);
  EXPECT_EQ(deps->installTimes[2] - deps->installTimes[1], 2000ms);
  // One check before each of the three attempts, not just one before the first.
  EXPECT_EQ(std::count_if(deps->calls.begin(), deps->calls.end(),
                          [](const std::string& c) { return c.starts_with("verify"); }),
            3);

  // A file changed while the installer was busy ends the retries.
  rewriteArtifact();
  deps->installs = {{1618, "busy"}};
  // Runs inside the install call, after the first checks have passed, so only the check made after
  // the wait can notice the new content.
  deps->onInstall = [this] { rewriteArtifact("changed"); };
  {
    std::jthread t = start(args(), root, out);
    ASSERT_TRUE(clock->blockUntilWaiters(2));
    clock->advance(500ms);
  }
  EXPECT_EQ(out.exitCode, 1);
  EXPECT_EQ(out.error.text(), "sha256 mismatch after installer retry: expected " +
                                  crypto::sha256Hex(body) + ", got " +
                                  crypto::sha256Hex("changed"));
  // The report keeps the busy code from the attempt that did run, although the digest is what
  // ended the updater.
  EXPECT_EQ(readJsonFile(report)["installer_exit_code"], 1618);
}

TEST_F(RunUpdaterTest, CallerGoneAndTimeLimitsBecomeTheReason) {
  deps->blockDownload = true;
  RunOutcome out;
  {
    // Same path as the fake's callerPath but with other case and slashes; the run must accept it
    // as the same program.
    std::jthread t = start(args({"--caller-pid", "42", "--caller-executable",
                                 "c:/program files/quellmark/quellmarkclient.exe"}),
                           root, out);
    // The caller is found at the start, then goes while the download runs.
    while (!deps->downloading) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(readJsonFile(report)["lifecycle_status"], "monitoring");
    deps->callerGone = true;
    tickUntilFinished();
  }
  EXPECT_EQ(out.exitCode, 1);
  ordered_json r = readJsonFile(report);
  EXPECT_EQ(r["reason"],
            "caller process exited or became unavailable: readlink /proc/42/exe: No such file or "
            "directory");
  EXPECT_EQ(r["lifecycle_status"], "parent_exited");
  EXPECT_EQ(r["caller_pid"], 42);

  // Another program under the caller's id at the start.
  deps->callerGone = false;
  // blockDownload is still set and this run is in the test's own thread, so it can return only
  // because the mismatch ends it before the download.
  RunOutcome mismatch =
      run(args({"--caller-pid", "42", "--caller-executable", "C:\\Other\\client.exe"}), root);
  EXPECT_EQ(mismatch.exitCode, 1);
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"], "caller executable mismatch");
  EXPECT_EQ(r["lifecycle_status"], "caller_executable_mismatch");
  // The paths appear quoted with backslashes doubled, so one backslash in the path is two in the
  // report and four in this literal.
  EXPECT_EQ(r["lifecycle_reason"],
            "expected \"C:\\\\Other\\\\client.exe\", got \"C:\\\\Program "
            "Files\\\\Quellmark\\\\QuellmarkClient.exe\"");

  // Gone already at the start.
  deps->callerGone = true;
  RunOutcome atStart = run(args({"--caller-pid", "42"}), root);
  EXPECT_EQ(atStart.exitCode, 1);
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"],
            "caller process unavailable: readlink /proc/42/exe: No such file or directory");
  // A caller missing at the start is "parent_unavailable"; one lost later, as in the first run, is
  // "parent_exited".
  EXPECT_EQ(r["lifecycle_status"], "parent_unavailable");
  deps->callerGone = false;

  {
    std::jthread t = start(args({"--timeout-seconds", "60"}), root, out);
    // No caller is watched here, so waiting for a single waiter is enough before moving the clock.
    ASSERT_TRUE(clock->blockUntilWaiters(1));
    clock->advance(60s);
  }
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"], "updater runtime timeout after 1m0s");
  EXPECT_EQ(r["lifecycle_status"], "timeout");
  EXPECT_EQ(r["timeout_seconds"], 60);

  // The entry's own 30 minutes come first against a longer limit.
  const Context entry = Context::withTimeout(root, 30min);
  {
    // The run's own limit would be 60 minutes, so the context passed in ends first at 30. The
    // reason is then the plain deadline text, not "updater runtime timeout", though the status is
    // "timeout" for both.
    std::jthread t = start(args({"--timeout-seconds", "3600"}), entry, out);
    ASSERT_TRUE(clock->blockUntilWaiters(1));
    clock->advance(30min);
  }
  EXPECT_EQ(out.exitCode, 1);
  r = readJsonFile(report);
  EXPECT_EQ(r["reason"], "context deadline exceeded");
  EXPECT_EQ(r["lifecycle_status"], "timeout");

  // Limits far beyond what a clock holds are still only limits: the entry's
  // 30 minutes end the run, not a deadline that wrapped into the past.
  for (const char* huge : {"922337203685", "9223372036854775807"}) {
    // Made anew in each pass, because moving the clock 30 minutes has used up the one before.
    // Signed 64-bit nanoseconds hold about 9.2 billion seconds, and both values are beyond that.
    const Context fresh = Context::withTimeout(root, 30min);
    deps->downloading = false;
    {
      // The loop after this also watches finished, so a run that ends too early shows up as failed
      // expectations and not as an endless wait.
      std::jthread t = start(args({"--timeout-seconds", huge}), fresh, out);
      while (!deps->downloading && !finished) std::this_thread::sleep_for(1ms);
      clock->advance(30min);
    }
    EXPECT_EQ(out.exitCode, 1);
    r = readJsonFile(report);
    EXPECT_EQ(r["reason"], "context deadline exceeded") << huge;
    // The report repeats the limit as it was given, not shortened to something a clock can hold.
    EXPECT_EQ(r["timeout_seconds"], std::stoll(huge));
  }
}

TEST_F(RunUpdaterTest, AFailedAuthenticityCheckEndsBeforeTheInstaller) {
  const std::string feeds = std::string(QM_SOURCE_DIR) + "/testdata/updater/feeds/";
  const std::string subject = "CN=Quellmark, O=Quellmark";
  struct Case {
    const char* name;
    std::string content;
    bool keys;  // false: a build without trusted keys
    std::vector<std::string> extra;
    const char* status;
    std::string subject;
    std::string reason;
  };
  // Status and reason are separate. With "another publisher" the signature is good and the status
  // is "Valid", yet the run fails because the subject lacks the expected text.
  const std::vector<Case> cases = {
      {"unsigned", "package", true, {}, "NotSigned", "", "Authenticode status is NotSigned"},
      {"no trusted keys",
       body,
       false,
       {},
       "NotTrusted",
       subject,
       "Authenticode status is NotTrusted"},
      {"foreign key",
       signedBody("package", subject, crypto::ed25519Generate()->privateKey),
       true,
       {},
       "NotTrusted",
       subject,
       "Authenticode status is NotTrusted"},
      {"another publisher",
       signedBody("package", "CN=Someone Else"),
       true,
       {},
       "Valid",
       "CN=Someone Else",
       "publisher mismatch: expected \"CN=Quellmark\" in \"CN=Someone Else\""},
      {"feed that is not required-ready",
       testing::readFile(feeds + "no-force.appinstaller"),
       true,
       {"--source", "https://dl.example/quellmark.appinstaller", "--install-mode",
        "system_appinstaller", "--required", "true"},
       "AppInstallerFeedInvalid",
       "CN=Quellmark, O=Quellmark, C=LV",
       "required AppInstaller feed must set ForceUpdateFromAnyVersion=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewriteArtifact(c.content);
    deps->trustedKeys.clear();
    if (c.keys) deps->trustedKeys = {crypto::ed25519FromSeed(seed)->publicKey};
    deps->calls.clear();
    std::vector<std::string> extra = c.extra;
    // The digest matches each case's content, so the run gets past the digest check and the
    // failure comes from the authenticity check.
    extra.insert(extra.end(), {"--sha256", crypto::sha256Hex(c.content)});
    RunOutcome out = run(args(extra), root);
    EXPECT_EQ(out.exitCode, 1);
    EXPECT_EQ(out.error.text(), c.reason);
    ordered_json r = readJsonFile(report);
    EXPECT_EQ(r["result"], "fail");
    EXPECT_EQ(r["reason"], c.reason);
    EXPECT_EQ(r["signature_status"], c.status);
    EXPECT_EQ(r.value("signature_subject", ""), c.subject);
    for (const std::string& call : deps->calls) EXPECT_FALSE(call.starts_with("install")) << call;
  }
}

TEST_F(RunUpdaterTest, AnArtifactChangedAfterItsChecksIsNeverInstalled) {
  // Another file of the same bytes renamed over the checked one, and the
  // checked one written to: either way the installer is not called.
  const std::string other = dir + "/other.msi";
  // The renamed file has the same bytes, so comparing digests would not show the swap; the run has
  // to notice that the path now names a different file. The appended byte changes the checked file
  // itself.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"renamed over",
       [&] {
         std::ofstream(other, std::ios::binary) << body;
         fs::rename(other, artifact);
       }},
      {"written to", [&] { std::ofstream(artifact, std::ios::binary | std::ios::app) << "x"; }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    rewriteArtifact();
    deps->calls.clear();
    deps->afterVerify = change.second;
    RunOutcome out = run(args(), root);
    EXPECT_EQ(out.exitCode, 1);
    ordered_json r = readJsonFile(report);
    EXPECT_EQ(r["reason"], "artifact changed after verification");
    // The signature result from before the change stays in the report; the reason tells what
    // happened afterwards.
    EXPECT_EQ(r["signature_status"], "Valid");
    EXPECT_EQ(deps->calls,
              (std::vector<std::string>{"download:in_progress/downloading/not_configured",
                                        "verify:in_progress/verifying/not_configured"}));
  }
}

TEST_F(RunUpdaterTest, ACallerReplacedOnDiskIsStillTheCallerAnotherIsNot) {
  deps->blockDownload = true;
  const std::string client = "C:\\Program Files\\Quellmark\\QuellmarkClient.exe";
  RunOutcome out;
  {
    std::jthread t = start(args({"--caller-pid", "42", "--caller-executable", client}), root, out);
    while (!deps->downloading) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(clock->blockUntilWaiters(2));  // the run's limit and the watch's wait
    {
      // The background run reads callerPath under the same lock, and an unguarded string
      // assignment would be a data race.
      std::lock_guard lock(deps->mu);
      // Linux adds " (deleted)" to the /proc exe link once the running program's file has been
      // unlinked, as happens when an update replaces it. The process is still the same caller.
      deps->callerPath = client + " (deleted)";
    }
    for (int tick = 0; tick < 3; ++tick) {
      clock->advance(1s);
      ASSERT_TRUE(clock->blockUntilWaiters(2));  // the watch checked and waits again
    }
    EXPECT_FALSE(finished);
    EXPECT_EQ(readJsonFile(report)["lifecycle_status"], "monitoring");
    {
      std::lock_guard lock(deps->mu);
      deps->callerPath = "C:\\Other\\client.exe";
    }
    tickUntilFinished();
  }
  EXPECT_EQ(out.exitCode, 1);
  ordered_json r = readJsonFile(report);
  // Differs from "caller_executable_mismatch", which is the status when the wrong program is found
  // at the start.
  EXPECT_EQ(r["lifecycle_status"], "caller_executable_changed");
  EXPECT_EQ(r["reason"],
            "caller executable changed: expected \"C:\\\\Program Files\\\\Quellmark\\\\"
            "QuellmarkClient.exe\", got \"C:\\\\Other\\\\client.exe\"");
}

TEST_F(RunUpdaterTest, AStagedFileOthersCanChangeIsCopiedBeforeAnyCheck) {
  const std::string shared = dir + "/shared";
  fs::create_directory(shared);
  // Set explicitly because the umask limits the mode a new folder gets.
  fs::permissions(shared, fs::perms::all);
  const std::string own = dir + "/own";
  fs::create_directory(own);
  // Mode 0711: others may pass through but cannot add or rename files. The cases in this folder
  // therefore depend on the file's own mode or links.
  fs::permissions(own, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Case {
    const char* what;
    std::string staged;
    fs::perms mode;
    std::string secondName;
  };
  const fs::perms ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  // Each case opens one way in for others and keeps the rest closed, so each condition must lead
  // to the copy by itself.
  const Case cases[] = {
      {"a folder others may rename in", shared + "/staged.msi", ownerOnly, ""},
      {"a file others may write", own + "/writable.msi",
       ownerOnly | fs::perms::group_write | fs::perms::others_write, ""},
      {"a file with a second name elsewhere", own + "/linked.msi", ownerOnly,
       shared + "/second-name.msi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(c.staged, std::ios::binary) << body;
    fs::permissions(c.staged, c.mode);
    // Both folders are under dir, since a hard link cannot cross file systems.
    if (!c.secondName.empty()) fs::create_hard_link(c.staged, c.secondName);
    rewriteArtifact();  // the copy, gone after each successful install
    // Without this the report of the previous case would be noted. "download:none" below shows
    // that the copy is made before the run writes its first report.
    fs::remove(report);
    deps->calls.clear();
    RunOutcome out = run(args({"--apply-staged", "true", "--source", c.staged}), root);
    EXPECT_EQ(out.exitCode, 0) << out.error.text();
    // The copy (the fake's artifact) was checked and installed, never the
    // staged file in place.
    EXPECT_EQ(deps->calls, (std::vector<std::string>{
                               "download:none", "verify:in_progress/verifying/not_configured",
                               "install:in_progress/installing/not_configured"}));
    EXPECT_EQ(readJsonFile(report)["downloaded_path"], artifact);
  }
}

TEST_F(RunUpdaterTest, TheDigestIsReadUnderTheRun) {
  // A run whose end came before the digest was read (the caller gone, a
  // limit passed) reads nothing more, checks nothing and installs nothing:
  // the hash observes the run as the download does.
  rewriteArtifact(signedBody(std::string(3 << 20, 'p'), "CN=Quellmark"));
  // The context has ended before the run receives it, so the outcome does not depend on how fast
  // the 3 MiB file could be hashed.
  const Context ended = Context::withCancel(root);
  ended.cancelWithCause(Error("caller process exited or became unavailable: gone"));
  deps->calls.clear();
  RunOutcome out = run(args({"--apply-staged", "true", "--source", artifact}), ended);
  EXPECT_EQ(out.exitCode, 1);
  ordered_json r = readJsonFile(report);
  // The run gives the cause set on the context, not a general cancellation text, and still writes
  // its report after the context has ended.
  EXPECT_EQ(r["reason"], "caller process exited or became unavailable: gone");
  EXPECT_FALSE(r.contains("sha256_actual"));
  EXPECT_TRUE(deps->calls.empty());
}

TEST_F(RunUpdaterTest, CommandLineFailuresReportWithoutWatchMembers) {
  std::ostringstream err;
  // --report-path stands before the unknown argument, and the refusal is still reported to that
  // path.
  const int code = runCLI(
      root, {"--report-path", report, "--bogus", "x", "--source", "https://a/b.msi"}, *deps, err);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(err.str(), "unknown argument --bogus\n");
  ordered_json r = readJsonFile(report);
  EXPECT_EQ(testing::keysOf(r), testing::kRefusedCommandLineReportKeys);
  // Empty although the command line carried a --source after the unknown argument.
  EXPECT_EQ(r["source"], "");
  EXPECT_EQ(r["schema_version"], "quellmark.windows-updater-report.v1");
  // The fake clock stands still here, so the time can be compared exactly.
  EXPECT_EQ(r["executed_at"], rfc3339Local(clock->now()));

  // A report file that is a link is not written through.
  const std::string target = dir + "/elsewhere.json";
  std::ofstream(target) << "untouched";
  const std::string link = dir + "/link.json";
  fs::create_symlink(target, link);
  // The code stays 2, that of the refused command line, even though no report could be written.
  EXPECT_EQ(runCLI(root, {"--report-path", link, "--x"}, *deps, err), 2);
  EXPECT_EQ(testing::readFile(target), "untouched");

  // Nor is a pipe put in its place: the write neither waits for a reader
  // nor lands in one.
  const std::string pipe = dir + "/pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for writing normally blocks until someone opens it for reading, so a plain open
  // would hang here.
  EXPECT_TRUE(testing::endsWithoutHelp(
      [&] {
        std::ostringstream quiet;
        EXPECT_EQ(runCLI(root, {"--report-path", pipe, "--x"}, *deps, quiet), 2);
      },
      [&] { testing::drainAsReader(pipe); }));
  // The pipe must also still be there, not replaced by a regular file.
  EXPECT_TRUE(fs::is_fifo(pipe));

  // Nor is a second name of another file (a hard link placed in a folder
  // someone else can write): writing would overwrite that file.
  const std::string precious = dir + "/precious.txt";
  std::ofstream(precious) << "keep";
  const std::string hardLink = dir + "/hard.json";
  // To a check of the file type a hard link is an ordinary file; its link count is what gives it
  // away.
  ASSERT_EQ(::link(precious.c_str(), hardLink.c_str()), 0);
  EXPECT_EQ(runCLI(root, {"--report-path", hardLink, "--x"}, *deps, err), 2);
  EXPECT_EQ(testing::readFile(precious), "keep");

  // A file someone else put there first (as in a shared temporary folder)
  // is left as it is: reports go only into the user's own file.
  if (::geteuid() == 0) {
    const std::string foreign = dir + "/foreign.json";
    std::ofstream(foreign) << "theirs";
    // Giving a file to another user takes root, so this part is skipped for ordinary users.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(runCLI(root, {"--report-path", foreign, "--x"}, *deps, err), 2);
    EXPECT_EQ(testing::readFile(foreign), "theirs");
  }
}

}  // namespace
}  // namespace qm::updater
