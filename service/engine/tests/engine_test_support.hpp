// Shared pieces of the engine tests: a temporary installation with the
// engine stand-ins under their Windows names and a simulation directory,
// a recording network configurator, a SOCKS5 client and a loopback echo
// server, and a driver that keeps a fake clock moving while a call runs.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "common/sync/event.hpp"
#include "service/engine/network_configurator.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/xray_supervisor.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/runtime/runtime_config.hpp"

namespace qm::engine::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An installation folder with xray.exe and tun2socks.exe, a runtime work
// folder (created by the code under test, not here) and a simulation
// directory named by QUELLMARK_SIM_DIR for the test's duration.
class Install {
 public:
  Install() {
    bin_ = dir_.path() / "Quellmark";
    fs::create_directories(bin_);
    fs::copy_file(QM_XRAY_STAND_IN, bin_ / "xray.exe");
    fs::copy_file(QM_TUN2SOCKS_STAND_IN, bin_ / "tun2socks.exe");
    sim_ = dir_.path() / "sim";
    fs::create_directories(sim_);
    const char* old = std::getenv("QUELLMARK_SIM_DIR");
    if (old) oldSim_ = old;
    ::setenv("QUELLMARK_SIM_DIR", sim_.c_str(), 1);
  }
  ~Install() {
    if (oldSim_) {
      ::setenv("QUELLMARK_SIM_DIR", oldSim_->c_str(), 1);
    } else {
      ::unsetenv("QUELLMARK_SIM_DIR");
    }
  }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // The supervisor's options for this installation: its binaries, session
  // file and asset folder, the core launched for real.
  XraySupervisorOptions supervisorOptions() const {
    XraySupervisorOptions o;
    o.BinaryPath = xray().string();
    o.ConfigPath = sessionFile().string();
    o.AssetDirectory = runtimeDir().string();
    o.Tun2SocksBinaryPath = tun2socks().string();
    o.Launcher = std::make_shared<ExecProcessLauncher>(o.BinaryPath, o.AssetDirectory);
    return o;
  }

  fs::path xray() const { return bin_ / "xray.exe"; }
  fs::path tun2socks() const { return bin_ / "tun2socks.exe"; }
  fs::path runtimeDir() const { return dir_.path() / "ProgramData" / "Quellmark" / "runtime"; }
  fs::path sessionFile() const { return runtimeDir() / "xray-session.json"; }
  const fs::path& sim() const { return sim_; }

  // The xray stand-in's control file for the next start.
  void controlXray(const nlohmann::json& control) const {
    fs::create_directories(sim_ / "xray");
    std::ofstream(sim_ / "xray" / "control.json") << control.dump();
  }

  std::optional<platform::NetworkAdapter> adapter(const std::string& name) const {
    auto all = platform::SimulatedNetwork(sim_).adapters();
    if (!all) return std::nullopt;
    for (const auto& a : *all) {
      if (a.friendlyName == name) return a;
    }
    return std::nullopt;
  }

  // The stand-ins add and remove adapters from processes of their own:
  // waits, bounded, until the adapter is there (or gone).
  bool waitAdapter(const std::string& name, bool present) const {
    for (int i = 0; i < 1000; ++i) {
      if (adapter(name).has_value() == present) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Kills, from outside, the xray.exe that runs this installation's session.
  bool killXray() const {
    const std::string exe = xray().string();
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool killed = false;
    while (dirent* e = ::readdir(proc)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string cmdline = readText(fs::path("/proc") / e->d_name / "cmdline");
      if (cmdline.rfind(exe + '\0' + "run", 0) == 0) killed |= ::kill(pid, SIGKILL) == 0;
    }
    ::closedir(proc);
    return killed;
  }

 private:
  platform::testing::TempDir dir_;
  fs::path bin_;
  fs::path sim_;
  std::optional<std::string> oldSim_;
};

// Records every call; can be told to fail, to report broken health, or to
// hold its clean-up until released.
class RecordingConfigurator : public XrayNetworkConfigurator, public XrayNetworkHealth {
 public:
  qm::Status ConfigureXray(const Context&, const desktopruntime::RuntimeConfig& cfg,
                           std::string_view name) override {
    if (onConfigure_ && !onConfigure_()) return fail("interface did not appear");
    std::lock_guard lock(mu_);
    calls_.push_back("configure " + cfg.SessionID + " " + std::string(name));
    if (configureError_) return fail(*configureError_);
    return {};
  }
  qm::Status CleanupXray(const Context&, const desktopruntime::RuntimeConfig& cfg,
                         std::string_view name) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("cleanup " + cfg.SessionID + " " + std::string(name));
    }
    cleanupEntered_.set();
    if (holdCleanup_) (void)cleanupRelease_.wait(Context::background());
    std::lock_guard lock(mu_);
    if (cleanupError_) return fail(*cleanupError_);
    return {};
  }
  qm::Status XrayNetworkError() override {
    std::lock_guard lock(mu_);
    if (healthError_) return fail(*healthError_);
    return {};
  }

