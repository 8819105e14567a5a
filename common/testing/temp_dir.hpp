// The temporary folder of a test: made under the system's temporary folder
// (TMPDIR when set, else /tmp) and removed with all it holds when the test
// is done, also when the code under test left it hard to remove.
#pragma once

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qm::test_support {

// A new private folder "<prefix>-XXXXXX" in the temporary folder; empty
// when it could not be made.
inline std::filesystem::path makeTempDir(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).native();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

namespace detail {

inline bool isWithin(const std::filesystem::path& p, const std::filesystem::path& dir) {
  const std::string& s = p.native();
  const std::string& d = dir.native();
  return s.size() > d.size() && s.compare(0, d.size(), d) == 0 && s[d.size()] == '/';
}

// The processes other than this one that run a program from `dir` or work
// in it: programs the test copied there, their children, or helpers they
// left behind in a session of their own. A zombie has neither link.
inline std::vector<pid_t> processesWithin(const std::filesystem::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    for (const char* link : {"exe", "cwd"}) {
      std::error_code linkEc;
      const auto target = std::filesystem::read_symlink(entry.path() / link, linkEc);
      if (!linkEc && isWithin(target, dir)) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// Gives the owner full access to every folder below `dir`, so that a folder
// a test made read-only does not keep its entries.
inline void makeRemovable(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace detail

// Removes `dir` with all it holds. Programs still running from it are ended
// first, since they would go on writing into it. A removal that fails
// (a thread or child of the code under test still adds entries, or a folder
// was made read-only) is tried again for up to five seconds.
inline void removeTempDir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (dir.empty() || dir == "/") return;
  std::error_code ec;
  const fs::path whole = fs::absolute(dir, ec).lexically_normal();
  // The links under /proc name the folder without the links on its way.
  fs::path real = fs::weakly_canonical(whole, ec);
  if (ec) real = whole;
  for (int round = 0; round < 500; ++round) {
    const auto running = detail::processesWithin(real);
    for (pid_t pid : running) ::kill(pid, SIGKILL);
    // A process that cannot be ended does not keep the folder for ever.
    if (running.empty() || round >= 100) {
      fs::remove_all(whole, ec);
      if (!ec && !fs::exists(fs::symlink_status(whole, ec))) return;
      detail::makeRemovable(whole);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A temporary folder that lives as long as the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix) : path_(makeTempDir(prefix)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { removeTempDir(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The temporary and runtime folders of one test program, so that nothing the
// program or the programs it starts make lands in the shared temporary
// folder: a "<prefix>-<pid>-XXXXXX" there with "tmp" and "runtime" inside
// (only the owner lists them, and only "tmp" may be passed through); TMPDIR, TMP and TEMP name the
// first and XDG_RUNTIME_DIR the second while the object lives, and the folder goes with the object.
// A program that crashed leaves its folder behind: the next test program with the same prefix
// removes the folders of its own account whose processes no longer run.
class ProgramTempFolders {
 public:
  explicit ProgramTempFolders(std::string_view prefix) {
    removeLeftovers(prefix);
    root_ = makeTempDir(std::string(prefix) + "-" + std::to_string(::getpid()));
    if (root_.empty()) return;
    namespace fs = std::filesystem;
    std::error_code ec;
    // The folder and "tmp" may be passed through, not listed, by other
    // accounts: tests that act as a second account (connecting to a socket,
    // racing a rename) reach the folders they open to it under "tmp". The
    // runtime folder stays private, as its users require.
    const fs::perms passable =
        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    fs::permissions(root_, passable, ec);
    fs::create_directory(root_ / "tmp", ec);
    fs::permissions(root_ / "tmp", passable, ec);
    fs::create_directory(root_ / "runtime", ec);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, ec);
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) use(name, root_ / "tmp");
    use("XDG_RUNTIME_DIR", root_ / "runtime");
  }
  ProgramTempFolders(const ProgramTempFolders&) = delete;
  ProgramTempFolders& operator=(const ProgramTempFolders&) = delete;
  ~ProgramTempFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    removeTempDir(root_);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  void use(const char* name, const std::filesystem::path& value) {
    const char* old = ::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }

  // "<prefix>-<pid>-XXXXXX" folders whose process has gone.
  static void removeLeftovers(std::string_view prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return;
    const std::string head = std::string(prefix) + "-";
    std::vector<fs::path> gone;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().native();
      if (name.compare(0, head.size(), head) != 0) continue;
      const std::string rest = name.substr(head.size());
      const auto dash = rest.find('-');
      if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash ||
          dash > 9) {
        continue;
      }
      const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
      // Only a real folder of this account is a leftover of ours: a link, a
      // file or another account's folder of the same name is left alone,
      // also when the tests run as the administrator.
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      if (::kill(pid, 0) != 0 && errno == ESRCH) gone.push_back(entry.path());
    }
    for (const auto& path : gone) removeTempDir(path);
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qm::test_support
