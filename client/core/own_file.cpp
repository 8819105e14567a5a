#include "client/core/own_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qm::client {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates (owner-only) or opens the folder without following a link, and
// keeps it owner-only; a descriptor, or -1 with `error` set.
int openOwnFolder(const std::filesystem::path& folder, OwnFileWriteError& error) {
  if (ownFolderKind(folder) == OwnFolderKind::absent) {
    std::error_code ec;
    std::filesystem::create_directories(ownFileFolder(folder), ec);
    if (ec || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
      error = OwnFileWriteError::folderNotCreated;
      return -1;
    }
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    error = OwnFileWriteError::folderRefused;
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    error = OwnFileWriteError::folderRefused;
    return -1;
  }
  // The folder is the client's own; nobody else needs to see into it.
  ::fchmod(fd, S_IRWXU);
  return fd;
}

}  // namespace

OwnFolderKind ownFolderKind(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return errno == ENOENT ? OwnFolderKind::absent : OwnFolderKind::foreign;
  }
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() ? OwnFolderKind::own
                                                         : OwnFolderKind::foreign;
}

std::filesystem::path ownFileFolder(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

OwnFileWrite writeOwnFile(const std::filesystem::path& path, std::string_view bytes) {
  OwnFileWrite result;
  const int dirFd = openOwnFolder(ownFileFolder(path), result.error);
  if (dirFd < 0) return result;
  FdCloser dir{dirFd};
  // Owner-only from the start; never through a link; never held by a pipe.
  const int fd = ::openat(dirFd, path.filename().c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
  if (fd < 0) return {OwnFileWriteError::notOpened, errno};
  FdCloser file{fd};
  struct stat st {};
  // A hard link would let the write land in another name's file as well.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1) {
    return {OwnFileWriteError::notOwnRegular, 0};
  }
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {OwnFileWriteError::notWritten, errno};
    written += static_cast<std::size_t>(n);
  }
  file.fd = -1;
  if (::close(fd) != 0) return {OwnFileWriteError::notWritten, errno};
  return result;
}

LocalFileRead readOwnFile(const std::filesystem::path& path, const LocalFileRules& rules) {
  // Nothing of ours is ever written through a linked or foreign folder.
  if (ownFolderKind(ownFileFolder(path)) != OwnFolderKind::own) return LocalFileError::missing;
  return readSmallLocalFile(path, rules);
}

}  // namespace qm::client
