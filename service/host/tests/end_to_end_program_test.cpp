// The whole tunnel service end to end: the real QuellmarkTunnelService
// installed beside the engine stand-ins and started through the simulated
// service manager on an empty root, driven by an admitted client with a
// signed bundle of each lane, brought back after its engine dies, then
// disconnected without leaving anything of its own behind.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/host/tests/pipe_client.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/process_times.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::Probe;

class EndToEndProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qm::test_support::makeTempDir("qm-e2e");
    key = *bundle_signer::keyFromSeed(std::string(32, 'E'));
    // The installation as the main job makes it, with the pipe probe as the
    // admitted client. The device's control socket folder is machine-wide
    // by default; a folder of the test's own keeps parallel runs apart.
    service = std::make_unique<testing::InstalledService>(
        root, QM_PIPE_PROBE_PATH,
        std::vector<std::string>{"QUELLMARK_RUNTIME_SIGNING_KEYS=" +
                                     bundle_signer::trustedKeysJson("e2e-key", key.publicKey),
                                 "QUELLMARK_WG_SOCKET_DIR=" + (root / "wg").native()});
    ASSERT_TRUE(service->installed());
    admitted = service->admitted();

    // The machine's own network: one Ethernet adapter with its DNS servers
    // and the default route.
    platform::SimulatedNetwork net(sim());
    ASSERT_TRUE(net.putAdapter(ethernet()));
    ASSERT_TRUE(net.putRoute(firstRoutes().front()));
    // The core's AmneziaWG counters move with every statistics query.
    fs::create_directories(sim() / "xray");
    std::ofstream(sim() / "xray" / "control.json") << R"({"stats_trickle": 1500})";
  }
  void TearDown() override {
    service.reset();
    qm::test_support::removeTempDir(root);
  }

  static platform::NetworkAdapter ethernet() {
    return {"{3F1E2D4C-5B6A-4789-9ABC-DEF012345678}",
            "Ethernet",
            "Simulated Ethernet",
            3,
            0x0006000000000003ull,
            true,
            {"192.168.1.20/24"},
            0,
            {"192.168.1.1", "9.9.9.9"}};
  }
  static std::vector<platform::NetworkRoute> firstRoutes() {
    return {{"0.0.0.0/0", ethernet().index, "192.168.1.1", 25}};
  }
  fs::path statusFile() const { return service->statusFile(); }
  fs::path installDir() const { return service->installDir(); }
  fs::path sim() const { return service->sim(); }
  fs::path socket() const { return service->socket(); }
  int verb(const std::string& v) { return service->verb(v); }

  std::string signedFixture(const std::string& name) {
    bundle_signer::SigningOptions o;
    o.seed = key.seed;
    o.keyId = "e2e-key";
    return *bundle_signer::signBundle(
        testing::readFile(fs::path(QM_SOURCE_DIR) / "testdata/bundles" / name), o);
  }

  // A process as /proc tells of it.
  struct ProcessEntry {
    pid_t pid = 0;
    fs::path exe;
    std::string state;
    pid_t ppid = 0;
  };
  // The processes whose executable lies in the installation's folder.
  std::vector<ProcessEntry> installedProcesses() const {
    std::vector<ProcessEntry> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code linkEc;
      ProcessEntry p;
      p.exe = fs::read_symlink(entry.path() / "exe", linkEc);
      if (p.exe.parent_path() != installDir()) continue;
      // "pid (name) state ppid ...": the parent follows the closing parenthesis.
      const std::string stat = testing::readFile(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      long ppid = 0;
      rest >> p.state >> ppid;
      p.pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
      p.ppid = static_cast<pid_t>(ppid);
      out.push_back(std::move(p));
    }
    return out;
  }

  // The running Xray cores of this installation: the stand-in that the
  // launcher script became, running a session (not a management command),
  // without the helper process a core forks for itself.
  std::set<pid_t> xrayCores() const {
    std::map<pid_t, pid_t> parents;
    const fs::path core = installDir() / "xray-stand-in";
    for (const ProcessEntry& p : installedProcesses()) {
      if (p.exe != core) continue;
      const std::string argv =
          testing::readFile(fs::path("/proc") / std::to_string(p.pid) / "cmdline");
      if (argv.find(std::string("\0run\0", 5)) == std::string::npos) continue;
      parents[p.pid] = p.ppid;
    }
    std::set<pid_t> pids;
    for (const auto& [pid, parent] : parents) {
      if (!parents.contains(parent)) pids.insert(pid);
    }
    return pids;
  }

  // The engines the given service process runs: its children started from
  // the installation's folder.
  std::set<pid_t> enginesOf(pid_t service) const {
    std::set<pid_t> pids;
    for (const ProcessEntry& p : installedProcesses()) {
      if (p.ppid == service && p.state != "Z") pids.insert(p.pid);
    }
    return pids;
  }

  // Whether a process is gone (or only a zombie waiting for its reaper).
  static bool gone(pid_t pid) {
    const std::string stat = testing::readFile(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return stat.empty() ||
           (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }
  // Waits (bounded: a guard against a hang, not a timing check) until it is.
  static bool becomesGone(pid_t pid) {
    for (int i = 0; i < 1200 && !gone(pid); ++i) ::usleep(25'000);
    return gone(pid);
  }

  // Polls the snapshot (bounded) until its phase is the one wanted; the
  // last snapshot read.
  ordered_json awaitPhase(Probe& c, const std::string& phase, const std::string& idPrefix) {
    ordered_json snap;
    for (int i = 0; i < 1200; ++i) {
      snap = c.call(idPrefix + std::to_string(i), "get_snapshot")["result"];
      if (snap["phase"] == phase) break;
      ::usleep(25'000);
    }
    return snap;
  }

  fs::path root, admitted;
  bundle_signer::SigningKey key;
  std::unique_ptr<testing::InstalledService> service;
};

// Reads the filter engine again and again, from its start until it is
// stopped, and counts the reads that found traffic let out: no enabled
// catch-all block of outbound connections for either address family.
class KillSwitchSampler {
 public:
  explicit KillSwitchSampler(const fs::path& sim)
      : wfp_(sim), thread_([this] {
          while (!stop_) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          sample();
        }) {}
  ~KillSwitchSampler() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int samples() const { return samples_; }
  int open() const { return open_; }
  const std::string& firstOpen() const { return firstOpen_; }

 private:
  void sample() {
    const auto filters = wfp_.filters();
    ++samples_;
    bool v4 = false;
    bool v6 = false;
    std::string names;
    if (filters) {
      for (const auto& f : *filters) {
        names += f.name + " ";
        if (!f.enabled() || f.action != platform::WfpAction::Block) continue;
        v4 = v4 || f.name.starts_with("quellmark-killswitch-block-outbound-ipv4");
        v6 = v6 || f.name.starts_with("quellmark-killswitch-block-outbound-ipv6");
      }
    }
    if (v4 && v6) return;
    if (open_++ == 0) {
      firstOpen_ = filters ? "filters: " + names : "unreadable: " + filters.error().text();
    }
  }

  platform::SimulatedFilterEngineControl wfp_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> samples_ = 0;
  std::atomic<int> open_ = 0;
  std::string firstOpen_;
  std::thread thread_;
};

// The kill switch outlives the service: a stop while connected keeps the
// filters and the preference but not the tunnel; the next start is armed
// before any request, and turning the kill switch off then leaves nothing.
TEST_F(EndToEndProgramTest, TheKillSwitchStaysArmedAcrossAServiceRestart) {
  ASSERT_EQ(verb("start"), 0);
  platform::SimulatedFilterEngineControl wfp(sim());
  std::size_t armedFilters = 0;
  {
    Probe c(admitted.native(), socket());
    ASSERT_TRUE(
        c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
    ASSERT_TRUE(c.call("2", "set_kill_switch", R"({"enabled":true})").contains("result"));
    ordered_json params = {{"runtime_bundle_json", signedFixture("xray-legacy.json")}};
    auto connected = c.call("3", "connect", params.dump());
    ASSERT_TRUE(connected.contains("result")) << connected.dump();
    ASSERT_EQ(connected["result"]["phase"], "connected") << connected.dump();
    armedFilters = wfp.filters()->size();
    ASSERT_GT(armedFilters, 0u);
  }

  ASSERT_EQ(verb("stop"), 0);
  EXPECT_EQ(wfp.filters()->size(), armedFilters);
  EXPECT_FALSE(wfp.providers()->empty());
  auto adapters = platform::SimulatedNetwork(sim()).adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u) << "the tunnel adapter is gone";
  EXPECT_EQ((*adapters)[0].friendlyName, "Ethernet");
  EXPECT_TRUE(xrayCores().empty());

  ASSERT_EQ(verb("start"), 0);
  Probe c(admitted.native(), socket());
  ASSERT_TRUE(
      c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  auto snap = c.call("2", "get_snapshot")["result"];
  EXPECT_EQ(snap["phase"], "idle") << snap.dump();
  EXPECT_EQ(snap["kill_switch_armed"], true) << snap.dump();
  EXPECT_EQ(snap["kill_switch_enabled"], true) << snap.dump();
  EXPECT_EQ(snap["protection_reason_code"], "wfp_active");
  EXPECT_EQ(snap["applied_wfp_filter_count"], armedFilters);

  auto off = c.call("3", "set_kill_switch", R"({"enabled":false})");
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_EQ(off["result"]["kill_switch_armed"], false);
  EXPECT_EQ(off["result"]["kill_switch_enabled"], false);
  EXPECT_TRUE(wfp.filters()->empty());
  EXPECT_TRUE(wfp.sublayers()->empty());
  EXPECT_TRUE(wfp.providers()->empty());
  EXPECT_EQ(platform::SimulatedNetwork(sim()).adapters()->size(), 1u);
}

// A crash of the service (SIGKILL, which runs none of its code) while it is
// connected on the Xray lane: no engine of that run outlives it, the kill
// switch's filters stand until the next run's session replaces them, and the
// next start connects again, by itself or when asked.
TEST_F(EndToEndProgramTest, AServiceKilledWhileConnectedLeavesNoEngineAndConnectsAgain) {
  ASSERT_EQ(verb("start"), 0);
  platform::SimulatedFilterEngineControl wfp(sim());
  const ordered_json params = {{"runtime_bundle_json", signedFixture("xray-legacy.json")}};
  std::size_t armedFilters = 0;
  {
    Probe c(admitted.native(), socket());
    ASSERT_TRUE(
        c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
    ASSERT_TRUE(c.call("2", "set_kill_switch", R"({"enabled":true})").contains("result"));
    auto connected = c.call("3", "connect", params.dump());
    ASSERT_TRUE(connected.contains("result")) << connected.dump();
    ASSERT_EQ(connected["result"]["phase"], "connected") << connected.dump();
    armedFilters = wfp.filters()->size();
    ASSERT_GT(armedFilters, 0u);
  }
  const pid_t servicePid = ordered_json::parse(testing::readFile(statusFile()))["pid"];
  const std::set<pid_t> engines = enginesOf(servicePid);
  ASSERT_EQ(engines.size(), 2u) << "the Xray core and tun2socks";

  // From the kill until the next run is connected again, no read of the
  // filter engine finds traffic let out past the tunnel.
  KillSwitchSampler sampler(sim());
  ASSERT_EQ(::kill(servicePid, SIGKILL), 0);
  ASSERT_TRUE(becomesGone(servicePid));
  for (pid_t engine : engines) EXPECT_TRUE(becomesGone(engine)) << "engine " << engine;
  // Traffic stays blocked while no service runs.
  EXPECT_EQ(wfp.filters()->size(), armedFilters);

  // The service recorded its engines as it launched them. One that nothing
  // tied to the service (as where the tie could not be made) is ended by the
  // next start, known by that record.
  const fs::path record = service->stateDir() / "runtime" / "engine-processes.json";
  auto recorded = ordered_json::parse(testing::readFile(record), nullptr, false);
  ASSERT_TRUE(recorded.is_object()) << testing::readFile(record);
  std::set<pid_t> recordedPids;
  for (const auto& e : recorded["engines"]) recordedPids.insert(e["pid"].get<pid_t>());
  EXPECT_EQ(recordedPids, engines);
  process::Options stray;
  stray.path = "/bin/sleep";
  stray.args = {"600"};
  auto orphan = process::Process::start(Context::background(), stray);
  ASSERT_TRUE(orphan) << orphan.error().text();
  auto created = platform::processCreationFileTime((*orphan)->pid());
  ASSERT_TRUE(created);
  recorded["engines"].push_back(
      {{"pid", (*orphan)->pid()}, {"created", *created}, {"path", "/bin/sleep"}});
  std::ofstream(record.native() + ".new") << recorded.dump();
  fs::permissions(record.native() + ".new", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(record.native() + ".new", record);

  // The start resumes the kept session before the service reports running;
  // on a busy machine that may outlast the manager's 30 s wait, so the
  // service is awaited (bounded) rather than the verb's word taken.
  (void)verb("start");
  ordered_json status;
  for (int i = 0; i < 2400; ++i) {
    status = ordered_json::parse(testing::readFile(statusFile()), nullptr, false);
    if (status.is_object() && status.value("state", 0) == 4) break;
    ::usleep(50'000);
  }
  ASSERT_EQ(status.value("state", 0), 4) << status.dump() << "\n" << service->output();
  for (pid_t engine : engines) EXPECT_TRUE(gone(engine)) << "engine " << engine;
  auto strayExit =
      (*orphan)->wait(Context::withTimeout(Context::background(), std::chrono::seconds(60)));
  EXPECT_EQ(strayExit ? "ok" : strayExit.error().text(), "signal: killed");
  // Only the stray was left to end: the tied engines had ended with their service.
  const std::string trace = testing::readFile(service->stateDir() / "service-startup.log");
  EXPECT_NE(trace.find(fmt::format("start: ended engine {} (/bin/sleep) of an earlier run",
                                   (*orphan)->pid())),
            std::string::npos)
      << trace;
  std::size_t endedAtStart = 0;
  for (std::size_t at = trace.find("of an earlier run"); at != std::string::npos;
       at = trace.find("of an earlier run", at + 1)) {
    ++endedAtStart;
  }
  EXPECT_EQ(endedAtStart, 1u) << trace;
  Probe c(admitted.native(), socket());
  ASSERT_TRUE(
      c.call("4", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  auto snap = c.call("5", "get_snapshot")["result"];
  EXPECT_EQ(snap["kill_switch_armed"], true) << snap.dump();
  EXPECT_GT(wfp.filters()->size(), 0u);
  if (snap["phase"] != "connected") {
    auto again = c.call("6", "connect", params.dump());
    ASSERT_TRUE(again.contains("result")) << again.dump() << "\n" << service->output();
    snap = again["result"];
  }
  EXPECT_EQ(snap["phase"], "connected") << snap.dump() << "\n" << service->output();
  EXPECT_EQ(snap["kill_switch_armed"], true) << snap.dump();
  sampler.stop();
  std::cout << "kill switch read " << sampler.samples() << " times from the kill to the restart"
            << std::endl;
  EXPECT_GT(sampler.samples(), 1);
  EXPECT_EQ(sampler.open(), 0) << "of " << sampler.samples() << " reads; the first "
                               << sampler.firstOpen();
  EXPECT_EQ(enginesOf(ordered_json::parse(testing::readFile(statusFile()))["pid"]).size(), 2u);

  ASSERT_TRUE(c.call("7", "disconnect").contains("result"));
  ASSERT_TRUE(c.call("8", "set_kill_switch", R"({"enabled":false})").contains("result"));
  EXPECT_TRUE(wfp.filters()->empty());
  auto adapters = platform::SimulatedNetwork(sim()).adapters();
  ASSERT_TRUE(adapters);
  EXPECT_EQ(adapters->size(), 1u) << "the tunnel adapter is gone";
}

struct Lane {
  const char* fixture;
  // The handshake and counters come from an AmneziaWG device or core.
  bool awg;
  // How the engine dies: its Xray core is killed, or the in-process device
  // closes itself.
  bool deviceCloses;
};

class EndToEndLaneTest : public EndToEndProgramTest, public ::testing::WithParamInterface<Lane> {};

TEST_P(EndToEndLaneTest, ASignedBundleConnectsUnderTheKillSwitchSurvivesAKillAndDisconnectsClean) {
  const Lane lane = GetParam();
  ASSERT_EQ(verb("start"), 0);

  Probe c(admitted.native(), socket());
  ASSERT_TRUE(
      c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  auto ready = c.call("2", "get_readiness")["result"];
  EXPECT_EQ(ready["xray_available"], true) << ready.dump();
  EXPECT_EQ(ready["awg_available"], true) << ready.dump();
  EXPECT_EQ(ready["capabilities"], ordered_json::array({"awg_smart_core_v1"})) << ready.dump();
  ASSERT_TRUE(c.call("3", "set_kill_switch", R"({"enabled":true})").contains("result"));

  ordered_json params = {{"runtime_bundle_json", signedFixture(lane.fixture)}};
  auto connected = c.call("4", "connect", params.dump());
  ASSERT_TRUE(connected.contains("result")) << connected.dump();
  auto snap = c.call("5", "get_snapshot")["result"];
  EXPECT_EQ(snap["phase"], "connected") << snap.dump();
  EXPECT_EQ(snap["kill_switch_armed"], true);
  EXPECT_EQ(snap["protection_reason_code"], "wfp_active");
  platform::SimulatedFilterEngineControl wfp(sim());
  auto filters = wfp.filters();
  ASSERT_TRUE(filters);
  EXPECT_EQ(snap["applied_wfp_filter_count"], filters->size());

  if (lane.awg) {
    // The device's handshake and its counters reach the snapshots; the
    // service refreshes them on its own schedule, so this waits (bounded)
    // for the next figures rather than timing them.
    EXPECT_GT(snap["last_handshake_at_ms"].get<std::int64_t>(), 0) << snap.dump();
    ordered_json later = snap;
    for (int i = 0; i < 600 && later["bytes_down"] == snap["bytes_down"]; ++i) {
      ::usleep(50'000);
      later = c.call("6-" + std::to_string(i), "get_snapshot")["result"];
    }
    EXPECT_GT(later["bytes_down"].get<std::uint64_t>(), snap["bytes_down"].get<std::uint64_t>())
        << later.dump();
    EXPECT_GE(later["last_handshake_at_ms"].get<std::int64_t>(),
              snap["last_handshake_at_ms"].get<std::int64_t>());
    // No lane filters DNS, so the health loop reports no filtering verdict.
    EXPECT_FALSE(later.contains("filtering_degraded")) << later.dump();
    EXPECT_EQ(later["shield_counter_reason_code"], "dns_block_signal_unavailable");
  }

  // The engine dies; the service reconnects on its own.
  if (lane.deviceCloses) {
    // The running device takes this at its next reading and closes; the
    // devices after it do not see it. Renamed into place, so the device
    // never reads half of it.
    const fs::path control = sim() / "awg" / "control.json";
    fs::create_directories(control.parent_path());
    std::ofstream(control.native() + ".new") << R"({"close_once": true})";
    fs::rename(control.native() + ".new", control);
  } else {
    const std::set<pid_t> cores = xrayCores();
    ASSERT_EQ(cores.size(), 1u);
    ASSERT_EQ(::kill(*cores.begin(), SIGKILL), 0);
  }
  ordered_json lost = awaitPhase(c, "reconnecting", "10-");
  ASSERT_EQ(lost["phase"], "reconnecting") << lost.dump();
  // The health loop finds the dead engine, or the network watcher the
  // vanished adapter, whichever looks first; both lead into the recovery.
  EXPECT_TRUE(lost["last_error_code"] == "engine_crashed" ||
              lost["last_error_code"] == "network_unavailable")
      << lost.dump();
  EXPECT_EQ(lost["kill_switch_armed"], true);
  ordered_json back = awaitPhase(c, "connected", "11-");
  ASSERT_EQ(back["phase"], "connected") << back.dump();
  EXPECT_EQ(back["kill_switch_armed"], true);
  EXPECT_FALSE(back.contains("filtering_degraded")) << back.dump();

  auto off = c.call("8", "disconnect");
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_EQ(c.call("9", "get_snapshot")["result"]["phase"], "idle");
  // A native TUN session keeps the kill switch until it is gone.
  auto ksOff = c.call("7", "set_kill_switch", R"({"enabled":false})");
  ASSERT_TRUE(ksOff.contains("result")) << ksOff.dump();

  EXPECT_TRUE(wfp.filters()->empty());
  EXPECT_TRUE(wfp.providers()->empty());
  auto adapters = platform::SimulatedNetwork(sim()).adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u) << "the tunnel adapter is gone";
  EXPECT_EQ((*adapters)[0].friendlyName, "Ethernet");
  // The machine's network is as it was: its routes and its adapter's DNS.
  auto network = platform::SimulatedNetwork(sim()).state();
  ASSERT_TRUE(network);
  EXPECT_EQ(network->routes, firstRoutes());
  EXPECT_EQ((*adapters)[0].dnsServers, ethernet().dnsServers);
  const fs::path nrpt = sim() / "nrpt" / "rules.json";
  if (fs::exists(nrpt)) {
    EXPECT_EQ(testing::readFile(nrpt).find("Quellmark"), std::string::npos)
        << testing::readFile(nrpt);
  }

  ASSERT_EQ(verb("stop"), 0);
  auto stopped = ordered_json::parse(testing::readFile(statusFile()));
  EXPECT_EQ(stopped["state"], 1) << stopped.dump();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    EXPECT_NE(entry.path().filename(), "legacy-xray-network-lease.json") << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, EndToEndLaneTest,
                         ::testing::Values(Lane{"xray-legacy.json", false, false},
                                           Lane{"amneziawg.json", true, true},
                                           Lane{"xray-native.json", false, false},
                                           Lane{"smart-awg.json", true, false}),
                         [](const auto& info) {
                           std::string n = info.param.fixture;
                           n = n.substr(0, n.find('.'));
                           std::erase(n, '-');
                           return n;
                         });

}  // namespace
}  // namespace qm::host
