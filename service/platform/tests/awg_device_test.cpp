// The simulated AmneziaWG device: UAPI set and get with the AmneziaWG keys,
// the simulated handshake on a fake clock, the control file, closing, and
// the UAPI socket as the standard wg tool reads it.
#include "service/platform/awg_device.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/platform/tests/wg_dump.hpp"
#include "service/platform/tun_device.hpp"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

// An adapter without traffic: Read waits until it closes or fails.
class QuietTun final : public TunDevice {
 public:
  // Never delivers a packet: it blocks until one of the flags is set and then fails, so a device's
  // reading task stays parked here for as long as the adapter is healthy.
  Result<std::size_t> Read(std::vector<std::string>&, std::vector<std::size_t>&,
                           std::size_t) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || broken_; });
    // Closing wins when both flags are set. Only a break on an adapter that is still open gives
    // the fatal error, so an ordinary close is not mistaken for a failure.
    if (broken_ && !closed_) return fail("adapter removed");
    return fail(errTunFileAlreadyClosed());
  }
  // Claims all buffers as written and drops them, so the device never sees a short write.
  Result<std::size_t> Write(const std::vector<std::string>& bufs, std::size_t) override {
    return bufs.size();
  }
  // Has no events to give and ends only with an error, on close or when the context is done.
  // breakAdapter does not end this wait; Read alone reports a break.
  Result<std::uint32_t> NextEvent(const Context& ctx) override {
    auto reg = ctx.onDone([this] { cv_.notify_all(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.done(); });
    return fail(errTunFileAlreadyClosed());
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("awg0"); }
  std::size_t BatchSize() override { return 1; }
  // The flag changes under the mutex the waiters hold while testing it, so the wakeup cannot fall
  // between their test and their wait. Read and NextEvent may both be waiting on the one condition
  // variable, hence notify_all. A second call changes nothing.
  Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  // A fatal adapter error, as when the adapter disappears.
  void breakAdapter() {
    // closed_ stays false here: the device has to learn of the break through Read and close the
    // adapter itself.
    std::lock_guard lock(mu_);
    broken_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // Guards both flags, which the test's thread and the device's tasks share.
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool broken_ = false;
};

// Keys in the UAPI text are 64 hex digits for 32 bytes, so this is 32 bytes of 0x11 and kPeer 32
// bytes of 0x22.
const std::string kPriv(64, '1');
const std::string kPeer(64, '2');

std::string setText(std::string extra = {}) {
  return "private_key=" + kPriv +
         "\nlisten_port=51000\njc=4\njmin=40\njmax=70\ns1=10\nh1=1000-2000\ni1=<b 0x0102>\n" +
         extra + "replace_peers=true\npublic_key=" + kPeer +
         "\nendpoint=198.51.100.7:51820\npersistent_keepalive_interval=25\n"
         "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=10.9.0.1/24\n";
}

// Finds the last line with this key, so with several peers it gives the last peer's value. A
// missing key gives an empty string, the same as an empty value. For "a=1\njc=4\n" and "jc" the
// newline is found at 3, the line starts at 4, and the one character at 7, "4", is returned.
std::string valueOf(const std::string& text, const std::string& key) {
  const std::string needle = key + "=";
  // The newline in front ties the match to the start of a line; without it "sec" would match
  // inside "last_handshake_time_sec".
  std::size_t at = text.rfind("\n" + needle);
  if (at == std::string::npos) {
    // The first line has no newline before it, so it is tested apart; rfind from position 0 can
    // match only at the very start.
    if (text.rfind(needle, 0) != 0) return {};
    at = 0;
  } else {
    ++at;
  }
  const auto end = text.find('\n', at);
  // When the last line lacks a newline, `end` is npos, the count becomes huge, and substr cuts it
  // to the rest of the text.
  return text.substr(at + needle.size(), end - at - needle.size());
}

// All that a device under test is given. The device's logger keeps a pointer to the rig, so the
// device must go first; the tests see to that by declaring it after the rig. `tun` and `bind` can
// be replaced between two calls of make, and the next device gets the new ones.
struct Rig {
  testing::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<QuietTun> tun = std::make_shared<QuietTun>();
  std::shared_ptr<SimulatedUdpBind> bind = std::make_shared<SimulatedUdpBind>();
  std::vector<std::string> errors;
  std::mutex errorsMu;

  // Each call replaces the whole file, so keys of an earlier call are gone unless repeated. The
  // stream is a temporary, closed at the end of the statement, so the text is in the file before
  // the device is next asked for anything.
  void control(const std::string& json) {
    std::filesystem::create_directories(dir.path() / "awg");
    std::ofstream(dir.path() / "awg" / "control.json") << json;
  }

  // On failure this records a test failure and returns null without stopping the test. Tests that
  // expect a refusal therefore call makeSimulatedAwgDevice themselves.
  std::shared_ptr<AwgDevice> make(std::string name = {}, std::filesystem::path socketDir = {}) {
    SimulatedAwgDeviceOptions o;
    o.clock = clock;
    o.simDirectory = dir.path();
    o.socketDirectory = socketDir.empty() ? dir.path() / "wg" : socketDir;
    o.name = std::move(name);
    AwgDeviceLogger logger;
    // May run on one of the device's tasks, hence the lock. The line is copied because a view need
    // not outlive the call.
    logger.error = [this](std::string_view line) {
      std::lock_guard lock(errorsMu);
      errors.emplace_back(line);
    };
    auto dev = makeSimulatedAwgDevice(tun, bind, logger, o);
    EXPECT_TRUE(dev.has_value()) << (dev ? "" : dev.error().text());
    return dev ? *dev : nullptr;
  }
};

TEST(AwgDevice, SetAndGetCarryTheAmneziaKeys) {
  Rig rig;
  auto dev = rig.make();
  ASSERT_TRUE(dev->IpcSet(setText()));
  auto get = dev->IpcGet();
  ASSERT_TRUE(get) << get.error().text();
  EXPECT_EQ(valueOf(*get, "private_key"), kPriv);
  EXPECT_EQ(valueOf(*get, "jc"), "4");
  EXPECT_EQ(valueOf(*get, "jmax"), "70");
  EXPECT_EQ(valueOf(*get, "h1"), "1000-2000");
  EXPECT_EQ(valueOf(*get, "i1"), "<b 0x0102>");
  EXPECT_EQ(valueOf(*get, "public_key"), kPeer);
  EXPECT_EQ(valueOf(*get, "endpoint"), "198.51.100.7:51820");
  EXPECT_NE(get->find("allowed_ip=0.0.0.0/0\nallowed_ip=10.9.0.0/24\n"), std::string::npos);
  EXPECT_EQ(valueOf(*get, "last_handshake_time_sec"), "0");
  // The device keys come before the first peer, as the format requires.
  EXPECT_LT(get->find("jc="), get->find("public_key="));

  // A second set updates the same peer; "jc=0" is a valid count.
  ASSERT_TRUE(dev->IpcSet("jc=0\npublic_key=" + kPeer + "\nendpoint=[2001:db8::1]:443\n"));
  get = dev->IpcGet();
  EXPECT_EQ(valueOf(*get, "jc"), "0");
  EXPECT_EQ(valueOf(*get, "endpoint"), "[2001:db8::1]:443");
}

// Each bad text meets a freshly configured device, and the whole get answer must be the same
// before and after. Several texts put the valid public_key of a new peer ahead of the bad line, so
// a set applied line by line would show up as an extra peer.
TEST(AwgDevice, RefusedSetChangesNothing) {
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"unknown device key", "frobnicate=1\n"},
      {"short private key", "private_key=abcd\n"},
      {"jmin above jmax", "jmin=80\njmax=10\n"},
      {"header range reversed", "h2=9-3\n"},
      {"junk count not a number", "jc=many\n"},
      {"bad endpoint", "public_key=" + std::string(64, '3') + "\nendpoint=example.org:1\n"},
      {"v6 endpoint without brackets", "public_key=" + std::string(64, '3') + "\nendpoint=::1:5\n"},
      {"bad allowed ip", "public_key=" + std::string(64, '3') + "\nallowed_ip=10.0.0.0/33\n"},
      {"device key after a peer", "public_key=" + std::string(64, '3') + "\nlisten_port=5\n"},
      {"line without equals", "replace_peers\n"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    Rig rig;
    auto dev = rig.make();
    ASSERT_TRUE(dev->IpcSet(setText()));
    const std::string before = *dev->IpcGet();
    auto s = dev->IpcSet(text);
    ASSERT_FALSE(s);
    // 22 is EINVAL on Linux. Only the prefix is fixed here; the words after it are free.
    EXPECT_TRUE(s.error().text().starts_with("IPC error 22: ")) << s.error().text();
    EXPECT_EQ(*dev->IpcGet(), before);
  }
}

