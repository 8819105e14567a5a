// The temporary folders every test program runs in (common/testing).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/testing/temp_dir.hpp"

namespace qm::test_support {
namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(ProgramTempFoldersTest, AProgramWorksInFoldersOfItsOwnAndLeavesNoneBehindEvenAfterACrash) {
  // This program's own, made by its main.
  const fs::path tmp = env("TMPDIR");
  EXPECT_EQ(tmp.filename(), "tmp");
  EXPECT_EQ(
      tmp.parent_path().filename().native().rfind("qm-test-" + std::to_string(::getpid()) + "-", 0),
      0u)
      << tmp;
  EXPECT_EQ(env("TMP"), tmp.native());
  EXPECT_EQ(env("XDG_RUNTIME_DIR"), (tmp.parent_path() / "runtime").native());

  // A program that ends without unwinding keeps its folders...
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto* folders = new ProgramTempFolders("qm-crash-probe");
    const std::string root = folders->root().native() + "\n";
    [[maybe_unused]] const auto n = ::write(channel[1], root.data(), root.size());
    ::_exit(3);
  }
  ::close(channel[1]);
  std::string root;
  char c = 0;
  while (::read(channel[0], &c, 1) == 1 && c != '\n') root += c;
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(fs::exists(fs::path(root) / "runtime"));
  EXPECT_EQ(fs::path(root).parent_path(), tmp);

  // ...until the next program of the same kind starts, which removes them,
  // and gives the environment back when it ends.
  {
    const ProgramTempFolders next("qm-crash-probe");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(fs::path(env("TMPDIR")), next.root() / "tmp");
  }
  EXPECT_EQ(fs::path(env("TMPDIR")), tmp);
}

TEST(ProgramTempFoldersTest, LeftoverRemovalTakesOnlyFoldersOfItsOwnAccount) {
  // A process that has ended names the leftovers.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  int status = 0;
  ::waitpid(gone, &status, 0);
  const TempDir keep("qm-keep");
  ASSERT_FALSE(keep.path().empty());
  const fs::path base = fs::path(env("TMPDIR"));
  const std::string head = "qm-owner-probe-" + std::to_string(gone) + "-";

  // Another account's folder (only a test running as root can make one) and
  // entries that are not folders at all stay where they are.
  const fs::path others = base / (head + "others");
  const fs::path file = base / (head + "file");
  const fs::path link = base / (head + "link");
  fs::create_directory(others);
  fs::create_directory(others / "inside");
  const bool othersOwned = ::getuid() == 0 && ::chown(others.c_str(), 65534, 65534) == 0;
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  fs::create_directory_symlink(keep.path(), link);
  fs::create_directory(keep.path() / "content");

  { const ProgramTempFolders next("qm-owner-probe"); }

  if (othersOwned) {
    EXPECT_TRUE(fs::exists(others / "inside"));
  }
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(keep.path() / "content"));
  std::error_code ec;
  fs::remove_all(others, ec);
  fs::remove(file, ec);
  fs::remove(link, ec);
}

}  // namespace
}  // namespace qm::test_support
