// Host implementations of the protected storage: the machine-scope
// protector, the atomic writer and the trusted read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using testing::TempDir;

// Permission bits of the path itself: lstat does not follow a link, and the mask drops the file
// type. A failed lstat is recorded as a test failure and gives 0.
std::uint32_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(MachineKeyDataProtector, SealsForThisMachineOnly) {
  TempDir dir;
  const auto keyFile = dir.path() / "machine.key";
  MachineKeyDataProtector protector(keyFile);
  const std::string secret = "awg private key material";
  auto blob = protector.Protect(secret);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find(secret), std::string::npos);
  EXPECT_EQ((*blob)[0], '\x01');
  // Sealing adds a fixed 29 bytes whatever the input: the 24 bytes of this secret become 53.
  EXPECT_EQ(blob->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);

  // Another protector over the same key file opens it; the key is made once.
  const std::string key = testing::readFile(keyFile.string());
  MachineKeyDataProtector again(keyFile);
  auto plain = again.Unprotect(*blob);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, secret);
  EXPECT_EQ(testing::readFile(keyFile.string()), key);
  EXPECT_NE(*again.Protect(secret), *blob);  // a fresh nonce each time

  // Damage anywhere, or another machine's key, is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, blob->size() / 2, blob->size() - 1}) {
    std::string damaged = *blob;
    damaged[i] = static_cast<char>(damaged[i] ^ 1);
    EXPECT_FALSE(protector.Unprotect(damaged)) << i;
  }
  // Nothing has been written at this path, so the protector cannot come to hold the key that
  // sealed the blob.
  MachineKeyDataProtector otherMachine(dir.path() / "other.key");
  EXPECT_FALSE(otherMachine.Unprotect(*blob));
  // Empty input is an error in both directions, not an empty blob or an empty secret.
  EXPECT_FALSE(protector.Protect(""));
  EXPECT_FALSE(protector.Unprotect(""));
}

TEST(MachineKeyDataProtector, RefusesAKeyFileOthersCanRead) {
  TempDir dir;
  const auto keyFile = dir.path() / "machine.key";
  // The file has the 32 bytes of a generated key, so its length gives no reason to refuse it and
  // the mode set next is what counts.
  testing::writeFile(keyFile.string(), std::string(32, 'k'));
  ::chmod(keyFile.c_str(), 0644);
  auto blob = MachineKeyDataProtector(keyFile).Protect("x");
  ASSERT_FALSE(blob);
  EXPECT_TRUE(is(blob.error(), errProtectedPathNotTrusted()));
}

TEST(PosixAtomicWriter, WritesOwnerOnlyAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The state directory does not exist yet; the writer has to create it, and the mode check below
  // expects it to be closed to everyone but the owner.
  const auto target = dir.path() / "state" / "state.db";
  PosixAtomicWriter writer;
  ASSERT_TRUE(writer.WriteFile(target, "first", 0600));
  // Asks for 0644 on purpose: the file must still end up as 0600, so the requested mode cannot
  // open it to others.
  ASSERT_TRUE(writer.WriteFile(target, "second", 0644));
  EXPECT_EQ(testing::readFile(target.string()), "second");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(target.parent_path()), 0700u);
  // One entry means the target alone, with no temporary file left from either write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1);
}

TEST(PosixAtomicWriter, FailuresNameTheStepAndKeepTheOldFile) {
  TempDir dir;
  PosixAtomicWriter writer;
  testing::writeFile((dir.path() / "plain-file").string(), "x");
  // The parent of the target is a regular file, so creating the directory fails before anything is
  // written.
  auto st = writer.WriteFile(dir.path() / "plain-file" / "state.db", "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("create config directory: ")) << st.error().text();

  // A directory in the target's place: the rename fails, the temporary goes.
  std::filesystem::create_directories(dir.path() / "taken" / "state.db" / "inside");
  st = writer.WriteFile(dir.path() / "taken" / "state.db", "new", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("rename temp config: ")) << st.error().text();
  // Only the state.db directory remains, which shows that the temporary file was removed after the
  // failed rename.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "taken"), {}), 1);
}

TEST(ReadProtectedFile, TrustsOnlyOwnerOnlyFilesThatAreNoLinks) {
  struct Case {
    const char* name;
    // Alters a correctly written file or its directory, so that each case departs from the trusted
    // state in one respect.
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> spoil;
    std::string want;  // "" reads the file; else the refusal's text
    bool notExist = false;
  };
  // Modes 0640 and 0711 show that any group or other permission is enough for refusal, even the
  // bare right to pass through a directory. Giving a file to another owner normally needs root, so
  // that case depends on the user running the tests; its ASSERT leaves only the lambda, not the
  // test.
  const Case cases[] = {
      {"protected", [](auto&, auto&) {}, ""},
      {"missing file", [](auto&, auto& f) { std::filesystem::remove(f); }, "", true},
      {"missing directory", [](auto& d, auto&) { std::filesystem::remove_all(d); }, "", true},
      {"file open to the group", [](auto&, auto& f) { ::chmod(f.c_str(), 0640); },
       "protected path is not trusted: access list is not protected"},
      {"directory open to others", [](auto& d, auto&) { ::chmod(d.c_str(), 0711); },
       "protected path is not trusted: access list is not protected"},
      {"file of another owner",
       [](auto&, auto& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
       "protected path is not trusted: owner is not trusted"},
      {"file is a link",
       [](auto& d, auto& f) {
         // The real file keeps its owner and its 0600 mode, so being a link is the only ground for
         // refusal.
         std::filesystem::rename(f, d / "real.db");
         std::filesystem::create_symlink(d / "real.db", f);
       },
       "protected path is not trusted: is a reparse point"},
      {"directory is a link",
       [](auto& d, auto&) {
         // Here state.db itself is a regular file and the link is one level up, so the directory
         // has to be examined as well as the file.
         std::filesystem::rename(d, d.string() + "-real");
         std::filesystem::create_directory_symlink(d.string() + "-real", d);
       },
       "protected path is not trusted: is a reparse point"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    // A directory below the temporary root, so the writer creates it with its own mode and a case
    // can delete or rename it without disturbing the root.
    const auto dir = root.path() / "Quellmark";
    const auto file = dir / "state.db";
    ASSERT_TRUE(PosixAtomicWriter().WriteFile(file, "content", 0600));
    tc.spoil(dir, file);
    auto read = readProtectedFile(file);
    // An empty want alone is ambiguous, since the missing-file cases leave it empty too; notExist
    // separates them.
    if (tc.want.empty() && !tc.notExist) {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(*read, "content");
    } else if (tc.notExist) {
      ASSERT_FALSE(read);
      // Absence is a different error from distrust, so a caller can tell a state that was never
      // written from one it must not read.
      EXPECT_TRUE(is(read.error(), errNotExist())) << read.error().text();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), tc.want);
      EXPECT_TRUE(is(read.error(), errProtectedPathNotTrusted()));
    }
  }
}

}  // namespace
}  // namespace qm::tunnel
