// The small local file reader: only a regular file with the expected owner
// and mode, within its size, is read; a FIFO never holds the caller.

#include "client/core/local_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qm::client {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "qm-local-file-XXXXXX").native();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(ReadSmallLocalFileTest, ReadsOnlyWhatPassesItsChecks) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const auto file = [&](const char* name, const std::string& text, int mode) {
    const fs::path p = folder.path / name;
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms(mode));
    return p;
  };
  const fs::path plain = file("plain", "hello", 0600);
  const fs::path shared = file("shared", "hello", 0664);
  const fs::path big = file("big", std::string(5000, 'x'), 0600);
  const fs::path link = folder.path / "link";
  fs::create_symlink(plain, link);
  const fs::path fifo = folder.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  LocalFileRules small;
  small.maxBytes = 4096;
  LocalFileRules lenient = small;
  lenient.refuseWritableByOthers = false;
  const struct {
    fs::path path;
    LocalFileRules rules;
    std::optional<LocalFileError> error;
  } cases[] = {
      {plain, small, std::nullopt},
      {shared, lenient, std::nullopt},
      {folder.path / "absent", small, LocalFileError::missing},
      {link, small, LocalFileError::notRegular},
      {fifo, small, LocalFileError::notRegular},
      {folder.path, small, LocalFileError::notRegular},
      {shared, small, LocalFileError::openToOthers},
      {big, small, LocalFileError::tooLarge},
  };
  for (const auto& c : cases) {
    const auto got = readSmallLocalFile(c.path, c.rules);
    if (c.error) {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error(), *c.error) << c.path << ": " << localFileErrorName(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << localFileErrorName(got.error());
      EXPECT_EQ(*got, "hello");
    }
  }
}

TEST(ReadSmallLocalFileTest, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs the superuser";
  TempFolder folder;
  const fs::path p = folder.path / "theirs";
  std::ofstream(p) << "x";
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(readSmallLocalFile(p).error(), LocalFileError::wrongOwner);
}

}  // namespace
}  // namespace qm::client
