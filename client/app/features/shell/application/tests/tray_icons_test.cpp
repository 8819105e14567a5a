/*
 * Checks where the tray icon file comes from: the compiled-in resource, a copy written to a
 * per-user folder, or the file packaged beside the executable. The tests that write files build
 * their own temporary root and point the environment lookup and the executable folder into it.
 * Path resolution is judged by the paths it returns, the bytes on disk, and the events and lines
 * it reports. The last test covers the candidate list alone, which needs no files.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <map>

#include "client/app/features/shell/application/tray_icons.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"

namespace qm::client::shell {
namespace {

// A file that can't be opened reads as empty bytes, so comparing it with known content fails
// instead of stopping the test.
QByteArray bytesOf(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE requires a void function and leaves only this one; the calling test goes on. The
// parent folder is made first because opening a file for writing doesn't create it.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

struct IconFixture {
  QTemporaryDir root;
  std::map<QString, QString> variables;
  QStringList proofs;
  QStringList prints;
  TrayIconPathsContext context;

  IconFixture() {
    // Keeps the fallback folder inside root. LOCALAPPDATA is left unset here, and a test adds it
    // when it wants that folder.
    variables[QStringLiteral("TMPDIR")] = root.filePath(QStringLiteral("tmp"));
    context.env = [this](const QString& name) -> std::optional<QString> {
      const auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    context.executableFolder = root.filePath(QStringLiteral("bin"));
    context.proof = [this](const QString& event, const ShellProofFields&) { proofs.append(event); };
    context.startup = [](const QString&, const std::optional<QString>&,
                         const std::optional<QString>&) {};
    context.print = [this](const QString& line) { prints.append(line); };
  }
};

// The default update state leaves the phase alone to pick the icon.
WindowsShellTrayIconDescriptor descriptorIn(tunnel::TunnelPhase phase) {
  return buildWindowsShellTrayIconDescriptor(
      tunnel::TunnelSnapshot(tunnel::TunnelSnapshot::Fields{.phase = phase}),
      ShellLanguage::english, settings::UpdateRequirementState{});
}

TEST(TrayIconsTest, TheSixBundledIconsLoadAsIcons) {
  for (const char* key :
       {"disconnected", "connecting", "connected", "warning", "action_required", "error"}) {
    SCOPED_TRACE(key);
    const QString path = QLatin1String(kTrayIconResourceRoot) +
                         QStringLiteral("assets/icons/tray_icon_%1.ico").arg(QLatin1String(key));
    QImage image;
    // A failed load ends the test at that key, which the trace names.
    ASSERT_TRUE(image.load(path, "ICO"));
    EXPECT_EQ(image.size(), QSize(32, 32));
  }
}

TEST(TrayIconsTest, TheCopyComesFirstThenThePackagedFile) {
  IconFixture f;
  ASSERT_TRUE(f.root.isValid());
  f.variables[QStringLiteral("LOCALAPPDATA")] = f.root.filePath(QStringLiteral("local"));
  const auto descriptor = descriptorIn(tunnel::TunnelPhase::error);
  const QString packaged =
      f.root.filePath(QStringLiteral("bin/data/ui_assets/assets/icons/tray_icon_error.ico"));
  // This content differs from the resource's, so the byte check below shows that the copy is
  // filled from the resource and not from this file.
  writeFile(packaged, "packaged");
  // An older copy is replaced.
  const QString copy = f.root.filePath(QStringLiteral("local/Quellmark/tray_icon_error.ico"));
  writeFile(copy, "old");

  EXPECT_EQ(resolveTrayIconPaths(descriptor, f.context), (QStringList{copy, packaged}));
  EXPECT_EQ(bytesOf(copy), bytesOf(QLatin1String(kTrayIconResourceRoot) + descriptor.asset));
  EXPECT_EQ(f.proofs, QStringList{QStringLiteral("tray_icon_written")});

  // Without a local data folder the copy goes under the temporary folder.
  f.variables.erase(QStringLiteral("LOCALAPPDATA"));
  // value(0) gives an empty string for an empty list, so a missing copy fails the comparison
  // instead of reading out of range.
  EXPECT_EQ(resolveTrayIconPaths(descriptor, f.context).value(0),
            f.root.filePath(QStringLiteral("tmp/Quellmark/tray_icon_error.ico")));
}

TEST(TrayIconsTest, ALinkedFolderOrFileIsNotWrittenThrough) {
  IconFixture f;
  ASSERT_TRUE(f.root.isValid());
  const QString victim = f.root.filePath(QStringLiteral("victim"));
  writeFile(victim, "kept");
  const auto descriptor = descriptorIn(tunnel::TunnelPhase::connected);

  // The copy's file as a link: no copy, the target untouched.
  f.variables[QStringLiteral("LOCALAPPDATA")] = f.root.filePath(QStringLiteral("local"));
  QDir().mkpath(f.root.filePath(QStringLiteral("local/Quellmark")));
  const QString copy = f.root.filePath(QStringLiteral("local/Quellmark/tray_icon_connected.ico"));
  ASSERT_TRUE(QFile::link(victim, copy));
  // This test writes no packaged file, so refusing the copy leaves nothing to return.
  EXPECT_TRUE(resolveTrayIconPaths(descriptor, f.context).isEmpty());
  EXPECT_EQ(bytesOf(victim), QByteArray("kept"));

  // The copy's folder as a link: no copy at all.
  QDir().mkpath(f.root.filePath(QStringLiteral("elsewhere")));
  QDir().mkpath(f.root.filePath(QStringLiteral("linked")));
  // Only the Quellmark child is a link; its parent is a real folder. Looking at the icon file
  // alone would not reveal this, as no such file exists yet.
  ASSERT_TRUE(QFile::link(f.root.filePath(QStringLiteral("elsewhere")),
                          f.root.filePath(QStringLiteral("linked/Quellmark"))));
  f.variables[QStringLiteral("LOCALAPPDATA")] = f.root.filePath(QStringLiteral("linked"));
  EXPECT_TRUE(resolveTrayIconPaths(descriptor, f.context).isEmpty());
  EXPECT_TRUE(QDir(f.root.filePath(QStringLiteral("elsewhere"))).isEmpty());
  // QStringList(2, x) holds x twice: one failure for the linked file and one for the linked
  // folder.
  EXPECT_EQ(f.proofs, QStringList(2, QStringLiteral("tray_icon_write_failed")));
  EXPECT_EQ(f.prints, QStringList(2, QStringLiteral("[WINDOWS-SHELL] bundled tray icon write "
                                                    "failed: FileSystemException")));
}

TEST(TrayIconsTest, CandidatesDropEmptiesAndRepeats) {
  EXPECT_EQ(
      buildDesktopTrayIconLoadCandidates(std::nullopt, QStringLiteral("/p"), QStringLiteral("/p")),
      QStringList{QStringLiteral("/p")});
  // An empty string is dropped just like an absent one.
  EXPECT_EQ(buildDesktopTrayIconLoadCandidates(QString(), std::nullopt, QStringLiteral("/r")),
            QStringList{QStringLiteral("/r")});
}

}  // namespace
}  // namespace qm::client::shell
