/*
 * Presents POSIX files as if they carried Windows security: owner and mode bits are read out as an
 * owner SID and a DACL, and a DACL is folded back into mode bits. The factory object opens or
 * creates a file and returns a handle that works on the open descriptor, so what is checked and
 * changed through it stays one object even if the path is renamed meanwhile. Handles borrow the
 * trustee list from the factory, which must outlive them. Folder creation stands apart: it walks
 * the path by name and needs no factory.
 */
#include "service/platform/file_security.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "service/platform/system_error.hpp"

namespace qm::platform {

namespace {

std::string groupSid(unsigned gid) {
  return fmt::format("S-1-22-2-{}", gid);
}

// Access mask for one class of rwx bits.
std::uint32_t maskForBits(unsigned bits, bool directory) {
  // A file has full access with read and write, whatever its execute bit; a folder needs search as
  // well. Bits 6 thus give 0x1F01FF on a file but 0x12019F, read plus write, on a folder.
  bool full = directory ? bits == 7 : (bits & 6) == 6;
  if (full) return access::kFileAllAccess;
  std::uint32_t mask = 0;
  if (bits & 4) mask |= access::kFileGenericRead;
  if (bits & 2) mask |= access::kFileGenericWrite;
  if (bits & 1) mask |= access::kFileGenericExecute;
  return mask;
}

unsigned bitsForMask(std::uint32_t mask, bool directory) {
  // Reverse of maskForBits: full access is 7 on a folder but 6 on a file, so a grant of everything
  // does not make a file executable.
  if ((mask & access::kGenericAll) || (mask & access::kFileAllAccess) == access::kFileAllAccess) {
    return directory ? 7 : 6;
  }
  unsigned bits = 0;
  // The three masks share the bits 0x120000, so each must be present whole; a test for any common
  // bit would turn a read grant into write and execute too.
  if ((mask & access::kFileGenericRead) == access::kFileGenericRead) bits |= 4;
  if ((mask & access::kFileGenericWrite) == access::kFileGenericWrite) bits |= 2;
  if ((mask & access::kFileGenericExecute) == access::kFileGenericExecute) bits |= 1;
  return bits;
}

class PosixHandle final : public FileHandle {
 public:
  PosixHandle(int fd, std::string path, bool link, const std::vector<std::string>* trustees)
      : fd_(fd), path_(std::move(path)), link_(link), trustees_(trustees) {}
  ~PosixHandle() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool isDirectory() const override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode);
  }
  bool isRegularFile() const override {
    struct stat st {};
    return !link_ && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  }
  bool isReparsePoint() const override { return link_; }

