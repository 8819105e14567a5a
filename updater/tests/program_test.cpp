// Starts the real QuellmarkUpdater on an empty temporary root, with the
// installer stand-ins first on the search path.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.hpp"
#include "common/http/tests/https_test_server.hpp"
#include "common/process/environment.hpp"
#include "common/process/process.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/tests/test_support.hpp"

namespace qm::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

using testing::readFile;

// One line is one record, so the size of the result is the number of installer runs. A line that
// is not JSON makes parse throw, which fails the test.
std::vector<ordered_json> jsonLines(const fs::path& p) {
  std::vector<ordered_json> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(ordered_json::parse(line));
  return out;
}

// Gives a test a machine of its own under a temporary root. SetUp installs the tools and keeps
// their environment, runUpdater starts the program with it, and report() reads what the run wrote.
// A test that needs caFile or tempOverride must set it before runUpdater, which builds the
// environment at the call.
class UpdaterProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty root means there is no temporary folder, and the install steps below must not get
    // an empty machine root.
    ASSERT_FALSE(root.empty());
    // The machine and the installation as the main job leaves them: the
    // updater beside the client, the installer stand-ins in the system
    // folders, and the session's environment those steps export.
    process::Options o;
    o.path = "/bin/bash";
    // The word after the script becomes $0, so the source folder, the root and the build folder
    // arrive as $1 to $3. The install step writes to stderr to leave stdout to env -0 alone, whose
    // NUL separators keep values with line breaks whole.
    o.args = {"-c",
              "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
              "qm_machine_roots \"$2\"; qm_install_client_tools \"$3\" >&2; env -0",
              "install-steps",
              QM_SOURCE_DIR,
              root.string(),
              QM_BINARY_DIR};
    auto installed = process::run(Context::background(), o);
    // A start that failed has an error and a script that failed has its stderr, so the message
    // takes the one that exists.
    ASSERT_TRUE(installed && installed->exit)
        << (installed ? installed->err : installed.error().text());
    // A view into installed->out; the entries are copied into session, which outlives it.
    std::string_view rest = installed->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      session.emplace_back(rest.substr(0, end));
      // Without this, npos + 1 would wrap to 0, nothing would be removed and the loop would not
      // end.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    // The install steps must have exported ProgramFiles, QUELLMARK_SIM_DIR and TMP, as the values
    // are used directly.
    updater = *process::envLookup(session, "ProgramFiles") + "/Quellmark/QuellmarkUpdater.exe";
    sim = *process::envLookup(session, "QUELLMARK_SIM_DIR");
    tmp = *process::envLookup(session, "TMP");
    seed = testing::testSigningSeed();
  }

  // Works on a copy, so an override lasts for one run and session stays as the install steps left
  // it.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = session;
    // Lets the updater accept the certificate of a test's own HTTPS server; tests without a server
    // leave it unset.
    if (!caFile.empty()) env = process::envReplace(env, "SSL_CERT_FILE", caFile);
    if (!tempOverride.empty()) {
      // TMP and TEMP change together, so neither leads back to the session's folder.
      env = process::envReplace(env, "TMP", tempOverride);
      env = process::envReplace(env, "TEMP", tempOverride);
    }
    return env;
  }

  // Waits for the program to end. A nonzero exit is a normal result for the test to judge; a
  // program that did not start is recorded as a failure and gives an empty result, so the test
  // goes on.
  process::RunResult runUpdater(std::vector<std::string> args) {
    process::Options o;
    o.path = updater;
    o.args = std::move(args);
    o.env = environment();
    auto r = process::run(Context::background(), o);
    EXPECT_TRUE(r);
    return r ? *r : process::RunResult{};
  }

  // The report path here has to be the one report() reads.
  std::vector<std::string> args(const std::string& source, const std::string& digest,
                                const std::vector<std::string>& extra = {}) const {
    return testing::updateArgs(source, digest, (root / "reports/updater.json").string(), extra);
  }
  // With exceptions off, a report that is not JSON gives a discarded value instead of a throw.
  // Runs in one test share this path, so a value needed later must be copied out before the next
  // run.
  ordered_json report() const {
    return ordered_json::parse(readFile(root / "reports/updater.json"), nullptr, false);
  }

  // The signature covers the hash of the body alone and is appended to it. The digest given on the
  // command line is another one, taken over body and signature together.
  std::string signedPackage(const std::string& body) const {
    return body + *signatureBlock(crypto::sha256(body), kSubject, seed);
  }
  // The stream is a temporary, so the file is flushed and closed before the path is returned and
  // the updater can read it.
  fs::path writeFile(const fs::path& p, const std::string& body) const {
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }

  static constexpr const char* kSubject = "CN=Quellmark, O=Quellmark, L=Riga, C=LV";
  // Must stay above root, which is initialised from it in declaration order.
  testing::TempDir rootDir{"qm-updater-program"};
  fs::path root = rootDir.path();
  std::string seed;
  std::string caFile;
  std::string tempOverride;  // TMP and TEMP instead of the session's
  std::vector<std::string> session;
  std::string updater;
  fs::path sim, tmp;
};

