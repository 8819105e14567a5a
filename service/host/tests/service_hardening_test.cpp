// The real QuellmarkTunnelService on an empty temporary root, as a new user
// would meet it and as another local user would try to misuse it: a fresh
// install that seals its state, folders planted by someone else, a named
// pipe at the trace's path, a caller that changes its program after
// connecting, floods of half-sent frames and a standard error that closes.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <linux/sockios.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/host/pipe_protocol.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/host/tests/pipe_client.hpp"
#include "service/host/tests/stand_in_path.hpp"
#include "service/host/tests/test_env.hpp"
#include "service/platform/sessions.hpp"

// GCC names its sanitizers with predefined macros, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QM_UNDER_SANITIZER 1
#endif
#endif
#ifndef QM_UNDER_SANITIZER
#define QM_UNDER_SANITIZER 0
#endif

namespace qm::host {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;
using testing::readFile;

constexpr uid_t kNobody = 65534;

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(payload);
  return out;
}

std::string request(std::string_view id, std::string_view method, std::string_view params = "") {
  ordered_json r = {{"id", id}, {"method", method}};
  if (!params.empty()) r["params"] = ordered_json::parse(params);
  return frame(r.dump());
}

const std::string kHandshake =
    request("h", "handshake", R"({"contract_major":1,"client_version":1})");

// A plain socket client; every wait is a safety net against a hung service.
class RawClient {
 public:
  explicit RawClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // The next frame that is not an event; nullopt when the stream ended.
  std::optional<ordered_json> next() {
    for (;;) {
      std::string header(4, '\0');
      if (!readFull(header.data(), 4)) return std::nullopt;
      const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                              (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                              (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                              std::uint32_t{static_cast<unsigned char>(header[3])};
      std::string body(n, '\0');
      if (!readFull(body.data(), n)) return std::nullopt;
      ordered_json j = ordered_json::parse(body);
      if (!j.contains("type")) return j;
    }
  }
  std::optional<ordered_json> call(std::string_view id, std::string_view method,
                                   std::string_view params = "") {
    if (!send(request(id, method, params))) return std::nullopt;
    return next();
  }
  // True once the service closed the connection.
  bool closedByService() {
    char c;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
    }
  }

 private:
  bool readFull(char* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 30000) <= 0) return false;
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// A started service: its process id, its standard error and its reaping.
// Run as root through the process library, or as another user by a fork of
// our own that drops to that user before it executes the program.
class ServiceRun {
 public:
  ServiceRun(const std::vector<std::string>& env, std::optional<uid_t> asUser = std::nullopt) {
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> args = {QM_TUNNEL_SERVICE_PATH, "run"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(err[1], 2);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      if (asUser) {
        gid_t gid = *asUser;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(*asUser) != 0) {
          ::_exit(126);
        }
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(err[1]);
    err_ = err[0];
  }
  ~ServiceRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)waitExit();
    }
    if (err_ >= 0) ::close(err_);
  }
  ServiceRun(const ServiceRun&) = delete;
  ServiceRun& operator=(const ServiceRun&) = delete;

  pid_t pid() const { return pid_; }
  int stderrFd() const { return err_; }
  void closeStderr() {
    ::close(err_);
    err_ = -1;
  }

  // Reads structured records until the ready event (1001), keeping them.
  bool waitReady() {
    for (;;) {
      auto line = nextLine();
      if (!line) return false;
      auto j = ordered_json::parse(*line, nullptr, false);
      if (j.is_discarded()) continue;
      startup_.push_back(j);
      if (j.value("event_id", 0) == 1001) return true;
    }
  }
  // The structured records written before the service was ready.
  const std::vector<ordered_json>& startupRecords() const { return startup_; }
  std::optional<std::string> nextLine() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // SIGTERM, then the exit status (a wait bounded by the service's own
  // stop; a hung stop makes the test fail through its ctest timeout).
  int stop() {
    ::kill(pid_, SIGTERM);
    return waitExit();
  }
  bool alive() const { return ::kill(pid_, 0) == 0; }

 private:
  int waitExit() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  bool reaped_ = false;
  std::string pending_;
  std::vector<ordered_json> startup_;
};

// One empty temporary root per test; only the root itself exists.
class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override { root = qm::test_support::makeTempDir("qm-fresh"); }
  void TearDown() override { qm::test_support::removeTempDir(root); }

  fs::path programData() const { return root / "ProgramData"; }
  fs::path stateDir() const { return programData() / "Quellmark"; }
  fs::path socket() const { return root / "pipe" / "quellmark.tunnel.v1"; }

  // Only the variables a user would set; the simulation folder is left at
  // its default inside the state folder, as on a fresh install.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (auto& kv : process::currentEnvironment()) {
      bool ours = false;
      for (const char* name : {"PROGRAMDATA=", "TMP=", "TEMP=", "TMPDIR=", "QUELLMARK_",
                               "RUNTIME_SIGNING_SECRET=", "ProgramFiles"}) {
        ours = ours || kv.starts_with(name);
      }
      if (!ours) env.push_back(testing::withPowerShellStandIn(kv));
    }
    env.push_back("PROGRAMDATA=" + programData().native());
    env.push_back("QUELLMARK_PIPE_DIR=" + (root / "pipe").native());
    env.push_back("ProgramFiles=" + (root / "ProgramFiles").native());
    env.push_back("QUELLMARK_SERVICE_DEBUG=1");
    return env;
  }

  std::vector<std::string> traceMessages() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(stateDir() / "service-startup.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  fs::path root;
};

