#include "service/platform/service_manager.hpp"
#include "service/platform/sim_store.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process/creation_time.hpp"
#include "common/process/process_start_json.hpp"
#include "common/text/text.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- small file helpers ---------------------------------------------------------

// Through the simulation's own reader, so a link, a FIFO or an oversized file
// in the manager's folder is refused instead of followed or waited on.
Error damagedDatabase(const fs::path& dir, const Error& cause) {
  return sim::damagedStore("service database", dir, cause);
}

Result<json> readJson(const fs::path& path) {
  auto text = sim::readFile(path);
  if (!text) return fail(damagedDatabase(path.parent_path(), text.error()));
  if (!*text) return fail(posixError("open", path.native(), ENOENT));
  json j = json::parse(**text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(Error(fmt::format("corrupt service database file {}", path.native())));
  }
  return j;
}

// An exclusive lock over the whole service database, held for one
// read-modify-write: the simulation's own lock, so it is never taken through
// a link, on a pipe or on another account's file. A lock file refused so
// fails the step with the database's damage error.
class DatabaseLock {
 public:
  explicit DatabaseLock(const fs::path& file) : file_(file), lock_(sim::FileLock::acquire(file)) {}

  Status status() const {
    if (lock_) return {};
    return fail(damagedDatabase(file_.parent_path(), lock_.error()));
  }

 private:
  fs::path file_;
  Result<sim::FileLock> lock_;
};

// ---- records ----------------------------------------------------------------------

// The service's process as its status records it: its id and, when known,
// its creation time (a file time, for showing) and its start (the boot and
// the clock ticks after it), which together with the id name one process
// whatever the wall clock does; the id alone may name a later one.
using ServiceProcess = process::RecordedProcess;

// The process of `pid` as it is now; without a time when it cannot be read.
ServiceProcess serviceProcess(long pid) {
  ServiceProcess p{pid, std::nullopt, std::nullopt};
  auto state = process::processState(static_cast<pid_t>(pid));
  if (state && *state) p = process::recordOf(pid, **state);
  return p;
}

json statusToJson(const ServiceStatus& s, const ServiceProcess& recorded = {}) {
  json j{{"state", static_cast<std::uint32_t>(s.state)},
         {"accepted_controls", s.acceptedControls},
         {"win32_exit_code", s.win32ExitCode},
         {"service_specific_exit_code", s.serviceSpecificExitCode},
         {"checkpoint", s.checkpoint},
         {"wait_hint", s.waitHint},
         {"pid", recorded.pid}};
  if (recorded.created) j["created"] = *recorded.created;
  process::putStart(j, recorded.start);
  return j;
}

// The recorded process; a time or a start that is not what it can be is
// left out, as in a record written before they were kept.
ServiceProcess processFromJson(const json& j) {
  ServiceProcess p;
  p.pid = j.value("pid", 0L);
  const auto created = j.find("created");
  if (created != j.end() && created->is_number_unsigned()) {
    p.created = created->get<std::uint64_t>();
  }
  if (auto start = process::startFrom(j)) p.start = *start;
  return p;
}

ServiceStatus statusFromJson(const json& j) {
  ServiceStatus s;
  s.state = static_cast<ServiceState>(j.value("state", 1u));
  s.acceptedControls = j.value("accepted_controls", 0u);
  s.win32ExitCode = j.value("win32_exit_code", 0u);
  s.serviceSpecificExitCode = j.value("service_specific_exit_code", 0u);
  s.checkpoint = j.value("checkpoint", 0u);
  s.waitHint = j.value("wait_hint", 0u);
  return s;
}