TEST_F(UpdaterProgramTest, BadOptionDigestMismatchAndDeadCaller) {
  // The report path comes before the bad option: parsing keeps what it read before a failure, so
  // the refusal can still be reported.
  auto r = runUpdater(
      {"--report-path", (root / "reports/updater.json").string(), "--required", "maybe"});
  // A refused command line exits with 2, an update that fails later with 1.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "invalid --required: boolean must be true or false\n");
  const ordered_json failed = report();
  EXPECT_EQ(testing::keysOf(failed), testing::kRefusedCommandLineReportKeys);

  const fs::path pkg = writeFile(root / "client.msi", signedPackage("msi bytes"));
  // Sixty-four zeros have the shape of a digest, so the run gets past the option rules and fails
  // on the comparison with the real one.
  r = runUpdater(args(pkg.string(), std::string(64, '0')));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(report()["reason"], "sha256 mismatch: expected " + std::string(64, '0') + ", got " +
                                    crypto::sha256Hex(readFile(pkg)));

  // A caller id of a process that has gone.
  const pid_t child = ::fork();
  // _exit keeps the child from running the test program's exit handlers and flushing its buffers a
  // second time. Once waitpid has reaped the child, its id no longer names it.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // The digest is right this time, which leaves the dead caller as the cause of the failure.
  r = runUpdater(args(pkg.string(), crypto::sha256Hex(readFile(pkg)),
                      {"--caller-pid", std::to_string(child)}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(report()["lifecycle_status"], "parent_unavailable");
  EXPECT_TRUE(report()["reason"].get<std::string>().starts_with("caller process unavailable: "));
  EXPECT_FALSE(fs::exists(sim / "installer/runs.jsonl"));  // nothing installed
}

TEST_F(UpdaterProgramTest, SignedMsiOverHttpsInstallsAndIsRemoved) {
  const std::string body = signedPackage("the msi");
  // body is captured by reference and declared before the server, so it is there as long as
  // requests are served. Other paths get a 404, so a wrong request ends as a failed run.
  http::testing::HttpsTestServer server(
      (root / "ca.pem").string(), {"localhost"}, [&](const http::testing::Recorded& req) {
        if (req.path == "/updates/client.msi")
          return http::testing::httpOK("application/octet-stream", body);
        return http::testing::httpStatus(404);
      });
  // Has to come before runUpdater, which reads it while building the environment.
  caFile = server.caFile();
  const std::string url =
      "https://127.0.0.1:" + std::to_string(server.port()) + "/updates/client.msi";
  // The caller is this test process, which lives through the run, so the lifecycle can end as
  // completed.
  auto r = runUpdater(args(url, crypto::sha256Hex(body),
                           {"--caller-pid", std::to_string(::getpid()), "--interactive", "false"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ordered_json rep = report();
  EXPECT_EQ(rep["result"], "pass");
  EXPECT_EQ(rep["stage"], "completed");
  EXPECT_EQ(rep["installer_exit_code"], 0);
  EXPECT_EQ(rep["lifecycle_status"], "completed");
  EXPECT_EQ(rep["signature_status"], "Valid");
  EXPECT_EQ(rep["signature_subject"], kSubject);
  const std::string artifact = rep["downloaded_path"];
  // In the run's own folder in the temporary folder; both gone after the
  // install.
  EXPECT_EQ(fs::path(artifact).parent_path().parent_path(), tmp);
  EXPECT_FALSE(fs::exists(fs::path(artifact).parent_path()));
  auto runs = jsonLines(sim / "installer/runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["args"], ordered_json({"/i", artifact, "/quiet", "/norestart"}));
  // Equal to the digest of the served body, so the installer was given the bytes that were
  // downloaded.
  EXPECT_EQ(runs[0]["sha256"], crypto::sha256Hex(body));
}

TEST_F(UpdaterProgramTest, StageOnlyThenApplyStaged) {
  const std::string body = signedPackage("staged msi");
  const fs::path pkg = writeFile(root / "client.msi", body);
  auto r = runUpdater(args(pkg.string(), crypto::sha256Hex(body), {"--stage-only", "true"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ordered_json rep = report();
  EXPECT_EQ(rep["result"], "staged");
  // The path in the first report is the source of the second run. It is copied out here because
  // the second run reports to the same file.
  const std::string staged = rep["downloaded_path"];
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(sim / "installer/runs.jsonl"));

  r = runUpdater(args(staged, crypto::sha256Hex(body), {"--apply-staged", "true"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(report()["result"], "pass");
  EXPECT_EQ(report()["apply_staged"], true);
  // Applying uses the staged file up, and the two runs together leave a single installer record.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(jsonLines(sim / "installer/runs.jsonl").size(), 1u);
}

TEST_F(UpdaterProgramTest, AnInstallerRecordFolderThatIsALinkGetsNothing) {
  // The simulation stands for the machine: its installer records are never
  // kept through a link, whoever planted it.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(sim);
  // The link must be there before the run, with an existing empty target, so that the last check
  // can tell whether something was written through it.
  fs::create_directory_symlink(elsewhere, sim / "installer");
  const std::string body = signedPackage("msi through a link");
  const fs::path pkg = writeFile(tmp / "client.msi", body);
  auto r = runUpdater(args(pkg.string(), crypto::sha256Hex(body), {"--apply-staged", "true"}));
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(report()["result"], "pass");
  // The package and its digest are good, so the failure comes from the installer step, whose exit
  // code appears in the report.
  EXPECT_EQ(report()["installer_exit_code"], 64);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was recorded through the link";
}

TEST_F(UpdaterProgramTest, APackagePathIsOnlyEverAValue) {
  const std::string body = signedPackage("msix bytes");
  // The quote, the semicolon and $(x) would each act as syntax if the path were pasted bare into a
  // script. A changed or cut path would differ from the one compared below.
  const fs::path pkg = writeFile(tmp / "it's; $(x).msix", body);
  auto r = runUpdater(args(pkg.string(), crypto::sha256Hex(body), {"--apply-staged", "true"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto runs = jsonLines(sim / "installer/runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["program"], "Add-AppxPackage");
  EXPECT_EQ(runs[0]["parameter"], "Path");
  EXPECT_EQ(runs[0]["path"], pkg.string());
  EXPECT_EQ(runs[0]["switches"], ordered_json({"-ForceUpdateFromAnyVersion"}));
  EXPECT_EQ(runs[0]["sha256"], crypto::sha256Hex(body));
  // The script ran once (one record) and its file is gone.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  // The package stays where the test put it, unlike the updater's own staged copy in
  // StageOnlyThenApplyStaged.
  EXPECT_EQ(left, (std::vector<std::string>{"it's; $(x).msix"}));
}

// A second local account that renames its own files over every updater
// file it can reach in a folder, again and again, while the test runs: an
// unsigned package over artifacts, a script of its own over scripts.
class SecondAccount {
 public:
  static constexpr uid_t kUid = 61734;  // no account of the machine

  // Prepares both replacement files in base, then starts the loop over watched. The new account
  // must be able to reach both folders.
  SecondAccount(const fs::path& base, const fs::path& watched) {
    const fs::path evilPackage = base / "evil.msi";
    std::ofstream(evilPackage, std::ios::binary) << "unsigned package of another account";
    // If this script ran in place of the updater's, the installer record would name evil.msi, and
    // the comparison with downloaded_path in runWhileAttacked would fail.
    const fs::path evilScript = base / "evil.ps1";
    std::ofstream(evilScript, std::ios::binary)
        << "\xEF\xBB\xBF$ErrorActionPreference='Stop'\r\nAdd-AppxPackage -Path '"
        << evilPackage.string() << "' -ForceUpdateFromAnyVersion\r\nexit 0\r\n";
    // The loop runs under another user id and has to copy these files, so others may read them; no
    // write bit is set.
    fs::permissions(evilPackage,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(evilScript,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    process::Options o;
    o.path = "/usr/bin/setpriv";
    // setpriv switches user and group and clears the extra groups before bash starts, so the loop
    // has no rights left over from the test. In the script $1 is the watched folder, $2 the
    // package and $3 the script. The two patterns cover the folder and one level below it. Copying
    // to .swap first and renaming makes a replacement appear in one step, not half written.
    o.args = {"--reuid=" + std::to_string(kUid),
              "--regid=" + std::to_string(kUid),
              "--clear-groups",
              "/bin/bash",
              "-c",
              "while :; do for f in \"$1\"/quellmark-update-* \"$1\"/*/quellmark-update-*; do "
              "[[ -f $f ]] || continue; d=\"${f%/*}\"; src=\"$2\"; [[ $f == *.ps1 ]] && "
              "src=\"$3\"; cp \"$src\" \"$d/.swap\" && mv -f \"$d/.swap\" \"$f\"; done; "
              "done 2>/dev/null",
              "second-account",
              watched.string(),
              evilPackage.string(),
              evilScript.string()};
    auto started = process::Process::start(Context::background(), o);
    // A failed start leaves process_ null; running() is how the test finds out.
    if (started) process_ = std::move(*started);
  }
  ~SecondAccount() {
    // The loop has no end of its own, so it lives until this object goes.
    if (process_) (void)process_->kill();
  }
  bool running() const { return process_ != nullptr; }

 private:
  std::unique_ptr<process::Process> process_;
};

// Adds a folder that a second account can pass through. runWhileAttacked allows an install or a
// refusal, each with its own checks, and the test then says which one it expects.
class SecondAccountTest : public UpdaterProgramTest {
 protected:
  void SetUp() override {
    // Comes before the shared SetUp, so a skipped test installs nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as a second account";
    UpdaterProgramTest::SetUp();
    ASSERT_FALSE(base.empty());
    // The second account reaches its folders through this one, and no
    // further.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // Serves a signed package over loopback HTTPS and runs the updater on
  // it, the second account at work on watched meanwhile; whatever the run
  // ends with, only the served file may have been installed, and only
  // through the updater's own script.
  void runWhileAttacked(const fs::path& watched, const std::string& name,
                        const std::vector<std::string>& extra) {
    const std::string body = signedPackage("package " + name);
    http::testing::HttpsTestServer server(
        (root / "ca.pem").string(), {"localhost"}, [&](const http::testing::Recorded& req) {
          if (req.path == "/updates/" + name)
            return http::testing::httpOK("application/octet-stream", body);
          return http::testing::httpStatus(404);
        });
    caFile = server.caFile();
    // Started before the updater and stopped when this function returns, so it is at work for the
    // whole run and gone before the test looks at the folders.
    SecondAccount other(base, watched);
    ASSERT_TRUE(other.running());
    const std::string url =
        "https://127.0.0.1:" + std::to_string(server.port()) + "/updates/" + name;
    result = runUpdater(args(url, crypto::sha256Hex(body), extra));
    const ordered_json rep = report();
    // The record file decides which outcome is checked: with a record the run must have passed
    // with exit code 0, without one it must have failed with exit code 1.
    if (fs::exists(sim / "installer/runs.jsonl")) {
      auto runs = jsonLines(sim / "installer/runs.jsonl");
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0]["sha256"], crypto::sha256Hex(body)) << "the verified file, never another";
      // This record names the path the script passed on, so a swapped script shows up here.
      if (runs[0]["program"] == "Add-AppxPackage") {
        EXPECT_EQ(runs[0]["path"], rep["downloaded_path"]) << "the updater's own script ran";
      }
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(rep["result"], "pass");
    } else {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(rep["result"], "fail");
    }
  }

  // Apart from rootDir, so opening base to the second account does not change the permissions of
  // the installation.
  testing::TempDir baseDir{"qm-updater-accounts"};
  fs::path base = baseDir.path();
  process::RunResult result;
};

TEST_F(SecondAccountTest, ASharedTemporaryFolderWithoutTheStickyBitIsRefused) {
  const fs::path shared = base / "shared";
  fs::create_directory(shared);
  // Set separately because create_directory is subject to the umask. With write access for all and
  // no sticky bit, one account can rename its files over those of another.
  fs::permissions(shared, fs::perms::all);
  tempOverride = shared.string();
  for (const char* name : {"client.msi", "client.msix"}) {
    SCOPED_TRACE(name);
    // A record left by the first package would be counted as part of the second run.
    fs::remove_all(sim / "installer");
    runWhileAttacked(shared, name, {});
    EXPECT_EQ(report()["reason"], "temporary folder " + shared.string() +
                                      " refused: " + shared.string() +
                                      " is writable by other accounts without the sticky bit");
    EXPECT_FALSE(fs::exists(sim / "installer/runs.jsonl"));
  }
}

TEST_F(SecondAccountTest, ElevatedOverTheAccountsOwnTemporaryFolderInstallsOnlyTheVerifiedFile) {
  const fs::path own = base / "own";
  fs::create_directory(own);
  // The mode shuts out other ordinary accounts, but the chown below makes the second account the
  // owner, so its loop works freely in here.
  fs::permissions(own, fs::perms::owner_all);
  ASSERT_EQ(::chown(own.c_str(), SecondAccount::kUid, SecondAccount::kUid), 0);
  tempOverride = own.string();
  for (const char* name : {"client.msi", "client.msix"}) {
    SCOPED_TRACE(name);
    fs::remove_all(sim / "installer");
    runWhileAttacked(own, name, {});
    // runWhileAttacked would accept a refusal too; here the install has to succeed.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Nothing of the run was ever in the account's folder.
    const std::string artifact = report()["downloaded_path"];
    EXPECT_FALSE(artifact.starts_with(own.string())) << artifact;
  }
}

// A link above the temporary folder that another account owns stays theirs
// to point elsewhere after the checks, even in a folder shared with the
// sticky bit: the superuser's run folder is not made through it.
TEST_F(SecondAccountTest, ATemporaryFolderBehindAnotherAccountsLinkGetsNoRunFolder) {
  const fs::path shared = base / "shared";
  fs::create_directory(shared);
  // With the sticky bit, entries can be renamed or removed by their owner, the folder's owner or
  // the superuser. The link below belongs to the second account, so that account may still replace
  // it.
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path real = base / "real";
  fs::create_directories(real / "inner");
  // The folder at the end of the path is closed to other ordinary accounts, so the link on the way
  // to it is what the test is about.
  fs::permissions(real / "inner", fs::perms::owner_all);
  const fs::path link = shared / "theirs";
  fs::create_directory_symlink(real, link);
  // lchown changes the owner of the link itself; chown would follow it and hand over real instead.
  ASSERT_EQ(::lchown(link.c_str(), SecondAccount::kUid, SecondAccount::kUid), 0);
  tempOverride = (link / "inner").string();
  const std::string body = signedPackage("package behind a link");
  const fs::path pkg = writeFile(root / "client.msi", body);
  // A stage-only run leaves its file behind, so the test can see where the run folder was made.
  auto r = runUpdater(args(pkg.string(), crypto::sha256Hex(body), {"--stage-only", "true"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const ordered_json rep = report();
  // rep is const, where operator[] needs the key to exist; value() gives an empty string for a
  // missing path.
  const std::string staged = rep.value("downloaded_path", std::string());
  EXPECT_FALSE(staged.starts_with(link.string())) << staged;
  EXPECT_TRUE(fs::is_empty(real / "inner"));
  // The staged file can lie outside the test's folders, where no TempDir clears it away, so its
  // run folder is removed here. An empty path is left out, as its parent would mean nothing.
  if (!staged.empty() && !staged.starts_with(base.string())) {
    fs::remove_all(fs::path(staged).parent_path());
  }
}

TEST_F(UpdaterProgramTest, AStagedFileOverTheLimitFailsAtOnce) {
  const fs::path staged = tmp / "quellmark-update-1.msi";
  std::ofstream(staged).close();
  // The file claims 8 GiB, sixteen times the limit of 536870912 bytes, without taking that space.
  // The off_t keeps the shift out of int, where 8 << 30 would overflow.
  ASSERT_EQ(::truncate(staged.c_str(), off_t{8} << 30), 0);  // sparse: nothing to read
  auto r = runUpdater(args(staged.string(), std::string(64, '0'), {"--apply-staged", "true"}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(report()["reason"], "downloaded update exceeds maximum size of 536870912 bytes");
  // No digest in the report shows that the size was refused before the content was hashed.
  EXPECT_FALSE(report().contains("sha256_actual"));
}

TEST_F(UpdaterProgramTest, APackageNamedLikeACommandIsStillAPackage) {
  // The stand-in tells scripts apart by their commands, never by a value
  // quoted into them.
  const std::string body = signedPackage("msix named like a command");
  const fs::path pkg = writeFile(tmp / "Add-DnsClientNrptRule.msix", body);
  auto r = runUpdater(args(pkg.string(), crypto::sha256Hex(body), {"--apply-staged", "true"}));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  auto runs = jsonLines(sim / "installer/runs.jsonl");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["program"], "Add-AppxPackage");
  EXPECT_EQ(runs[0]["path"], pkg.string());
}

TEST_F(UpdaterProgramTest, SignerKeepsItsPrivateKeyToItsUserAndNeverOverwritesOne) {
  process::Options o;
  o.path = (fs::path(QM_BINARY_DIR) / "tools/artifact_signer/artifact_signer").string();
  const fs::path priv = root / "release.key";
  const fs::path pub = root / "release.pub";
  o.args = {"keygen", priv.string(), pub.string()};
  auto r = process::run(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0) << r->err;
  // The mask leaves out the set-id and sticky bits, so this demands exactly 0600.
  EXPECT_EQ(fs::status(priv).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Kept from before the second run, to show that the old key survives it byte for byte.
  const std::string key = readFile(priv);

  // A second keygen over an existing key fails and loses nothing.
  r = process::run(Context::background(), o);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exitCode, 0);
  EXPECT_EQ(readFile(priv), key);
}

}  // namespace
}  // namespace qm::updater
