// Runs one test of this binary as a second process.
//
// A bare fork() of a test process is unsafe once any other thread runs (the
// system clock's scheduler starts lazily, so in a shuffled binary it often
// does): the child inherits every lock those threads held at that instant,
// the allocator's among them under the sanitizers, and hangs on its first
// allocation. The second process is therefore a freshly started copy of the
// binary that runs only the named test; everything it needs travels in its
// environment, and everything handed to the spawn is prepared beforehand.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace qm::platform::testing {

// Where the second process finds the first one's temporary root.
inline constexpr const char* kChildRootVariable = "QM_TEST_CHILD_ROOT";
// The id of the process that started the second one: a root variable left in
// a user's own environment names no parent of a plain run, so that run does
// not act as a second process and write into whatever folder it names.
inline constexpr const char* kChildParentVariable = "QM_TEST_CHILD_OF";

// The first process's temporary root when this process was started as its
// second process, or null.
inline const char* childRoot() {
  const char* parent = std::getenv(kChildParentVariable);
  if (parent == nullptr || std::to_string(::getppid()) != parent) return nullptr;
  return std::getenv(kChildRootVariable);
}

// Whether this binary has a test by exactly this "Suite.Name".
inline bool hasTest(std::string_view name) {
  const ::testing::UnitTest* unit = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const ::testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      if (std::string(suite->name()) + "." + suite->GetTestInfo(j)->name() == name) return true;
    }
  }
  return false;
}

// Runs the test `name` ("Suite.Name") of this binary in a new process with
// `vars` added to its environment and waits for it; succeeds when it exited
// with status 0. The name is a plain, existing one, so the filter selects that
// test and no other.
inline ::testing::AssertionResult runTestInChild(
    const std::string& name, std::vector<std::pair<std::string, std::string>> vars) {
  if (name.find_first_of("*?:-") != std::string::npos || !hasTest(name)) {
    return ::testing::AssertionFailure() << "this binary has no test named \"" << name << "\"";
  }
  vars.emplace_back(kChildParentVariable, std::to_string(::getpid()));
  std::vector<std::string> args{"/proc/self/exe", "--gtest_filter=" + name, "--gtest_brief=1"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The runner's own settings (output file, shard, repeat, order) belong to
    // this run: a child following them could write over its report or run
    // nothing at all. A runner may also name the report's file and a marker
    // of an unfinished run, which the child would overwrite and remove.
    if (entry.starts_with("GTEST_") || entry.starts_with("XML_OUTPUT_FILE=") ||
        entry.starts_with("TEST_PREMATURE_EXIT_FILE=")) {
      continue;
    }
    bool replaced = false;
    for (const auto& var : vars) replaced = replaced || entry.starts_with(var.first + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& var : vars) env.push_back(var.first + "=" + var.second);

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Descriptors the test holds (locks, pipes) stay with it.
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return ::testing::AssertionFailure() << "prepare " << name << ": " << std::strerror(rc);
  }
  int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) {
    rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return ::testing::AssertionFailure() << "start " << name << ": " << std::strerror(rc);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return ::testing::AssertionFailure() << "wait for " << name << ": " << std::strerror(errno);
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFEXITED(status)) {
    return ::testing::AssertionFailure() << name << " exited with status " << WEXITSTATUS(status);
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << name << " was ended by signal " << WTERMSIG(status);
  }
  return ::testing::AssertionFailure() << name << " ended with wait status " << status;
}

}  // namespace qm::platform::testing
