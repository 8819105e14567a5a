#include "client/app/features/shell/application/tray_icons.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "client/app/core/platform/local_app_data.hpp"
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

// The copy goes into a folder of this user's; a link there could send the
// write anywhere, so it is refused.
QString writeIconCopy(const QString& folder, const QString& fileName, const QByteArray& bytes) {
  if (QFileInfo(folder).isSymLink()) {
    throw TrayIconFileException(QStringLiteral("Tray icon folder is a link: ") + folder);
  }
  if (!QDir().mkpath(folder)) {
    throw TrayIconFileException(QStringLiteral("Tray icon folder cannot be created: ") + folder);
  }
  const QString path = QDir(folder).filePath(fileName);
  // A link in the copy's place would have the save write through it.
  if (QFileInfo(path).isSymLink()) {
    throw TrayIconFileException(QStringLiteral("Tray icon copy is a link: ") + path);
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    throw TrayIconFileException(QStringLiteral("Tray icon cannot be written: ") + path);
  }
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
  if (base.trimmed().isEmpty()) {
    const auto tmp = env(QStringLiteral("TMPDIR"));
    base = tmp && !tmp->trimmed().isEmpty() ? tmp->trimmed() : QDir::tempPath();
  }
  return QDir(base).filePath(QStringLiteral("Quellmark"));
}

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
  const auto packaged =
      existingFile(QDir(executableFolder)
                       .filePath(QStringLiteral("data/") + QLatin1String(kPackagedAssetFolder) +
                                 QLatin1Char('/') + QDir::fromNativeSeparators(descriptor.asset)));
  const auto relative = existingFile(QDir::current().absoluteFilePath(descriptor.asset));
  return buildDesktopTrayIconLoadCandidates(copy, packaged, relative);
}

}  // namespace qm::client::shell
