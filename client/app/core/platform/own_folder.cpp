/*
 * Walks an absolute path from the root one name at a time, holding a descriptor of the folder
 * reached so far and looking up the next name in it, so that renaming a folder above cannot divert
 * the walk. Each name is examined before it is opened, and the opened folder is checked again
 * through its own descriptor. Any failure ends the walk with -1 and leaves no descriptor open.
 */
#include "client/app/core/platform/own_folder.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qm::client::platform {

namespace {

bool trustedOwner(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// Whether another account could add or swap entries in the folder.
bool openToOthers(const struct stat& st) {
  // Mode 1777 passes, since the sticky bit keeps other accounts from renaming or removing entries
  // that are not theirs; 0775 does not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

}  // namespace

int openOwnFolder(const QString& path) {
  const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  if (!absolute.startsWith(QLatin1Char('/'))) return -1;
  int dirFd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QByteArray name = QFile::encodeName(parts[i]);
    const bool last = i + 1 == parts.size();
    struct stat entry {};
    if (::fstatat(dirFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a missing name is created. The second look fills `entry` for the new folder, because
      // the link test below reads it.
      if (errno != ENOENT || ::mkdirat(dirFd, name.constData(), 0700) != 0 ||
          ::fstatat(dirFd, name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        ::close(dirFd);
        return -1;
      }
    }
    // A link is only followed where its owner could have put it anyway, and
    // never as the folder itself.
    const bool link = S_ISLNK(entry.st_mode);
    if (link && (last || !trustedOwner(entry))) {
      ::close(dirFd);
      return -1;
    }
    // O_NOFOLLOW makes the open fail if a link has replaced the entry since it was examined.
    const int next = ::openat(dirFd, name.constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    ::close(dirFd);
    if (next < 0) return -1;
    dirFd = next;
    struct stat st {};
    const bool ok =
        ::fstat(dirFd, &st) == 0 && (last ? st.st_uid == ::geteuid() && !openToOthers(st)
                                          : trustedOwner(st) && !openToOthers(st));
    if (!ok) {
      ::close(dirFd);
      return -1;
    }
  }
  return dirFd;
}

}  // namespace qm::client::platform
