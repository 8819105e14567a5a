/*
 * Creates, reads and replaces files and folders that belong to the effective user alone. Ownership
 * and mode are checked with fstat on a descriptor already open, so the object judged is the one
 * then used. Problems come back as text that names the path, and an absent file is an outcome of
 * its own, so a caller can tell a first start from a refusal. New content goes to a sibling name
 * and takes the real name only by rename.
 */
#include "tools/dev_backend/private_files.hpp"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process/process.hpp"

namespace qm::dev_backend {

namespace {

using Fd = qm::process::UniqueFd;

QString errnoText() {
  return QString::fromLocal8Bit(std::strerror(errno));
}

// Why an opened file or folder is not this user's private one; none when it is.
std::optional<QString> notPrivate(const struct stat& st, const QString& path) {
  if (st.st_uid != ::geteuid()) return QStringLiteral("%1 belongs to another user").arg(path);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return QStringLiteral("%1 may be used by other users; allow only its owner").arg(path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<QString> ownPrivateFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  // EEXIST also comes back for a file or a link of that name; the open below sorts those out.
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) {
    return QStringLiteral("cannot make the folder %1: %2").arg(path, errnoText());
  }
  const Fd fd(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // With O_DIRECTORY set, a link may be reported as ENOTDIR instead of ELOOP, so both get one
    // message.
    if (errno == ELOOP || errno == ENOTDIR) {
      return QStringLiteral("%1 is not a folder of its own (a link or not a folder)").arg(path);
    }
    return QStringLiteral("cannot open the folder %1: %2").arg(path, errnoText());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return QStringLiteral("cannot read the folder %1: %2").arg(path, errnoText());
  }
  return notPrivate(st, path);
}

PrivateRead readPrivateFile(const QString& path, qsizetype limit) {
  const Fd fd(
      ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return MissingFile{};
    if (errno == ELOOP) return QStringLiteral("%1 is a link").arg(path);
    return QStringLiteral("cannot read %1: %2").arg(path, errnoText());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return QStringLiteral("cannot read %1: %2").arg(path, errnoText());
  }
  if (!S_ISREG(st.st_mode)) return QStringLiteral("%1 is not a regular file").arg(path);
  if (auto problem = notPrivate(st, path)) return *problem;
  // The spare byte tells a file of exactly limit bytes, which passes, from a longer one.
  QByteArray bytes(limit + 1, Qt::Uninitialized);
  qsizetype total = 0;
  while (total < bytes.size()) {
    const ssize_t n =
        ::read(fd.get(), bytes.data() + total, static_cast<size_t>(bytes.size() - total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return QStringLiteral("cannot read %1: %2").arg(path, errnoText());
    if (n == 0) break;
    total += n;
  }
  if (total > limit) return QStringLiteral("%1 is too large").arg(path);
  bytes.truncate(total);
  return bytes;
}

std::optional<QString> writePrivateFile(const QString& path, const QByteArray& bytes) {
  const QByteArray name = QFile::encodeName(path);
  const QByteArray fresh = name + ".new";
  // A file left by a write that was cut short is only ever this program's.
  if (::unlink(fresh.constData()) != 0 && errno != ENOENT) {
    return QStringLiteral("cannot replace %1: %2").arg(path, errnoText());
  }
  Fd fd(::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return QStringLiteral("cannot write %1: %2").arg(path, errnoText());
  qsizetype written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        ::write(fd.get(), bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before the unlink, which may overwrite errno.
      const QString problem = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
      ::unlink(fresh.constData());
      return problem;
    }
    written += n;
  }
  // Syncing and closing come before the rename, so a failure in either leaves the old file in
  // place.
  if (::fsync(fd.get()) != 0 || ::close(fd.release()) != 0 ||
      ::rename(fresh.constData(), name.constData()) != 0) {
    const QString problem = QStringLiteral("cannot write %1: %2").arg(path, errnoText());
    ::unlink(fresh.constData());
    return problem;
  }
  return std::nullopt;
}

}  // namespace qm::dev_backend