bool canDropToNobody() {
  return ::geteuid() == 0 && ::getpwuid(kNobody) != nullptr;
}

std::uint32_t modeNoFollow(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `fn` in a child that has dropped to the unprivileged user; true
// when it succeeded.
bool asNobody(const std::function<bool()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HardeningTest, AFreshInstallPausesAndResumesASeededConnectedStateAndSealsItsBundle) {
  // The first run creates what the service needs, owner-only.
  {
    ServiceRun first(environment());
    ASSERT_TRUE(first.waitReady());
    EXPECT_EQ(WEXITSTATUS(first.stop()), 0);
  }
  EXPECT_EQ(modeNoFollow(stateDir()), 0700u);
  EXPECT_EQ(modeNoFollow(stateDir() / "runtime"), 0700u);

  // A connected state as an earlier build left it: its bundle in the clear,
  // a pause still running. The machine key does not exist yet.
  const std::string bundle = readFile(fs::path(QM_SOURCE_DIR) / "testdata/bundles/amneziawg.json");
  const std::string secret = "skD9ltLnt7Simv5FkILxC5SqHqOoo8xIRa+DDdzsTvw=";
  ASSERT_NE(bundle.find(secret), std::string::npos);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ordered_json seeded = {{"desired_state", "connected"},
                         {"kill_switch_enabled", false},
                         {"pause_until_epoch_ms", nowMs + 10 * 60 * 1000},
                         {"runtime_bundle_json", bundle},
                         {"updated_at_ms", nowMs}};
  ASSERT_TRUE(contracts::AtomicWriter().WriteFile(stateDir() / "state.db", seeded.dump(2), 0600));
  ASSERT_FALSE(fs::exists(stateDir() / "simulation"));

  ServiceRun service(environment());
  ASSERT_TRUE(service.waitReady());
  // The admitted client: a copy of a program in the install folder.
  const fs::path admitted = root / "ProgramFiles" / "Quellmark" / "QuellmarkClient.exe";
  fs::create_directories(admitted.parent_path());
  fs::copy_file(QM_PIPE_PROBE_PATH, admitted);
  process::Options o;
  o.path = admitted.native();
  o.args = {socket().native()};
  o.stdinMode = process::Stdio::Pipe;
  o.stdoutMode = process::Stdio::Pipe;
  auto probe = process::Process::start(Context::background(), o);
  ASSERT_TRUE(probe) << probe.error().text();
  auto in = (*probe)->takeStdin();
  auto out = (*probe)->takeStdout();
  std::string pending;
  auto call = [&](const std::string& id, const std::string& method,
                  const std::string& params) -> ordered_json {
    ordered_json req = {{"id", id}, {"method", method}};
    if (!params.empty()) req["params"] = ordered_json::parse(params);
    std::string line = req.dump() + "\n";
    EXPECT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (l == "EOF") return ordered_json{{"closed", true}};
        ordered_json j = ordered_json::parse(l);
        if (j.contains("type")) continue;
        return j;
      }
      pollfd p{out.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return ordered_json{{"timeout", true}};
      char buf[65536];
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) return ordered_json{{"closed", true}};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  };
  ASSERT_TRUE(
      call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));

  auto paused = call("2", "connection.pause", R"({"duration_minutes":15,"reason_code":"manual"})");
  ASSERT_TRUE(paused.contains("result")) << paused.dump();
  auto stored = ordered_json::parse(readFile(stateDir() / "state.db"));
  EXPECT_FALSE(stored.contains("runtime_bundle_json")) << "the bundle is never kept in the clear";
  EXPECT_TRUE(stored.contains("protected_runtime_bundle"));
  EXPECT_GT(stored.value("pause_until_epoch_ms", std::int64_t{0}), nowMs + 10 * 60 * 1000);
  EXPECT_EQ(readFile(stateDir() / "state.db").find(secret), std::string::npos);

  // Resuming ends the pause; in this build no engine can take the tunnel up
  // again, which the answer says, and the bundle stays sealed.
  auto resumed = call("3", "connection.resume", "");
  EXPECT_TRUE(resumed.contains("result") || resumed["error"]["code"] == "pause_resume_failed")
      << resumed.dump();
  stored = ordered_json::parse(readFile(stateDir() / "state.db"));
  EXPECT_FALSE(stored.contains("pause_until_epoch_ms"));
  EXPECT_FALSE(stored.contains("runtime_bundle_json"));
  EXPECT_TRUE(stored.contains("protected_runtime_bundle"));

  // A method name with a line feed cannot forge a trace line.
  call("4", "x\nstart: ready", "");

  in.reset();
  (void)(*probe)->wait();
  EXPECT_EQ(WEXITSTATUS(service.stop()), 0);

  // The key and the folders the program made on its own are owner-only.
  const fs::path key = stateDir() / "simulation" / "dpapi-machine.key";
  EXPECT_EQ(modeNoFollow(key), 0600u);
  EXPECT_EQ(modeNoFollow(key.parent_path()), 0700u);
  auto trace = traceMessages();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "start: ready"), 2) << "one per start";
  for (const auto& line : trace) {
    EXPECT_FALSE(line.starts_with("state store:")) << "nothing was dropped: " << line;
  }
}