json configToJson(std::string_view name, const ServiceConfig& c) {
  return json{{"name", name},
              {"display_name", c.displayName},
              {"description", c.description},
              {"service_type", c.serviceType},
              {"start_type", c.startType},
              {"delayed_auto_start", c.delayedAutoStart},
              {"error_control", c.errorControl},
              {"binary_path_name", c.binaryPathName},
              {"service_start_name", c.serviceStartName},
              // The manager keeps an account password to itself; the stand-in
              // records only whether one was given.
              {"password_set", !c.password.empty()},
              {"load_order_group", c.loadOrderGroup},
              {"dependencies", c.dependencies},
              {"sid_type", c.sidType},
              {"recovery",
               {{"actions", json::array()},
                {"reset_period_s", 0},
                {"failure_actions_on_non_crash_failures", false}}},
              {"delete_pending", false}};
}

ServiceConfig configFromJson(const json& j) {
  ServiceConfig c;
  c.displayName = j.value("display_name", "");
  c.description = j.value("description", "");
  c.serviceType = j.value("service_type", kServiceWin32OwnProcess);
  c.startType = j.value("start_type", kServiceDemandStart);
  c.delayedAutoStart = j.value("delayed_auto_start", false);
  c.errorControl = j.value("error_control", kServiceErrorNormal);
  c.binaryPathName = j.value("binary_path_name", "");
  c.serviceStartName = j.value("service_start_name", "");
  c.loadOrderGroup = j.value("load_order_group", "");
  c.dependencies = j.value("dependencies", std::vector<std::string>{});
  c.sidType = j.value("sid_type", "unrestricted");
  return c;
}

RecoverySettings recoveryFromJson(const json& j) {
  RecoverySettings r;
  const json rec = j.value("recovery", json::object());
  for (const auto& a : rec.value("actions", json::array())) {
    r.actions.push_back(RecoveryAction{static_cast<RecoveryActionType>(a.value("type", 0u)),
                                       std::chrono::milliseconds(a.value("delay_ms", 0))});
  }
  r.resetPeriod = std::chrono::seconds(rec.value("reset_period_s", 0));
  r.failureActionsOnNonCrashFailures = rec.value("failure_actions_on_non_crash_failures", false);
  return r;
}

// ---- the service's environment -----------------------------------------------------

// A Windows service gets the machine's environment, not its starter's. The
// stand-in records that environment when the service is registered: the
// simulated machine's folders and the machine-wide settings, as the
// installing administrator's environment names them, plus the build's
// sanitizer settings. Nothing else of the caller's reaches the service.
constexpr std::string_view kMachineVariables[] = {
    "PROGRAMDATA",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "TMP",
    "TEMP",
    "QUELLMARK_PIPE_DIR",
    "QUELLMARK_WG_SOCKET_DIR",
    "QUELLMARK_RUNTIME_SIGNING_KEYS",
    "RUNTIME_SIGNING_SECRET",
    "QUELLMARK_WINDOWS_KEEP_PS_SCRIPTS",
    "QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS",
    "ASAN_OPTIONS",
    "UBSAN_OPTIONS",
    "LSAN_OPTIONS",
    "TSAN_OPTIONS",
};

// Where programs are looked for after the system folders.
constexpr std::string_view kBaseSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The environment and working folder the manager starts the service with,
// fixed at registration.
json machineEnvironment(const fs::path& simulationRoot) {
  std::string systemRoot = getEnv("SystemRoot");
  if (systemRoot.empty() || !text::isValidUtf8(systemRoot)) {
    systemRoot = (simulationRoot / "Windows").native();
  }
  const fs::path root(systemRoot);
  json env = json::object();
  // The record is JSON text; a value that is not UTF-8 cannot be kept in it
  // and is left out rather than mangled.
  for (std::string_view name : kMachineVariables) {
    std::string value = getEnv(name);
    if (value.empty() || !text::isValidUtf8(value)) continue;
    env[std::string(name)] = value;
  }
  env["SystemRoot"] = systemRoot;
  // The system folders in the order Windows searches them.
  env["PATH"] =
      fmt::format("{}:{}:{}:{}:{}", (root / "System32").native(), root.native(),
                  (root / "System32" / "Wbem").native(),
                  (root / "System32" / "WindowsPowerShell" / "v1.0").native(), kBaseSearchPath);
  return json{{"variables", env}, {"working_directory", (root / "System32").native()}};
}

