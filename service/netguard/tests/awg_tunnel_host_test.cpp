// The in-process AmneziaWG tunnel host on the stand-ins of this machine: the
// simulated Wintun adapter and network model, the simulated device, and a
// fake clock for the host's waits.
#include "service/netguard/awg_tunnel_host.hpp"

#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "common/crypto/crypto.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/awg_adapter.hpp"
#include "service/engine/awg_handshake.hpp"
#include "service/platform/awg_device.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/platform/tests/wg_dump.hpp"
#include "service/platform/wintun.hpp"
#include "service/tunnel/engine_router.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Four keys of 32 bytes each, the length the parser demands. Their byte patterns differ, so one
// found in a text can be told from the others.
const std::string kPrivate(32, '\x11');
const std::string kPeerA(32, '\x22');
const std::string kPeerB(32, '\x33');
const std::string kPreshared(32, '\x44');

std::string b64(const std::string& raw) {
  return base64::encode(raw, base64::Variant::StdPadded);
}

// Values that no trace line may hold.
const std::vector<std::string> kSecretValues = {b64(kPrivate),   crypto::toHex(kPrivate),
                                                b64(kPreshared), crypto::toHex(kPreshared),
                                                "1234567",       "2345678",
                                                "3456789",       "4567890",
                                                "0xfeedbeef"};

// The flag swaps the two allowed IPs of the peer and changes nothing else. Extra lines go to the
// end of [Interface], so they must be settings of that section. The text ends with the peer and a
// newline, which lets a caller append another [Peer] section.
std::string quickConfig(bool reordered, std::string extra = {}) {
  const std::string peerA = "[Peer]\nPublicKey = " + b64(kPeerA) +
                            "\nPresharedKey = " + b64(kPreshared) +
                            (reordered ? "\nAllowedIPs = 10.77.0.0/16, 0.0.0.0/0\n"
                                       : "\nAllowedIPs = 0.0.0.0/0, 10.77.0.0/16\n") +
                            "Endpoint = 198.51.100.7:51820\nPersistentKeepalive = 25\n";
  return "[Interface]\nPrivateKey = " + b64(kPrivate) +
         "\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1, corp.example\nMTU = 1380\n"
         "Jc = 0\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 20\n"
         "H1 = 1234567\nH2 = 2345678\nH3 = 3456789\nH4 = 4567890\nI1 = <b 0xfeedbeef>\n" +
         extra + "\n" + peerA;
}

// Records what the device is given and what its first Reads return.
class SpyTun final : public platform::TunDevice {
 public:
  explicit SpyTun(std::shared_ptr<platform::TunDevice> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::vector<std::string>& bufs, std::vector<std::size_t>& sizes,
                           std::size_t offset) override {
    // The inner read may block for as long as there is no packet, so the lock is taken only after
    // it returns. Otherwise a test that looks at the records would block as well.
    auto r = inner_->Read(bufs, sizes, offset);
    std::lock_guard lock(mu);
    // A count is stored as its decimal text and a failure with its message, so a read that
    // delivers no packet appears as "0".
    reads.push_back(r ? std::to_string(*r) : "error: " + r.error().text());
    return r;
  }
  Result<std::size_t> Write(const std::vector<std::string>& b, std::size_t o) override {
    return inner_->Write(b, o);
  }
  Result<std::uint32_t> NextEvent(const Context& ctx) override { return inner_->NextEvent(ctx); }
  Result<int> MTU() override { return inner_->MTU(); }
  Result<std::string> Name() override { return inner_->Name(); }
  std::size_t BatchSize() override { return inner_->BatchSize(); }
  Status Close() override { return inner_->Close(); }

  std::mutex mu;
  std::vector<std::string> reads;

 private:
  std::shared_ptr<platform::TunDevice> inner_;
};