TEST_F(HardeningTest, AStateFolderPlantedByAnotherUserIsRefusedAndNothingIsWrittenThroughIt) {
  if (!canDropToNobody()) GTEST_SKIP() << "needs root and the user nobody to act as another user";
  struct Case {
    const char* name;
    std::function<bool(const fs::path& state, const fs::path& elsewhere)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"a folder of its own, open to all",
       [](const fs::path& state, const fs::path&) {
         return ::mkdir(state.c_str(), 0777) == 0 && ::chmod(state.c_str(), 0777) == 0;
       },
       "owner is not trusted"},
      {"a link to a folder of its own",
       [](const fs::path& state, const fs::path& elsewhere) {
         return ::mkdir(elsewhere.c_str(), 0777) == 0 && ::chmod(elsewhere.c_str(), 0777) == 0 &&
                ::symlink(elsewhere.c_str(), state.c_str()) == 0;
       },
       "is a reparse point"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(root, ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    // A shared folder anyone may create entries in, as the temporary folder is.
    ASSERT_EQ(::mkdir(programData().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(programData().c_str(), 01777), 0);
    const fs::path elsewhere = programData() / "elsewhere";
    ASSERT_TRUE(asNobody([&] { return tc.plant(stateDir(), elsewhere); }));
    const fs::path planted = fs::is_symlink(stateDir()) ? elsewhere : stateDir();

    ServiceRun service(environment());
    ASSERT_TRUE(service.waitReady()) << "the service starts without its state folder";
    RawClient c(socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.call("1", "handshake", R"({"contract_major":1,"client_version":1})"));
    auto readiness = c.call("2", "get_readiness");
    ASSERT_TRUE(readiness);
    const std::string missing = (*readiness)["result"]["missing_binaries"][0];
    EXPECT_TRUE(missing.starts_with("runtime work dir: protected path is not trusted: "))
        << missing;
    EXPECT_NE(missing.find(tc.reason), std::string::npos) << missing;
    bool degraded = false;
    for (const auto& record : service.startupRecords()) {
      if (record.value("event_id", 0) != 1002) continue;
      const std::string fields = record.dump();
      degraded = fields.find(stateDir().native()) != std::string::npos &&
                 fields.find(tc.reason) != std::string::npos;
      if (degraded) break;
    }
    EXPECT_TRUE(degraded) << "a warning names the folder and why it was refused";
    const int stopped = service.stop();
    EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;

    // Nothing of the service's own was written into it, the simulated
    // machine's folder (whose event log lives beneath the state folder)
    // included.
    EXPECT_TRUE(fs::is_empty(planted)) << "nothing was written into it";
    struct stat st {};
    ASSERT_EQ(::stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << "and it was not taken over";
    EXPECT_EQ(st.st_mode & 07777, 0777u);
  }
}

TEST_F(HardeningTest, ALinkPlantedOnTheWayToTheSimulatedStoresLeadsNothingElsewhere) {
  if (!canDropToNobody()) GTEST_SKIP() << "needs root and the user nobody to act as another user";
  struct Case {
    const char* name;
    // The simulation folder to use (empty: the default in the state folder).
    fs::path sim;
    // Plants the link to `elsewhere`; true when it worked.
    std::function<bool(const fs::path& sim, const fs::path& state, const fs::path& elsewhere)>
        plant;
  };
  const Case cases[] = {
      {"at the state folder", fs::path(),
       [](const fs::path&, const fs::path& state, const fs::path& elsewhere) {
         return asNobody([&] { return ::symlink(elsewhere.c_str(), state.c_str()) == 0; });
       }},
      {"at a simulation folder another account may create", programData() / "simulation",
       [](const fs::path& sim, const fs::path&, const fs::path& elsewhere) {
         return asNobody([&] { return ::symlink(elsewhere.c_str(), sim.c_str()) == 0; });
       }},
      // The main job's layout: the simulation inside the state folder.
      {"at the simulation folder", stateDir() / "simulation",
       [](const fs::path& sim, const fs::path& state, const fs::path& elsewhere) {
         return ::mkdir(state.c_str(), 0700) == 0 && ::symlink(elsewhere.c_str(), sim.c_str()) == 0;
       }},
      {"at the filter engine's folder", stateDir() / "simulation",
       [](const fs::path& sim, const fs::path& state, const fs::path& elsewhere) {
         return ::mkdir(state.c_str(), 0700) == 0 && ::mkdir(sim.c_str(), 0700) == 0 &&
                ::symlink(elsewhere.c_str(), (sim / "wfp").c_str()) == 0;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::error_code ec;
    fs::remove_all(root, ec);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(programData().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(programData().c_str(), 01777), 0);
    const fs::path elsewhere = programData() / "elsewhere";
    ASSERT_TRUE(asNobody([&] {
      return ::mkdir(elsewhere.c_str(), 0777) == 0 && ::chmod(elsewhere.c_str(), 0777) == 0;
    }));
    const fs::path& sim = tc.sim;
    ASSERT_TRUE(tc.plant(sim, stateDir(), elsewhere));
    std::vector<std::string> env = environment();
    if (!sim.empty()) env.push_back("QUELLMARK_SIM_DIR=" + sim.native());

    ServiceRun service(env);
    ASSERT_TRUE(service.waitReady());
    RawClient c(socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.call("1", "handshake", R"({"contract_major":1,"client_version":1})"));
    if (fs::is_symlink(sim)) {
      auto readiness = c.call("r", "get_readiness");
      ASSERT_TRUE(readiness);
      const std::string missing = (*readiness)["result"]["missing_binaries"][0];
      EXPECT_NE(missing.find("simulation folder " + sim.native()), std::string::npos) << missing;
    }
    auto on = c.call("2", "set_kill_switch", R"({"enabled":true})");
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->contains("error")) << "the kill switch cannot be armed: " << on->dump();
    ASSERT_TRUE(c.call("3", "disconnect"));
    EXPECT_TRUE(WIFEXITED(service.stop()));

    std::string found;
    for (const auto& e : fs::recursive_directory_iterator(elsewhere, ec)) {
      found += e.path().native() + "\n";
    }
    EXPECT_EQ(found, "") << "nothing was written through the link";
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
  }
}

// Every file below a folder, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out[e.path().native()] = e.is_regular_file() ? readFile(e.path()) : "(not a file)";
  }
  return out;
}

// The state folder replaced by a link to another folder by the very account
// the service runs as (an administrator's mistake, or a link planted with
// that account's rights): the link's owner is trusted, yet the service
// writes nothing through it, the simulated system stores kept inside it (the
// event log, the filter engine, the machine key) included.
TEST_F(HardeningTest, AStateFolderLinkedByTheServicesOwnAccountLeadsNothingElsewhere) {
  testing::InstalledService svc(root, QM_PIPE_PROBE_PATH);
  ASSERT_TRUE(svc.installed());
  const fs::path state = svc.stateDir();
  const fs::path elsewhere = state.parent_path() / "elsewhere";
  ASSERT_EQ(::rename(state.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), state.c_str()), 0);
  ASSERT_TRUE(fs::is_directory(svc.sim())) << "the simulation is reached through the link";
  const auto before = filesBelow(elsewhere);

  // Started in the console, as an administrator would, with the machine's
  // environment the install recorded.
  std::vector<std::string> env = svc.environment();
  env.push_back("QUELLMARK_SERVICE_DEBUG=1");
  ServiceRun service(env);
  ASSERT_TRUE(service.waitReady());
  RawClient c(svc.socket());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.call("1", "handshake", R"({"contract_major":1,"client_version":1})"));
  auto readiness = c.call("2", "get_readiness");
  ASSERT_TRUE(readiness);
  const std::string missing = (*readiness)["result"]["missing_binaries"][0];
  EXPECT_EQ(missing, "runtime work dir: protected path is not trusted: is a reparse point");
  for (const auto& [method, params] :
       std::vector<std::pair<std::string, std::string>>{{"set_kill_switch", R"({"enabled":true})"},
                                                        {"get_or_create_awg_client_public_key", ""},
                                                        {"export_diagnostics", ""}}) {
    auto r = c.call("3", method, params);
    ASSERT_TRUE(r) << method;
  }
  const int stopped = service.stop();
  EXPECT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 0) << stopped;

  const auto after = filesBelow(elsewhere);
  for (const auto& [path, content] : after) {
    auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == content)
        << path << " was written through the link";
  }
  EXPECT_EQ(after.size(), before.size());
}

