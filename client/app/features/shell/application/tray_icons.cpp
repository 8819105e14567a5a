/*
 * Turns a tray icon descriptor into a list of files the native tray can try in turn.
 * resolveTrayIconPaths reads the bundled icon, has writeIconCopy place it in the per-user folder,
 * then looks for a packaged file and one under the current directory. Failures on the writing path
 * are thrown as exceptions and end in one handler, which reports them and lets the two lookups go
 * on. The result can therefore be shorter than three entries, or empty.
 */
#include "client/app/features/shell/application/tray_icons.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/app/core/platform/local_app_data.hpp"
#include "client/app/core/platform/own_folder.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::shell {

namespace {

class TrayIconFileException : public ClientException {
 public:
  using ClientException::ClientException;
  QString typeName() const override { return QStringLiteral("FileSystemException"); }
};

QByteArray readBundledIcon(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw TrayIconFileException(QStringLiteral("Bundled tray icon missing: ") + path);
  }
  return file.readAll();
}

// The copy goes into a folder of this user's, reached so that no other
// account's link or folder on the way can steer the write; the file is
// written beside its place and renamed over it, never through a link.
QString writeIconCopy(const QString& folder, const QString& fileName, const QByteArray& bytes) {
  // The steps below work relative to this descriptor, so they stay in the folder that was opened
  // even if its path is later made to point elsewhere.
  const int dirFd = platform::openOwnFolder(folder);
  if (dirFd < 0) {
    throw TrayIconFileException(QStringLiteral("Tray icon folder refused: ") + folder);
  }
  const QString path = QDir(folder).filePath(fileName);
  const QByteArray name = QFile::encodeName(fileName);
  // The process id keeps two running processes off each other's temporary file. A leftover of the
  // same name is removed first, because the exclusive create below fails when the name exists.
  const QByteArray temporary = name + ".tmp-" + QByteArray::number(::getpid());
  ::unlinkat(dirFd, temporary.constData(), 0);
  const int fd = ::openat(dirFd, temporary.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  qsizetype done = 0;
  // A write may take only part of the data: if 3000 of 8000 bytes go out, the next call starts at
  // offset 3000 with 5000 left. An interrupted call is repeated, while any other error or a zero
  // count ends the loop as a failure.
  while (written && done < bytes.size()) {
    const auto n =
        ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += n;
  }
  if (fd >= 0) written = ::fsync(fd) == 0 && ::close(fd) == 0 && written;
  // A link in the copy's place is refused rather than replaced.
  struct stat existing {};
  if (written && ::fstatat(dirFd, name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(existing.st_mode)) {
    ::unlinkat(dirFd, temporary.constData(), 0);
    ::close(dirFd);
    throw TrayIconFileException(QStringLiteral("Tray icon copy is a link: ") + path);
  }
  // Both names are in the same folder, so the rename swaps the file in one step and a reader finds
  // either the old icon or the complete new one.
  written = written && ::renameat(dirFd, temporary.constData(), dirFd, name.constData()) == 0;
  if (!written) ::unlinkat(dirFd, temporary.constData(), 0);
  ::close(dirFd);
  if (!written) throw TrayIconFileException(QStringLiteral("Tray icon cannot be written: ") + path);
  return path;
}

std::optional<QString> existingFile(const QString& path) {
  const QFileInfo info(path);
  if (info.isFile()) return info.absoluteFilePath();
  return std::nullopt;
}

}  // namespace

QString trayIconCopyFolder(const EnvironmentReader& env) {
  QString base = platform::localAppDataDirectory(env);
  // A blank value counts as missing at both levels: first the local data folder, then TMPDIR, then
  // Qt's own temporary path.
  if (base.trimmed().isEmpty()) {
    const auto tmp = env(QStringLiteral("TMPDIR"));
    base = tmp && !tmp->trimmed().isEmpty() ? tmp->trimmed() : QDir::tempPath();
  }
  return QDir(base).filePath(QStringLiteral("Quellmark"));
}

// The first occurrence keeps its place. With a copy at A, no packaged file and a relative file
// also at A, the list is just A.
QStringList buildDesktopTrayIconLoadCandidates(const std::optional<QString>& writtenCopy,
                                               const std::optional<QString>& packagedFile,
                                               const std::optional<QString>& relativeFile) {
  QStringList candidates;
  for (const auto& path : {writtenCopy, packagedFile, relativeFile}) {
    if (path && !path->isEmpty() && !candidates.contains(*path)) candidates.append(*path);
  }
  return candidates;
}

QStringList resolveTrayIconPaths(const WindowsShellTrayIconDescriptor& descriptor,
                                 const TrayIconPathsContext& context) {
  auto proof = [&](const QString& event, const ShellProofFields& fields) {
    if (context.proof) {
      context.proof(event, fields);
    } else {
      recordWindowsShellProof(event, fields, context.env);
    }
  };
  auto startup = [&](const QString& step, const std::optional<QString>& error,
                     const std::optional<QString>& details) {
    if (context.startup) {
      context.startup(step, error, details);
    } else {
      recordWindowsShellStartup(step, error, details, context.env);
    }
  };

  std::optional<QString> copy;
  // Nothing thrown by the read or the write leaves this function. If either fails, the copy stays
  // unset and the list builder skips it.
  try {
    const QString root =
        context.assetRoot.isEmpty() ? QLatin1String(kTrayIconResourceRoot) : context.assetRoot;
    const QByteArray bytes = readBundledIcon(QDir(root).filePath(descriptor.asset));
    copy = writeIconCopy(trayIconCopyFolder(context.env), descriptor.fileName, bytes);
    proof(QStringLiteral("tray_icon_written"),
          {{QStringLiteral("path"), *copy}, {QStringLiteral("bytes"), bytes.size()}});
    startup(QStringLiteral("tray_icon_written"), std::nullopt,
            QStringLiteral("path=") + *copy + QStringLiteral(" bytes=") +
                QString::number(bytes.size()));
  } catch (...) {
    const auto error = std::current_exception();
    const QString line =
        QStringLiteral("[WINDOWS-SHELL] bundled tray icon write failed: ") + errorTypeName(error);
    if (context.print) {
      context.print(line);
    } else {
      debugPrintThrottled(line);
    }
    proof(QStringLiteral("tray_icon_write_failed"), {{QStringLiteral("error"), errorText(error)}});
    startup(QStringLiteral("tray_icon_write_failed"), errorText(error), std::nullopt);
  }

  const QString executableFolder = context.executableFolder.isEmpty()
                                       ? QCoreApplication::applicationDirPath()
                                       : context.executableFolder;
  // For the asset "assets/icons/tray_icon_error.ico" this looks for
  // "data/ui_assets/assets/icons/tray_icon_error.ico" under the executable's folder.
  const auto packaged =
      existingFile(QDir(executableFolder)
                       .filePath(QStringLiteral("data/") + QLatin1String(kPackagedAssetFolder) +
                                 QLatin1Char('/') + QDir::fromNativeSeparators(descriptor.asset)));
  // Depends on the working directory at the time of the call; the absolute path is what gets
  // listed, so a later change of directory does not affect it.
  const auto relative = existingFile(QDir::current().absoluteFilePath(descriptor.asset));
  return buildDesktopTrayIconLoadCandidates(copy, packaged, relative);
}

}  // namespace qm::client::shell
