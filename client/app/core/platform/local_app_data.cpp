#include "client/app/core/platform/local_app_data.hpp"

namespace qm::client::platform {

QString localAppDataDirectory(
    const std::function<std::optional<QString>(const QString&)>& environment) {
  const auto read = [&](const char* name) -> QString {
    const QString key = QString::fromLatin1(name);
    if (environment) return environment(key).value_or(QString()).trimmed();
    return qEnvironmentVariable(name).trimmed();
  };
  if (const QString local = read("LOCALAPPDATA"); !local.isEmpty()) return local;
  if (const QString data = read("XDG_DATA_HOME"); !data.isEmpty()) return data;
  const QString home = read("HOME");
  if (home.isEmpty()) return {};
  return home + QStringLiteral("/.local/share");
}

}  // namespace qm::client::platform