TEST_F(HardeningTest, ANamedPipeAtTheTracePathNeitherBlocksNorLeaksTheTrace) {
  if (!canDropToNobody()) GTEST_SKIP() << "needs root to run the service as the user nobody";
  // The service runs as an unprivileged user that owns the root.
  ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  {
    ServiceRun first(environment(), kNobody);
    ASSERT_TRUE(first.waitReady());
    EXPECT_EQ(WEXITSTATUS(first.stop()), 0);
  }
  const fs::path trace = stateDir() / "service-startup.log";
  struct stat st {};
  ASSERT_EQ(::stat(stateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  fs::remove(trace);
  ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
  ASSERT_EQ(::chown(trace.c_str(), kNobody, kNobody), 0);
  // Someone reads the pipe: an open for writing would succeed and leak.
  int reader = ::open(trace.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ServiceRun service(environment(), kNobody);
  ASSERT_TRUE(service.waitReady()) << "start is not held by the pipe";
  EXPECT_EQ(WEXITSTATUS(service.stop()), 0) << "nor is stop";
  char buf[256];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "no trace line went into the pipe";
  ::close(reader);
}

TEST_F(HardeningTest, AConnectionKeepsTheProgramItHadWhenAccepted) {
  ServiceRun service(environment());
  ASSERT_TRUE(service.waitReady());
  // An admitted program: any file in the install folder.
  const fs::path admitted = root / "ProgramFiles" / "Quellmark" / "QuellmarkClient.exe";
  fs::create_directories(admitted.parent_path());
  fs::copy_file("/bin/sleep", admitted);

  // Built before the fork: the children only make system calls.
  const std::string handshake = kHandshake;
  const std::string disconnect = request("d", "disconnect");
  const std::string sockPath = socket().native();
  const std::string admittedPath = admitted.native();
  int result[2];
  // Close-on-exec: the caller that becomes the admitted program must not
  // hold the result pipe open.
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);

  // The caller (this test program, not admitted) connects and completes the
  // handshake; a child keeps the connection while the caller becomes the
  // admitted program; the child then asks for a change.
  pid_t caller = ::fork();
  if (caller == 0) {
    ::close(result[0]);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(fd, handshake.data(), handshake.size()) < 0) ::_exit(3);
    char buf[65536];
    if (::read(fd, buf, sizeof buf) <= 0) ::_exit(3);  // accepted, identity taken
    const pid_t parent = ::getpid();
    if (::fork() == 0) {
      // Wait until the caller runs the admitted program.
      char link[4096];
      char want[4096];
      std::snprintf(want, sizeof want, "%s", admittedPath.c_str());
      char proc[64];
      std::snprintf(proc, sizeof proc, "/proc/%d/exe", static_cast<int>(parent));
      for (int i = 0; i < 3000; ++i) {
        ssize_t n = ::readlink(proc, link, sizeof link - 1);
        if (n > 0) {
          link[n] = '\0';
          if (std::strcmp(link, want) == 0) break;
        }
        ::usleep(10000);
      }
      if (::write(fd, disconnect.data(), disconnect.size()) < 0) ::_exit(4);
      // Events may come first; pass everything on until the answer to "d".
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        (void)!::write(result[1], buf, static_cast<std::size_t>(n));
        if (std::string_view(buf, static_cast<std::size_t>(n)).find(R"("id":"d")") !=
            std::string_view::npos) {
          break;
        }
      }
      ::_exit(0);
    }
    char* argv[] = {const_cast<char*>(admittedPath.c_str()), const_cast<char*>("30"), nullptr};
    char* envp[] = {nullptr};
    ::execve(argv[0], argv, envp);
    ::_exit(5);
  }
  ::close(result[1]);
  std::string answer;
  char buf[65536];
  for (;;) {
    pollfd p{result[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(result[0], buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(result[0]);
  ::kill(caller, SIGKILL);
  ::waitpid(caller, nullptr, 0);
  EXPECT_NE(answer.find(R"({"id":"d","error":{"code":"permission_denied","message":)"
                        R"("permission_denied: caller executable is not allowlisted"}})"),
            std::string::npos)
      << answer;
  EXPECT_EQ(WEXITSTATUS(service.stop()), 0);
}

long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Unread bytes this end has queued for the peer.
int unread(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

TEST_F(HardeningTest, ConnectionFloodsAreCappedAndAnnouncedFramesCostNothingUntilSent) {
  ServiceRun service(environment());
  ASSERT_TRUE(service.waitReady());

  // 200 connections, each announcing the largest frame and sending a little
  // of it. Those above the cap are closed at once.
  const std::uint32_t n = 4 * 1024 * 1024;
  const std::string halfSent = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                           static_cast<char>(n >> 8), static_cast<char>(n)} +
                               std::string(512, '{');
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<RawClient>(socket()));
    ASSERT_TRUE(flood.back()->connected()) << i;
    (void)flood.back()->send(halfSent);
  }
  // Wait until the service has read what every connection sent, or closed
  // it (which discards it): nothing is left unread.
  for (auto& c : flood) {
    for (int i = 0; i < 3000 && unread(c->fd()) > 0; ++i) ::usleep(1000);
    EXPECT_EQ(unread(c->fd()), 0);
  }
  int refused = 0;
  for (auto& c : flood) {
    pollfd p{c->fd(), POLLIN, 0};
    // A refused connection was closed at accept; a served one stays quiet.
    if (::poll(&p, 1, 0) > 0) ++refused;
  }
  EXPECT_GE(refused, 200 - 64) << "at most the cap is served";
  EXPECT_LT(refused, 200) << "up to the cap is served";
  const long rss = residentKiB(service.pid());
  EXPECT_GT(rss, 0);
#if QM_UNDER_SANITIZER
  // A sanitizer's shadow memory makes the number meaningless.
  (void)rss;
#else
  EXPECT_LT(rss, 64 * 1024) << "resident memory in KiB";
#endif
  EXPECT_TRUE(service.alive());

  // Once the flood ends, the next client is served.
  flood.clear();
  std::optional<ordered_json> answer;
  for (int i = 0; i < 200 && !answer; ++i) {
    RawClient next(socket());
    answer = next.call("h", "handshake", R"({"contract_major":1,"client_version":1})");
    if (!answer) ::usleep(10000);
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->contains("result"));
  EXPECT_EQ(WEXITSTATUS(service.stop()), 0);
}

TEST_F(HardeningTest, AClosedStandardErrorDoesNotEndTheService) {
  ServiceRun service(environment());
  ASSERT_TRUE(service.waitReady());
  service.closeStderr();
  // Each connection logs records to standard error, which nobody reads now.
  for (int i = 0; i < 3; ++i) {
    RawClient c(socket());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.call("h", "handshake", R"({"contract_major":1,"client_version":1})"));
  }
  EXPECT_TRUE(service.alive());
  int status = service.stop();
  EXPECT_TRUE(WIFEXITED(status)) << "not ended by a signal: " << status;
}

// ---- the installed service against other local accounts -------------------------------

// A local account other than root that may log in: with nobody at the
// console the pipe admits such accounts, so one can act as another user.
std::optional<passwd> anotherLoginAccount() {
  std::vector<uid_t> uids;
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    if (pw->pw_uid != 0) uids.push_back(pw->pw_uid);
  }
  ::endpwent();
  for (uid_t uid : uids) {
    if (!platform::isLocalLoginAccount(uid)) continue;
    if (passwd* pw = ::getpwuid(uid)) return *pw;
  }
  return std::nullopt;
}