bool validServiceName(std::string_view name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return name != "." && name != "..";
}

// Splits a binary path: a quoted or bare program, then blank-separated arguments.
std::vector<std::string> splitCommandLine(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"') {
      std::size_t end = line.find('"', i + 1);
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      std::size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      word = std::string(line.substr(i, end - i));
      i = end;
    }
    out.push_back(std::move(word));
  }
  return out;
}

// A process that has exited but was not yet reaped counts as gone, and so
// does one that took over the recorded id later: its start is not the
// recorded one (its creation time, in a record written before starts were
// kept). A record without either is judged by the id alone; a process whose
// proc record cannot be read counts as running.
bool processAlive(const ServiceProcess& recorded) {
  return process::recordedProcessRuns(recorded);
}

// A control request on the wire of the control FIFO (fixed size, written in
// one call, so that concurrent writers never interleave).
struct WireControl {
  std::uint32_t control;
  std::uint32_t eventType;
};

constexpr std::uint32_t kProcessAborted = 1067;  // "The process terminated unexpectedly."

// ---- the stand-in ----------------------------------------------------------------------

class FileServiceManager;

struct Paths {
  fs::path root;
  fs::path dir(std::string_view name) const { return root / "services" / std::string(name); }
  fs::path registration(std::string_view name) const { return dir(name) / "registration.json"; }
  fs::path status(std::string_view name) const { return dir(name) / "status.json"; }
  fs::path fifo(std::string_view name) const { return dir(name) / "control.fifo"; }
  fs::path output(std::string_view name) const { return dir(name) / "output.log"; }
  fs::path lock() const { return root / "services" / "database.lock"; }
};

