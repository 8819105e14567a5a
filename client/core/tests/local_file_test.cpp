// The small local file reader: only a regular file with the expected owner
// and mode, within its size, is read; a FIFO never holds the caller.

#include "client/core/local_file.hpp"
#include "client/core/own_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace qm::client {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder and removes it with its contents at scope end. If the folder cannot
// be made, path stays empty, which tests check before building paths on it.
struct TempFolder {
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl holds
    // the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "qm-local-file-XXXXXX").native();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code form reports failure without throwing, which matters inside a destructor.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(ReadSmallLocalFileTest, ReadsOnlyWhatPassesItsChecks) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const auto file = [&](const char* name, const std::string& text, int mode) {
    const fs::path p = folder.path / name;
    // The stream is a temporary, so the text is flushed and the file closed before the mode is set
    // on the next line.
    std::ofstream(p) << text;
    // Setting the mode explicitly keeps the result independent of the process umask.
    fs::permissions(p, fs::perms(mode));
    return p;
  };
  const fs::path plain = file("plain", "hello", 0600);
  const fs::path shared = file("shared", "hello", 0664);
  const fs::path big = file("big", std::string(5000, 'x'), 0600);
  const fs::path link = folder.path / "link";
  fs::create_symlink(plain, link);
  const fs::path fifo = folder.path / "fifo";
  // Opening a FIFO to read normally blocks until a writer appears. None ever does here, so a
  // reader that waited would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  LocalFileRules small;
  small.maxBytes = 4096;
  LocalFileRules lenient = small;
  // The shared file has mode 0664, so its group may write to it. The same file is read under these
  // rules and refused under the strict ones, which shows that the flag decides.
  lenient.refuseWritableByOthers = false;
  const struct {
    fs::path path;
    LocalFileRules rules;
    // Empty means the read has to succeed and give "hello".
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
  // Only the superuser may give a file away, so without that right the case cannot be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs the superuser";
  TempFolder folder;
  const fs::path p = folder.path / "theirs";
  std::ofstream(p) << "x";
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  EXPECT_EQ(readSmallLocalFile(p).error(), LocalFileError::wrongOwner);
}

TEST(OwnFileTest, WritesOwnerOnlyIntoAFolderItMakesOwnerOnly) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path own = folder.path / "own";
  const fs::path path = own / "pending.json";
  EXPECT_EQ(ownFolderKind(own), OwnFolderKind::absent);

  ASSERT_TRUE(writeOwnFile(path, "first, longer"));
  // A shorter text over a longer one shows that the old content is cut. Without that, the file
  // would read "second longer".
  ASSERT_TRUE(writeOwnFile(path, "second"));
  EXPECT_EQ(ownFolderKind(own), OwnFolderKind::own);
  // The mask keeps only the nine read, write and execute bits, so special mode bits cannot upset
  // the comparison.
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const LocalFileRead read = readOwnFile(path, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "second");

  // An existing folder of its own is kept owner-only.
  fs::permissions(own, fs::perms(0755));
  // The folder was just loosened to 0755, and this write has to bring it back to 0700.
  ASSERT_TRUE(writeOwnFile(path, "third"));
  EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(OwnFileTest, NeverGoesThroughALinkOrIntoAnotherName) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path real = folder.path / "real";
  fs::create_directory(real);
  std::ofstream(real / "pending.json") << "planted";
  // With an owner-only mode on the target, the refusals below come from the links and not from its
  // permissions.
  fs::permissions(real / "pending.json", fs::perms(0600));

  // A linked folder: neither written nor read through.
  const fs::path linked = folder.path / "linked";
  fs::create_directory_symlink(real, linked);
  EXPECT_EQ(ownFolderKind(linked), OwnFolderKind::foreign);
  // The folder is judged before the file, so a good file behind a linked folder is still refused.
  EXPECT_EQ(writeOwnFile(linked / "pending.json", "new").error, OwnFileWriteError::folderRefused);
  // Reading through the linked folder reports the file as missing, not as a separate kind of
  // refusal.
  EXPECT_EQ(readOwnFile(linked / "pending.json", {}).error(), LocalFileError::missing);

  // A linked file: not opened.
  fs::create_symlink(real / "pending.json", real / "link.json");
  const OwnFileWrite throughLink = writeOwnFile(real / "link.json", "new");
  EXPECT_EQ(throughLink.error, OwnFileWriteError::notOpened);
  // When the open itself fails, the system's error number is handed on so the caller can report
  // the cause.
  EXPECT_NE(throughLink.errorNumber, 0);

  const LocalFileRead untouched = readOwnFile(real / "pending.json", {});
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, "planted");

  // A FIFO: not held open waiting for a reader.
  ASSERT_EQ(::mkfifo((real / "fifo.json").c_str(), 0600), 0);
  // Opening a FIFO to write would normally wait for a reader, so the call has to fail at once.
  EXPECT_EQ(writeOwnFile(real / "fifo.json", "new").error, OwnFileWriteError::notOpened);

  // A second name of another file: the bytes do not land in it.
  fs::create_hard_link(real / "pending.json", real / "second.json");
  // A hard link is a regular file with the right owner and mode, so those checks alone would let
  // it pass. Both names share one file, and writing through one would change the other.
  EXPECT_EQ(writeOwnFile(real / "second.json", "new").error, OwnFileWriteError::notOwnRegular);
  const LocalFileRead other = readOwnFile(real / "pending.json", {});
  ASSERT_TRUE(other);
  EXPECT_NE(*other, "new");
}

TEST(OwnFileTest, AFolderInTheWayThatIsNotAFolderIsForeign) {
  TempFolder folder;
  ASSERT_FALSE(folder.path.empty());
  const fs::path file = folder.path / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(ownFolderKind(file), OwnFolderKind::foreign);
  EXPECT_EQ(writeOwnFile(file / "pending.json", "new").error, OwnFileWriteError::folderRefused);
  // A bare file name has no folder part, so the current folder stands in for the empty path.
  EXPECT_EQ(ownFileFolder("pending.json"), fs::path("."));
  EXPECT_EQ(ownFileFolder("/a/b/pending.json"), fs::path("/a/b"));
}

}  // namespace
}  // namespace qm::client
