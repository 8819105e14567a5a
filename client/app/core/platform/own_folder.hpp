#pragma once
// A folder of this user's, reached without letting another account steer the
// path: the client writes proofs and icon copies below shared folders (the
// temporary folder), where anyone may plant a link or a folder of their own.

#include <QString>

namespace qm::client::platform {

// An open descriptor (O_DIRECTORY, close-on-exec) of `path`, made with mode
// 0700 where missing, or -1. Each folder on the way must be this user's or
// root's, not open to others' writes unless it has the sticky bit; a link on
// the way is followed only when it is this user's or root's. The folder
// itself must be this user's real folder, not a link. The caller closes it.
int openOwnFolder(const QString& path);

}  // namespace qm::client::platform
