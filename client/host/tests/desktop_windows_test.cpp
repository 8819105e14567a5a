// The stand-in desktop of this machine within one process: its owner-only
// folder, records of live windows, and records that no process serves.

#include "client/host/platform/desktop_windows.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace qm::host::platform {
namespace {

class NullWindow final : public LocalWindow {
 public:
  void deliverMessage(std::uint32_t, std::uint64_t, std::int64_t) override {}
  ShowState placement() const override { return ShowState::maximized; }
  void show(ShowCommand) override {}
  void bringToForeground() override {}
  void receiveLaunch(const QStringList&) override {}
};

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
  return st.st_mode & 07777;
}

// Also in a folder too deep for a socket's path (a long home folder holds
// the window folder when there is no runtime folder).
TEST(LocalDesktopWindowsTest, AWindowIsListedWhileItLivesInAnOwnerOnlyFolder) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  QString deep = root.filePath(QStringLiteral("home"));
  while (QFile::encodeName(deep).size() <= 120) deep += QStringLiteral("/a-long-folder-name");
  for (const QString& dir : {root.filePath(QStringLiteral("desktop/session")), deep}) {
    SCOPED_TRACE(dir.toStdString());  // nothing pre-created
    auto desktop = makeLocalDesktopWindows(dir);
    NullWindow window;
    const WindowHandle handle =
        desktop->createWindow(QStringLiteral("QUELLMARK_CLIENT_WINDOW"), &window);
    ASSERT_FALSE(handle.isEmpty());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(desktop->topLevelWindows(), std::vector<WindowHandle>{handle});
    EXPECT_TRUE(desktop->isWindow(handle));
    EXPECT_EQ(desktop->windowClassName(handle),
              std::optional<QString>(QStringLiteral("QUELLMARK_CLIENT_WINDOW")));
    EXPECT_EQ(desktop->windowProcessId(handle), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(desktop->windowPlacement(handle), std::optional<ShowState>(ShowState::maximized));
    EXPECT_EQ(QFileInfo(desktop->processImagePath(desktop->currentProcessId())).fileName(),
              QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget().section(u'/', -1));

    // Another view of the same desktop reaches the window through its endpoint.
    auto other = makeLocalDesktopWindows(dir);
    EXPECT_TRUE(other->isWindow(handle));
    EXPECT_EQ(other->windowProcessId(handle), static_cast<std::uint32_t>(::getpid()));

    desktop->destroyWindow(handle);
    EXPECT_TRUE(desktop->topLevelWindows().empty());
    EXPECT_FALSE(other->isWindow(handle));
    EXPECT_TRUE(
        QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
  }
}

TEST(LocalDesktopWindowsTest, ARecordNobodyServesIsNoWindow) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString dir = root.filePath(QStringLiteral("desktop"));
  auto desktop = makeLocalDesktopWindows(dir);
  EXPECT_TRUE(desktop->topLevelWindows().empty());  // creates the folder
  {
    // What a crashed client leaves: a record, with or without its socket file.
    QFile record(dir + QStringLiteral("/99999-1.window"));
    ASSERT_TRUE(record.open(QIODevice::WriteOnly));
    record.write(R"({"class":"QUELLMARK_CLIENT_WINDOW","pid":99999})");
  }
  EXPECT_FALSE(desktop->isWindow(QStringLiteral("99999-1")));
  EXPECT_EQ(desktop->windowProcessId(QStringLiteral("99999-1")), 0u);
  EXPECT_FALSE(desktop->windowPlacement(QStringLiteral("99999-1")).has_value());
  EXPECT_FALSE(desktop->postMessage(QStringLiteral("99999-1"), 0xC000, 0, 0));
  // Handles never name paths outside the folder.
  EXPECT_FALSE(desktop->isWindow(QStringLiteral("../x")));
}

TEST(LocalDesktopWindowsTest, AFolderOfAnotherKindIsRefused) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString target = root.filePath(QStringLiteral("real"));
  ASSERT_TRUE(QDir().mkpath(target));
  const QString link = root.filePath(QStringLiteral("link"));
  ASSERT_TRUE(QFile::link(target, link));
  auto viaLink = makeLocalDesktopWindows(link);
  NullWindow window;
  EXPECT_TRUE(viaLink->createWindow(QStringLiteral("QUELLMARK_CLIENT_WINDOW"), &window).isEmpty());
  EXPECT_TRUE(QDir(target).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

  // A folder others may enter, made by someone else (the temporary folder
  // itself, say), is refused and left exactly as it is.
  for (const mode_t mode : {mode_t{0777}, mode_t{01777}, mode_t{0750}}) {
    const QString open = root.filePath(QStringLiteral("open-%1").arg(mode, 0, 8));
    SCOPED_TRACE(open.toStdString());
    ASSERT_TRUE(QDir().mkpath(open));
    ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), mode), 0);
    auto desktop = makeLocalDesktopWindows(open);
    EXPECT_TRUE(
        desktop->createWindow(QStringLiteral("QUELLMARK_CLIENT_WINDOW"), &window).isEmpty());
    EXPECT_TRUE(desktop->topLevelWindows().empty());
    EXPECT_EQ(modeOf(open), mode);
    EXPECT_TRUE(
        QDir(open).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
  }
}

TEST(LocalDesktopWindowsTest, RegisteredMessagesTakeTheSameIdEverywhere) {
  const std::uint32_t id = registeredMessageId(QStringLiteral("Quellmark.ManualReopen.v1"));
  EXPECT_GE(id, 0xC000u);
  EXPECT_LE(id, 0xFFFFu);
  QTemporaryDir root;
  auto desktop = makeLocalDesktopWindows(root.path());
  EXPECT_EQ(desktop->registerWindowMessage(QStringLiteral("Quellmark.ManualReopen.v1")), id);
  EXPECT_NE(registeredMessageId(QStringLiteral("quellmark.manualreopen.v1")), id);
}

}  // namespace
}  // namespace qm::host::platform