bool dropTo(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0;
}

// What the children below do between fork and exit: system calls only, on
// what the parent prepared.
int dialPipe(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool sendWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The next frame's payload into buf; -1 when the stream ended first (the
// wait is a safety net against a hung service).
ssize_t receiveFrame(int fd, char* buf, std::size_t cap) {
  auto full = [fd](char* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, 30000) <= 0) return false;
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  };
  unsigned char h[4];
  if (!full(reinterpret_cast<char*>(h), 4)) return -1;
  const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                        (std::size_t{h[2]} << 8) | std::size_t{h[3]};
  if (n > cap || !full(buf, n)) return -1;
  return static_cast<ssize_t>(n);
}

pid_t installedServicePid(const testing::InstalledService& svc) {
  auto status = nlohmann::json::parse(readFile(svc.statusFile()), nullptr, false);
  return status.is_object() ? status.value("pid", 0) : 0;
}

long peakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t traceLinesWith(const testing::InstalledService& svc, std::string_view text) {
  std::istringstream in(readFile(svc.stateDir() / "service-startup.log"));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// The service installed by the main job's steps on this test's root and
// started by the service manager; another login account of this machine
// stands for a second person.
class InstalledHardeningTest : public HardeningTest {
 protected:
  void SetUp() override {
    HardeningTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
    auto other = anotherLoginAccount();
    if (!other) GTEST_SKIP() << "needs a second local account that may log in";
    account = *other;
    svc = std::make_unique<testing::InstalledService>(root, QM_PIPE_PROBE_PATH);
    ASSERT_TRUE(svc->installed());
    ASSERT_EQ(svc->start(), 0) << svc->output();
    servicePid = installedServicePid(*svc);
    ASSERT_GT(servicePid, 0);
    // Other accounts reach the pipe as at its usual place (/run/quellmark):
    // the machine's root is passable to them, not readable.
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    socketPath = svc->socket().native();
  }
  void TearDown() override {
    svc.reset();
    HardeningTest::TearDown();
  }

  // Runs fn in a child as the other account; its exit status.
  int asOtherAccount(const std::function<int()>& fn) const {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (!dropTo(account.pw_uid, account.pw_gid)) ::_exit(100);
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  passwd account{};
  std::unique_ptr<testing::InstalledService> svc;
  pid_t servicePid = 0;
  std::string socketPath;
};

// How long a caller of the floods keeps trying to reach the service.
constexpr std::chrono::minutes kCallerPatience{5};

TEST_F(InstalledHardeningTest, AFloodOfLargeFramesOfTinyValuesIsAnsweredInBoundedMemory) {
  // The largest frame, of the smallest values: before any check of the
  // caller, its decoding alone once cost about 100 MB.
  std::string payload = R"({"id":"x","method":"handshake","params":[0)";
  while (payload.size() + 4 < kMaxFrameSize) payload += ",0";
  payload += "]}";
  const std::string big = frame(payload);
  const std::string want =
      R"({"id":"","error":{"code":"invalid_request","message":"invalid JSON: more than 16384 values"}})";
  const char* sock = socketPath.c_str();
  // 64 callers of one account at once; one whose connection is refused
  // (the account holds its 8) tries again until its frame is answered.
  const auto floodBegan = std::chrono::steady_clock::now();
  const int status = asOtherAccount([&] {
    constexpr int kCallers = 64;
    pid_t callers[kCallers];
    for (pid_t& c : callers) {
      c = ::fork();
      if (c != 0) continue;
      char buf[512];
      // Refused while the account's places are taken; the places come back
      // as frames are answered, one decode at a time, which on a busy
      // machine may take minutes: the limit only guards against a hang.
      const auto giveUp = std::chrono::steady_clock::now() + kCallerPatience;
      while (std::chrono::steady_clock::now() < giveUp) {
        int fd = dialPipe(sock);
        if (fd >= 0 && sendWhole(fd, big)) {
          const ssize_t n = receiveFrame(fd, buf, sizeof buf);
          if (n >= 0) {
            ::close(fd);
            ::_exit(std::string_view(buf, static_cast<std::size_t>(n)) == want ? 0 : 1);
          }
        }
        if (fd >= 0) ::close(fd);
        ::usleep(5000);
      }
      ::_exit(2);
    }
    int failed = 0;
    for (pid_t c : callers) {
      int st = 0;
      ::waitpid(c, &st, 0);
      failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    return failed;
  });
  EXPECT_EQ(status, 0) << "callers without the error they were due";
  const long peak = peakResidentKiB(servicePid);
  EXPECT_GT(peak, 0);
#if !QM_UNDER_SANITIZER
  // A sanitizer's shadow memory makes the number meaningless.
  EXPECT_LT(peak, 256 * 1024) << "peak resident memory in KiB";
#endif
  // One line a minute for the account, not one per connection: a flood that
  // lasts longer (a busy machine) may give one more line per minute.
  const auto floodMinutes = std::chrono::duration_cast<std::chrono::minutes>(
                                std::chrono::steady_clock::now() - floodBegan)
                                .count();
  const std::size_t refusedLines =
      traceLinesWith(*svc, "pipe: connections refused: account " + std::to_string(account.pw_uid) +
                               " holds 8 connections");
  EXPECT_GE(refusedLines, 1u);
  EXPECT_LE(refusedLines, 1u + static_cast<std::size_t>(std::max<long>(floodMinutes, 0)))
      << "one line a minute for the account, not one per connection";

  testing::Probe client(svc->admitted().native(), svc->socket());
  EXPECT_TRUE(client.call("1", "handshake", R"({"contract_major":1,"client_version":1})")
                  .contains("result"));
}

// Whether `count` answers equal to `want` come on fd, one a line, within a
// safety net against a hung service. The frames of every caller are decoded
// one at a time across the service, so on a busy machine a caller's turn may
// take minutes: the net is far above that.
bool answersArrive(int fd, std::string_view want, int count) {
  char buf[16384];
  std::size_t have = 0;
  int seen = 0;
  while (seen < count) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 300000) <= 0) return false;
    const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
    std::string_view rest(buf, have);
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos;) {
      if (rest.substr(0, nl) != want) return false;
      ++seen;
      rest.remove_prefix(nl + 1);
    }
    std::copy(rest.begin(), rest.end(), buf);
    have = rest.size();
    if (have == sizeof buf) return false;
  }
  return true;
}

