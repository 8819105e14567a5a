#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "common/process/line_reader.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

// A shell script made executable at `path`.
void writeScript(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
}

std::vector<std::string> readAll(process::UniqueFd fd) {
  process::LineReader reader(std::move(fd));
  std::vector<std::string> lines;
  while (true) {
    auto line = reader.next();
    if (!line || !*line) break;
    lines.push_back(**line);
  }
  return lines;
}

TEST(XrayAssetEnvironment, OldAssetEntriesInAnyCaseEndAsOneOfEachLast) {
  const std::vector<std::string> env = {"PATH=/bin",
                                        "Xray.Location.Asset=/old1",
                                        "HOME=/root",
                                        "xray_location_asset=/old2",
                                        "XRAY.LOCATION.ASSET=/old3",
                                        "LANG=C",
                                        "xray.location.asset=/old4"};
  auto out = XrayAssetEnvironment(env, "/opt/quellmark/runtime");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, (std::vector<std::string>{"PATH=/bin", "HOME=/root", "LANG=C",
                                            "xray.location.asset=/opt/quellmark/runtime",
                                            "XRAY_LOCATION_ASSET=/opt/quellmark/runtime"}));
}

TEST(XrayAssetEnvironment, RefusesADirectoryThatIsNotAbsolute) {
  for (const char* dir : {"", "runtime", "./runtime", "..\\runtime"}) {
    auto out = XrayAssetEnvironment({"PATH=/bin"}, dir);
    ASSERT_FALSE(out) << dir;
    EXPECT_EQ(out.error().text(), "xray requires an absolute asset directory");
  }
}

TEST(ProcessWorkingDirectory, TakesTheTextBeforeTheLastSeparatorPastTheFirstCharacter) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"xray.exe", ""},
      {"/xray.exe", ""},
      {"\\xray.exe", ""},
      {"/opt/quellmark/xray.exe", "/opt/quellmark"},
      {"C:\\Program Files\\Quellmark\\xray.exe", "C:\\Program Files\\Quellmark"},
      {"C:\\Quellmark/bin\\xray.exe", "C:\\Quellmark/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(processWorkingDirectory(c.path), c.want) << c.path;
}

TEST(SameExecutablePath, IgnoresCaseSeparatorsAndDotSegments) {
  EXPECT_TRUE(sameExecutablePath("/opt/Q/xray.exe", "\\OPT\\q\\XRAY.EXE"));
  EXPECT_TRUE(sameExecutablePath("/opt/q/./bin/../xray.exe", "/opt/q/xray.exe"));
  EXPECT_FALSE(sameExecutablePath("/opt/q/xray.exe", "/opt/q/tun2socks.exe"));
  EXPECT_FALSE(sameExecutablePath("/opt/q/xray.exe", "/opt/qq/xray.exe"));
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prints its working directory, then its asset variables and PATH as it
    // was started with them (the shell itself drops names with dots).
    writeScript(dir_.path() / "xray.exe",
                "pwd\ntr '\\0' '\\n' </proc/$$/environ | grep -i -e '^xray.location.asset=' -e "
                "'^xray_location_asset=' "
                "-e '^PATH=' | sort\nexit 0");
    fs::copy_file(dir_.path() / "xray.exe", dir_.path() / "tun2socks.exe");
  }
  // The xray path as a configuration might spell it: other case, other separators.
  std::string xrayPathSpelledOtherwise() const {
    std::string s = (dir_.path() / "XRAY.EXE").string();
    for (char& c : s) {
      if (c == '/') c = '\\';
    }
    return s;
  }
  TempDir dir_;
};

TEST_F(LauncherTest, TheXrayCoreGetsTheAssetVariablesAndOtherChildrenTheServiceEnvironment) {
  const std::string assets = (dir_.path() / "runtime").string();
  ExecProcessLauncher launcher(xrayPathSpelledOtherwise(), assets);
  const std::string path = "PATH=" + std::string(std::getenv("PATH"));

  auto xray = launcher.Start(Context::background(), (dir_.path() / "xray.exe").string(), {});
  ASSERT_TRUE(xray) << xray.error().text();
  EXPECT_EQ(readAll(std::move(xray->stdoutReader)),
            (std::vector<std::string>{dir_.path().string(), path, "XRAY_LOCATION_ASSET=" + assets,
                                      "xray.location.asset=" + assets}));
  (void)readAll(std::move(xray->stderrReader));
  EXPECT_TRUE(xray->handle->Wait());
  EXPECT_EQ(xray->handle->ExitCode(), 0);

  auto tun = launcher.Start(Context::background(), (dir_.path() / "tun2socks.exe").string(), {});
  ASSERT_TRUE(tun) << tun.error().text();
  EXPECT_EQ(readAll(std::move(tun->stdoutReader)),
            (std::vector<std::string>{dir_.path().string(), path}));
  (void)readAll(std::move(tun->stderrReader));
  EXPECT_TRUE(tun->handle->Wait());
}