  Result<SecurityDescriptor> security() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(posixError("stat", path_, errno));
    bool dir = S_ISDIR(st.st_mode);
    SecurityDescriptor sd;
    sd.owner = sidForUid(st.st_uid);
    sd.daclPresent = true;
    sd.daclProtected = true;
    unsigned owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7, other = st.st_mode & 7;
    // An owner class without rights yields no entries, so the DACL can be empty. Otherwise each
    // trustee gets the same mask, passed on to files and subfolders when the object is a folder.
    // Mode 0640 on a file gives full access per trustee, read for the group and nothing for
    // Everyone.
    if (owner != 0) {
      for (const auto& sid : *trustees_) {
        sd.dacl.push_back(Ace{AceKind::AccessAllowed, sid, maskForBits(owner, dir), dir, dir});
      }
    }
    if (group != 0) {
      sd.dacl.push_back(Ace{AceKind::AccessAllowed, groupSid(st.st_gid), maskForBits(group, dir)});
    }
    if (other != 0) {
      sd.dacl.push_back(
          Ace{AceKind::AccessAllowed, std::string(kEveryoneSid), maskForBits(other, dir)});
    }
    return sd;
  }

  Status setSecurity(std::string_view ownerSid, const std::vector<Ace>& dacl) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(posixError("stat", path_, errno));
    bool dir = S_ISDIR(st.st_mode);
    uid_t uid;
    if (ownerSid == kLocalSystemSid) {
      uid = ::geteuid();
    } else if (ownerSid == kAdministratorsSid) {
      uid = 0;
    } else {
      return fail(windowsError(winerr::kInvalidOwner));
    }
    unsigned owner = 0, group = 0, other = 0;
    for (const auto& ace : dacl) {
      if (ace.kind != AceKind::AccessAllowed) return fail(windowsError(winerr::kInvalidParameter));
      unsigned bits = bitsForMask(ace.mask, dir);
      bool isTrustee = false;
      for (const auto& t : *trustees_) isTrustee = isTrustee || t == ace.sid;
      if (isTrustee) {
        // Grants for one class add up. On a file, full access for a trustee and read for Everyone
        // give 6, 0 and 4, so mode 0604; an empty DACL gives mode 0.
        owner |= bits;
      } else if (ace.sid == kEveryoneSid) {
        other |= bits;
      } else if (ace.sid == groupSid(st.st_gid)) {
        group |= bits;
      } else {
        return fail(windowsError(winerr::kInvalidParameter));
      }
    }
    // The owner goes first, so a refused change returns with the mode untouched. A group of -1
    // leaves the group as it is, the one the entries were matched against.
    if (st.st_uid != uid && ::fchown(fd_, uid, static_cast<gid_t>(-1)) != 0) {
      int e = errno;
      if (e == EPERM) {
        return fail(
            Error(fmt::format("chown {}: {}", path_, windowsErrorText(winerr::kPrivilegeNotHeld)))
                .withPayload(SystemError{winerr::kPrivilegeNotHeld, e}));
      }
      return fail(posixError("chown", path_, e));
    }
    if (::fchmod(fd_, static_cast<mode_t>((owner << 6) | (group << 3) | other)) != 0) {
      return fail(posixError("chmod", path_, errno));
    }
    return {};
  }

  Result<std::uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(posixError("stat", path_, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<std::string> readAll() override {
    if (::lseek(fd_, 0, SEEK_SET) < 0 && errno != ESPIPE)
      return fail(posixError("seek", path_, errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(posixError("read", path_, errno));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  Status write(std::string_view bytes) override {
    // write may accept only part of the bytes, so the view shrinks by what was taken until it is
    // empty. On an error, the parts written before it stay in the file.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(posixError("write", path_, errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status sync() override {
    if (::fsync(fd_) != 0) return fail(posixError("sync", path_, errno));
    return {};
  }

  Status setMode(std::uint32_t mode) override {
    if (::fchmod(fd_, static_cast<mode_t>(mode & 07777)) != 0) {
      return fail(posixError("chmod", path_, errno));
    }
    return {};
  }

  Status close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the system call, so neither a second close() nor the destructor closes this
    // number again after the system has given it to another file.
    fd_ = -1;
    if (::close(fd) != 0) return fail(posixError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
  bool link_;
  const std::vector<std::string>* trustees_;
};

// Write-through: makes a new directory entry durable.
Status syncParent(const std::filesystem::path& to) {
  auto parent = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
  int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    // Saved first, because closing the descriptor may overwrite errno.
    int e = errno;
    ::close(dfd);
    if (rc != 0) return fail(posixError("sync", parent.native(), e));
  }
  return {};
}

class PosixFileSecurity final : public FileSecurity {
 public:
  explicit PosixFileSecurity(std::vector<std::string> trustees) : trustees_(std::move(trustees)) {}

  Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path,
                                           std::uint32_t /*desiredAccess*/) override {
    // O_NONBLOCK keeps a named pipe from holding up the open, and O_NOFOLLOW makes a link as the
    // last component fail with ELOOP. Read access is enough for setSecurity, as fchmod and fchown
    // go by ownership and privilege, not by the open mode.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) return std::unique_ptr<FileHandle>(new PosixHandle(fd, path, false, &trustees_));
    int e = errno;
    struct stat st {};
    if (e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The link itself, as a handle opened without following it.
      fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      // An O_PATH descriptor supports fstat and close; reading, writing or changing the mode
      // through it fails.
      if (fd >= 0) return std::unique_ptr<FileHandle>(new PosixHandle(fd, path, true, &trustees_));
      e = errno;
    }
    return fail(posixError("open", path.native(), e));
  }

  Result<std::unique_ptr<FileHandle>> createExclusive(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(posixError("open", path.native(), errno));
    return std::unique_ptr<FileHandle>(new PosixHandle(fd, path, false, &trustees_));
  }

  Result<std::unique_ptr<FileHandle>> openForAppend(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                    0600);
    if (fd < 0) return fail(posixError("open", path.native(), errno));
    return std::unique_ptr<FileHandle>(new PosixHandle(fd, path, false, &trustees_));
  }

  Status createDirectories(const std::filesystem::path& path) override {
    return createTrustedDirectories(path);
  }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(posixError("rename", from.native() + " " + to.native(), errno));
    }
    // An error from this step comes after the rename has happened, so it does not mean that `from`
    // still exists.
    return syncParent(to);
  }

  Status renameNoReplace(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    // Check and move are one step in the kernel, so a file that appears at `to` at the last moment
    // is not overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      return fail(posixError("rename", from.native() + " " + to.native(), errno));
    }
    return syncParent(to);
  }

  Status remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return fail(posixError("remove", path.native(), errno));
    return {};
  }

 private:
  std::vector<std::string> trustees_;
};

}  // namespace

Status createTrustedDirectories(const std::filesystem::path& path) {
  // Walk from the root one component at a time: an existing link is
  // passed only when its owner is trusted, so a folder another user
  // placed on the way cannot redirect what the service creates.
  std::filesystem::path current;
  // A relative path is taken from the current folder, and ".." is resolved in the text before
  // anything on disk is looked at.
  for (const auto& part : std::filesystem::absolute(path).lexically_normal()) {
    current /= part;
    if (part.empty() || part == "/") continue;
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
          return fail(posixError("mkdir", current.native(), ELOOP));
        }
        // st now describes the link's target, so the folder test below judges what the link leads
        // to.
        if (::stat(current.c_str(), &st) != 0) {
          return fail(posixError("mkdir", current.native(), errno));
        }
      }
      if (!S_ISDIR(st.st_mode)) return fail(posixError("mkdir", current.native(), ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fail(posixError("mkdir", current.native(), errno));
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int e = errno;
    // Another process may have made the folder since lstat. Only a real folder is accepted then; a
    // link that has just appeared is refused without looking at its owner.
    if (e == EEXIST && ::lstat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(posixError("mkdir", current.native(), e == EEXIST ? ENOTDIR : e));
  }
  return {};
}

std::string sidForUid(unsigned uid) {
  // Tested before uid 0, so a service running as root reports root's files as LocalSystem.
  if (uid == ::geteuid()) return std::string(kLocalSystemSid);
  if (uid == 0) return std::string(kAdministratorsSid);
  return fmt::format("S-1-22-1-{}", uid);
}

std::unique_ptr<FileSecurity> makeHostFileSecurity(std::vector<std::string> ownerTrustees) {
  return std::make_unique<PosixFileSecurity>(std::move(ownerTrustees));
}

}  // namespace qm::platform
