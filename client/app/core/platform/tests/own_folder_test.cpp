// Reaching a folder of this user's below folders another account may share.

#include "client/app/core/platform/own_folder.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace qm::client::platform {
namespace {

// Owner given to planted entries by number alone; what the test needs is that it differs from
// root, which is the user running that part.
constexpr uid_t kOtherAccount = 61734;

// Turns openOwnFolder's descriptor into yes or no and closes it, so repeated calls leak none. The
// call is not a mere question: it can make the folder, which the first test relies on.
bool opens(const QString& path) {
  const int fd = openOwnFolder(path);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(OwnFolderTest, MadeOwnerOnlyBelowAStickySharedFolder) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString shared = root.filePath(QStringLiteral("shared"));
  ASSERT_TRUE(QDir().mkdir(shared));
  // The mode is set by chmod because the one mkdir gives depends on the umask.
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  const QString folder = shared + QStringLiteral("/Quellmark/ShellProof");
  ASSERT_TRUE(opens(folder));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
  // The mask drops the file type bits but keeps the sticky and set-id bits, so none of these may
  // be carried over from the parent.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(opens(folder)) << "an existing folder of ours opens again";
}

// What another account could have planted on the way: each is refused, and
// nothing is made through it.
TEST(OwnFolderTest, AnotherAccountsLinkOrFolderOnTheWayIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString shared = root.filePath(QStringLiteral("shared"));
  const QString victim = root.filePath(QStringLiteral("victim"));
  ASSERT_TRUE(QDir().mkdir(shared) && QDir().mkdir(victim));
  ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  const auto give = [](const QString& path) {
    // lchown changes the link itself. Following it would give away the victim folder and leave the
    // link ours, so the case would test nothing.
    return ::lchown(QFile::encodeName(path).constData(), kOtherAccount, kOtherAccount) == 0;
  };
  struct Case {
    const char* name;
    std::function<bool(const QString& planted)> plant;
  };
  const Case cases[] = {
      {"another account's link",
       [&](const QString& p) { return QFile::link(victim, p) && give(p); }},
      {"another account's folder", [&](const QString& p) { return QDir().mkdir(p) && give(p); }},
      {"our folder open to everyone's writes",
       [&](const QString& p) {
         return QDir().mkdir(p) && ::chmod(QFile::encodeName(p).constData(), 0777) == 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh number per case keeps an earlier planted entry from making the next mkdir or link
    // fail.
    const QString planted = shared + QStringLiteral("/Quellmark") + QString::number(++n);
    ASSERT_TRUE(c.plant(planted));
    // The planted entry is tried first as a step on the way, then as the folder asked for.
    EXPECT_FALSE(opens(planted + QStringLiteral("/ShellProof")));
    EXPECT_FALSE(opens(planted));
  }
  // A folder made through the planted link would show up here. This has to come before our own
  // link is used below, since that puts a folder into the same victim.
  EXPECT_TRUE(QDir(victim).isEmpty());
  // Our own link is followed on the way, but never taken as the folder.
  const QString ours = shared + QStringLiteral("/ours");
  ASSERT_TRUE(QFile::link(victim, ours));
  EXPECT_TRUE(opens(ours + QStringLiteral("/inside")));
  EXPECT_FALSE(opens(ours));
}

}  // namespace
}  // namespace qm::client::platform
