// Files of the simulated facilities: each keeps its whole state in one
// file, rewritten whole (a new file renamed over the old one) while an
// exclusive lock file is held, so several processes (the service, tests and
// stand-in programs) can share one simulation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::platform::sim {

// A simulated store's folder, <simulation dir>/<store>: it and the
// simulation folder above it stand for parts of the system no local user can
// write, so each is made one level at a time (0700), never reached through a
// link, and used only when its owner is this account or root and nobody else
// may write to it. The folder that holds the simulation folder (the
// service's state folder in the main job's layout) is not a link either,
// whoever made it, and must also belong to this account or root and be
// closed to others' writes (or carry the sticky bit, as /tmp does); folders
// above it are passed as the service's own folder creation passes them.
// `levels` is the depth of `dir` below the simulation folder (2 for
// <simulation dir>/services/<name>).
Status makeStoreDirectory(const std::filesystem::path& dir, unsigned levels = 1);

// The simulation folder itself, for a file kept directly in it (the data
// protector's machine key), made and checked as above.
Status makeSimulationDirectory(const std::filesystem::path& dir);

// For a store that is only read: false when the store's folder is not there
// (nothing is made then, so reading leaves no trace), else the folder passed
// the checks of makeStoreDirectory. A link in its place is refused, whether
// or not it leads anywhere.
Result<bool> storeDirectoryExists(const std::filesystem::path& dir, unsigned levels = 1);

// A store whose folder, state file or lock file was refused or could not be
// read: "simulated <store> <dir> is damaged: <cause>", keeping the cause.
Error damagedStore(std::string_view store, const std::filesystem::path& dir, const Error& cause);

// The largest simulation file read; a larger one is an error.
inline constexpr std::uint64_t kMaxFileSize = 256ull << 20;

// The file's bytes; nothing when it does not exist. Only a regular file of
// this account or root is read, never through a link and never waiting on a
// pipe in its place.
Result<std::optional<std::string>> readFile(const std::filesystem::path& path);

// Appends `text` to a store's log file in one write while holding an
// exclusive lock on it, so lines of several processes never mix. Created
// owner-only; opened without following a link and without waiting on a pipe
// in its place, and written only when it is a regular file of this account
// or root.
Status appendFile(const std::filesystem::path& path, std::string_view text);

// Replaces the file with the content in one step (owner-only).
Status writeFile(const std::filesystem::path& path, const std::string& content);

// An exclusive lock on a lock file, held until destruction.
class FileLock {
 public:
  // Waits as long as it takes.
  static Result<FileLock> acquire(const std::filesystem::path& lockFile);
  // Gives up after `wait`, failing with `timeoutError`.
  static Result<FileLock> acquire(const std::filesystem::path& lockFile,
                                  std::chrono::milliseconds wait, Error timeoutError);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qm::platform::sim
