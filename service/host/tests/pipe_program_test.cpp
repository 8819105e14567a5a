// Drives the real QuellmarkTunnelService over its socket: one client copied
// into the install folder under $ProgramFiles (admitted for every method)
// and one left in the build tree (admitted only to read state).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/error_reply.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/host/tests/pipe_client.hpp"
#include "service/host/tests/test_env.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::host {
namespace {

using nlohmann::ordered_json;
using testing::errorOf;
using testing::Probe;
namespace fs = std::filesystem;

// SetUp runs before each test, so every test gets a service of its own, installed and started
// under a new root. The kill switch, the device key or a recorded error of one test is therefore
// not there in the next.
class PipeProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qm::test_support::makeTempDir("qm-pipeprog");
    // The seed is 32 times the letter T, the same one that sign('T', ...) uses further down. Both
    // must change together, or the bundle signed for the "trusted" case no longer matches the
    // public key the service was given.
    trustedKey = *bundle_signer::keyFromSeed(std::string(32, 'T'));
    // The admitted client is the probe copied into the install folder (a
    // link would not do, the service reads the executable behind the
    // process).
    service = std::make_unique<testing::InstalledService>(
        root, QM_PIPE_PROBE_PATH,
        std::vector<std::string>{"QUELLMARK_RUNTIME_SIGNING_KEYS=" +
                                 bundle_signer::trustedKeysJson("lab-key", trustedKey.publicKey)});
    // A fatal failure here ends SetUp and gtest skips the test body, but TearDown still runs.
    ASSERT_TRUE(service->installed());
    admitted = service->admitted();
    // A machine whose installation lacks the engine files.
    for (const char* file : {"xray.exe", "tun2socks.exe", "wintun.dll"}) {
      // Removing a file that is not there returns false and is no error, so the loop does not
      // depend on what the install put in place. It comes before start(), so the service never
      // runs with these files present.
      fs::remove(service->installDir() / file);
    }
    ASSERT_EQ(service->start(), 0) << service->output();
  }
  void TearDown() override {
    // The service lives inside root, so it is let go before the folder is deleted.
    service.reset();
    qm::test_support::removeTempDir(root);
  }
  // Usable only after SetUp has made the service, since it dereferences the pointer.
  fs::path socket() const { return service->socket(); }

  fs::path root, admitted;
  bundle_signer::SigningKey trustedKey;
  std::unique_ptr<testing::InstalledService> service;
};

