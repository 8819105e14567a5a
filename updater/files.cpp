/*
 * Works on open descriptors where it can, so that a check speaks of the file that was opened and
 * not of whatever its name leads to later. An ArtifactFile is opened once, its identity is
 * recorded, its contents are read by offset, and unchanged compares both descriptor and name with
 * that record. New files take another path: makeRunFolder checks a chain of folders and makes a
 * private one, and TempFile creates a file in the folder it is given and removes it unless it was
 * kept.
 */
#include "updater/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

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
  // Asks the descriptor and not the path, so the answer is about the opened file even if the name
  // has been given to another since.
  if (::fstat(fd.get(), &st) != 0) return fail(posixError("stat", path, errno));
  if (owner == FileOwner::ThisUserAlone) {
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
      return fail(fmt::format("open {}: not a regular file of this user", path));
  } else if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("open {}: not a regular file", path));
  }
  return fd;
}

// After a short write the rest is tried again: of 10 bytes with 4 taken, 6 remain. Empty data
// succeeds without a write. A failure can leave the first part of the data in the file.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(posixError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string exceedsMaximumSizeText(std::uint64_t maxBytes) {
  return fmt::format("downloaded update exceeds maximum size of {} bytes", maxBytes);
}

// Uses the change time because a program can set the modification time back, but not this one. It
// also moves when only the mode or the link count changes, so those count as a change too.
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, static_cast<long long>(st.st_ctim.tv_sec),
                      static_cast<long long>(st.st_ctim.tv_nsec)};
}

namespace {

// One read at `at`, going on after interruptions; 0 at the end.
Result<std::size_t> preadSome(int fd, char* out, std::size_t n, std::uint64_t at,
                              const std::string& path) {
  for (;;) {
    // pread leaves the descriptor's own offset alone, so the reading methods can be called
    // repeatedly and in any order. It may return fewer bytes than asked; the callers loop.
    const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(posixError("read", path, errno));
    return static_cast<std::size_t>(r);
  }
}

// 1 << 20 is 1048576 bytes. An artifact at the default limit of 536870912 bytes thus takes at
// least 512 reads, with a look at the context before each.
constexpr std::size_t kPiece = std::size_t{1} << 20;

}  // namespace

Result<ArtifactFile> ArtifactFile::open(const std::string& path, std::uint64_t maxBytes) {
  auto fd = openRegularFile(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error());
  // openRegularFile hands back only the descriptor, so the status is taken again here. It gives
  // the size for the limit and the identity that unchanged later compares against.
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(posixError("stat", path, errno));
  // Whatever its size, nothing of a file over the limit is read: an
  // artifact that large is never installed.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes)
    return fail(exceedsMaximumSizeText(maxBytes));
  return ArtifactFile(std::move(*fd), path, maxBytes, identityOf(st));
}

Status ArtifactFile::readPrefix(const Context& ctx, std::uint64_t length,
                                const std::function<void(std::string_view)>& sink) const {
  std::string buf(kPiece, '\0');
  std::uint64_t at = 0;
  while (at < length) {
    if (ctx.done()) return fail(ctx.err());
    // The last piece is cut to what is left, so bytes past length are never read: for 2.5 MiB the
    // requests are 1, 1 and 0.5 MiB when every read is full.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - at));
    auto n = preadSome(fd_.get(), buf.data(), want, at, path_);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(fmt::format("read {}: unexpected end of file", path_));
    // The view points into buf, which the next read overwrites, so the sink must copy what it
    // wants to keep. Pieces already handed over are not taken back when a later read fails.
    sink(std::string_view(buf.data(), *n));
    at += *n;
  }
  return {};
}

Status ArtifactFile::readAll(const Context& ctx,
                             const std::function<void(std::string_view)>& sink) const {
  std::string buf(kPiece, '\0');
  std::uint64_t at = 0;
  // Each piece is weighed against what is left of the limit before the sink sees it. With a limit
  // of 10 MiB and 9.5 MiB read, a further full piece exceeds the 0.5 MiB left and the read fails.
  // The inner min keeps the unsigned subtraction from wrapping.
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    auto n = preadSome(fd_.get(), buf.data(), buf.size(), at, path_);
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    // The file may have grown since it was opened: the limit still holds.
    if (*n > maxBytes_ - std::min(at, maxBytes_)) return fail(exceedsMaximumSizeText(maxBytes_));
    sink(std::string_view(buf.data(), *n));
    at += *n;
  }
}