// The service process's output log, opened for appending.
Result<int> openOutputLog(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0600);
  if (fd < 0)
    return fail(damagedDatabase(path.parent_path(), posixError("open", path.native(), errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != ::geteuid())) {
    ::close(fd);
    return fail(damagedDatabase(path.parent_path(),
                                errorf("{} is not a log file of this account", path.native())));
  }
  // The service writes to it as to any file, waiting when it must.
  (void)::fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// Whether the service is registered: its folder passes the simulation's
// checks and holds a registration. A folder refused so is the database's
// damage error, never a service that does not exist.
Status checkRegistered(const Paths& p, std::string_view name) {
  if (!validServiceName(name)) return fail(windowsError(winerr::kServiceDoesNotExist));
  auto present = sim::storeDirectoryExists(p.dir(name), 2);
  if (!present) return fail(damagedDatabase(p.root / "services", present.error()));
  struct stat st {};
  if (!*present || ::lstat(p.registration(name).c_str(), &st) != 0) {
    return fail(windowsError(winerr::kServiceDoesNotExist));
  }
  return {};
}

// The registration of a registered service; a missing one is "does not
// exist", a refused or unreadable one the database's damage error.
Result<json> readRegistration(const Paths& p, std::string_view name) {
  if (auto st = checkRegistered(p, name); !st) return fail(st.error());
  auto reg = readJson(p.registration(name));
  if (!reg && isNotFound(reg.error())) return fail(windowsError(winerr::kServiceDoesNotExist));
  return reg;
}

class FileServiceHandle final : public ServiceHandle {
 public:
  FileServiceHandle(Paths paths, std::string name) : p_(std::move(paths)), name_(std::move(name)) {}

  Result<ServiceStatus> query() override {
    DatabaseLock lock(p_.lock());
    if (auto st = lock.status(); !st) return fail(st.error());
    return queryLocked();
  }

  Status start(const std::vector<std::string>& args) override {
    DatabaseLock lock(p_.lock());
    if (auto st = lock.status(); !st) return st;
    auto reg = readRegistration(p_, name_);
    if (!reg) return fail(reg.error());
    if (reg->value("delete_pending", false))
      return fail(windowsError(winerr::kServiceMarkedForDelete));
    ServiceConfig cfg = configFromJson(*reg);
    if (cfg.startType == kServiceDisabled) return fail(windowsError(1058));
    auto st = queryLocked();
    if (!st) return fail(st.error());
    if (st->state != ServiceState::Stopped)
      return fail(windowsError(winerr::kServiceAlreadyRunning));

    std::vector<std::string> argv = splitCommandLine(cfg.binaryPathName);
    if (argv.empty()) return fail(windowsError(winerr::kFileNotFound));
    for (const auto& a : args) argv.push_back(a);
    ::unlink(p_.fifo(name_).c_str());
    if (::mkfifo(p_.fifo(name_).c_str(), 0600) != 0) {
      return fail(posixError("mkfifo", p_.fifo(name_).native(), errno));
    }

    // The environment recorded at registration, never the caller's; the
    // launched process finds the manager that started it through it. A
    // registration without one gets the bare search path.
    json machine = reg->value("environment", json::object());
    if (!machine.is_object()) machine = json::object();
    std::vector<std::string> env;
    bool hasPath = false;
    json variables = machine.value("variables", json::object());
    if (!variables.is_object()) variables = json::object();
    for (const auto& [k, v] : variables.items()) {
      if (!v.is_string() || k == "QUELLMARK_SIM_DIR" || k == "QUELLMARK_SIM_SERVICE") continue;
      hasPath = hasPath || k == "PATH";
      env.push_back(k + "=" + v.get<std::string>());
    }
    if (!hasPath) env.push_back("PATH=" + std::string(kBaseSearchPath));
    env.push_back("QUELLMARK_SIM_DIR=" + p_.root.native());
    env.push_back("QUELLMARK_SIM_SERVICE=" + name_);
    // The service's working folder is the system folder, as on Windows;
    // the root when this machine has none.
    std::string workDir;
    if (machine.contains("working_directory") && machine["working_directory"].is_string()) {
      workDir = machine["working_directory"].get<std::string>();
    }
    std::error_code dirEc;
    if (workDir.empty() || workDir.front() != '/' || !fs::is_directory(workDir, dirEc)) {
      workDir = "/";
    }

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // The output log is opened here, not by the new process, so that it is
    // checked like every record: never through a link, never waiting on a
    // pipe, and only a regular file of this account or root.
    auto output = openOutputLog(p_.output(name_));
    if (!output) return fail(output.error());

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, *output, 1);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(*output);
    if (rc != 0) return fail(posixError("start service process", argv[0], rc));

    ServiceStatus pending;
    pending.state = ServiceState::StartPending;
    // Read while the new process is this one's uncollected child, so the id
    // cannot yet name another process.
    return sim::writeFile(p_.status(name_), statusToJson(pending, serviceProcess(pid)).dump());
  }

  Result<ServiceStatus> control(ServiceControl control) override {
    auto st = query();
    if (!st) return st;
    if (control == ServiceControl::PowerEvent) return fail(windowsError(winerr::kInvalidParameter));
    if (st->state == ServiceState::Stopped) return fail(windowsError(winerr::kServiceNotActive));
    if (control == ServiceControl::Interrogate) return st;
    std::uint32_t need = control == ServiceControl::Stop ? accept::kStop : accept::kShutdown;
    if ((st->acceptedControls & need) == 0)
      return fail(windowsError(winerr::kServiceCannotAcceptCtrl));
    int fd = ::open(p_.fifo(name_).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(windowsError(winerr::kServiceCannotAcceptCtrl));
    WireControl w{static_cast<std::uint32_t>(control), 0};
    ssize_t n = ::write(fd, &w, sizeof w);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof w))
      return fail(windowsError(winerr::kServiceCannotAcceptCtrl));
    return st;
  }

  Status setRecoveryActions(const std::vector<RecoveryAction>& actions,
                            std::chrono::seconds resetPeriod) override {
    for (const auto& a : actions) {
      if (static_cast<std::uint32_t>(a.type) > 3 || a.delay.count() < 0) {
        return fail(windowsError(winerr::kInvalidParameter));
      }
    }
    return update([&](json& reg) {
      json list = json::array();
      for (const auto& a : actions) {
        list.push_back(
            {{"type", static_cast<std::uint32_t>(a.type)}, {"delay_ms", a.delay.count()}});
      }
      reg["recovery"]["actions"] = list;
      reg["recovery"]["reset_period_s"] = resetPeriod.count();
    });
  }

  Status setFailureActionsOnNonCrashFailures(bool on) override {
    return update(
        [&](json& reg) { reg["recovery"]["failure_actions_on_non_crash_failures"] = on; });
  }

  Result<ServiceConfig> config() override {
    auto reg = readRegistration(p_, name_);
    if (!reg) return fail(reg.error());
    return configFromJson(*reg);
  }

  Result<RecoverySettings> recovery() override {
    auto reg = readRegistration(p_, name_);
    if (!reg) return fail(reg.error());
    return recoveryFromJson(*reg);
  }

  Status deleteService() override {
    DatabaseLock lock(p_.lock());
    if (auto st = lock.status(); !st) return st;
    auto reg = readRegistration(p_, name_);
    if (!reg) return fail(reg.error());
    if (reg->value("delete_pending", false))
      return fail(windowsError(winerr::kServiceMarkedForDelete));
    auto st = queryLocked();
    if (st && st->state != ServiceState::Stopped) {
      // A running service is removed once it stops.
      (*reg)["delete_pending"] = true;
      return sim::writeFile(p_.registration(name_), reg->dump(2));
    }
    std::error_code ec;
    fs::remove_all(p_.dir(name_), ec);
    if (ec) return fail(posixError("remove", p_.dir(name_).native(), ec.value()));
    return {};
  }

 private:
  Result<ServiceStatus> queryLocked() {
    if (auto st = checkRegistered(p_, name_); !st) return fail(st.error());
    auto j = readJson(p_.status(name_));
    // A status never written reads as stopped; a refused one is damage.
    if (!j && !isNotFound(j.error())) return fail(j.error());
    if (!j) return ServiceStatus{};
    ServiceStatus s = statusFromJson(*j);
    if (s.state != ServiceState::Stopped && !processAlive(processFromJson(*j))) {
      // The process is gone without reporting stopped.
      s = ServiceStatus{};
      s.win32ExitCode = kProcessAborted;
      auto w = sim::writeFile(p_.status(name_), statusToJson(s).dump());
      if (!w) return fail(w.error());
    }
    return s;
  }

  Status update(const std::function<void(json&)>& change) {
    DatabaseLock lock(p_.lock());
    if (auto st = lock.status(); !st) return st;
    auto reg = readRegistration(p_, name_);
    if (!reg) return fail(reg.error());
    change(*reg);
    return sim::writeFile(p_.registration(name_), reg->dump(2));
  }

  Paths p_;
  std::string name_;
};