class SpyDevice final : public platform::AwgDevice {
 public:
  explicit SpyDevice(std::shared_ptr<platform::AwgDevice> inner) : inner_(std::move(inner)) {}
  Status IpcSet(std::string_view uapi) override {
    {
      // The text is recorded before it is passed on, so a set that the device refuses is kept too.
      // The lock ends with this block and is not held during the device call.
      std::lock_guard lock(mu);
      sets.emplace_back(uapi);
    }
    return inner_->IpcSet(uapi);
  }
  Result<std::string> IpcGet() override { return inner_->IpcGet(); }
  Status Up() override { return inner_->Up(); }
  void Close() override { inner_->Close(); }
  Event Closed() const override { return inner_->Closed(); }

  std::mutex mu;
  std::vector<std::string> sets;

 private:
  std::shared_ptr<platform::AwgDevice> inner_;
};

// Everything a test needs around one host. The host's callbacks capture this object's address, so
// it must stay where it was built. The directory is declared first and the host last, so the files
// outlive the host that uses them.
struct Host {
  platform::testing::TempDir dir;
  // The state of the simulation lives under this directory. Separate simulation objects made on it
  // therefore see the same adapters, routes and flush counts.
  fs::path sim = dir.path() / "sim";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Read each time a device is created, not when the host is built, so a test may still change it
  // before its start.
  fs::path socketDir = dir.path() / "wg";
  std::shared_ptr<SpyTun> lastTun;
  std::shared_ptr<SpyDevice> lastDevice;
  std::mutex traceMu;
  std::vector<std::string> trace;
  std::shared_ptr<windowsAWGTunnelController> host;

  Host() {
    fs::create_directories(sim);
    // A physical adapter with the machine's default route.
    platform::SimulatedNetwork net(sim);
    platform::NetworkAdapter eth;
    eth.adapterName = "{00000000-0000-0000-0000-000000000005}";
    eth.friendlyName = "Ethernet";
    eth.index = 5;
    eth.luid = 0x5000;
    eth.addresses = {"192.168.1.20/24"};
    EXPECT_TRUE(net.putAdapter(eth));
    // Traffic outside the tunnel leaves through this route. Its interface index 5 turns up again
    // in the trace line about the socket binding.
    EXPECT_TRUE(net.putRoute({"0.0.0.0/0", 5, "192.168.1.1", 10}));

    awgTunnelHostOptions o;
    // The host, its network code and the simulated device share this one clock. Their waits end
    // when a test advances it.
    o.clock = clock;
    o.wintun = platform::makeSimulatedWintun(sim);
    o.newDevice = [this](std::shared_ptr<platform::TunDevice> tun,
                         std::shared_ptr<platform::UdpBind> bind,
                         const platform::AwgDeviceLogger& logger, std::string_view name) {
      platform::SimulatedAwgDeviceOptions d;
      d.clock = clock;
      d.simDirectory = sim;
      d.socketDirectory = socketDir;
      d.name = std::string(name);
      // The device gets the wrapped adapter, so the records show what the host's adapter object
      // returns to its caller.
      lastTun = std::make_shared<SpyTun>(std::move(tun));
      auto dev = platform::makeSimulatedAwgDevice(lastTun, std::move(bind), logger, d);
      // A creation failure goes back to the host unchanged. In that case lastTun is already the
      // new one, while lastDevice still has its earlier value.
      if (!dev) return dev;
      lastDevice = std::make_shared<SpyDevice>(*dev);
      return Result<std::shared_ptr<platform::AwgDevice>>(lastDevice);
    };
    o.network.ipHelper = platform::makeSimulatedIpHelper(sim);
    o.network.clock = clock;
    o.logger = [this](std::string_view line) {
      // Lines also come from the host's background threads, so the trace needs the lock on both
      // the writing and the reading side.
      std::lock_guard lock(traceMu);
      trace.emplace_back(line);
    };
    host = std::make_shared<windowsAWGTunnelController>(std::move(o));
  }
  // Destroying the host can take a running tunnel down, which still writes trace lines and uses
  // the clock and the simulation. It goes first, while all of these exist.
  ~Host() { host.reset(); }

