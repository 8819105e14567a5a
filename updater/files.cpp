#include "updater/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"

namespace qm::updater {

Error posixError(const char* op, const std::string& path, int e) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

Result<process::UniqueFd> openRegularFile(const std::string& path, int flags, FileOwner owner) {
  process::UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return fail(posixError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(posixError("stat", path, errno));
  if (owner == FileOwner::ThisUserAlone) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
      return fail(fmt::format("open {}: not a regular file of this user", path));
  } else if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> readSome(int fd, std::span<char> buf, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError("read", path, errno));
    return static_cast<std::size_t>(n);
  }
}

Result<TempFile> TempFile::create(const std::string& folder, std::string_view ext) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto bytes = crypto::randomBytes(8);
    if (!bytes) return fail(bytes.error());
    std::uint64_t n = 0;
    for (unsigned char c : *bytes) n = n << 8 | c;
    const std::string path =
        (std::filesystem::path(folder) / fmt::format("{}{}{}", kTempFilePrefix, n, ext)).string();
    process::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return TempFile(std::move(fd), path);
    if (errno != EEXIST) return fail(posixError("open", path, errno));
  }
  return fail(fmt::format("open {}: no unused temporary name", folder));
}

TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, std::string())) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status TempFile::close() {
  if (fd_ && ::close(fd_.release()) != 0) return fail(posixError("close", path_, errno));
  return {};
}

Result<std::string> TempFile::keep() {
  if (auto st = close(); !st) return fail(st.error());
  return std::exchange(path_, std::string());
}

}  // namespace qm::updater