class FileConnection final : public ServiceManagerConnection {
 public:
  explicit FileConnection(Paths p) : p_(std::move(p)) {}

  Result<std::unique_ptr<ServiceHandle>> createService(std::string_view name,
                                                       const ServiceConfig& c) override {
    if (!validServiceName(name)) return fail(windowsError(123));  // ERROR_INVALID_NAME
    bool badStart =
        c.startType > kServiceDisabled || (c.delayedAutoStart && c.startType != kServiceAutoStart);
    if (c.binaryPathName.empty() || c.serviceType != kServiceWin32OwnProcess || badStart ||
        c.errorControl > 3 || c.displayName.size() > 256 ||
        (c.sidType != "none" && c.sidType != "unrestricted" && c.sidType != "restricted")) {
      return fail(windowsError(winerr::kInvalidParameter));
    }
    DatabaseLock lock(p_.lock());
    if (auto st = lock.status(); !st) return fail(st.error());
    if (auto existing = readRegistration(p_, name)) {
      if (existing->value("delete_pending", false)) {
        return fail(windowsError(winerr::kServiceMarkedForDelete));
      }
      return fail(windowsError(winerr::kServiceExists));
    } else if (systemErrorCode(existing.error()) != winerr::kServiceDoesNotExist) {
      return fail(existing.error());
    }
    if (auto s = sim::makeStoreDirectory(p_.dir(name), 2); !s) {
      return fail(damagedDatabase(p_.root / "services", s.error()));
    }
    json registration = configToJson(name, c);
    registration["environment"] = machineEnvironment(p_.root);
    if (auto s = sim::writeFile(p_.registration(name), registration.dump(2)); !s) {
      return fail(s.error());
    }
    if (auto s = sim::writeFile(p_.status(name), statusToJson(ServiceStatus{}).dump()); !s) {
      return fail(s.error());
    }
    return std::unique_ptr<ServiceHandle>(new FileServiceHandle(p_, std::string(name)));
  }