TEST_F(InstalledHardeningTest, LongTextsOnBothOfAnAccountsSharesAreAnsweredInBoundedMemory) {
  // The largest frames, their params one long text, on every place one
  // interactive account may hold: eight through the installed client and
  // eight from a program of its own. A frame that waits for its turn at the
  // large decode must cost no more than its own bytes while it waits.
  std::string payload = R"({"id":"x","method":"handshake","params":")";
  payload.append(kMaxFrameSize - payload.size() - 2, 'a');
  payload += "\"}";
  const std::string big = frame(payload);
  const std::string line = payload + "\n";
  const std::string want =
      R"({"id":"x","error":{"code":"invalid_params","message":"handshake params must be a JSON object"}})";
  const std::string client = svc->admitted().native();
  const char* sock = socketPath.c_str();
  constexpr int kShare = 8;
  constexpr int kRounds = 4;
  const int status = asOtherAccount([&] {
    pid_t callers[2 * kShare];
    for (int i = 0; i < 2 * kShare; ++i) {
      callers[i] = ::fork();
      if (callers[i] != 0) continue;
      if (i < kShare) {
        // The installed client, fed the frames as lines.
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) ::_exit(3);
        const pid_t probe = ::fork();
        if (probe == 0) {
          ::dup2(in[0], 0);
          ::dup2(out[1], 1);
          ::close(in[1]);
          ::close(out[0]);
          ::execl(client.c_str(), client.c_str(), sock, static_cast<char*>(nullptr));
          ::_exit(4);
        }
        ::close(in[0]);
        ::close(out[1]);
        bool sent = true;
        for (int r = 0; r < kRounds && sent; ++r) {
          for (std::string_view rest = line; sent && !rest.empty();) {
            const ssize_t n = ::write(in[1], rest.data(), rest.size());
            sent = n > 0 || (n < 0 && errno == EINTR);
            if (n > 0) rest.remove_prefix(static_cast<std::size_t>(n));
          }
        }
        const bool answered = sent && answersArrive(out[0], want, kRounds);
        ::close(in[1]);
        ::waitpid(probe, nullptr, 0);
        ::_exit(answered ? 0 : 1);
      }
      char buf[512];
      int answered = 0;
      const auto giveUp = std::chrono::steady_clock::now() + kCallerPatience;
      while (answered < kRounds && std::chrono::steady_clock::now() < giveUp) {
        int fd = dialPipe(sock);
        if (fd >= 0 && sendWhole(fd, big)) {
          const ssize_t n = receiveFrame(fd, buf, sizeof buf);
          if (n >= 0) {
            if (std::string_view(buf, static_cast<std::size_t>(n)) != want) ::_exit(1);
            ++answered;
          }
        }
        if (fd >= 0) ::close(fd);
        if (answered < kRounds) ::usleep(5000);
      }
      ::_exit(answered == kRounds ? 0 : 2);
    }
    int failed = 0;
    for (pid_t c : callers) {
      int st = 0;
      ::waitpid(c, &st, 0);
      failed += !(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    return failed;
  });
  EXPECT_EQ(status, 0) << "callers without the answers they were due";
  const long peak = peakResidentKiB(servicePid);
  EXPECT_GT(peak, 0);
#if !QM_UNDER_SANITIZER
  EXPECT_LT(peak, 256 * 1024) << "peak resident memory in KiB";
#endif
}