  // Absent: configure succeeds again.
  void failConfigure(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    configureError_ = std::move(text);
  }
  void failCleanup(std::string text) {
    std::lock_guard lock(mu_);
    cleanupError_ = std::move(text);
  }
  void breakHealth(std::string text) {
    std::lock_guard lock(mu_);
    healthError_ = std::move(text);
  }
  void holdCleanup() { holdCleanup_ = true; }
  // Runs first in every configure; false fails it.
  void onConfigure(std::function<bool()> fn) { onConfigure_ = std::move(fn); }
  void releaseCleanup() { cleanupRelease_.set(); }
  Event cleanupEntered() const { return cleanupEntered_; }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<std::string> configureError_;
  std::optional<std::string> cleanupError_;
  std::optional<std::string> healthError_;
  std::atomic<bool> holdCleanup_{false};
  std::function<bool()> onConfigure_;
  Event cleanupEntered_;
  Event cleanupRelease_;
};

// Collects the supervisor's log lines.
class LogLines {
 public:
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A loopback TCP server that echoes what it reads, one connection at a time.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 8);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof(buf))) > 0) (void)::write(c, buf, static_cast<size_t>(n));
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

// Sends `payload` through a SOCKS5 inlet to 127.0.0.1:targetPort and returns
// what comes back, or "refused: <stage>".
inline std::string echoThroughSocks(std::uint16_t inletPort, const std::string& user,
                                    const std::string& pass, std::uint16_t targetPort,
                                    const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(inletPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return "refused: connect";
  }
  auto send = [&](const std::string& s) {
    return ::write(fd, s.data(), s.size()) == ssize_t(s.size());
  };
  auto recv = [&](std::size_t n) {
    std::string s(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd, s.data() + got, n - got);
      if (r <= 0) return std::string();
      got += static_cast<std::size_t>(r);
    }
    return s;
  };
  std::string result;
  std::string auth = {'\x01', static_cast<char>(user.size())};
  auth += user;
  auth += static_cast<char>(pass.size());
  auth += pass;
  std::string req = {'\x05',
                     '\x01',
                     '\x00',
                     '\x01',
                     '\x7f',
                     '\x00',
                     '\x00',
                     '\x01',
                     static_cast<char>(targetPort >> 8),
                     static_cast<char>(targetPort & 0xff)};
  if (!send(std::string("\x05\x01\x02", 3)) || recv(2) != std::string("\x05\x02", 2)) {
    result = "refused: method";
  } else if (!send(auth) || recv(2) != std::string("\x01\x00", 2)) {
    result = "refused: login";
  } else if (!send(req) || recv(10).substr(0, 2) != std::string("\x05\x00", 2)) {
    result = "refused: connect";
  } else if (!send(payload)) {
    result = "refused: send";
  } else {
    result = recv(payload.size());
  }
  ::close(fd);
  return result;
}

// Runs `call` on a thread while moving the fake clock forward in `step`s
// whenever something waits on it; returns the call's result and the fake
// time that passed.
template <class R>
std::pair<R, Duration> runOnFakeClock(FakeClock& clock, std::function<R()> call,
                                      Duration step = std::chrono::milliseconds(100)) {
  const auto start = clock.steadyNow();
  std::atomic<bool> done{false};
  std::optional<R> result;
  std::jthread worker([&] {
    result.emplace(call());
    done.store(true);
  });
  while (!done.load()) {
    if (clock.blockUntilWaiters(1, std::chrono::milliseconds(5)) && !done.load()) {
      clock.advance(step);
    }
  }
  worker.join();
  return {std::move(*result), clock.steadyNow() - start};
}

}  // namespace qm::engine::testing