  Result<std::unique_ptr<ServiceHandle>> openService(std::string_view name) override {
    if (auto st = checkRegistered(p_, name); !st) return fail(st.error());
    return std::unique_ptr<ServiceHandle>(new FileServiceHandle(p_, std::string(name)));
  }

 private:
  Paths p_;
};

class FileServiceManager final : public ServiceManager {
 public:
  explicit FileServiceManager(fs::path root) : p_{std::move(root)} {}

  Result<std::unique_ptr<ServiceManagerConnection>> connect() override {
    if (auto s = sim::makeStoreDirectory(p_.root / "services"); !s) {
      return fail(damagedDatabase(p_.root / "services", s.error()));
    }
    return std::unique_ptr<ServiceManagerConnection>(new FileConnection(p_));
  }

  Status runService(std::string_view name, ServiceHandler& handler) override;

  ControlToolResult runControlTool(const std::vector<std::string>& args) override {
    // Only the SID-type command is known to the stand-in.
    if (args.size() != 3 || args[0] != "sidtype") {
      return {Error("exit status 1").withPayload(SystemError{winerr::kInvalidParameter, 0}),
              "[SC] unsupported command"};
    }
    const std::string& type = args[2];
    if (type != "none" && type != "unrestricted" && type != "restricted") {
      return {Error("exit status 87").withPayload(SystemError{winerr::kInvalidParameter, 0}),
              fmt::format("[SC] ChangeServiceConfig2 FAILED {}:\n\n{}", winerr::kInvalidParameter,
                          windowsErrorText(winerr::kInvalidParameter))};
    }
    DatabaseLock lock(p_.lock());
    auto reg =
        lock.status() ? readRegistration(p_, args[1]) : Result<json>(fail(lock.status().error()));
    if (!reg && systemErrorCode(reg.error()) != winerr::kServiceDoesNotExist) {
      return {reg.error(), ""};
    }
    if (!reg) {
      return {Error("exit status 1060").withPayload(SystemError{winerr::kServiceDoesNotExist, 0}),
              fmt::format("[SC] OpenService FAILED {}:\n\n{}", winerr::kServiceDoesNotExist,
                          windowsErrorText(winerr::kServiceDoesNotExist))};
    }
    (*reg)["sid_type"] = type;
    if (auto s = sim::writeFile(p_.registration(args[1]), reg->dump(2)); !s) {
      return {s.error(), ""};
    }
    return {Error(), "[SC] ChangeServiceConfig2 SUCCESS"};
  }

 private:
  Paths p_;
};

