#include "client/app/core/platform/local_app_data.hpp"

#include <QDir>

namespace qm::client::platform {

QString localAppDataDirectory(
    const std::function<std::optional<QString>(const QString&)>& environment) {
  const auto read = [&](const char* name) -> QString {
    const QString key = QString::fromLatin1(name);
    if (environment) return environment(key).value_or(QString()).trimmed();
    return qEnvironmentVariable(name).trimmed();
  };
  if (const QString local = read("LOCALAPPDATA"); !local.isEmpty()) return local;
  // A relative folder would follow the working directory, so it counts as
  // unset, as the base-directory rules say; with nothing left there is no
  // folder, never the file system's root.
  if (const QString data = read("XDG_DATA_HOME"); QDir::isAbsolutePath(data)) return data;
  const QString home = read("HOME");
  if (!QDir::isAbsolutePath(home)) return {};
  return home + QStringLiteral("/.local/share");
}

}  // namespace qm::client::platform
