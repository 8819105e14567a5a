// The development backend's lanes against the real tunnel service: each
// fixture server's bundle in both routing modes, signed by the backend, is
// taken by the installed QuellmarkTunnelService (started through the
// simulated service manager on an empty root, on the physical network the
// main job seeds) and connects on the engine stand-ins under the kill switch.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/host/tests/pipe_client.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"
#include "tools/dev_backend/dev_backend_defaults.hpp"

namespace qm::dev_backend {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr char kKeyId[] = "dev-backend";

// Runs the main job's seeding of the machine's physical network on `sim`;
// whether it succeeded, and what it said.
bool runSeed(const fs::path& sim, std::string* said = nullptr) {
  process::Options o;
  o.path = "/bin/bash";
  o.args = {"-c",
            "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
            "QUELLMARK_SIM_DIR=\"$2\" qm_seed_physical_network",
            "seed", qm_test_source_dir(), sim.native()};
  auto run = process::run(Context::background(), o);
  if (said) *said = run ? run->err : run.error().text();
  return run && run->exit;
}

bool seedPhysicalNetwork(const fs::path& sim) {
  std::string said;
  const bool ok = runSeed(sim, &said);
  EXPECT_TRUE(ok) << said;
  return ok;
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DevBackendLanesProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_support::makeTempDir("qm-dev-lanes");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    service_.reset();
    test_support::removeTempDir(root_);
  }

  fs::path root_;
  std::unique_ptr<host::testing::InstalledService> service_;
};