// The whole test is one conversation on one connection, and later steps lean on earlier ones: the
// handshake opens the other methods, and the kill switch set in call 6 is what the diagnostics
// must still report at the end.
TEST_F(PipeProgramTest, AnAdmittedClientDrivesTheService) {
  Probe c(admitted.native(), socket());
  EXPECT_EQ(
      c.call("0", "get_snapshot"),
      errorOf("0", "handshake_required", "version handshake must succeed before other requests"));
  // Comparing the dumped text pins the order of the members as well as their values, because
  // ordered_json keeps them as they arrived. Client version 2 is the upper end of the accepted
  // range 1 to 2.
  EXPECT_EQ(c.call("1", "handshake", R"({"contract_major":1,"client_version":2})").dump(),
            R"({"id":"1","result":{"contract_major":1,"contract_id":"quellmark.tunnel.v1",)"
            R"("service_version":1,"min_compatible_client_version":1,)"
            R"("max_compatible_client_version":2}})");
  auto snapshot = c.call("2", "get_snapshot");
  ASSERT_EQ(c.events.size(), 1u) << "subscribed by the handshake";
  EXPECT_EQ(c.events[0]["payload"], snapshot["result"]);
  EXPECT_EQ(snapshot["result"]["phase"], "idle");
  EXPECT_EQ(snapshot["result"]["kill_switch_capability"], "desktop");

  auto readiness = c.call("3", "get_readiness")["result"];
  EXPECT_EQ(readiness, snapshot["result"]["readiness"]);
  // Array comparison is by position, so the files must also be reported in this order.
  EXPECT_EQ(readiness["missing_binaries"],
            ordered_json::parse(R"(["xray.exe","tun2socks.exe","wintun.dll"])"));
  EXPECT_EQ(c.call("4", "get_permission_state")["result"].dump(),
            R"({"granted":true,"can_request":false,"strict_mode_available":true})")
      << "the service trusts the lab key";

  // A missing "enabled" is refused, not taken as false; otherwise an empty request would switch
  // the kill switch off.
  EXPECT_EQ(c.call("5", "set_kill_switch", "{}"),
            errorOf("5", "invalid_params", "enabled boolean is required"));
  auto on = c.call("6", "set_kill_switch", R"({"enabled":true})");
  EXPECT_EQ(on["result"]["kill_switch_enabled"], true);
  // The count is only a lower bound, which is enough for back() to be an event later than the
  // handshake's.
  ASSERT_GE(c.events.size(), 2u) << "the change was published";
  EXPECT_EQ(c.events.back()["payload"]["kill_switch_enabled"], true);

  // The duration and the reason are acceptable here; the unknown member "note" alone makes the
  // parameters invalid. Compare the null parameters further down, which decode but leave the
  // duration at 0 and so get a different code.
  EXPECT_EQ(c.call("7", "connection.pause",
                   R"({"duration_minutes":15,"reason_code":"manual","note":"x"})"),
            errorOf("7", "pause_params_invalid", "pause_params_invalid"));
  EXPECT_EQ(c.call("8", "connect", "[]")["error"]["code"], "invalid_params");

  std::string bundle =
      testing::readFile(fs::path(QM_SOURCE_DIR) / "testdata/bundles/amneziawg.json");
  // Signs the same bundle text with a chosen key. 'T' with "lab-key" repeats what SetUp
  // registered, 'U' with "other-key" gives a well-formed signature by a key the service does not
  // know.
  auto sign = [&](char seed, const std::string& keyId) {
    bundle_signer::SigningOptions o;
    o.seed = std::string(32, seed);
    o.keyId = keyId;
    return *bundle_signer::signBundle(bundle, o);
  };
  // Each refusal leaves the tunnel in "error" with the failure recorded; a
  // bundle from the trusted key passes every check and stops where this
  // machine lacks the engine.
  struct Case {
    // The reply's code and the one recorded in the snapshot are kept apart because they can
    // differ: the last case answers runtime_bundle_invalid while the snapshot says
    // host_start_failed. The message is the same in both.
    std::string name, bundle, code, message, snapshotCode;
  };
  const std::string invalidSignature =
      "runtime bundle authenticity signature is missing or invalid";
  const Case cases[] = {
      {"malformed", "{", "runtime_bundle_invalid",
       "parse runtime bundle fields: invalid JSON object", "runtime_bundle_invalid"},
      {"unsigned", bundle, "runtime_bundle_invalid", invalidSignature, "runtime_bundle_invalid"},
      {"untrusted", sign('U', "other-key"), "runtime_bundle_invalid", invalidSignature,
       "runtime_bundle_invalid"},
      {"trusted", sign('T', "lab-key"), "runtime_bundle_invalid",
       "awg engine unavailable: wintun.dll not found", "host_start_failed"},
  };
  for (const auto& cs : cases) {
    // The bundle travels as a JSON string inside the parameters, not as a nested object, so dump()
    // must escape its quotes.
    ordered_json params = {{"runtime_bundle_json", cs.bundle}};
    EXPECT_EQ(c.call("c-" + cs.name, "connect", params.dump()),
              errorOf("c-" + cs.name, cs.code, cs.message));
    // From the second round on, connect starts from the "error" phase the round before left
    // behind, so the loop also shows that a refusal does not block the next attempt.
    auto snap = c.call("s-" + cs.name, "get_snapshot")["result"];
    EXPECT_EQ(snap["phase"], "error") << cs.name;
    EXPECT_EQ(snap["last_error_code"], cs.snapshotCode) << cs.name;
    EXPECT_EQ(snap["last_error_message"], cs.message) << cs.name;
  }
  EXPECT_EQ(c.events.back()["payload"]["phase"], "error") << "the phases went out as events";
  EXPECT_EQ(c.call("p", "connection.pause", "null"),
            errorOf("p", "pause_duration_invalid", "pause_duration_invalid"));

  auto diagnostics = c.call("10", "export_diagnostics");
  // The diagnostics are a JSON document carried as a string in the reply, hence the second parse.
  auto doc = ordered_json::parse(diagnostics["result"]["diagnostics"].get<std::string>());
  EXPECT_EQ(doc["format"], "quellmark.diagnostics.v1");
  EXPECT_EQ(doc["kill_switch_enabled"], true);
}

