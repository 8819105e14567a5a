// The machine-scope data protector over the protected-file layer.
#include "service/contracts/data_protector.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/contracts/protected_files.hpp"
#include "service/contracts/tests/test_files.hpp"

namespace qm::contracts {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;

TEST(MachineKeyDataProtector, SealsForThisMachineOnly) {
  TempDir dir;
  // Nothing of the key's folder exists yet, as on a fresh install.
  const auto keyFile = dir.root() / "ProgramData" / "Quellmark" / "simulation" / "machine.key";
  MachineKeyDataProtector protector(keyFile);
  const std::string secret = "awg private key material";
  auto blob = protector.Protect(secret);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(blob->find(secret), std::string::npos);
  EXPECT_EQ((*blob)[0], '\x01');
  // 1 + 12 + 24 + 16 = 53 bytes: sealing adds a version, a nonce and a tag but no padding.
  EXPECT_EQ(blob->size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  // Checks simulation, Quellmark and ProgramData, stopping before the temporary root, which the
  // protector did not create.
  for (auto p = keyFile.parent_path(); p != dir.root(); p = p.parent_path()) {
    EXPECT_EQ(modeOf(p), 0700u) << p;
  }
  EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);

  // Another protector over the same key file opens it; the key is made once.
  const std::string key = readFile(keyFile);
  MachineKeyDataProtector again(keyFile);
  auto plain = again.Unprotect(*blob);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, secret);
  EXPECT_EQ(readFile(keyFile), key);
  EXPECT_NE(*again.Protect(secret), *blob);  // a fresh nonce each time

  // Damage anywhere, or another machine's key, is refused.
  for (std::size_t i : {std::size_t{0}, std::size_t{5}, blob->size() / 2, blob->size() - 1}) {
    std::string damaged = *blob;
    // In the 53-byte blob, index 0 is the version byte, 5 lies in the nonce, 26 in the ciphertext
    // and 52 is the last byte of the tag; one flipped bit in each must be enough.
    damaged[i] = static_cast<char>(damaged[i] ^ 1);
    EXPECT_FALSE(protector.Unprotect(damaged)) << i;
  }
  // A different key path plays the other machine, since the key file is what ties a blob to its
  // machine.
  MachineKeyDataProtector otherMachine(dir.root() / "other" / "machine.key");
  EXPECT_FALSE(otherMachine.Unprotect(*blob));
  EXPECT_FALSE(protector.Protect(""));
  EXPECT_FALSE(protector.Unprotect(""));
}

// Each case starts from a valid key and changes one property, so the refusal can be put down to
// that property.
TEST(MachineKeyDataProtector, RefusesAKeyFileThatIsNotProtected) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& key)> spoil;
  };
  const Case cases[] = {
      {"others may read it", [](auto& k) { ::chmod(k.c_str(), 0644); }},
      {"a link to a key elsewhere",
       [](auto& k) {
         // The key moves to the temporary root with content and mode intact, so the link is the
         // one thing left to refuse.
         std::filesystem::rename(k, k.parent_path().parent_path() / "moved.key");
         std::filesystem::create_symlink(k.parent_path().parent_path() / "moved.key", k);
       }},
      {"a named pipe",
       [](auto& k) {
         std::filesystem::remove(k);
         // Mode 0600 is right for a key, leaving the file type as the reason. A read that waited
         // for a writer would hang the test here.
         ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const auto keyFile = dir.root() / "sim" / "machine.key";
    ASSERT_TRUE(AtomicWriter().WriteFile(keyFile, std::string(32, 'k'), 0600));
    tc.spoil(keyFile);
    // A new protector for each case has no key in memory yet and must go to the file.
    auto blob = MachineKeyDataProtector(keyFile).Protect("x");
    ASSERT_FALSE(blob);
    EXPECT_TRUE(is(blob.error(), errProtectedPathNotTrusted())) << blob.error().text();
  }
}

// The state folder that holds the simulation replaced by a link, even one
// this very account made: a key there is not read and none is made there.
TEST(MachineKeyDataProtector, NeitherReadsNorMakesAKeyThroughALinkedStateFolder) {
  // One pass covers reading an existing key through the link, the other covers creating one.
  for (const bool keyThere : {true, false}) {
    SCOPED_TRACE(keyThere ? "a key there" : "no key yet");
    TempDir dir;
    const auto elsewhere = dir.root() / "elsewhere";
    const auto state = dir.root() / "Quellmark";
    if (keyThere) {
      ASSERT_TRUE(AtomicWriter().WriteFile(elsewhere / "simulation" / "machine.key",
                                           std::string(32, 'k'), 0600));
    } else {
      ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
    }
    // Owner-only mode keeps permissions from being the reason for refusal.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), state.c_str()), 0);
    const auto keyFile = state / "simulation" / "machine.key";

    auto blob = MachineKeyDataProtector(keyFile).Protect("x");
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().text().find(state.native() + " is a link"), std::string::npos)
        << blob.error().text();
    EXPECT_EQ(std::filesystem::exists(elsewhere / "simulation"), keyThere) << "nothing was made";
  }
}

// The five-byte file is written in the protected form, so the trusted read accepts it and the
// length check against 32 bytes is what fails.
TEST(MachineKeyDataProtector, RefusesAKeyOfTheWrongSize) {
  TempDir dir;
  const auto keyFile = dir.root() / "machine.key";
  ASSERT_TRUE(AtomicWriter().WriteFile(keyFile, "short", 0600));
  auto blob = MachineKeyDataProtector(keyFile).Protect("x");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().text(), "data protector: machine key has the wrong size");
}

}  // namespace
}  // namespace qm::contracts