  // Overwrites the same file on each call. The stream is a temporary and closes at the end of its
  // statement, so the whole text is on disk before the path is returned.
  fs::path writeConfig(const std::string& text) {
    const fs::path p = dir.path() / "awg-session.conf";
    std::ofstream(p) << text;
    return p;
  }
  // Places a control file for the simulation, with the path relative to its directory. The tests
  // do this before the start that it should affect.
  void control(const fs::path& sub, const std::string& json) {
    fs::create_directories(sim / sub.parent_path());
    std::ofstream(sim / sub) << json;
  }
  // Bound to the fake clock, so a deadline derived from this context runs on test time too.
  Context ctx() const { return Context::background(clock); }
  // The adapter takes its name from the tunnel argument and not from the config file, which is
  // always awg-session.conf here.
  Status start(const std::string& tunnel = "qmtest0", bool reordered = false) {
    return host->Start(ctx(), tunnel, "AmneziaWGTunnel$" + tunnel,
                       writeConfig(quickConfig(reordered)).string());
  }
  // Asks the simulated network rather than the host, so it shows what is really left after a stop.
  // The result is empty when no adapter has the name, and also when the table cannot be read.
  std::optional<platform::NetworkAdapter> adapter(const std::string& name) {
    auto all = platform::SimulatedNetwork(sim).adapters();
    if (!all) return std::nullopt;
    for (const auto& a : *all) {
      if (a.friendlyName == name) return a;
    }
    return std::nullopt;
  }
  // A running total for the simulation. Tests take it before an action and compare it afterwards.
  std::uint64_t flushes() { return platform::SimulatedNetwork(sim).dnsCacheFlushes().value_or(0); }
  // Returns a copy, so callers can walk through it without holding the lock while the host goes on
  // tracing.
  std::vector<std::string> lines() {
    std::lock_guard lock(traceMu);
    return trace;
  }
  bool traced(const std::string& needle) {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Background tasks of the host run on real threads: wait, bounded, for a
  // condition they bring about.
  template <class F>
  bool eventually(F f) {
    // At most 2000 rounds of 5 ms, about ten seconds of real time. The fake clock cannot be used
    // here, because it does not tell when another thread has done its work.
    for (int i = 0; i < 2000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(AwgTunnelHost, TwoStartsReportGenerationsOneAndTwoOnTheSameAdapterGuid) {
  Host h;
  ASSERT_TRUE(h.start()) << h.lines().back();
  EXPECT_TRUE(h.host->Running());
  const auto first = h.adapter("qmtest0");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->addresses, std::vector<std::string>{"10.66.0.2/32"});

  // The simulated handshake takes this long in fake time. The handshake time and the received
  // bytes checked below depend on it.
  h.clock->advance(platform::kSimulatedHandshakeDelay);
  auto t = h.host->Telemetry();
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->DeviceGeneration, "1");
  EXPECT_GT(t->DeviceStartedAtMs, 0);
  EXPECT_GT(t->LastHandshakeAtMs, 0);
  EXPECT_GT(t->BytesDown, 0u);
  // The observation time comes from the fake clock, which nothing has moved since the call, so it
  // can be compared exactly.
  EXPECT_EQ(t->ObservedAtMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->now().time_since_epoch())
                .count());

  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "AmneziaWGTunnel$qmtest0"));
  EXPECT_FALSE(h.host->Running());
  EXPECT_FALSE(h.adapter("qmtest0"));
  EXPECT_TRUE(h.traced("awg host: tunnel qmtest0 stopped cleanly"));
  EXPECT_EQ(h.host->Telemetry().error().text(), "AWG native device is not running");

  // The same tunnel with its allowed IPs in another order.
  ASSERT_TRUE(h.start("qmtest0", true));
  const auto second = h.adapter("qmtest0");
  ASSERT_TRUE(second);
  // The adapter name holds the GUID. It stays the same because the order of the allowed IPs does
  // not enter it.
  EXPECT_EQ(second->adapterName, first->adapterName);
  t = h.host->Telemetry();
  ASSERT_TRUE(t);
  // The generation counts the starts of this host object and goes on across a stop, even though
  // the adapter is the same.
  EXPECT_EQ(t->DeviceGeneration, "2");
  // The refused start must not disturb the running tunnel, which the stop below still takes down
  // normally.
  auto again = h.start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "AWG tunnel is already running");
  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "AmneziaWGTunnel$qmtest0"));
}

