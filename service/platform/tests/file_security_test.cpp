/*
 * Checks the host implementation of file security, which presents POSIX mode bits as Windows-style
 * owners and access lists and turns such lists back into modes. The tests hand it one shared set
 * of trustees, build the expected lists from that same set, and compare against chmod and stat on
 * real files in a temporary folder. The later tests cover links, missing objects, exclusive
 * creation, folders, renaming and removal.
 */
#include "service/platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

using testing::TempDir;

// Owner bits are reported as one entry for each of these. The lists are compared whole, so the
// order here matters too.
const std::vector<std::string> kTrustees = {"S-1-5-18", "S-1-5-32-544", "S-1-5-80-1-2-3-4-5"};

// Gives every trustee the same allow mask; `inherit` fills both trailing flags of the entry
// together.
std::vector<Ace> trio(std::uint32_t mask, bool inherit) {
  std::vector<Ace> out;
  for (const auto& sid : kTrustees)
    out.push_back(Ace{AceKind::AccessAllowed, sid, mask, inherit, inherit});
  return out;
}

TEST(HostFileSecurity, ReportsModeBitsAsAccessEntries) {
  TempDir dir;
  auto fs = makeHostFileSecurity(kTrustees);
  struct Case {
    mode_t mode;
    std::vector<Ace> want;
  };
  // The file is expected to belong to the process's effective group, so with gid 1000 the group
  // entry names S-1-22-2-1000.
  std::string group = "S-1-22-2-" + std::to_string(::getegid());
  // The execute bit adds nothing for a file, so 0700 and 0600 give the same list. Mode 0000 gives
  // a list that is present but empty, which is not the same as a null one. A group or other bit
  // adds a fourth entry after the trio: 0640 adds the group with read, 0602 adds S-1-1-0
  // (everyone) with write.
  const Case cases[] = {
      {0600, trio(access::kFileAllAccess, false)},
      {0700, trio(access::kFileAllAccess, false)},
      {0400, trio(access::kFileGenericRead, false)},
      {0000, {}},
      {0640,
       [&] {
         auto v = trio(access::kFileAllAccess, false);
         v.push_back(Ace{AceKind::AccessAllowed, group, access::kFileGenericRead});
         return v;
       }()},
      {0602,
       [&] {
         auto v = trio(access::kFileAllAccess, false);
         v.push_back(Ace{AceKind::AccessAllowed, "S-1-1-0", access::kFileGenericWrite});
         return v;
       }()},
  };
  auto path = dir.path() / "f";
  std::ofstream(path) << "x";
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Asking only for kReadControl has to succeed even at mode 0000, where the mode grants no
    // access to the data.
    auto h = fs->open(path, access::kReadControl);
    ASSERT_TRUE(h) << h.error().text();
    auto sd = (*h)->security();
    ASSERT_TRUE(sd);
    EXPECT_EQ(sd->owner, "S-1-5-18") << "the service's own account stands for LocalSystem";
    EXPECT_TRUE(sd->daclPresent && sd->daclProtected && !sd->daclNull);
    EXPECT_EQ(sd->dacl, c.want) << std::oct << c.mode;
  }
}

TEST(HostFileSecurity, SetSecurityMapsGrantsToModeBits) {
  TempDir dir;
  auto fs = makeHostFileSecurity(kTrustees);
  auto file = dir.path() / "f";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0666);
  auto sub = dir.path() / "d";
  ::mkdir(sub.c_str(), 0755);

  struct Case {
    std::filesystem::path path;
    std::uint32_t mask;
    mode_t want;
  };
  // The same kGenericAll becomes 0600 on a file but 0700 on a folder, which cannot be entered
  // without its execute bit.
  for (const Case& c : {Case{file, access::kGenericAll, 0600}, Case{sub, access::kGenericAll, 0700},
                        Case{file, access::kFileAllAccess, 0600}}) {
    auto h = fs->open(c.path, access::kWriteDac | access::kWriteOwner);
    ASSERT_TRUE(h);
    ASSERT_TRUE((*h)->setSecurity(kLocalSystemSid, trio(c.mask, false)));
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }

  auto h = fs->open(file, access::kWriteOwner);
  ASSERT_TRUE(h);
  // The access list is one the loop above had accepted, so the refusal comes from the owner alone.
  auto bad = (*h)->setSecurity("S-1-5-21-1-2-3-1001", trio(access::kGenericAll, false));
  ASSERT_FALSE(bad);
  EXPECT_EQ(systemErrorCode(bad.error()), winerr::kInvalidOwner);
  // One entry that has no counterpart in mode bits is enough to refuse the whole list; the other
  // two trustees are still plain grants.
  auto deny = trio(access::kGenericAll, false);
  deny[0].kind = AceKind::AccessDenied;
  EXPECT_FALSE((*h)->setSecurity(kLocalSystemSid, deny));
  auto stranger = trio(access::kGenericAll, false);
  stranger.push_back(Ace{AceKind::AccessAllowed, "S-1-5-32-545", access::kFileGenericRead});
  EXPECT_FALSE((*h)->setSecurity(kLocalSystemSid, stranger)) << "Users cannot be represented";
}

TEST(HostFileSecurity, OpensLinksThemselvesAndReportsMissingObjects) {
  TempDir dir;
  auto fs = makeHostFileSecurity(kTrustees);
  auto target = dir.path() / "target";
  std::ofstream(target) << "secret";
  auto link = dir.path() / "link";
  std::filesystem::create_symlink(target, link);

  auto h = fs->open(link, access::kGenericRead);
  ASSERT_TRUE(h);
  // Had open followed the link, this handle would be on `target`, and the answer would be false as
  // it is for `plain`.
  EXPECT_TRUE((*h)->isReparsePoint());
  auto plain = fs->open(target, access::kGenericRead);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->isReparsePoint());
  EXPECT_EQ(*(*plain)->readAll(), "secret");

  auto missing = fs->open(dir.path() / "nope", access::kGenericRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(systemErrorCode(missing.error()), winerr::kFileNotFound);
}

TEST(HostFileSecurity, CreatesExclusivelyAndBuildsOwnerOnlyFolders) {
  TempDir dir;
  auto fs = makeHostFileSecurity(kTrustees);
  auto deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(fs->createDirectories(deep));
  ASSERT_TRUE(fs->createDirectories(deep)) << "existing folders are fine";
  // Each level created on the way must be owner-only, not just the deepest. The 07777 mask keeps
  // the set-id and sticky bits in the comparison.
  for (const auto& p : {dir.path() / "a", dir.path() / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }

  auto file = deep / "x";
  auto h = fs->createExclusive(file);
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->write("hello"));
  ASSERT_TRUE((*h)->sync());
  ASSERT_TRUE((*h)->close());
  EXPECT_FALSE(fs->createExclusive(file)) << "an existing name is never reused";
  // An existing folder in the path is accepted, but a plain file there must make the call fail.
  std::ofstream(deep / "file-in-the-way") << "";
  EXPECT_FALSE(fs->createDirectories(deep / "file-in-the-way" / "sub"));

  ASSERT_TRUE(fs->rename(file, deep / "y"));
  EXPECT_FALSE(std::filesystem::exists(file));
  ASSERT_TRUE(fs->remove(deep / "y"));
  // Removing a name that is already gone is an error the caller can recognise, not a silent
  // success.
  EXPECT_TRUE(isNotFound(fs->remove(deep / "y").error()));
}

}  // namespace
}  // namespace qm::platform
