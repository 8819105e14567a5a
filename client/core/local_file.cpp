/*
 * Reads a whole small file into memory after checking its type, owner, mode and size against the
 * caller's rules. The checks and the read use the same descriptor, so they concern the same file
 * even if the path is replaced in between. The first rule that fails decides the error returned.
 */
#include "client/core/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qm::client {

LocalFileRead readSmallLocalFile(const std::filesystem::path& path, const LocalFileRules& rules) {
  if (rules.beforeOpen) rules.beforeOpen();
  // Opened once and checked on the descriptor: whatever stands at the name
  // later does not matter. Non-blocking: a FIFO there must not hold the
  // caller.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (rules.followLink ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT) return LocalFileError::missing;
    // With O_NOFOLLOW, open reports a link as the last path component this way.
    if (errno == ELOOP) return LocalFileError::notRegular;
    return LocalFileError::unreadable;
  }
  // Closes the descriptor on each return below, early or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return LocalFileError::unreadable;
  if (!S_ISREG(st.st_mode)) return LocalFileError::notRegular;
  if (rules.checkOwner && st.st_uid != ::geteuid() && !(rules.rootMayOwn && st.st_uid == 0)) {
    return LocalFileError::wrongOwner;
  }
  if (rules.refuseWritableByOthers && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return LocalFileError::openToOthers;
  }
  // Refuses a file already too large before reading any of it; the sign is tested first because a
  // negative size would turn huge in the unsigned cast.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > rules.maxBytes) {
    return LocalFileError::tooLarge;
  }
  // Read to the end rather than trust the size: the file may grow meanwhile.
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LocalFileError::unreadable;
    if (n == 0) break;
    // The text never exceeds maxBytes, so this subtraction cannot wrap, whereas adding n to the
    // size could for a very large limit. A file of exactly maxBytes is accepted.
    if (static_cast<std::size_t>(n) > rules.maxBytes - text.size()) {
      return LocalFileError::tooLarge;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

const char* localFileErrorName(LocalFileError error) {
  switch (error) {
    case LocalFileError::missing:
      return "missing";
    case LocalFileError::notRegular:
      return "not a regular file";
    case LocalFileError::wrongOwner:
      return "owned by another user";
    case LocalFileError::openToOthers:
      return "writable by others";
    case LocalFileError::tooLarge:
      return "too large";
    case LocalFileError::unreadable:
      break;
  }
  return "unreadable";
}

}  // namespace qm::client