TEST(AwgTunnelHost, AdapterCreationIsTriedFiveTimesHalfASecondApart) {
  // With four failures the fifth and last attempt succeeds. With five the attempts are used up and
  // the start fails.
  for (const std::uint32_t failures : {4u, 5u}) {
    SCOPED_TRACE(failures);
    Host h;
    ASSERT_TRUE(platform::SimulatedWintunControl(h.sim).failCreates(failures));
    const TimePoint t0 = h.clock->now();
    // The start waits on the fake clock, so it needs its own thread while this one moves the time.
    auto started = std::async(std::launch::async, [&] { return h.start(); });
    for (int wait = 0; wait < 4; ++wait) {
      // The start deadline and the wait between attempts.
      ASSERT_TRUE(h.clock->blockUntilWaiters(2));
      h.clock->advance(500ms);
    }
    auto s = started.get();
    // Five attempts have four pauses between them, 4 x 500 ms = 2 s, and no pause follows the last
    // attempt.
    EXPECT_EQ(h.clock->now() - t0, 2s);
    std::size_t attemptLines = 0;
    // Each failed attempt leaves one line, so the count equals the number of failures. The
    // successful fifth attempt adds none.
    for (const auto& l : h.lines()) attemptLines += l.starts_with("awg host: TUN create attempt ");
    EXPECT_EQ(attemptLines, failures);
    if (failures == 4) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_TRUE(h.host->Running());
      ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "AmneziaWGTunnel$qmtest0"));
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().text().starts_with("awg host: create TUN adapter after 5 attempts: "))
          << s.error().text();
      EXPECT_FALSE(h.host->Running());
    }
  }
}

TEST(AwgTunnelHost, ACallerContextEndingDuringTheWaitCancelsTheStart) {
  Host h;
  ASSERT_TRUE(platform::SimulatedWintunControl(h.sim).failCreates(5));
  const Context caller = Context::withCancel(h.ctx());
  auto started = std::async(std::launch::async, [&] {
    return h.host->Start(caller, "qmtest0", "svc", h.writeConfig(quickConfig(false)).string());
  });
  // Waits until the start is inside its first pause. The clock never moves in this test, so the
  // cancellation alone can end that pause.
  ASSERT_TRUE(h.clock->blockUntilWaiters(2));
  caller.cancel();
  auto s = started.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "awg host: create TUN adapter cancelled: context canceled");
  // The message is wrapped in the host's own words, yet the error must still be recognisable as a
  // cancelled context.
  EXPECT_TRUE(is(s.error(), contextCanceled()));
}

TEST(AwgTunnelHost, TheDeviceGetsJcZeroFirstAndNoPacketOnItsFirstRead) {
  Host h;
  ASSERT_TRUE(h.start());
  {
    std::lock_guard lock(h.lastDevice->mu);
    // The whole configuration arrives in a single set. The jc=0 line has to lead it, ahead of even
    // the private key.
    ASSERT_EQ(h.lastDevice->sets.size(), 1u);
    EXPECT_TRUE(h.lastDevice->sets[0].starts_with("jc=0\n")) << h.lastDevice->sets[0];
  }
  {
    std::lock_guard lock(h.lastTun->mu);
    ASSERT_FALSE(h.lastTun->reads.empty());
    // This is the empty read of the gate around the adapter. It must already be on record when the
    // start returns.
    EXPECT_EQ(h.lastTun->reads[0], "0");
  }
  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
}