TEST_F(LauncherTest, StartsNothingWhenItCannot) {
  const struct {
    const char* name;
    std::string xrayBinary;
    std::string assets;
    std::string path;
    bool cancelled;
    std::string want;
  } cases[] = {
      {"relative asset directory", (dir_.path() / "xray.exe").string(), "runtime",
       (dir_.path() / "xray.exe").string(), false, "xray requires an absolute asset directory"},
      {"context already ended", "", "", (dir_.path() / "xray.exe").string(), true,
       "context canceled"},
      {"missing program", "", "", (dir_.path() / "missing.exe").string(), false,
       "start " + (dir_.path() / "missing.exe").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    ExecProcessLauncher launcher(c.xrayBinary, c.assets);
    Context ctx = Context::withCancel(Context::background());
    if (c.cancelled) ctx.cancel();
    auto started = launcher.Start(ctx, c.path, {});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.want) << c.name;
  }
}

TEST_F(LauncherTest, ExitCodesAndWaitTexts) {
  writeScript(dir_.path() / "exit3.exe", "exit 3");
  ExecProcessLauncher launcher("", "");
  auto child = launcher.Start(Context::background(), (dir_.path() / "exit3.exe").string(), {});
  ASSERT_TRUE(child);
  (void)readAll(std::move(child->stdoutReader));
  (void)readAll(std::move(child->stderrReader));
  // Every caller of Wait gets the same result.
  std::vector<std::string> results(3);
  {
    std::vector<std::jthread> waiters;
    for (auto& r : results) {
      waiters.emplace_back([&] {
        auto w = child->handle->Wait();
        r = w ? "" : w.error().text();
      });
    }
  }
  EXPECT_EQ(results, std::vector<std::string>(3, "exit status 3"));
  EXPECT_EQ(child->handle->ExitCode(), 3);
  // Stopping a reaped child succeeds, twice.
  EXPECT_TRUE(child->handle->Stop(Context::background()));
  EXPECT_TRUE(child->handle->Stop(Context::background()));
}

TEST_F(LauncherTest, StopTerminatesARunningChildAndASecondStopSucceeds) {
  writeScript(dir_.path() / "hang.exe", "exec sleep 600");
  ExecProcessLauncher launcher("", "");
  auto child = launcher.Start(Context::background(), (dir_.path() / "hang.exe").string(), {});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->handle->ExitCode(), -1);
  std::jthread drain([fd = std::move(child->stdoutReader)]() mutable { readAll(std::move(fd)); });
  EXPECT_TRUE(child->handle->Stop(Context::background()));
  EXPECT_GE(child->handle->ExitCode(), 0);
  EXPECT_TRUE(child->handle->Stop(Context::background()));
  auto w = child->handle->Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "signal: killed");
}

TEST(ExecProcessHandle, WithoutAChildExitCodeIsMinusOneAndStopSucceeds) {
  auto handle = newExecProcessHandle(nullptr);
  EXPECT_EQ(handle->ExitCode(), -1);
  EXPECT_TRUE(handle->Stop(Context::background()));
  EXPECT_TRUE(handle->Wait());
}

// A child whose termination is held back by the test until it says so.
struct HeldChild {
  explicit HeldChild(const fs::path& dir) {
    writeScript(dir / "held.exe", "exec sleep 600");
    process::Options o;
    o.path = (dir / "held.exe").string();
    auto p = process::Process::start(Context::background(), o);
    EXPECT_TRUE(p);
    raw = p->get();
    handle = newExecProcessHandle(std::move(*p), [this](process::Process&) -> qm::Status {
      if (refuse) return fail("access is denied");
      return {};  // pretends to terminate; the child keeps running
    });
  }
  process::Process* raw = nullptr;
  bool refuse = false;
  std::shared_ptr<ProcessHandle> handle;
};

TEST_F(LauncherTest, AStopWhoseContextEndsFirstReturnsItsErrorAndWaitStillGetsTheExit) {
  HeldChild child(dir_.path());
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto stopped = child.handle->Stop(ctx);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "context canceled");
  EXPECT_EQ(child.handle->ExitCode(), -1);
  ASSERT_TRUE(child.raw->kill());
  auto w = child.handle->Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "signal: killed");
}

TEST_F(LauncherTest, AFailedTerminateWaitsFiveSecondsForTheExit) {
  auto clock = std::make_shared<FakeClock>();
  HeldChild child(dir_.path());
  child.refuse = true;
  qm::Status stopped;
  {
    std::jthread stopper([&] { stopped = child.handle->Stop(Context::background(clock)); });
    clock->blockUntilWaiters(1);
    clock->advance(std::chrono::seconds(5));
  }
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(),
            "process did not exit after terminate failed: access is denied");
  ASSERT_TRUE(child.raw->kill());
  EXPECT_FALSE(child.handle->Wait());
}

TEST_F(LauncherTest, AFailedTerminateStillSucceedsWhenTheChildExits) {
  HeldChild child(dir_.path());
  child.refuse = true;
  ASSERT_TRUE(child.raw->kill());
  (void)child.raw->wait();
  EXPECT_TRUE(child.handle->Stop(Context::background()));
}

}  // namespace
}  // namespace qm::engine