Status FileServiceManager::runService(std::string_view name, ServiceHandler& handler) {
  const char* launchedAs = std::getenv("QUELLMARK_SIM_SERVICE");
  // Every report records this process as the manager did when it started it.
  const ServiceProcess self = serviceProcess(::getpid());
  {
    DatabaseLock lock(p_.lock());
    // No database at all: nothing started this process as a service.
    if (auto locked = lock.status(); !locked) {
      if (isNotFound(locked.error()))
        return fail(windowsError(winerr::kFailedServiceControllerConnect));
      return locked;
    }
    auto st = readJson(p_.status(name));
    bool ours = launchedAs && name == launchedAs && st &&
                statusFromJson(*st).state == ServiceState::StartPending &&
                st->value("pid", 0L) == self.pid;
    if (!ours) return fail(windowsError(winerr::kFailedServiceControllerConnect));
  }
  // Opened for reading and writing so the FIFO never reports end-of-file
  // while no control request is being sent.
  int fd = ::open(p_.fifo(name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(windowsError(winerr::kFailedServiceControllerConnect));

  BlockingQueue<ControlRequest> requests;
  std::mutex statusMu;
  ServiceStatus last;
  last.state = ServiceState::StartPending;
  std::atomic<bool> done{false};

  std::thread reader([&] {
    for (;;) {
      WireControl w{};
      ssize_t n = ::read(fd, &w, sizeof w);
      if (n < 0 && errno == EINTR) continue;
      if (done.load() || n != static_cast<ssize_t>(sizeof w)) break;
      ControlRequest r;
      r.control = static_cast<ServiceControl>(w.control);
      r.eventType = w.eventType;
      {
        std::lock_guard lock(statusMu);
        r.currentStatus = last;
      }
      requests.push(r);
    }
  });

  auto report = [&](const ServiceStatus& s) {
    {
      std::lock_guard lock(statusMu);
      last = s;
    }
    DatabaseLock lock(p_.lock());
    (void)sim::writeFile(p_.status(name), statusToJson(s, self).dump());
  };

  ServiceExit exit = handler.execute({std::string(name)}, requests, report);

  done.store(true);
  WireControl wake{0, 0};
  (void)!::write(fd, &wake, sizeof wake);
  reader.join();
  ::close(fd);
  requests.close();

  ServiceStatus stopped;
  stopped.win32ExitCode = exit.serviceSpecific ? 1066 : exit.exitCode;
  stopped.serviceSpecificExitCode = exit.serviceSpecific ? exit.exitCode : 0;
  DatabaseLock lock(p_.lock());
  auto reg = readJson(p_.registration(name));
  if (reg && reg->value("delete_pending", false)) {
    std::error_code ec;
    fs::remove_all(p_.dir(name), ec);
    return {};
  }
  ::unlink(p_.fifo(name).c_str());
  return sim::writeFile(p_.status(name), statusToJson(stopped).dump());
}

// ---- console run -------------------------------------------------------------------------

int gSignalPipe[2] = {-1, -1};

extern "C" void onConsoleSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

std::unique_ptr<ServiceManager> makeFileServiceManager(std::filesystem::path simulationDirectory) {
  return std::make_unique<FileServiceManager>(std::move(simulationDirectory));
}

Status runServiceInConsole(std::string_view name, ServiceHandler& handler) {
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    return fail(posixError("pipe", "", errno));
  }
  // Forget signals left over from an earlier run in this process.
  for (struct pollfd pfd{gSignalPipe[0], POLLIN, 0}; ::poll(&pfd, 1, 0) == 1;) {
    unsigned char b = 0;
    if (::read(gSignalPipe[0], &b, 1) != 1) break;
  }
  struct sigaction sa {
  }, oldInt{}, oldTerm{};
  sa.sa_handler = onConsoleSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);

  BlockingQueue<ControlRequest> requests;
  std::mutex statusMu;
  ServiceStatus last;
  std::atomic<bool> done{false};

  std::thread watcher([&] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || done.load()) break;
      ControlRequest r;
      r.control = ServiceControl::Stop;
      {
        std::lock_guard lock(statusMu);
        r.currentStatus = last;
      }
      requests.push(r);
    }
  });

  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lock(statusMu);
    last = s;
  };
  ServiceExit exit = handler.execute({std::string(name)}, requests, report);

  done.store(true);
  unsigned char wake = 0;
  (void)!::write(gSignalPipe[1], &wake, 1);
  watcher.join();
  requests.close();
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  if (exit.exitCode != 0) return fail(windowsError(exit.exitCode));
  return {};
}

}  // namespace qm::platform