TEST(AwgTunnelHost, BadConfigurationsLeaveNoAdapter) {
  struct Case {
    const char* name;
    std::function<void(Host&)> prepare;
    std::string file;
    std::string want;
  };
  // The rows fail at three different stages: the device refuses a valid text, the file does not
  // parse, and a file that parses cannot be rendered because of its second peer's endpoint.
  const std::vector<Case> cases = {
      {"refused set", [](Host& h) { h.control("awg/control.json", R"({"refuse_set": true})"); },
       quickConfig(false), "awg host: invalid IPC configuration"},
      {"unparsable file", [](Host&) {}, "[Interface]\nPrivateKey = nope\n",
       "awg host: invalid configuration"},
      {"endpoint without an address", [](Host&) {},
       quickConfig(false) + "[Peer]\nPublicKey = " + b64(kPeerB) + "\nEndpoint = vpn.example:1\n",
       "awg host: generate UAPI config: peer endpoint is not an address with a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.prepare(h);
    auto s = h.host->Start(h.ctx(), "qmtest0", "svc", h.writeConfig(c.file).string());
    ASSERT_FALSE(s);
    // Compared in full and not as a prefix. For the unparsable file this means that the host's
    // error carries no detail from the parser.
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_FALSE(h.host->Running());
    EXPECT_FALSE(h.adapter("qmtest0"));
    // The device's control socket must be gone as well, or a tool would still find a tunnel of
    // that name.
    EXPECT_FALSE(fs::exists(h.socketDir / "qmtest0.sock"));
    // Stop after a failed start has nothing to do and says nothing.
    const auto before = h.lines().size();
    EXPECT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
    EXPECT_EQ(h.lines().size(), before);
  }
}

// A network step that fails after the device is up: the adapter, its
// settings and the device all go, and a new start is possible.
TEST(AwgTunnelHost, AFailedNetworkConfigurationLeavesNothingBehind) {
  Host h;
  // An adapter that is up holds the tunnel's address, so Windows refuses it
  // for the tunnel even after the retry.
  platform::NetworkAdapter other;
  other.adapterName = "{00000000-0000-0000-0000-000000000006}";
  other.friendlyName = "Other";
  other.index = 6;
  other.luid = 0x6000;
  other.addresses = {"10.66.0.2/32"};
  ASSERT_TRUE(platform::SimulatedNetwork(h.sim).putAdapter(other));
  // Taken after the other adapter is in place, so the difference below belongs to the failed start
  // alone.
  const auto flushes = h.flushes();
  auto s = h.start();
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().text().starts_with("awg host: configure network: configure AWG IPv4 "
                                   "interface: "))
      << s.error().text();
  EXPECT_FALSE(h.host->Running());
  EXPECT_FALSE(h.adapter("qmtest0"));
  // The clean-up flushes the DNS cache exactly once, even though the network set-up did not
  // finish.
  EXPECT_EQ(h.flushes(), flushes + 1);
  ASSERT_TRUE(h.lastDevice);
  EXPECT_TRUE(h.lastDevice->Closed().isSet());
  EXPECT_FALSE(fs::exists(h.socketDir / "qmtest0.sock"));
  auto held = h.adapter("Other");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->addresses, std::vector<std::string>{"10.66.0.2/32"}) << "an adapter that is up "
                                                                          "keeps its address";
  // Nothing stays held: the next start succeeds once the address is free.
  other.addresses.clear();
  ASSERT_TRUE(platform::SimulatedNetwork(h.sim).putAdapter(other));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
}

TEST(AwgTunnelHost, StopWithAnEndedContextStillCleansUp) {
  Host h;
  ASSERT_TRUE(h.start());
  // Fetched while the tunnel runs, because the LUID is needed for the trace line after the adapter
  // is gone.
  auto tunnel = h.adapter("qmtest0");
  ASSERT_TRUE(tunnel);
  const auto flushes = h.flushes();
  const Context ended = Context::withCancel(h.ctx());
  // The context has ended before Stop is called. The clean-up therefore cannot depend on the
  // caller's context, or the adapter and its settings would stay behind.
  ended.cancel();
  ASSERT_TRUE(h.host->Stop(ended, "qmtest0", "svc"));
  EXPECT_FALSE(h.host->Running());
  EXPECT_FALSE(h.adapter("qmtest0"));
  EXPECT_EQ(h.flushes(), flushes + 1);
  EXPECT_TRUE(h.traced("awg network: cleanup complete luid=" + std::to_string(tunnel->luid)));
  EXPECT_TRUE(h.lastDevice->Closed().isSet());
  // A new tunnel starts at once.
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
}

