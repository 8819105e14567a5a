#include "service/platform/sim_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "service/platform/file_security.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform::sim {

namespace fs = std::filesystem;

namespace {

bool simOwnerTrusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The checks of one simulation folder, on its open descriptor.
Status checkSimFolder(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(posixError("stat", dir.native(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a folder", dir.native()));
  if (!simOwnerTrusted(st.st_uid)) {
    return fail(errorf("{} belongs to another account", dir.native()));
  }
  if ((st.st_mode & 0022) != 0) {
    return fail(errorf("{} is writable by others", dir.native()));
  }
  return {};
}

// The checks of the folder that holds the simulation folder, on its open
// descriptor: as a simulation folder, except that a shared folder with the
// sticky bit (as /tmp) may be open to others' writes.
Status checkSimParent(int fd, const fs::path& dir) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(posixError("stat", dir.native(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(errorf("{} is not a folder", dir.native()));
  if (!simOwnerTrusted(st.st_uid)) {
    return fail(errorf("{} belongs to another account", dir.native()));
  }
  if ((st.st_mode & 0022) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(errorf("{} is writable by others", dir.native()));
  }
  return {};
}

// Opens one level below `parentFd` (or the absolute `dir` when -1) as a
// folder without following a link, making it 0700 first when missing, and
// runs `check` on it.
Result<int> openSimLevel(int parentFd, const fs::path& dir,
                         Status (*check)(int, const fs::path&) = checkSimFolder) {
  const std::string level = parentFd < 0 ? dir.native() : dir.filename().native();
  const char* name = level.c_str();
  const int at = parentFd < 0 ? AT_FDCWD : parentFd;
  if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST) {
    return fail(posixError("mkdir", dir.native(), errno));
  }
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return fail(errorf("{} is a link", dir.native()));
    }
    if (e == ENOTDIR) return fail(errorf("{} is not a folder", dir.native()));
    return fail(posixError("open", dir.native(), e));
  }
  if (auto s = check(fd, dir); !s) {
    ::close(fd);
    return fail(s.error());
  }
  return fd;
}

// The simulation folder, opened through the folder that holds it. Folders
// above that one are passed as the service's own folder creation passes
// them. The holder itself is never a link, whoever made it: in the main
// job's layout it is the service's state folder, which the service refuses
// as a link, and the stores inside must not be reached through one either.
Result<int> openSimulationFolder(const fs::path& root) {
  const fs::path holder = root.parent_path();
  if (auto st = createTrustedDirectories(holder.parent_path()); !st) return fail(st.error());
  // The holder must be as safe as the simulation folder: an account that
  // may write there could move the simulation folder aside and put one of
  // its own in its place at any time. A shared folder with the sticky bit
  // (as /tmp) lets each account move only its own entries.
  auto held = openSimLevel(-1, holder, checkSimParent);
  if (!held) return fail(held.error());
  auto fd = openSimLevel(*held, root);
  ::close(*held);
  return fd;
}

}  // namespace

Status makeStoreDirectory(const fs::path& dir, unsigned levels) {
  const fs::path store = fs::absolute(dir).lexically_normal();
  std::vector<fs::path> below{store};
  for (unsigned i = 1; i < levels; ++i) below.push_back(below.back().parent_path());
  const fs::path root = below.back().parent_path();
  auto fd = openSimulationFolder(root);
  if (!fd) return fail(fd.error());
  for (auto level = below.rbegin(); level != below.rend(); ++level) {
    auto next = openSimLevel(*fd, *level);
    ::close(*fd);
    if (!next) return fail(next.error());
    fd = next;
  }
  ::close(*fd);
  return {};
}

Status makeSimulationDirectory(const fs::path& dir) {
  auto fd = openSimulationFolder(fs::absolute(dir).lexically_normal());
  if (!fd) return fail(fd.error());
  ::close(*fd);
  return {};
}

Result<bool> storeDirectoryExists(const fs::path& dir, unsigned levels) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fail(posixError("stat", dir.native(), errno));
  }
  if (auto made = makeStoreDirectory(dir, levels); !made) return fail(made.error());
  return true;
}

Error damagedStore(std::string_view store, const fs::path& dir, const Error& cause) {
  return wrap(cause,
              fmt::format("simulated {} {} is damaged: {}", store, dir.native(), cause.text()));
}

Result<std::optional<std::string>> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(posixError("open", path.native(), errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(posixError("stat", path.native(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(errorf("{} is not a regular file", path.native()));
  }
  if (!simOwnerTrusted(st.st_uid)) {
    ::close(fd);
    return fail(errorf("{} belongs to another account", path.native()));
  }
  // A simulation file of any real use is a few megabytes; reading a
  // runaway one whole would hold the simulation's lock for a minute and
  // gigabytes of memory before failing anyway.
  auto tooLarge = [&] {
    return fail(errorf("{} is larger than {} bytes", path.native(), kMaxFileSize));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFileSize) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(posixError("read", path.native(), e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileSize) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Status appendFile(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                  0600);
  if (fd < 0) return fail(posixError("open", path.native(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !simOwnerTrusted(st.st_uid)) {
    ::close(fd);
    return fail(errorf("{} is not a log file of this account", path.native()));
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return fail(posixError("lock", path.native(), e));
  }
  ssize_t n = 0;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return fail(posixError("write", path.native(), e));
  return {};
}

Status writeFile(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(),
                     std::hash<std::thread::id>{}(std::this_thread::get_id()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover of a crashed writer of this same process id and thread.
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return fail(posixError("open", tmp.native(), errno));
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(posixError("write", tmp.native(), e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(posixError("close", tmp.native(), e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(posixError("rename", path.native(), e));
  }
  return {};
}

namespace {

Result<int> openLockFile(const fs::path& lockFile) {
  // Never waits on a pipe put in its place, and locks only a file of our own.
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return fail(posixError("open", lockFile.native(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !simOwnerTrusted(st.st_uid)) {
    ::close(fd);
    return fail(errorf("{} is not a lock file of this account", lockFile.native()));
  }
  return fd;
}

}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& lockFile) {
  auto fd = openLockFile(lockFile);
  if (!fd) return fail(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(*fd);
    return fail(posixError("lock", lockFile.native(), e));
  }
  return FileLock(*fd);
}

Result<FileLock> FileLock::acquire(const fs::path& lockFile, std::chrono::milliseconds wait,
                                   Error timeoutError) {
  if (wait == std::chrono::milliseconds::max()) return acquire(lockFile);
  auto fd = openLockFile(lockFile);
  if (!fd) return fail(fd.error());
  // flock has no timed form: poll briefly until the wait is used up.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return FileLock(*fd);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      int e = errno;
      ::close(*fd);
      return fail(posixError("lock", lockFile.native(), e));
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(*fd);
      return fail(std::move(timeoutError));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qm::platform::sim