TEST_F(InstalledHardeningTest, AnotherAccountsSilentConnectionsLeaveTheClientItsPlace) {
  // The other account opens 64 connections, completes the handshake on
  // those it is given and then stays silent, holding them.
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const char* sock = socketPath.c_str();
  const std::string handshake = kHandshake;
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(report[0]);
    if (!dropTo(account.pw_uid, account.pw_gid)) ::_exit(100);
    int fds[64];
    for (int& fd : fds) fd = dialPipe(sock);
    char served = 0;
    char buf[4096];
    for (int fd : fds) {
      if (fd >= 0 && sendWhole(fd, handshake) && receiveFrame(fd, buf, sizeof buf) > 0) ++served;
    }
    (void)!::write(report[1], &served, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  char served = 0;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 60000), 0);
  ASSERT_EQ(::read(report[0], &served, 1), 1);
  ::close(report[0]);
  EXPECT_EQ(served, 8) << "the account holds its share";

  // The installed client at the console still finds a place and is served
  // at once: a refused connection would be closed, not kept waiting.
  {
    testing::Probe client(svc->admitted().native(), svc->socket());
    ASSERT_TRUE(client.call("1", "handshake", R"({"contract_major":1,"client_version":1})")
                    .contains("result"));
    auto snapshot = client.call("2", "get_snapshot");
    EXPECT_TRUE(snapshot.contains("result")) << snapshot.dump();
  }
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(traceLinesWith(*svc, "pipe: connections refused: account " +
                                     std::to_string(account.pw_uid) + " holds 8 connections"),
            1u);
}