TEST(AwgTunnelHost, ADeviceThatClosesOnItsOwnIsCleanedUp) {
  Host h;
  // Makes the simulated device close itself after one second of fake time, without any call to
  // Stop.
  h.control("awg/control.json", R"({"close_after_ms": 1000})");
  ASSERT_TRUE(h.start());
  const auto tunnel = h.adapter("qmtest0");
  ASSERT_TRUE(tunnel);
  const auto flushes = h.flushes();
  h.clock->advance(1s);
  // The clean-up runs on a background thread, hence the polling. The checks that follow do not
  // poll, so the host may report that it is no longer running only after the clean-up is complete.
  ASSERT_TRUE(h.eventually([&] { return !h.host->Running(); }));
  EXPECT_EQ(h.host->Telemetry().error().text(), "AWG native device is not running");
  EXPECT_TRUE(h.traced("awg host: tunnel exited unexpectedly, resetting state"));
  EXPECT_EQ(h.flushes(), flushes + 1);
  EXPECT_FALSE(h.adapter("qmtest0"));
  auto ip = platform::makeSimulatedIpHelper(h.sim);
  // The unspecified family asks for IPv4 and IPv6 together, so leftovers of either would show.
  const auto addresses = ip->GetUnicastIpAddressTable(platform::kAfUnspec);
  ASSERT_TRUE(addresses);
  // The LUID ties an address or a route to the tunnel's adapter. No row with it may remain,
  // although the adapter itself has already gone.
  for (const auto& a : *addresses) EXPECT_NE(a.luid, tunnel->luid);
  const auto routes = ip->GetIpForwardTable2(platform::kAfUnspec);
  ASSERT_TRUE(routes);
  for (const auto& r : *routes) EXPECT_NE(r.luid, tunnel->luid);
  // Stop after the exit has nothing left to do.
  EXPECT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
}

