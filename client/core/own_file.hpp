#pragma once
// Files the client keeps for itself in a folder of the user's own: a folder
// in the home folder, where a link, a pipe or another account's folder may
// have been left. Such a file is only ever read, written or deleted inside a
// real folder of this user, never through a link; written, it is owner-only
// (0600) in an owner-only folder (0700). Free of Qt, like local_file.hpp.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "client/core/local_file.hpp"

namespace qm::client {

enum class OwnFolderKind {
  absent,   // nothing at the path
  own,      // a real folder of this user (not a link)
  foreign,  // a link, anything but a folder, another account's, or unreadable
};

OwnFolderKind ownFolderKind(const std::filesystem::path& folder);

// The folder a file path names: its parent, or "." for a bare name.
std::filesystem::path ownFileFolder(const std::filesystem::path& path);

enum class OwnFileWriteError {
  none,
  folderNotCreated,  // the folder was missing and could not be made
  folderRefused,     // the folder is a link or not the user's own
  notOpened,         // the file could not be opened (errorNumber says why)
  notOwnRegular,     // not a regular file of its own (or a hard link)
  notWritten,        // writing or closing failed (errorNumber says why)
};

struct OwnFileWrite {
  OwnFileWriteError error = OwnFileWriteError::none;
  // The errno of a failed open, write or close.
  int errorNumber = 0;
  explicit operator bool() const { return error == OwnFileWriteError::none; }
};

// Writes `bytes` as the whole file at `path`: the folder made (0700) when
// missing, opened without following a link and kept owner-only; the file
// opened without following a link or waiting on a pipe, owner-only from the
// start, refused unless a regular file of this user with no other name.
OwnFileWrite writeOwnFile(const std::filesystem::path& path, std::string_view bytes);

// The file's text under `rules`, read only from a real folder of this user's:
// in any other folder the file counts as missing.
LocalFileRead readOwnFile(const std::filesystem::path& path, const LocalFileRules& rules);

}  // namespace qm::client
