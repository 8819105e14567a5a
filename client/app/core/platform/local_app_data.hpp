#pragma once
// The per-user local application data folder: LOCALAPPDATA as on Windows,
// else $XDG_DATA_HOME, else ~/.local/share, so that what the client keeps
// there (the updater's reports) never lands in a folder other users share.

#include <QString>

#include <functional>
#include <optional>

namespace qm::client::platform {

// `environment` reads a variable (null: the process's); a blank value counts
// as unset. Empty when not even a home folder is known.
QString localAppDataDirectory(
    const std::function<std::optional<QString>(const QString&)>& environment = {});

}  // namespace qm::client::platform
