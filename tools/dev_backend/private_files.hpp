// Files only this user may touch, for what the development backend keeps
// between starts (its signing key and its state) under the main job's state
// folder: a folder or file that is a link, another user's, or open to other
// users is refused, whoever made it so. Checks are made on what was opened,
// so a name cannot be swapped between a check and its use.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace qm::dev_backend {

// Makes `path` (mode 0700) when it is missing; none when it is then a folder
// of this user's own that nobody else may use, else why not.
std::optional<QString> ownPrivateFolder(const QString& path);

// What reading a private file gave: nothing (it does not exist), its bytes,
// or why it was refused or could not be read.
struct MissingFile {};
using PrivateRead = std::variant<MissingFile, QByteArray, QString>;

// Reads a regular file of this user's own that nobody else may read or
// write, of at most `limit` bytes.
PrivateRead readPrivateFile(const QString& path, qsizetype limit);

// Replaces `path` whole with `bytes` in a file only this user may read (a
// new file beside it, renamed over it); none on success, else why not.
std::optional<QString> writePrivateFile(const QString& path, const QByteArray& bytes);

}  // namespace qm::dev_backend