TEST_F(InstalledHardeningTest, NobodyIsRefusedASnapshot) {
  if (::getpwuid(kNobody) == nullptr) GTEST_SKIP() << "needs the user nobody";
  const char* sock = socketPath.c_str();
  const std::string requests = kHandshake + request("s", "get_snapshot");
  // The pipe admits only login accounts, so nobody may not even connect;
  // should it reach the pipe, reading state is refused all the same.
  EXPECT_TRUE(asNobody([&] {
    int fd = dialPipe(sock);
    if (fd < 0) return errno == EACCES;
    char buf[65536];
    bool refused = false;
    if (sendWhole(fd, requests)) {
      for (;;) {
        const ssize_t n = receiveFrame(fd, buf, sizeof buf);
        if (n < 0) break;
        const std::string_view answer(buf, static_cast<std::size_t>(n));
        if (answer.find(R"("id":"s")") == std::string_view::npos) continue;
        refused = answer.find("caller is not an interactive user") != std::string_view::npos;
        break;
      }
    }
    ::close(fd);
    return refused;
  }));
}

TEST_F(InstalledHardeningTest, AKillSwitchSettingThatCannotBeSavedIsNotShown) {
  testing::Probe client(svc->admitted().native(), svc->socket());
  ASSERT_TRUE(client.call("1", "handshake", R"({"contract_major":1,"client_version":1})")
                  .contains("result"));
  ASSERT_EQ(client.call("2", "get_snapshot")["result"]["kill_switch_enabled"], false);
  // The state file cannot be replaced: a folder stands in its place.
  const fs::path state = svc->stateDir() / "state.db";
  fs::remove(state);
  ASSERT_TRUE(fs::create_directory(state));

  auto on = client.call("3", "set_kill_switch", R"({"enabled":true})");
  EXPECT_TRUE(on.contains("error")) << on.dump();
  EXPECT_EQ(client.call("4", "get_snapshot")["result"]["kill_switch_enabled"], false)
      << "memory follows the store";
  fs::remove(state);
}

TEST_F(HardeningTest, APlantedWorkFolderIsAnnouncedAndTheInstalledServiceStopsCleanly) {
  if (!canDropToNobody())
    GTEST_SKIP() << "needs root and the user nobody to stand for another user";
  testing::InstalledService svc(root, QM_PIPE_PROBE_PATH);
  ASSERT_TRUE(svc.installed());
  // The work folder, as another account would have left it.
  const fs::path planted = svc.stateDir() / "runtime";
  fs::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);

  ASSERT_EQ(svc.start(), 0) << svc.output();
  EXPECT_EQ(svc.stop(), 0) << svc.output();
  bool degraded = false;
  std::istringstream out(svc.output());
  for (std::string line; std::getline(out, line);) {
    auto j = ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || j.value("event_id", 0) != 1002) continue;
    degraded = degraded || (line.find(planted.native()) != std::string::npos &&
                            line.find("owner is not trusted") != std::string::npos);
  }
  EXPECT_TRUE(degraded) << "a warning names the folder and why it was refused";
  EXPECT_TRUE(fs::is_empty(planted)) << "nothing was written into it";
}

}  // namespace
}  // namespace qm::host
