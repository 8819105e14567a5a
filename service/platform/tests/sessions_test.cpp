/*
 * Checks how Linux processes, users and paths are presented in Windows terms: image paths under
 * Windows folders, session ids, user SIDs and Windows error codes. The mapping of install folders
 * reads ProgramFiles from the environment, so tests that set it must also undo it. The two image
 * path tests at the end run a copy of sleep in a forked child, poll until the child has become
 * that program, and end it before they judge the result.
 */
#include "service/platform/sessions.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {
namespace {

TEST(WindowsImagePath, InstallRootsMapToTheirWindowsFolders) {
  ::setenv("ProgramFiles", "/srv/pf/", 1);
  ::setenv("ProgramFiles(x86)", "/srv/pf86", 1);
  struct Case {
    std::string linux, windows;
  };
  // A root works with or without a trailing slash. It must match whole path components: /srv/pfx
  // only begins with the same letters as /srv/pf and stays as it is, and so does the root itself
  // with nothing below it. Home folders map to C:\Users.
  const Case cases[] = {
      {"/srv/pf/Quellmark/QuellmarkClient.exe",
       R"(C:\Program Files\Quellmark\QuellmarkClient.exe)"},
      {"/srv/pf86/Quellmark/a.exe", R"(C:\Program Files (x86)\Quellmark\a.exe)"},
      {"/home/me/src/a.exe", R"(C:\Users\me\src\a.exe)"},
      {"/srv/pfx/Quellmark/a.exe", "/srv/pfx/Quellmark/a.exe"},
      {"/srv/pf", "/srv/pf"},
      {"/usr/bin/python3", "/usr/bin/python3"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsImagePath(c.linux), c.windows) << c.linux;
  ::unsetenv("ProgramFiles");
  ::unsetenv("ProgramFiles(x86)");
}

TEST(HostSessions, CallerTokensAndImagePaths) {
  auto api = hostSessionApi();
  EXPECT_EQ(api->activeConsoleSessionId(), 1u);
  auto pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(api->processSessionId(pid).value(), 1u);
  // 87 is the Windows code for an invalid parameter.
  EXPECT_EQ(systemErrorCode(api->processSessionId(0).error()), 87u);

  struct Case {
    std::uint32_t uid;
    bool interactive, admin;
  };
  // 65534 is "nobody" on this machine; no uid-only rule may admit it.
  for (const Case c : {Case{0, true, true}, Case{999, false, false}, Case{65534, false, false}}) {
    // The process id is the test's own in each case, so the differing results come from the uid
    // passed in, not from the process.
    auto t = api->callerToken(pid, c.uid, c.uid);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->userSid, "S-1-22-1-" + std::to_string(c.uid));
    EXPECT_EQ(t->interactive, c.interactive) << c.uid;
    EXPECT_EQ(t->admin, c.admin) << c.uid;
  }

  auto self = api->processImagePath(pid);
  ASSERT_TRUE(self) << self.error().text();
  EXPECT_TRUE(self->ends_with("qm_service_platform_tests")) << *self;
  EXPECT_TRUE(api->processImagePath(0).error().text().starts_with("open process 0: "));
}

TEST(LoginAccounts, RangeFromLoginDefsAndShellDecide) {
  EXPECT_EQ(parseLoginDefs("").first, 1000u);
  EXPECT_EQ(parseLoginDefs("").last, 60000u);
  // Covers a commented line, an unrelated setting, leading blanks, tabs, a trailing space and a
  // carriage return. The final UID_MAX has no value and must not undo the 70000 before it.
  const LoginUidRange custom = parseLoginDefs(
      "# UID_MIN 1\nMAIL_DIR /var/mail\n  UID_MIN\t\t500 \nUID_MAX 70000\r\nUID_MAX\n");
  EXPECT_EQ(custom.first, 500u);
  EXPECT_EQ(custom.last, 70000u);
  // Values that are not plain uids keep the defaults.
  const LoginUidRange bad = parseLoginDefs("UID_MIN -5\nUID_MAX 99999999999\nUID_MIN 0x10\n");
  EXPECT_EQ(bad.first, 1000u);
  EXPECT_EQ(bad.last, 60000u);

  struct Case {
    std::uint32_t uid;
    const char* name;
    const char* shell;
    bool login;
  };
  const LoginUidRange range;
  // Both ends of the range belong to it: 1000 and 60000 may log in, 999 and 60001 may not. The
  // name "nobody" is refused even with uid 1500, and so are accounts whose shell is nologin or
  // false.
  for (const Case c :
       {Case{1000, "ann", "/bin/bash", true}, Case{60000, "bo", "/bin/sh", true},
        Case{999, "svc", "/bin/bash", false}, Case{60001, "hi", "/bin/sh", false},
        Case{65534, "nobody", "/bin/sh", false}, Case{1500, "nobody", "/bin/bash", false},
        Case{1001, "svc2", "/usr/sbin/nologin", false}, Case{1002, "svc3", "/bin/false", false}}) {
    EXPECT_EQ(isLoginAccount(range, c.uid, c.name, c.shell), c.login) << c.name;
  }
}

// The Windows form of the path is read through a buffer of 260 UTF-16 units:
// a program deeper than that is refused rather than read in part.
TEST(HostSessions, AnImagePathLongerThanTheBufferFails) {
  const qm::test_support::TempDir dir("qm-img");
  const std::filesystem::path& root = dir.path();
  // Each name stays below the 255 bytes Linux allows for one. With their slashes and "/sleep" they
  // make 248 characters, and the temporary root in front takes the path past the buffer.
  std::filesystem::path deep = root / std::string(120, 'a') / std::string(120, 'b');
  std::filesystem::create_directories(deep);
  std::filesystem::copy_file("/bin/sleep", deep / "sleep");
  // Made before the fork: the child of a threaded process only execs or exits.
  const std::string image = (deep / "sleep").native();
  const char* imagePath = image.c_str();
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(imagePath, "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Must come before the kill: a failed fork returns -1, and kill with -1 signals every process
  // the test may signal.
  ASSERT_GT(child, 0);
  // The image is known once the child has replaced itself.
  auto api = hostSessionApi();
  Result<std::string> path = fail("not yet");
  for (int i = 0; i < 100000; ++i) {
    path = api->processImagePath(static_cast<std::uint32_t>(child));
    // Until the exec the child still shows the test's own image, a success without "sleep" in it,
    // so polling goes on. An error or the new name ends it.
    if (!path || path->find("sleep") != std::string::npos) break;
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is gone, since a failed assertion leaves the test at once.
  ASSERT_FALSE(path) << *path;
  EXPECT_EQ(path.error().text(),
            "query process image name: The data area passed to a system call is too small.");
  EXPECT_EQ(systemErrorCode(path.error()), 122u);
}

// "Quellmark\\x.exe" directly in the programs folder would read as a file
// inside "C:\\Program Files\\Quellmark\\": a Linux name holding a backslash
// has no faithful Windows form and is refused.
TEST(HostSessions, AnImageNameWithABackslashIsRefused) {
  const qm::test_support::TempDir dir("qm-img");
  const std::filesystem::path& root = dir.path();
  const char* saved = std::getenv("ProgramFiles");
  // Copied before setenv, which may invalidate the pointer from getenv.
  const std::string savedValue = saved ? saved : "";
  ::setenv("ProgramFiles", root.c_str(), 1);
  const auto program = root / "Quellmark\\QuellmarkClient.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  const char* programPath = program.c_str();  // made before the fork, as above
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(programPath, "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  auto api = hostSessionApi();
  Result<std::string> path = std::string();
  for (int i = 0; i < 100000; ++i) {
    path = api->processImagePath(static_cast<std::uint32_t>(child));
    if (!path || path->find("Quellmark") != std::string::npos) break;
    std::this_thread::yield();
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The variable is restored before the assertions, so a failure here cannot change the folder
  // mapping for later tests.
  if (saved) {
    ::setenv("ProgramFiles", savedValue.c_str(), 1);
  } else {
    ::unsetenv("ProgramFiles");
  }
  ASSERT_FALSE(path) << *path;
  EXPECT_EQ(path.error().text(),
            "query process image name: The filename, directory name, or volume label syntax is "
            "incorrect.");
  // 123 is the Windows code for an invalid name, as opposed to 122 above for a buffer that is too
  // small.
  EXPECT_EQ(systemErrorCode(path.error()), 123u);
}

}  // namespace
}  // namespace qm::platform