TEST_F(PipeProgramTest, TheDeviceKeyIsMadeOnceAndKeptSealed) {
  Probe c(admitted.native(), socket());
  ASSERT_TRUE(
      c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  auto first = c.call("2", "get_or_create_awg_client_public_key");
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const std::string key = first["result"]["public_key"].get<std::string>();
  // Base64 turns 32 bytes into 44 characters: ten groups of three bytes and a last one of two,
  // which is padded with a single "=".
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(key.back(), '=');
  EXPECT_EQ(c.call("3", "get_or_create_awg_client_public_key")["result"]["public_key"], key);

  const fs::path keyFile = service->stateDir() / "awg-device-key.dpapi";
  ASSERT_TRUE(fs::exists(keyFile));
  // The mask leaves the nine read, write and execute bits, and the comparison is exact: the file
  // must be 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(PipeProgramTest, AClientOutsideTheInstallFolderMayOnlyReadState) {
  // This is the same program as the admitted client, only at its build path, so the location alone
  // decides what it may do.
  Probe c(QM_PIPE_PROBE_PATH, socket());
  EXPECT_TRUE(
      c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  EXPECT_EQ(c.call("2", "get_snapshot")["result"]["phase"], "idle");
  EXPECT_EQ(c.events.size(), 1u);
  // The parameters are well formed, so this refusal comes from the check of the caller and not
  // from the bundle.
  EXPECT_EQ(
      c.call("3", "connect", R"({"runtime_bundle_json":"{}"})"),
      errorOf("3", "permission_denied", "permission_denied: caller executable is not allowlisted"));
}

TEST_F(PipeProgramTest, AnOversizeFrameClosesTheConnectionUnanswered) {
  Probe c(admitted.native(), socket());
  // Read as a big-endian length, 00400001 is 4194305, one more than the largest frame. The header
  // alone is enough to be refused.
  c.sendLine("raw 00400001");
  EXPECT_EQ(c.nextLine(), "EOF");
}

// The install steps put what the service runs as root into the machine's
// folders, so they refuse folders another user could swap.
TEST(InstallStepsTest, RefuseMachineFoldersAnotherUserCouldChange) {
  const qm::test_support::TempDir dir("qm-install-steps");
  const fs::path& base = dir.path();
  // Every link below points here, so a single file in it would show that the steps had followed a
  // link.
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    // Runs inside the loop, just before its own case, so a layout is not there while earlier cases
    // run.
    std::function<fs::path()> prepare;  // the root handed to the steps
  };
  std::vector<Case> cases = {
      {"a root that is a link",
       [&] {
         fs::create_directory_symlink(elsewhere, base / "linked");
         return base / "linked";
       }},
      {"a system folder that is a link",
       [&] {
         fs::create_directories(base / "sys");
         fs::create_directory_symlink(elsewhere, base / "sys" / "Windows");
         return base / "sys";
       }},
      {"a root inside a folder anyone may change",
       [&] {
         fs::create_directories(base / "open");
         // With 0777 and no sticky bit anyone may rename or replace what is inside. The root
         // itself does not exist yet, so the steps have to judge the folder above it.
         fs::permissions(base / "open", fs::perms::all);
         return base / "open" / "root";
       }},
      {"a root of the caller's that everyone shares, as /tmp",
       [&] {
         fs::create_directories(base / "shared");
         fs::permissions(base / "shared", fs::perms::all | fs::perms::sticky_bit);
         return base / "shared";
       }},
  };
  // Giving a file to another user needs root, so these two cases run only then.
  if (::geteuid() == 0) {
    cases.push_back({"a root another user owns", [&] {
                       fs::create_directories(base / "theirs");
                       EXPECT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
                       return base / "theirs";
                     }});
    // Whoever owns a link in a shared folder may point it elsewhere at any
    // time, after the checks too.
    cases.push_back({"a root through another user's link in a shared folder", [&] {
                       fs::create_directories(base / "tmp");
                       fs::permissions(base / "tmp", fs::perms::all | fs::perms::sticky_bit);
                       fs::create_directory_symlink(elsewhere, base / "tmp" / "theirs");
                       // lchown changes the owner of the link itself; chown would follow it and
                       // change the folder it points to.
                       EXPECT_EQ(::lchown((base / "tmp" / "theirs").c_str(), 65534, 65534), 0);
                       return base / "tmp" / "theirs" / "state";
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Options o;
    o.path = "/bin/bash";
    // With bash -c the first word after the script becomes $0, so the source folder is $1 and the
    // root to refuse is $2.
    o.args = {"-c",
              "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
              "qm_machine_roots \"$2\"",
              "install-steps", qm_test_source_dir(), c.prepare().native()};
    auto run = process::run(
        Context::withTimeout(Context::background(), testing::InstalledService::kProgramBound), o);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_FALSE(run->interrupted) << "did not end in time";
    EXPECT_NE(run->exitCode, 0);
    // The prefix shows that the steps refused on their own terms; under set -e the script could
    // also end with a failure for some unrelated reason.
    EXPECT_NE(run->err.find("install: "), std::string::npos) << run->err;
    EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is made in the linked folder";
  }
  // Refused, not made private: closing a shared folder locks others out.
  EXPECT_EQ(fs::status(base / "shared").permissions(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_TRUE(fs::is_empty(base / "shared"));
}

// When the service does not start, the main job shows what the service itself
// wrote on this start, not only the manager's time-out: here a service given
// a relative simulation folder, which leads nowhere from the system folder
// it runs in.
TEST(InstallStepsTest, AServiceThatDoesNotStartIsFollowedByItsOwnLastOutput) {
  const qm::test_support::TempDir dir("qm-install-steps");
  testing::InstalledService service(dir.path() / "root", QM_PIPE_PROBE_PATH);
  ASSERT_TRUE(service.installed());
  const fs::path output = service.sim() / "services" / "QuellmarkTunnelService" / "output.log";
  // The temporary stream is closed at the end of the statement, so the old line is on disk before
  // the service starts. It must not turn up in what the steps print.
  std::ofstream(output, std::ios::app) << "a line of an earlier run\n";
  fs::permissions(output, fs::perms::owner_read | fs::perms::owner_write);
  process::Options o;
  o.path = "/bin/bash";
  // The script moves to the parent of the simulation folder and passes only its last component.
  // That name resolves for the install steps, which run there, but not for the service, which runs
  // elsewhere.
  o.args = {"-c",
            "set -euo pipefail; source \"$1/scripts/install-steps\"; "
            "cd \"$(dirname -- \"$QUELLMARK_SIM_DIR\")\"; "
            "QUELLMARK_SIM_DIR=\"$(basename -- \"$QUELLMARK_SIM_DIR\")\" qm_start_service \"$2\"",
            "install-steps", qm_test_source_dir(),
            (service.installDir() / "QuellmarkTunnelService").native()};
  o.env = service.environment();
  auto run = process::run(
      Context::withTimeout(Context::background(), testing::InstalledService::kProgramBound), o);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_FALSE(run->interrupted) << "did not end in time";
  EXPECT_NE(run->exitCode, 0);
  // The output must hold the time-out, the heading and the service's own message, and must leave
  // out the line written above: only what this start added may be shown.
  EXPECT_NE(run->err.find("did not reach state 4"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("The tunnel service's last output"), std::string::npos) << run->err;
  EXPECT_NE(run->err.find("could not connect to the service controller"), std::string::npos)
      << run->err;
  EXPECT_EQ(run->err.find("a line of an earlier run"), std::string::npos) << run->err;
}

}  // namespace
}  // namespace qm::host