// Pointer, count and offset move together after a short read. When the result is false, out may
// already hold the bytes that did exist; n of 0 gives true without reading.
Result<bool> ArtifactFile::readAt(char* out, std::size_t n, std::uint64_t at) const {
  while (n > 0) {
    auto r = preadSome(fd_.get(), out, n, at, path_);
    if (!r) return fail(r.error());
    if (*r == 0) return false;
    out += *r;
    n -= *r;
    at += *r;
  }
  return true;
}

Status ArtifactFile::unchanged() const {
  struct stat now {};
  struct stat named {};
  // Both looks are needed: fstat notices that the opened file was written to, lstat that the name
  // now leads elsewhere. lstat does not follow a link, so a link put in the file's place shows its
  // own inode and fails. A removed name fails as well.
  if (::fstat(fd_.get(), &now) != 0 || ::lstat(path_.c_str(), &named) != 0 ||
      identityOf(now) != identity_ || identityOf(named) != identity_) {
    return fail(std::string(kArtifactChangedText));
  }
  return {};
}

namespace {

// Why one folder lets another account change what it holds, or nothing.
struct FolderFault {
  std::string why;
  bool foreignOwnerOnly = false;
};

// Uses lstat so that a link is seen as a link. A folder that cannot be examined counts as a fault,
// not as fit for use.
std::optional<FolderFault> folderFault(const std::string& path, bool mayBeLink) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FolderFault{posixError("stat", path, errno).text()};
  if (S_ISLNK(st.st_mode)) {
    if (!mayBeLink) return FolderFault{path + " is a link"};
    // The folder it names is checked on its own; the link itself stays its
    // owner's to point elsewhere, even in a folder with the sticky bit.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
      return FolderFault{path + " is a link that belongs to another account", ::geteuid() == 0};
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return FolderFault{path + " is not a folder"};
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // Tested before the owner on purpose: a foreign folder that is also open to others gets this
  // fault, which is not marked as a mere matter of ownership. Mode 0777 fails here, 01777 passes.
  if (othersWrite && (st.st_mode & S_ISVTX) == 0)
    return FolderFault{path + " is writable by other accounts without the sticky bit"};
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return FolderFault{path + " belongs to another account", ::geteuid() == 0};
  return std::nullopt;
}

}  // namespace

FolderCheck checkPrivateChain(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path abs = fs::absolute(folder, ec).lexically_normal();
  if (ec) return {fail(fmt::format("{}: {}", folder, ec.message())), false};
  // The folder as written (itself never a link) and every folder above it,
  // then the folders the system really walks when a link stands above it.
  std::vector<std::pair<std::string, bool>> chain;
  // Adds the folder and all its parents: /a/b gives /a/b, /a and /. The root's parent is the root
  // itself, so without the break the loop would not end.
  const auto addUpToRoot = [&](fs::path p, bool mayBeLink) {
    for (; !p.empty(); p = p.parent_path()) {
      chain.emplace_back(p.string(), mayBeLink);
      if (p == p.root_path()) break;
    }
  };
  // Trailing slashes must go first: lstat on "run/" would follow a link named run, and parent_path
  // would return the folder itself instead of the one above.
  std::string own = abs.string();
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  chain.emplace_back(own, false);
  addUpToRoot(fs::path(own).parent_path(), true);
  // If /var is a link to /private/var, then for /var/x/run this walk adds /private/var/x,
  // /private/var, /private and /, where a link is no longer allowed.
  const fs::path real = fs::canonical(fs::path(own).parent_path(), ec);
  if (!ec) addUpToRoot(real, false);
  FolderCheck out;
  bool foreignOnly = true;
  std::string first;
  // Goes through all folders even after a fault, because onlyForeignOwner holds only if every
  // fault is of that kind. The message is that of the first fault, starting from the folder
  // itself.
  for (const auto& [path, mayBeLink] : chain) {
    auto fault = folderFault(path, mayBeLink);
    if (!fault) continue;
    if (first.empty()) first = fault->why;
    foreignOnly = foreignOnly && fault->foreignOwnerOnly;
  }
  if (first.empty()) return out;
  out.status = fail(first);
  out.onlyForeignOwner = foreignOnly;
  return out;
}

