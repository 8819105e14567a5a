#pragma once
// The tray icon files: the six icons ship inside the application; before
// the native tray loads one, it is written to a per-user folder, and the
// packaged file and a file beside the current directory are the fallbacks.

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/shell/application/tray_model.hpp"

namespace qm::client::shell {

// Where the bundled icons live among the application's resources.
inline constexpr char kTrayIconResourceRoot[] = ":/quellmark/shell/";
// The folder under the executable's "data" folder that holds packaged assets.
inline constexpr char kPackagedAssetFolder[] = "ui_assets";

// "Quellmark" under the local application data folder, or under the
// temporary folder when there is none.
QString trayIconCopyFolder(const EnvironmentReader& env);

// The candidates in the order written copy, packaged file, relative file,
// without empty entries or repeats.
QStringList buildDesktopTrayIconLoadCandidates(const std::optional<QString>& writtenCopy,
                                               const std::optional<QString>& packagedFile,
                                               const std::optional<QString>& relativeFile);

struct TrayIconPathsContext {
  EnvironmentReader env = processEnvironment();
  // The running executable's folder; empty: the application's.
  QString executableFolder{};
  // Where the bundled icons are read from; empty: the resources.
  QString assetRoot{};
  // Empty: the shell proof log, its start-up log and the debug output.
  std::function<void(const QString& event, const ShellProofFields& fields)> proof{};
  std::function<void(const QString& step, const std::optional<QString>& error,
                     const std::optional<QString>& details)>
      startup{};
  std::function<void(const QString& line)> print{};
};

// Writes the descriptor's bundled icon into the copy folder (replacing an
// older copy) and lists the files to load, best first. A failed write only
// drops that candidate.
QStringList resolveTrayIconPaths(const WindowsShellTrayIconDescriptor& descriptor,
                                 const TrayIconPathsContext& context = {});

}  // namespace qm::client::shell