TEST(AwgDevice, ReportsAHandshakeAndGrowingCountersSoonAfterUp) {
  Rig rig;
  auto dev = rig.make();
  ASSERT_TRUE(dev->IpcSet(setText()));
  // Not up yet: no handshake however long it waits.
  rig.clock->advance(1s);
  EXPECT_EQ(valueOf(*dev->IpcGet(), "last_handshake_time_sec"), "0");

  const auto upAt = rig.clock->now();
  ASSERT_TRUE(dev->Up());
  // The checks fit a handshake delay above 50 ms and of at most 100 ms: nothing is sent at the
  // first stop, and the handshake is there at the second.
  rig.clock->advance(50ms);
  EXPECT_EQ(valueOf(*dev->IpcGet(), "tx_bytes"), "0");

  rig.clock->advance(50ms);
  auto first = *dev->IpcGet();
  // The split into seconds and the rest takes the clock's ticks to be nanoseconds: 5100000000
  // gives 5 and 100000000. The expected stamp is the moment the handshake was due, not the moment
  // of the reading.
  const auto handshakeNs = (upAt + kSimulatedHandshakeDelay).time_since_epoch().count();
  EXPECT_EQ(valueOf(first, "last_handshake_time_sec"), std::to_string(handshakeNs / 1'000'000'000));
  EXPECT_EQ(valueOf(first, "last_handshake_time_nsec"),
            std::to_string(handshakeNs % 1'000'000'000));
  // A missing counter makes valueOf return an empty string, on which stoull throws, so the test
  // fails instead of reading 0.
  const auto rx1 = std::stoull(valueOf(first, "rx_bytes"));
  EXPECT_GT(rx1, 0u);

  rig.clock->advance(2s);
  auto later = *dev->IpcGet();
  EXPECT_GT(std::stoull(valueOf(later, "rx_bytes")), rx1);
  EXPECT_GT(std::stoull(valueOf(later, "tx_bytes")), std::stoull(valueOf(first, "tx_bytes")));
  // Two more seconds raise the counters but bring no new handshake; the stamp is still the first
  // one.
  EXPECT_EQ(valueOf(later, "last_handshake_time_sec"), valueOf(first, "last_handshake_time_sec"));
}

TEST(AwgDevice, ControlFileWithholdsHandshakesAndRefusesSets) {
  Rig rig;
  auto dev = rig.make();
  ASSERT_TRUE(dev->IpcSet(setText()));
  rig.control(R"({"withhold_handshake": true})");
  ASSERT_TRUE(dev->Up());
  rig.clock->advance(5s);
  EXPECT_EQ(valueOf(*dev->IpcGet(), "last_handshake_time_sec"), "0");

  // Released: the handshake comes at the next reading.
  rig.control(R"({"refuse_set": true})");
  rig.clock->advance(1s);
  // The expected stamp is the present, 6 s after Up, and not Up plus the usual delay: a withheld
  // handshake is dated when it is let through.
  const auto now = rig.clock->now().time_since_epoch().count();
  EXPECT_EQ(valueOf(*dev->IpcGet(), "last_handshake_time_sec"),
            std::to_string(now / 1'000'000'000));

  // refuse_set came in with the last rewrite of the control file, so the very text accepted at the
  // start is now turned down.
  auto s = dev->IpcSet(setText());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "IPC error 22: configuration refused");

  // A value that is no object, a number below zero, one a millisecond over a day (86400000), two
  // wrong types and an unknown key. The set text itself is good, so the refusal can come only from
  // the control file, which the error must name.
  for (const std::string bad :
       {"[1]", R"({"close_after_ms": -1})", R"({"close_after_ms": 86400001})",
        R"({"refuse_set": "yes"})", R"({"close_once": 1})", R"({"other": 1})"}) {
    SCOPED_TRACE(bad);
    rig.control(bad);
    auto refused = dev->IpcSet(setText());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("control.json"), std::string::npos);
  }
}

// Three ways a device ends without a call to Close: a delay in the control file, a one-shot
// request there, and a failing adapter. Each must signal Closed.
TEST(AwgDevice, ClosesOnItsOwnWhenToldOrWhenTheAdapterFails) {
  {
    Rig rig;
    rig.control(R"({"close_after_ms": 3000})");
    auto dev = rig.make();
    ASSERT_TRUE(dev->IpcSet(setText()));
    ASSERT_TRUE(dev->Up());
    // One millisecond short of the 3000 the device must still run. Both checks follow the clock
    // step at once, without waiting in real time.
    rig.clock->advance(2999ms);
    EXPECT_FALSE(dev->Closed().isSet());
    rig.clock->advance(1ms);
    EXPECT_TRUE(dev->Closed().isSet());
    EXPECT_TRUE(rig.tun->closed());
    EXPECT_TRUE(rig.bind->closed());
    EXPECT_FALSE(dev->IpcGet());
  }
  {
    // A one-shot request closes only the device that takes it; the control
    // file keeps its other keys, and the next device runs.
    Rig rig;
    auto first = rig.make();
    ASSERT_TRUE(first->IpcSet(setText()));
    ASSERT_TRUE(first->Up());
    rig.control(R"({"close_once": true, "refuse_set": false})");
    // The request is written while the device runs and is taken by this very get, which fails;
    // Closed is already set when it returns.
    EXPECT_FALSE(first->IpcGet());
    EXPECT_TRUE(first->Closed().isSet());
    EXPECT_TRUE(rig.tun->closed());
    std::ifstream left(rig.dir.path() / "awg" / "control.json");
    // Had close_once stayed in the file, the next device would have taken it too. Comparing parsed
    // JSON leaves the layout of the rewritten file free.
    EXPECT_EQ(nlohmann::json::parse(left), nlohmann::json({{"refuse_set", false}}));
    // The first device closed its adapter and may not share them with the next, so the rig gets a
    // new pair.
    rig.tun = std::make_shared<QuietTun>();
    rig.bind = std::make_shared<SimulatedUdpBind>();
    auto next = rig.make();
    ASSERT_TRUE(next->IpcSet(setText()));
    ASSERT_TRUE(next->Up());
    EXPECT_TRUE(next->IpcGet());
    EXPECT_FALSE(next->Closed().isSet());
    std::lock_guard lock(rig.errorsMu);
    // Both devices log into this one list, so a single entry also shows that the second reported
    // nothing.
    EXPECT_EQ(rig.errors, std::vector<std::string>{"device failed: adapter lost"});
  }
  {
    Rig rig;
    auto dev = rig.make();
    // The device was neither configured nor brought up, so this works only because it reads from
    // the adapter as soon as it is made.
    rig.tun->breakAdapter();
    // The failure arrives on another thread and not through the fake clock, hence a real wait. The
    // check of `errors` right after it needs the line to be logged before Closed is signalled.
    ASSERT_TRUE(dev->Closed().wait(Context::background()));
    std::lock_guard lock(rig.errorsMu);
    EXPECT_EQ(rig.errors, std::vector<std::string>{"read from the adapter failed"});
  }
}

TEST(AwgDevice, CloseClosesAdapterAndBindAndSignals) {
  Rig rig;
  auto dev = rig.make("qmclose", rig.dir.path() / "wg");
  const auto sock = rig.dir.path() / "wg" / "qmclose.sock";
  EXPECT_TRUE(std::filesystem::is_socket(sock));
  // The two address families get different values so that a binding stored under the wrong family
  // would show.
  ASSERT_TRUE(rig.bind->BindSocketToInterface4(7, false));
  ASSERT_TRUE(rig.bind->BindSocketToInterface6(0, true));
  EXPECT_EQ(rig.bind->binding(kUdpFamilyIPv4), (UdpFamilyBinding{true, 7, false}));
  EXPECT_EQ(rig.bind->binding(kUdpFamilyIPv6), (UdpFamilyBinding{true, 0, true}));
  // The second call must be harmless, since a device may be closed by more than one party.
  dev->Close();
  dev->Close();
  EXPECT_TRUE(dev->Closed().isSet());
  EXPECT_TRUE(rig.tun->closed());
  EXPECT_TRUE(rig.bind->closed());
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_FALSE(dev->Up());
  dev.reset();  // joins the device's tasks
  // Looked at only after the tasks are joined, so a line logged late during shutdown would be
  // caught as well.
  std::lock_guard lock(rig.errorsMu);
  EXPECT_TRUE(rig.errors.empty()) << "an ordinary close is no device error";
}

// Connects to a device's UAPI socket; -1 on failure.
int connectUapi(const std::filesystem::path& path) {
  // On success the caller owns the descriptor and must close it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is copied without its ending zero, which the zeroed `addr` supplies, so it must be
  // shorter than sun_path (108 bytes on Linux).
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

TEST(AwgDevice, UapiSocketIsTheOwnersOnlyAndNeverTakesAPlantedEntry) {
  {
    Rig rig;
    auto dev = rig.make("qmown", rig.dir.path() / "wg");
    struct stat dir {};
    struct stat sock {};
    ASSERT_EQ(::stat((rig.dir.path() / "wg").c_str(), &dir), 0);
    // lstat looks at the entry itself, so a link to a socket would not pass for one.
    ASSERT_EQ(::lstat((rig.dir.path() / "wg" / "qmown.sock").c_str(), &sock), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    // 0077 covers the rights of group and others; the owner's own bits are left open.
    EXPECT_EQ(sock.st_mode & 0077, 0u) << "the get answer holds the private key";
  }
  // What another account could have put where the socket belongs: the
  // device refuses to start and leaves it, and whatever it points to, alone.
  enum class Planted { Symlink, File, Fifo };
  // `target` exists in all three rounds but matters for the link, where its content shows whether
  // anything was written through it.
  for (const Planted planted : {Planted::Symlink, Planted::File, Planted::Fifo}) {
    Rig rig;
    const auto dir = rig.dir.path() / "wg";
    const auto sock = dir / "qmplant.sock";
    const auto target = rig.dir.path() / "target";
    std::filesystem::create_directories(dir);
    std::ofstream(target) << "keep";
    switch (planted) {
      case Planted::Symlink:
        std::filesystem::create_symlink(target, sock);
        break;
      case Planted::File:
        std::ofstream(sock) << "keep";
        break;
      case Planted::Fifo:
        // No one ever opens the other end, so a device that opened this pipe in blocking mode
        // would hang the test.
        ASSERT_EQ(::mkfifo(sock.c_str(), 0600), 0);
        break;
    }
    SimulatedAwgDeviceOptions o;
    o.clock = rig.clock;
    o.socketDirectory = dir;
    o.name = "qmplant";
    auto dev = makeSimulatedAwgDevice(rig.tun, rig.bind, {}, o);
    EXPECT_FALSE(dev.has_value()) << static_cast<int>(planted);
    // symlink_status does not follow, so it is the planted entry itself that must still be there.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
    std::ifstream in(target);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
  }
}

// The socket folder may be named by QUELLMARK_WG_SOCKET_DIR, so another
// account can get there first: whatever it planted, the device starts
// without going through it, and nothing lands in the account's folder.
TEST(AwgDevice, APlantedSocketFolderIsRefusedAndNothingIsMadeThroughIt) {
  // Giving files to another account needs root. Without it the Foreign and LinkAbove rounds are
  // skipped, and Link and OpenToAll still run.
  const bool root = ::geteuid() == 0;
  enum class Planted { Link, LinkAbove, Foreign, OpenToAll };
  for (const Planted planted :
       {Planted::Link, Planted::LinkAbove, Planted::Foreign, Planted::OpenToAll}) {
    if (planted == Planted::Foreign && !root) continue;
    Rig rig;
    const auto theirs = rig.dir.path() / "theirs";
    std::filesystem::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0755), 0);
    if (root) {
      // 65534 is by custom the id of nobody on Linux; what counts is that it is neither root nor
      // the account running the test.
      ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    auto dir = rig.dir.path() / "wg";
    std::string reason;
    switch (planted) {
      case Planted::Link:
        // The trailing separator added below matters: the system follows a link that is named with
        // one, so a check on the path as given would see the folder behind the link.
        std::filesystem::create_directory_symlink(theirs, dir);
        reason = "is a link";
        // Named with a trailing separator, as a setting may name it.
        dir += "/";
        break;
      case Planted::LinkAbove:
        // A link owned by the other account on the way to the folder.
        std::filesystem::create_directory_symlink(theirs, rig.dir.path() / "above");
        if (root) {
          // lchown changes the owner of the link itself, where chown would go through it to
          // `theirs`.
          ASSERT_EQ(::lchown((rig.dir.path() / "above").c_str(), 65534, 65534), 0);
        }
        dir = rig.dir.path() / "above" / "wg";
        reason = root ? (rig.dir.path() / "above").native() : "";
        break;
      case Planted::Foreign:
        std::filesystem::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        reason = "belongs to another account";
        break;
      case Planted::OpenToAll:
        std::filesystem::create_directory(dir);
        // The mode is set by a separate chmod because the umask usually strips the write bits when
        // a folder is created.
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        reason = "writable by others";
        break;
    }
    // Without root the link belongs to the test's own account, so the round would have no other
    // account in it.
    if (planted == Planted::LinkAbove && !root) continue;
    struct stat before {};
    ASSERT_EQ(::stat(theirs.c_str(), &before), 0);
    SimulatedAwgDeviceOptions o;
    o.clock = rig.clock;
    o.socketDirectory = dir;
    o.name = "qmplant";
    auto dev = makeSimulatedAwgDevice(rig.tun, rig.bind, {}, o);
    ASSERT_FALSE(dev.has_value()) << static_cast<int>(planted);
    EXPECT_NE(dev.error().text().find(reason), std::string::npos) << dev.error().text();
    EXPECT_TRUE(std::filesystem::is_empty(theirs)) << static_cast<int>(planted);
    struct stat after {};
    ASSERT_EQ(::stat(theirs.c_str(), &after), 0);
    // Catches a device that tightens the mode of its socket folder through the link, for example
    // from 0755 to 0700.
    EXPECT_EQ(after.st_mode, before.st_mode) << static_cast<int>(planted);
    // Only in these two rounds is `dir` a real folder. Under LinkAbove it does not exist, and
    // is_empty would throw.
    if (planted == Planted::Foreign || planted == Planted::OpenToAll) {
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << static_cast<int>(planted);
    }
  }
}

TEST(AwgDevice, AStaleSocketIsReplacedAndALiveOneRefused) {
  Rig rig;
  const auto dir = rig.dir.path() / "wg";
  const auto sock = dir / "qmstale.sock";
  std::filesystem::create_directories(dir);
  {
    // A socket left by a device that ended without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.native().size());
    // bind creates the socket file, and closing the descriptor does not remove it. Nobody listens
    // on it, so a connect is refused, unlike with the running device further down.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto dev = rig.make("qmstale", dir);
  ASSERT_TRUE(dev);
  const int fd = connectUapi(sock);
  ASSERT_GE(fd, 0) << "the new device serves the path";
  ::close(fd);

  SimulatedAwgDeviceOptions o;
  o.clock = rig.clock;
  o.socketDirectory = dir;
  o.name = "qmstale";
  // The second device gets an adapter and a bind of its own, so its failed start cannot close
  // those of the first.
  auto second = makeSimulatedAwgDevice(std::make_shared<QuietTun>(),
                                       std::make_shared<SimulatedUdpBind>(), {}, o);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("in use"), std::string::npos);
  const int again = connectUapi(sock);
  EXPECT_GE(again, 0) << "the running device keeps its socket";
  if (again >= 0) ::close(again);
}

// A local peer that asks for more than the socket holds and never reads the
// answer must not keep the device from closing: the socket's task is joined
// on destruction.
TEST(AwgDevice, CloseEndsAUapiPeerThatNeverReads) {
  Rig rig;
  auto dev = rig.make("qmstall", rig.dir.path() / "wg");
  // A thousand peers: an answer far larger than the socket's buffers.
  std::string peers = "replace_peers=true\n";
  for (int i = 0; i < 1000; ++i) {
    // Pads the number to the 64 hex digits of a key, 1000 ending in 3e8, so each round names a
    // different peer.
    peers += fmt::format("public_key={:064x}\nendpoint=198.51.100.7:51820\n", i + 1);
  }
  ASSERT_TRUE(dev->IpcSet(peers));
  const int fd = connectUapi(rig.dir.path() / "wg" / "qmstall.sock");
  ASSERT_GE(fd, 0);
  // The empty line ends the request, 7 bytes in all. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of a signal that would end the test program.
  ASSERT_EQ(::send(fd, "get=1\n\n", 7, MSG_NOSIGNAL), 7);
  // The first bytes of the answer: the device is now writing to a peer
  // that does not read.
  pollfd p{fd, POLLIN, 0};
  // Waits without limit, and reads nothing: the bytes must stay in the socket so that the device's
  // writing gets stuck.
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  dev->Close();
  dev.reset();  // joins the socket's task, which must not wait on the peer
  ::close(fd);
}

// The standard wg tool looks only in /run/wireguard, so this test serves
// its socket there under a name of its own.
TEST(AwgDevice, StandardWgToolReadsTheSocket) {
  if (::access("/usr/bin/wg", X_OK) != 0) GTEST_SKIP() << "wg is not installed";
  if (::geteuid() != 0) GTEST_SKIP() << "/run/wireguard needs root";
  Rig rig;
  std::random_device rd;
  // The folder is shared with the whole machine, so a random number keeps runs apart. At most 11
  // characters, which fits the 15 Linux allows for an interface name.
  const std::string name = "qmt" + std::to_string(rd() % 100000000);
  auto dev = rig.make(name, "/run/wireguard");
  ASSERT_TRUE(dev->IpcSet(setText()));
  ASSERT_TRUE(dev->Up());
  // Far past the handshake delay, so the handshake time and both counters are no longer zero in
  // the dump.
  rig.clock->advance(10s);
  const std::string dump = testing::wgShowDump(name);
  dev->Close();
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/" + name + ".sock"));

  // Line 2: public key, preshared key, endpoint, allowed IPs, handshake,
  // rx, tx, keepalive.
  const auto lf = dump.find('\n');
  ASSERT_NE(lf, std::string::npos) << dump;
  std::vector<std::string> fields;
  std::string line = dump.substr(lf + 1);
  line = line.substr(0, line.find('\n'));
  // Splits at tabs and keeps empty fields, so the positions hold. For the last field `tab` is
  // npos, and substr takes the rest of the line.
  for (std::size_t at = 0;;) {
    const auto tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab - at));
    if (tab == std::string::npos) break;
    at = tab + 1;
  }
  ASSERT_EQ(fields.size(), 8u) << dump;
  // The tool prints keys in base64: kPeer is 0x22 repeated, and three such bytes become "IiIi".
  EXPECT_EQ(fields[0], "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=");
  EXPECT_EQ(fields[1], "(none)");
  EXPECT_EQ(fields[2], "198.51.100.7:51820");
  EXPECT_EQ(fields[3], "0.0.0.0/0,10.9.0.0/24");
  // Handshake time and counters depend on the simulation, so they only have to differ from zero.
  EXPECT_NE(fields[4], "0");
  EXPECT_NE(fields[5], "0");
  EXPECT_NE(fields[6], "0");
  EXPECT_EQ(fields[7], "25");
}

}  // namespace
}  // namespace qm::platform
