// The updater's own file handling: files opened without waiting and taken
// only when they are plain files, whole writes, and the temporary files it
// creates.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "common/process/process.hpp"

namespace qm::updater {

// "<op> <path>: <the system's text for e>".
Error posixError(const char* op, const std::string& path, int e);

enum class FileOwner {
  Anyone,
  // Only this user's own file with no second name: a file someone else
  // made first in a shared folder, or a hard link to another file, is
  // refused.
  ThisUserAlone,
};

// Opens path with flags (O_NONBLOCK and O_CLOEXEC added; a file it creates
// gets mode 0600) and keeps it only when it is a regular file. Opening
// never waits: a pipe or a device in the file's place could otherwise hold
// the run where neither the caller watch nor a time limit reaches it.
// Errors read "open <path>: <why>", "stat <path>: <why>", or "open <path>:
// not a regular file" (with " of this user" for FileOwner::ThisUserAlone).
Result<process::UniqueFd> openRegularFile(const std::string& path, int flags,
                                          FileOwner owner = FileOwner::Anyone);

// All of data, going on after short writes; "write <path>: <why>".
Status writeAll(int fd, std::string_view data, const std::string& path);
// One read of at most buf.size() bytes, 0 at the end; "read <path>: <why>".
Result<std::size_t> readSome(int fd, std::span<char> buf, const std::string& path);

inline constexpr std::string_view kTempFilePrefix = "quellmark-update-";

// A new file named kTempFilePrefix, a random decimal number and the
// extension, created exclusively in a folder; removed on destruction unless
// kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder, std::string_view ext);
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  Status write(std::string_view data) { return writeAll(fd_.get(), data, path_); }
  // Closes the file; it is still removed on destruction.
  Status close();
  // Closes the file and keeps it: its path.
  Result<std::string> keep();

 private:
  TempFile(process::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  process::UniqueFd fd_;
  std::string path_;
};

}  // namespace qm::updater