TEST_F(DevBackendLanesProgramTest, EachServerConnectsInBothRoutingModesThroughTheService) {
  auto key = bundle_signer::generateKey();
  ASSERT_TRUE(key);
  DefaultBackendOptions options;
  options.bundleDirectory = QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/bundles");
  options.signingSeed = key->seed;
  options.signingKeyId = kKeyId;
  auto created = DefaultBackend::create(std::move(options));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DefaultBackend>>(created))
      << std::get<QString>(created).toStdString();
  DefaultBackend& backend = *std::get<std::unique_ptr<DefaultBackend>>(created);
  const auto call = [&](const QByteArray& path, const Json& body, const QByteArray& token) {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = path;
    request.headers.append(qMakePair(QByteArray("host"), QByteArray("127.0.0.1")));
    if (!token.isEmpty()) {
      request.headers.append(qMakePair(QByteArray("authorization"), "Bearer " + token));
    }
    request.body = QByteArray::fromStdString(body.dump());
    const DevBackendReply reply = backend.handle(request);
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return Json::parse(reply.body.toStdString(), nullptr, false);
  };
  const Json session = call("/v1/client/auth/activate",
                            {{"activation_code", "QM-ABCD-EFGH-JKMN-PQRS"},
                             {"device", {{"device_id", "pc-1"}, {"platform", "WINDOWS"}}}},
                            {});
  ASSERT_TRUE(session.contains("access_token")) << session.dump();
  const QByteArray token = QByteArray::fromStdString(session["access_token"].get<std::string>());

  // The service installed as the main job installs it, trusting the
  // backend's key; the device's control socket folder is the test's own.
  service_ = std::make_unique<host::testing::InstalledService>(
      root_, QM_PIPE_PROBE_PATH,
      std::vector<std::string>{"QUELLMARK_RUNTIME_SIGNING_KEYS=" +
                                   bundle_signer::trustedKeysJson(kKeyId, key->publicKey),
                               "QUELLMARK_WG_SOCKET_DIR=" + (root_ / "wg").native()});
  ASSERT_TRUE(service_->installed());
  ASSERT_TRUE(seedPhysicalNetwork(service_->sim()));
  ASSERT_EQ(service_->start(), 0);

  host::testing::Probe c(service_->admitted().native(), service_->socket());
  ASSERT_TRUE(
      c.call("h", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  ASSERT_TRUE(c.call("k", "set_kill_switch", R"({"enabled":true})").contains("result"));

  struct Lane {
    const char* server;
    const char* protocol;
  };
  const Lane lanes[] = {{"fi-hel-03", "amneziawg"},
                        {"lv-rix-04", "amneziawg"},
                        {"de-fra-02", "xray.reality"},
                        {"nl-ams-01", "xray.reality"}};
  int id = 0;
  for (const Lane& lane : lanes) {
    for (const char* mode : {"full_tunnel", "smart_tunnel"}) {
      SCOPED_TRACE(std::string(lane.server) + " " + mode);
      const Json issued = call("/v1/client/vpn/session",
                               {{"server_id", lane.server},
                                {"protocol", lane.protocol},
                                {"routing_mode", mode},
                                {"client_platform", "windows"}},
                               token);
      ASSERT_TRUE(issued.contains("bundle")) << issued.dump();
      const Json params = {{"runtime_bundle_json", issued["bundle"].dump()}};
      const Json connected = c.call(std::to_string(++id), "connect", params.dump());
      ASSERT_TRUE(connected.contains("result")) << connected.dump();
      EXPECT_EQ(connected["result"]["phase"], "connected") << connected.dump();
      EXPECT_EQ(connected["result"]["server_id"], lane.server) << connected.dump();
      EXPECT_EQ(connected["result"]["routing_mode"], mode) << connected.dump();
      const Json off = c.call(std::to_string(++id), "disconnect");
      ASSERT_TRUE(off.contains("result")) << off.dump();
      EXPECT_EQ(off["result"]["phase"], "idle") << off.dump();
    }
  }
  EXPECT_TRUE(c.call("k-off", "set_kill_switch", R"({"enabled":false})").contains("result"));
  EXPECT_EQ(service_->stop(), 0);
}

// The seeding adds only what is missing: a network model or record that is
// already there stays as it was.
TEST_F(DevBackendLanesProgramTest, SeedingThePhysicalNetworkKeepsFilesThatAreThere) {
  const fs::path sim = root_ / "sim";
  fs::create_directories(sim / "network");
  std::ofstream(sim / "network" / "physical.json") << R"({"adapters": []})";
  ASSERT_TRUE(seedPhysicalNetwork(sim));
  ASSERT_TRUE(seedPhysicalNetwork(sim));
  EXPECT_EQ(readText(sim / "network" / "physical.json"), R"({"adapters": []})");
  const Json model = Json::parse(readText(sim / "network" / "adapters.json"), nullptr, false);
  ASSERT_TRUE(model.is_object());
  ASSERT_EQ(model["adapters"].size(), 1u);
  EXPECT_EQ(model["adapters"][0]["up"], true);
  EXPECT_EQ(model["adapters"][0]["addresses"].size(), 1u);
  ASSERT_EQ(model["routes"].size(), 1u);
  EXPECT_EQ(model["routes"][0]["prefix"], "0.0.0.0/0");
  EXPECT_EQ(model["routes"][0]["if_index"], model["adapters"][0]["index"]);
  int leftovers = 0;
  for (const auto& entry : fs::directory_iterator(sim / "network")) {
    leftovers += entry.path().filename().native().find(".json.") != std::string::npos;
  }
  EXPECT_EQ(leftovers, 0);
}

// The simulation folder stands for a part of the system no local user can
// change: a link at its place or at the network folder's, or a folder that
// another user owns or may write to, is refused and nothing is written
// through it.
TEST_F(DevBackendLanesProgramTest, SeedingRefusesFoldersAnotherUserCouldChange) {
  const fs::path elsewhere = root_ / "elsewhere";
  const fs::path sim = root_ / "sim";
  const std::pair<const char*, std::function<bool()>> cases[] = {
      {"network folder is a link",
       [&] {
         fs::create_directories(sim);
         fs::create_directory_symlink(elsewhere, sim / "network");
         return true;
       }},
      {"simulation folder is a link",
       [&] {
         fs::create_directory_symlink(elsewhere, sim);
         return true;
       }},
      {"network folder writable by others",
       [&] {
         fs::create_directories(sim / "network");
         fs::permissions(sim / "network", fs::perms::all);
         return true;
       }},
      {"simulation folder of another user",
       [&] {
         fs::create_directories(sim);
         return ::geteuid() == 0 && ::chown(sim.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& [name, plant] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(sim);
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    if (!plant()) continue;  // another owner needs root
    EXPECT_FALSE(runSeed(sim));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(sim / "network" / "adapters.json", ec));
    EXPECT_FALSE(fs::exists(sim / "network" / "physical.json", ec));
  }
  fs::remove_all(sim);
}

}  // namespace
}  // namespace qm::dev_backend
