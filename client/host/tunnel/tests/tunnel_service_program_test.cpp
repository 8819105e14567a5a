// The tunnel-control host API against the real QuellmarkTunnelService,
// installed and started through the simulated service manager on an empty
// temporary root. The API is driven by a small driver program; a copy of it
// in the install folder under $ProgramFiles is admitted as the client.

#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "service/host/tests/installed_service.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class Driver {
 public:
  Driver(const fs::path& program, const std::vector<std::string>& env) {
    process::Options o;
    o.path = program.native();
    o.env = env;
    o.stdinMode = process::Stdio::Pipe;
    o.stdoutMode = process::Stdio::Pipe;
    auto p = process::Process::start(Context::background(), o);
    if (!p) throw std::runtime_error(p.error().text());
    proc_ = std::move(*p);
    in_ = proc_->takeStdin();
    out_ = proc_->takeStdout();
  }
  ~Driver() {
    Send("quit");
    in_.reset();
    (void)proc_->wait();
  }
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(in_.get(), l.data(), l.size());
  }
  json Call(const std::string& line) {
    Send(line);
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string text = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return json::parse(text, nullptr, false);
      }
      // A safety net against a hung driver, not a timing check.
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return json{{"closed", true}};
      char buf[4096];
      const ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return json{{"closed", true}};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  std::unique_ptr<process::Process> proc_;
  process::UniqueFd in_, out_;
  std::string pending_;
};

json Error(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"message", message}};
}

class TunnelServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-client-prog-XXXXXX").native();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Nothing of this machine's own set-up, nor of another test running at
    // the same time, reaches the service: every path it uses is the test's.
    for (auto& kv : process::currentEnvironment()) {
      bool ours = false;
      for (const char* name : {"QUELLMARK_", "PROGRAMDATA=", "ProgramFiles",
                               "TMP=", "TEMP=", "TMPDIR=", "RUNTIME_SIGNING_SECRET="}) {
        ours = ours || kv.starts_with(name);
      }
      if (!ours) env_.push_back(kv);
    }
    // The service installed as the main job installs it, with the driver as
    // the client (a copy in the install folder: the service reads the
    // program behind the caller's process, so a link would not do). The
    // clients see the same machine folders.
    service_ =
        std::make_unique<::qm::host::testing::InstalledService>(root_, QM_TUNNEL_DRIVER_PATH);
    ASSERT_TRUE(service_->installed());
    for (const char* name : {"TMP", "TEMP", "PROGRAMDATA", "QUELLMARK_SIM_DIR",
                             "QUELLMARK_PIPE_DIR", "ProgramFiles", "SystemRoot"}) {
      env_.push_back(std::string(name) + "=" + service_->var(name).native());
    }
    admitted_ = service_->admitted();
  }
  void TearDown() override {
    if (started_ && service_) Verb("stop");
    service_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the installed service program with one verb; its exit code. The
  // service runs with whatever console user this test has, or none: the
  // client must accept the pipe's access in both forms.
  int Verb(const std::string& verb) { return service_->verb(verb); }

  fs::path root_, admitted_;
  std::vector<std::string> env_;
  std::unique_ptr<::qm::host::testing::InstalledService> service_;
  bool started_ = false;
};

TEST_F(TunnelServiceProgramTest, DrivesTheRealService) {
  ASSERT_EQ(Verb("start"), 0);
  started_ = true;
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "pipe" / "quellmark.tunnel.v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u) << "the pipe is never open to others";

  {
    Driver client(admitted_, env_);
    EXPECT_EQ(client.Call("status"),
              json::parse(R"({"cmd":"status","installed":true,"running":true})"));
    EXPECT_EQ(client.Call("snapshot")["snapshot"]["phase"], "idle");

    // Events flow: the kill switch's change comes back as a pushed snapshot.
    EXPECT_EQ(client.Call("killswitch true"), json::parse(R"({"cmd":"killswitch","ok":true})"));
    EXPECT_EQ(client.Call("await idle")["cmd"], "await");
    EXPECT_EQ(client.Call("killswitch false"), json::parse(R"({"cmd":"killswitch","ok":true})"));

    const fs::path bundle = fs::path(QM_SOURCE_DIR) / "testdata" / "bundles" / "amneziawg.json";
    EXPECT_EQ(client.Call("connect " + bundle.native()),
              json::parse(R"({"cmd":"connect","ok":true})"));
    const json failed = client.Call("await error")["snapshot"];
    EXPECT_EQ(failed["last_error_code"], "runtime_bundle_invalid");
    EXPECT_EQ(failed["last_error_message"],
              "runtime bundle authenticity signature is missing or invalid");

    EXPECT_EQ(client.Call("pause 7")["error"],
              Error("pause_duration_invalid", "pause_duration_invalid"));
    EXPECT_EQ(client.Call("pause 15")["error"],
              Error("pause_no_active_session", "pause_no_active_session"));

    EXPECT_EQ(client.Call("disconnect"), json::parse(R"({"cmd":"disconnect","ok":true})"));
    // The API's own transition or the service's disconnecting phase, which
    // may supersede it before the UI runs: which one is down to scheduling.
    EXPECT_EQ(client.Call("await disconnecting")["snapshot"]["phase"], "disconnecting");
    EXPECT_EQ(client.Call("await idle")["snapshot"]["phase"], "idle");

    // The failover preparation answers what the service did.
    EXPECT_EQ(client.Call("failover"), json::parse(R"({"cmd":"failover","result":true})"));
  }
  {
    // A client outside the install folder may read but not connect.
    Driver outsider(QM_TUNNEL_DRIVER_PATH, env_);
    EXPECT_EQ(outsider.Call("snapshot")["snapshot"]["phase"], "idle");
    EXPECT_EQ(outsider.Call("connect /dev/null"), json::parse(R"({"cmd":"connect","ok":true})"));
    EXPECT_EQ(outsider.Call("await error")["snapshot"]["last_error_code"], "permission_denied");
  }

  ASSERT_EQ(Verb("stop"), 0);
  started_ = false;
  Driver client(admitted_, env_);
  EXPECT_EQ(client.Call("status"),
            json::parse(R"({"cmd":"status","installed":true,"running":false})"));
  EXPECT_EQ(client.Call("disconnect")["error"],
            Error("service_unavailable",
                  "QuellmarkTunnelService pipe was not found; service is not installed or not "
                  "running"));
}

}  // namespace
}  // namespace qm::host
