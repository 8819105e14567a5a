#include "client/host/platform/service_status.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/process/creation_time.hpp"
#include "common/testing/kernel_start.hpp"

namespace qm::host::platform {
namespace {

namespace fs = std::filesystem;

// A fresh simulation root for one test, removed however the test ends;
// empty when none could be made.
struct TempRoot {
  TempRoot() {
    std::string tmpl = (fs::temp_directory_path() / "qm-status-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempRoot() {
    if (!path.empty()) fs::remove_all(path);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  // The tunnel service's folder of records under the root.
  fs::path service() const { return path / "services" / "QuellmarkTunnelService"; }

  fs::path path;
};

using qm::test_support::KernelStart;
using qm::test_support::kernelStart;

TEST(ServiceStatusReaderTest, ReadsTheSimulatedManagersRecords) {
  const TempRoot root;
  ASSERT_FALSE(root.path.empty());
  const fs::path dir = root.service();
  ServiceStatusReader reader(root.path);
  EXPECT_FALSE(reader.IsRegistered("QuellmarkTunnelService"));
  EXPECT_FALSE(reader.Query("QuellmarkTunnelService"));
  fs::create_directories(dir);
  std::ofstream(dir / "registration.json") << "{}";
  ASSERT_TRUE(reader.Query("QuellmarkTunnelService"));
  EXPECT_EQ(reader.Query("QuellmarkTunnelService")->state, kServiceStopped);

  const struct {
    std::string status;
    std::optional<std::uint32_t> state;
    pid_t pid;
  } cases[] = {
      {"{\"state\":4,\"pid\":" + std::to_string(::getpid()) + "}", 4, ::getpid()},
      {"{\"state\":4,\"pid\":0}", kServiceStopped, 0},
      {"{\"state\":4,\"pid\":99999999999}", kServiceStopped, 0},
      {"{\"state\":1,\"pid\":0}", kServiceStopped, 0},
      {"{\"state\":-4,\"pid\":1}", kServiceStopped, 1},
      {"{\"state\":4294967300,\"pid\":0}", kServiceStopped, 0},
      {"not json", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "status.json", std::ios::trunc) << c.status;
    const auto got = reader.Query("QuellmarkTunnelService");
    ASSERT_EQ(got.has_value(), c.state.has_value()) << c.status;
    if (!got) continue;
    EXPECT_EQ(got->state, *c.state) << c.status;
    EXPECT_EQ(got->processId, c.pid) << c.status;
  }
  // A FIFO in place of the status is unreadable at once, never waited on.
  fs::remove(dir / "status.json");
  ASSERT_EQ(::mkfifo((dir / "status.json").c_str(), 0600), 0);
  EXPECT_FALSE(reader.Query("QuellmarkTunnelService"));
}

// The service is its process id together with that process's start (its
// creation time in a record written before starts were kept): an id an
// unrelated process took over after the service died reads as a stopped
// service, a step of the wall clock changes nothing. A record without either
// is judged by the id alone.
TEST(ServiceStatusReaderTest, AProcessIdTakenOverByAnotherProcessIsAStoppedService) {
  const TempRoot root;
  ASSERT_FALSE(root.path.empty());
  const fs::path dir = root.service();
  fs::create_directories(dir);
  std::ofstream(dir / "registration.json") << "{}";
  // This test's own process stands for the unrelated one that got the id.
  const pid_t live = ::getpid();
  const auto created = process::creationFileTime(live);
  ASSERT_TRUE(created && *created);
  const std::uint64_t liveCreated = **created;
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const auto status = [](pid_t pid, std::string created) {
    return "{\"state\":4,\"pid\":" + std::to_string(pid) + created + "}";
  };
  const KernelStart liveStart = kernelStart(live);
  ASSERT_FALSE(liveStart.bootId.empty());
  const std::string boot = liveStart.bootId;
  const std::string kEarlierBoot = "5a0e1c7d-3b2f-4e6a-9c8d-7f1e2d3c4b5a";
  const std::uint64_t kHour = 36000000000ull;  // in 100 ns units
  const auto start = [&](std::uint64_t later, const std::string& bootId) {
    return ",\"boot_id\":\"" + bootId +
           "\",\"start_ticks\":" + std::to_string(liveStart.ticks + later);
  };
  const struct {
    const char* what;
    std::string status;
    std::uint32_t state;
    pid_t pid;
  } cases[] = {
      {"alive with its creation time", status(live, ",\"created\":" + std::to_string(liveCreated)),
       kServiceRunning, live},
      {"alive with another creation time",
       status(live, ",\"created\":" + std::to_string(liveCreated + 1)), kServiceStopped, 0},
      {"ended", status(ended, ",\"created\":" + std::to_string(liveCreated)), kServiceStopped, 0},
      {"alive, recorded without a time", status(live, ""), kServiceRunning, live},
      {"ended, recorded without a time", status(ended, ""), kServiceStopped, 0},
      // The creation time moves with every step of the wall clock; the start
      // does not.
      {"alive with its start, the clock stepped since",
       status(live, ",\"created\":" + std::to_string(liveCreated + kHour) + start(0, boot)),
       kServiceRunning, live},
      {"alive with another start",
       status(live, ",\"created\":" + std::to_string(liveCreated) + start(1, boot)),
       kServiceStopped, 0},
      {"alive with the start of an earlier boot",
       status(live, ",\"created\":" + std::to_string(liveCreated) + start(0, kEarlierBoot)),
       kServiceStopped, 0},
      {"ended, with a start", status(ended, start(0, boot)), kServiceStopped, 0},
  };
  ServiceStatusReader reader(root.path);
  for (const auto& c : cases) {
    std::ofstream(dir / "status.json", std::ios::trunc) << c.status;
    const auto got = reader.Query("QuellmarkTunnelService");
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->state, c.state) << c.what;
    EXPECT_EQ(got->processId, c.pid) << c.what;
  }
}

TEST(ServiceStatusReaderTest, TheProgramIsTheRegisteredCommandsFirstWord) {
  const TempRoot root;
  ASSERT_FALSE(root.path.empty());
  const fs::path dir = root.service();
  const fs::path registration = dir / "registration.json";
  ServiceStatusReader reader(root.path);
  EXPECT_FALSE(reader.Program("QuellmarkTunnelService")) << "not registered";
  fs::create_directories(dir);
  const struct {
    const char* json;
    std::optional<fs::path> program;
  } cases[] = {
      {R"({"binary_path_name":"\"/opt/q m/svc\" run"})", fs::path("/opt/q m/svc")},
      {R"({"binary_path_name":"/opt/qm/svc run"})", fs::path("/opt/qm/svc")},
      {R"({"binary_path_name":"\"/opt/qm/svc run"})", std::nullopt},
      {R"({"binary_path_name":"svc run"})", std::nullopt},
      {R"({"binary_path_name":7})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    std::ofstream(registration, std::ios::trunc) << c.json;
    fs::permissions(registration, fs::perms(0644));
    EXPECT_EQ(reader.Program("QuellmarkTunnelService"), c.program) << c.json;
  }
  // A registration others could have written names no program to run.
  std::ofstream(registration, std::ios::trunc) << R"({"binary_path_name":"/opt/qm/svc run"})";
  fs::permissions(registration, fs::perms(0666));
  EXPECT_FALSE(reader.Program("QuellmarkTunnelService"));
}

// The registration is swapped for one others could have written while it is
// being read: what is read must be what was checked.
TEST(ServiceStatusReaderTest, ARegistrationSwappedWhileReadNamesNoUncheckedProgram) {
  const TempRoot root;
  ASSERT_FALSE(root.path.empty());
  const fs::path dir = root.service();
  fs::create_directories(dir);
  const fs::path registration = dir / "registration.json";
  const auto write = [&](const fs::path& file, const char* program, int mode) {
    std::ofstream(file, std::ios::trunc) << R"({"binary_path_name":")" << program << R"("})";
    fs::permissions(file, fs::perms(mode));
  };
  write(registration, "/opt/qm/svc", 0644);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path good = dir / "good", bad = dir / "bad";
    for (bool planted = false; !stop; planted = !planted) {
      const fs::path& next = planted ? good : bad;
      write(next, planted ? "/opt/qm/svc" : "/planted", planted ? 0644 : 0666);
      std::rename(next.c_str(), registration.c_str());
    }
  });
  int planted = 0;
  for (int i = 0; i < 20000; ++i) {
    const auto program = ServiceStatusReader(root.path).Program("QuellmarkTunnelService");
    if (program && *program == "/planted") ++planted;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(planted, 0);
}

}  // namespace
}  // namespace qm::host::platform
