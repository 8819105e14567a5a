// The tunnel service installed on an empty root by the same install steps
// as the main job (scripts/install-steps), and driven through the simulated
// service manager as the main job drives it: the installed copy, started by
// the manager in the environment it recorded at registration.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/environment.hpp"
#include "common/process/process.hpp"
#include "service/host/tests/test_env.hpp"

namespace qm::host::testing {

class InstalledService {
 public:
  // What any program a test runs gets: far more than the service manager's
  // own waits (30 s for each state), far less than the test's limit.
  static constexpr std::chrono::seconds kProgramBound{120};

  // Installs onto `root` with `client` as the admitted client program;
  // `machineEnv` holds further machine-wide variables (such as the trusted
  // signing keys), which the registration records like the main job's.
  InstalledService(const std::filesystem::path& root, const std::string& client,
                   const std::vector<std::string>& machineEnv = {})
      : root_(root) {
    process::Options o;
    o.path = "/bin/bash";
    o.args = {"-c",
              "set -euo pipefail; cd \"$1\"; source scripts/install-steps; "
              "qm_machine_roots \"$2\"; qm_install_steps \"$3\" \"$4\" >&2; env -0",
              "install-steps",
              qm_test_source_dir(),
              root.native(),
              qm_test_binary_dir(),
              client};
    // The install steps run in the environment a person's shell gives the
    // main job, as `scripts/run` runs them; the machine-wide variables the
    // test names take the place of any the shell has.
    std::vector<std::string> env = process::currentEnvironment();
    for (const std::string& kv : machineEnv) {
      const std::string_view name = process::envName(kv);
      const std::string_view value =
          kv.size() > name.size() ? std::string_view(kv).substr(name.size() + 1) : "";
      env = process::envReplace(env, name, value);
    }
    o.env = std::move(env);
    auto run = process::run(Context::withTimeout(Context::background(), kProgramBound), o);
    if (!run || !run->exit) {
      ADD_FAILURE() << "install steps failed" << (run && run->interrupted ? " to end in time" : "")
                    << ": " << (run ? run->err : run.error().text());
      return;
    }
    std::string_view rest = run->out;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      const std::string_view kv = rest.substr(0, end);
      if (const std::size_t eq = kv.find('='); eq != std::string_view::npos) {
        vars_[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    installed_ = true;
  }
  ~InstalledService() {
    if (!installed_) return;
    (void)verb("stop");
    // A service that did not stop must not outlive the test.
    auto status = nlohmann::json::parse(readFile(statusFile()), nullptr, false);
    if (!status.is_discarded() && status.is_object() && status.value("pid", 0) > 0) {
      ::kill(status.value("pid", 0), SIGKILL);
    }
  }
  InstalledService(const InstalledService&) = delete;
  InstalledService& operator=(const InstalledService&) = delete;

  bool installed() const { return installed_; }
  // A folder of the simulated machine as the install steps exported it.
  std::filesystem::path var(const std::string& name) const {
    auto it = vars_.find(name);
    return it == vars_.end() ? std::filesystem::path() : std::filesystem::path(it->second);
  }
  std::filesystem::path sim() const { return var("QUELLMARK_SIM_DIR"); }
  // The installing shell's environment, as scripts/run has it.
  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    for (const auto& [k, value] : vars_) env.push_back(k + "=" + value);
    return env;
  }
  std::filesystem::path stateDir() const { return var("PROGRAMDATA") / "Quellmark"; }
  std::filesystem::path installDir() const { return var("ProgramFiles") / "Quellmark"; }
  std::filesystem::path admitted() const { return installDir() / "QuellmarkClient.exe"; }
  std::filesystem::path socket() const { return var("QUELLMARK_PIPE_DIR") / "quellmark.tunnel.v1"; }
  std::filesystem::path statusFile() const {
    return sim() / "services" / "QuellmarkTunnelService" / "status.json";
  }
  // What the service process wrote to its standard streams.
  std::string output() const {
    return readFile(sim() / "services" / "QuellmarkTunnelService" / "output.log");
  }

  // Runs the installed program with one verb, in the installing shell's
  // environment as scripts/run would; its exit code. A verb that does not
  // end in time is killed and fails the test with what it, the service
  // manager's record and the service wrote, so a hang says where it waited.
  int verb(const std::string& v) const {
    process::Options o;
    o.path = (installDir() / "QuellmarkTunnelService").native();
    o.args = {v};
    o.env = environment();
    auto run = process::run(Context::withTimeout(Context::background(), kProgramBound), o);
    if (!run) {
      ADD_FAILURE() << "`" << v << "` did not start: " << run.error().text();
      return -1;
    }
    if (run->interrupted) {
      ADD_FAILURE() << "`" << v << "` did not end within " << kProgramBound.count()
                    << " s\n--- what it wrote:\n"
                    << run->out << run->err << "\n--- the service's status:\n"
                    << readFile(statusFile()) << "\n--- what the service wrote:\n"
                    << output();
      return -1;
    }
    return run->exitCode;
  }
  int start() const { return verb("start"); }
  int stop() const { return verb("stop"); }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> vars_;
  bool installed_ = false;
};

}  // namespace qm::host::testing