namespace {

// Joins eight bytes with the first as the highest: seven of 0 and a last of 5 give 5. The result
// is 0 when no random bytes come; a clash of names is caught by mkdir, not here.
std::uint64_t randomNumber() {
  auto bytes = crypto::randomBytes(8);
  std::uint64_t n = 0;
  if (bytes)
    for (unsigned char c : *bytes) n = n << 8 | c;
  return n;
}

// A new folder of this account's alone in base: made here, never taken
// over.
Result<std::string> newPrivateFolder(const std::string& base) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path =
        (std::filesystem::path(base) / fmt::format("{}{}", kRunFolderPrefix, randomNumber()))
            .string();
    // mkdir fails with EEXIST on whatever already has the name, a link included, so success means
    // the folder is new. Only that error leads to another name; others end the attempt.
    if (::mkdir(path.c_str(), 0700) == 0) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return fail(posixError("stat", path, errno));
      // Confirms what now stands under the name. The mask 077 covers all rights of group and
      // others, so a mode of 0750 leaves 050 and is refused.
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("mkdir {}: not a private folder of this account", path));
      return path;
    }
    if (errno != EEXIST) return fail(posixError("mkdir", path, errno));
  }
  return fail(fmt::format("mkdir {}: no unused folder name", base));
}

}  // namespace

Result<std::string> makeRunFolder(const std::string& tempDir, const std::string& elevatedBase) {
  FolderCheck check = checkPrivateChain(tempDir);
  if (check.status) return newPrivateFolder(tempDir);
  // Only the superuser facing nothing but foreign ownership goes on to the other base. For
  // everyone else, and for any other fault, the run ends here.
  if (!check.onlyForeignOwner) {
    return fail(fmt::format("temporary folder {} refused: {}", tempDir, check.status.error()));
  }
  // Elevated over another account's folder: that account could rename
  // whatever is made there, so the run's folder goes where only this
  // account reaches.
  FolderCheck base = checkPrivateChain(elevatedBase);
  if (!base.status) {
    return fail(fmt::format("temporary folder {} refused: {}; {} refused: {}", tempDir,
                            check.status.error(), elevatedBase, base.status.error()));
  }
  return newPrivateFolder(elevatedBase);
}

Result<TempFile> TempFile::create(const std::string& folder, std::string_view ext) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto bytes = crypto::randomBytes(8);
    if (!bytes) return fail(bytes.error());
    std::uint64_t n = 0;
    for (unsigned char c : *bytes) n = n << 8 | c;
    const std::string path =
        (std::filesystem::path(folder) / fmt::format("{}{}{}", kTempFilePrefix, n, ext)).string();
    // O_EXCL refuses a name that exists, even as a link, so the file is always a new one. The
    // extension is appended as given and must bring its own dot.
    process::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return TempFile(std::move(fd), path);
    if (errno != EEXIST) return fail(posixError("open", path, errno));
  }
  return fail(fmt::format("open {}: no unused temporary name", folder));
}

// The source's path is emptied explicitly, since a moved-from string need not be empty and its
// destructor would otherwise unlink the file now owned here.
TempFile::TempFile(TempFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, std::string())) {}

TempFile::~TempFile() {
  fd_.reset();
  // An empty path means the file was moved away or kept, so neither it nor its folder is touched.
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  // A run folder that held only this file goes with it.
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  // rmdir removes only an empty folder, so a run folder that still holds other files stays.
  if (folder.filename().string().starts_with(kRunFolderPrefix)) ::rmdir(folder.c_str());
}

Status TempFile::close() {
  // The descriptor is released before closing, so a failed close is not repeated on a number that
  // may by then belong to another file. A second call finds nothing to close and succeeds.
  if (fd_ && ::close(fd_.release()) != 0) return fail(posixError("close", path_, errno));
  return {};
}

// The path is given up only after a successful close. If closing fails it stays set, and the
// destructor still removes the file.
Result<std::string> TempFile::keep() {
  if (auto st = close(); !st) return fail(st.error());
  return std::exchange(path_, std::string());
}

}  // namespace qm::updater