TEST(AwgTunnelHost, NoTraceLineHoldsAKeyOrAParameterValue) {
  Host h;
  ASSERT_TRUE(h.start());
  // The status task arms its timers on a thread of its own, possibly after a
  // single advance, so time moves on until its five-second line is out.
  ASSERT_TRUE(h.eventually([&] {
    h.clock->advance(1s);
    return h.traced("device status after-5s");
  }));
  ASSERT_TRUE(h.host->Stop(h.ctx(), "qmtest0", "svc"));
  // Copied after the stop, so the lines written while the tunnel goes down are searched too.
  const auto lines = h.lines();
  // Addresses, counters and the names of headers and instructions may appear. For the preshared
  // key the line says only that there is one.
  ASSERT_TRUE(h.traced(
      "awg host: device status started tunnel=qmtest0 endpoint=\"198.51.100.7:51820\" "
      "allowed_ips=\"0.0.0.0/0,10.77.0.0/16\" handshake=0.000000000 tx_bytes=0 rx_bytes=0 "
      "keepalive=25 preshared_key_present=true headers=\"h1,h2,h3,h4\" instructions=\"i1\""));
  // Interface 5 is the Ethernet adapter that the fixture set up with the machine's default route.
  EXPECT_TRUE(h.traced("awg network: binding ipv4 socket interface_index=5 blackhole=false"));
  EXPECT_FALSE(h.traced("awg host: engine error")) << "an ordinary stop is no device error";
  for (const auto& line : lines) {
    // The list holds the private and the preshared key in base64 and in hex, as well as the header
    // and instruction values, so a leak in either spelling is found.
    for (const auto& secret : kSecretValues) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(AwgTunnelHost, AHostDestroyedWithARunningTunnelTakesItDown) {
  Host h;
  ASSERT_TRUE(h.start());
  const auto flushes = h.flushes();
  // This drops the one reference to the host, so its destructor runs here. The checks follow at
  // once, which means that the tunnel must be down before the destructor returns.
  h.host.reset();
  EXPECT_FALSE(h.adapter("qmtest0"));
  EXPECT_EQ(h.flushes(), flushes + 1);
  EXPECT_TRUE(h.lastDevice->Closed().isSet());
}

// A compiled AmneziaWG session end to end: the compiler's quick-config is
// parsed by the host, taken by the device, and its handshake proves the
// tunnel through the engine router.
TEST(AwgTunnelHost, ACompiledSessionRunsAndIsProvenThroughTheRouter) {
  Host h;
  engine::AWGAdapterOptions o;
  o.ConfigPath = (h.dir.path() / "awg-session.conf").string();
  // The adapter shares ownership of the host, so resetting the fixture's pointer would not destroy
  // it while the adapter lives. Both the adapter and the router are declared after the fixture and
  // go before it.
  o.Controller = h.host;
  auto adapter = std::make_shared<engine::AWGAdapter>(std::move(o));
  tunnel::EngineRouter router({{"amneziawg", adapter}}, nullptr, nullptr);
  desktopruntime::RuntimeConfig cfg = compiler::test::baseConfig("amneziawg");
  cfg.Server.Port = 51820;
  cfg.Policy.MTU = 1280;
  cfg.AWG = compiler::test::validAWG();

  ASSERT_TRUE(router.Connect(h.ctx(), cfg)) << h.lines().back();
  // The tunnel name is derived from the server ID, so the adapter has to be looked up under that
  // name and not under the fixture's default one.
  const std::string tunnel = compiler::OfficialAWGTunnelName(cfg.Server.ServerID);
  ASSERT_TRUE(h.adapter(tunnel));
  // The clock moves before the wait for the handshake, because nothing would advance it while this
  // thread is waiting.
  h.clock->advance(platform::kSimulatedHandshakeDelay);
  auto proof = engine::waitForAWGHandshake(h.ctx(), &router, cfg);
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(proof->DeviceGeneration, "1");
  EXPECT_GT(proof->BytesDown, 0u);

  ASSERT_TRUE(router.Disconnect(h.ctx()));
  EXPECT_FALSE(h.adapter(tunnel));
  EXPECT_EQ(router.Status().Phase, "stopped");
}

// The standard tool looks only in /run/wireguard.
TEST(AwgTunnelHost, TheStandardWgToolShowsTheRunningDevice) {
  if (::access("/usr/bin/wg", X_OK) != 0) GTEST_SKIP() << "wg is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "/run/wireguard needs root";
  Host h;
  // Takes effect because the socket directory is read when the device is created, which happens in
  // the start below.
  h.socketDir = "/run/wireguard";
  std::random_device rd;
  // The directory is shared with the rest of the machine, so a random name keeps apart test runs
  // and real interfaces. It has at most 11 characters, within the 15 that Linux allows for an
  // interface name.
  const std::string name = "qmh" + std::to_string(rd() % 100000000);
  ASSERT_TRUE(h.start(name));
  h.clock->advance(3s);
  // The dump is taken while the tunnel runs and examined after the stop, so a failed check on its
  // text leaves no socket behind.
  const std::string dump = platform::testing::wgShowDump(name);
  ASSERT_TRUE(h.host->Stop(h.ctx(), name, "svc"));
  EXPECT_FALSE(fs::exists("/run/wireguard/" + name + ".sock"));
  const auto lf = dump.find('\n');
  ASSERT_NE(lf, std::string::npos) << dump;
  // The first line of the dump describes the interface and the second the peer. If no second
  // newline follows, the length becomes very large and substr takes the rest of the text.
  const std::string peer = dump.substr(lf + 1, dump.find('\n', lf + 1) - lf - 1);
  // The clock has moved 3 s since the start, so the expected handshake lies in the same whole
  // second as the start.
  const std::string handshakeSec = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(h.clock->now().time_since_epoch()).count() -
      3);
  EXPECT_TRUE(peer.starts_with(b64(kPeerA) + "\t" + b64(kPreshared) +
                               "\t198.51.100.7:51820\t0.0.0.0/0,10.77.0.0/16\t" + handshakeSec +
                               "\t"))
      << dump;
  // The keepalive is the last field of a peer line.
  EXPECT_TRUE(peer.ends_with("\t25")) << dump;
}

}  // namespace
}  // namespace qm::netguard
