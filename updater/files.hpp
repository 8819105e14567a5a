// The updater's own file handling: files opened without waiting and taken
// only when they are plain files, the one way an artifact is read, whole
// writes, the per-run private folder and the temporary files it creates.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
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

inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;  // 512 MiB
std::string exceedsMaximumSizeText(std::uint64_t maxBytes);

// What tells one file from another and a file from itself rewritten: a
// file put in its place has another device or inode, one written to has
// another change time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long changeSeconds = 0;
  long long changeNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity identityOf(const struct stat& st);

inline constexpr std::string_view kArtifactChangedText = "artifact changed after verification";

// An artifact, a staged file or a feed opened once for every check that
// reads it: a regular file, never through a link in its place (nor a pipe
// or device, which could hold the run), at most maxBytes long. The checks
// read this one descriptor, so they all see the same file whatever happens
// to the name meanwhile.
class ArtifactFile {
 public:
  // Errors keep the system's text ("open <path>: <why>"); a file over
  // maxBytes fails at once with exceedsMaximumSizeText.
  static Result<ArtifactFile> open(const std::string& path,
                                   std::uint64_t maxBytes = kMaxArtifactBytes);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(identity_.size); }
  const FileIdentity& identity() const { return identity_; }

  // Hands the first `length` bytes (from the start, whatever was read
  // before) to sink a piece of at most 1 MiB at a time, checking ctx before
  // every piece so that the run's time limit and caller watch end a long
  // read. A file that ends early fails; one that grew past maxBytes fails
  // with the size text.
  Status readPrefix(const Context& ctx, std::uint64_t length,
                    const std::function<void(std::string_view)>& sink) const;
  // The whole file up to its end, as readPrefix.
  Status readAll(const Context& ctx, const std::function<void(std::string_view)>& sink) const;
  // Exactly n bytes at offset `at`; false when the file has fewer.
  Result<bool> readAt(char* out, std::size_t n, std::uint64_t at) const;

  // Fails with kArtifactChangedText unless the path still names this very
  // file and it was not written since it was opened: the last look before
  // another program is handed the path.
  Status unchanged() const;

 private:
  ArtifactFile(process::UniqueFd fd, std::string path, std::uint64_t maxBytes, FileIdentity id)
      : fd_(std::move(fd)), path_(std::move(path)), maxBytes_(maxBytes), identity_(id) {}
  process::UniqueFd fd_;
  std::string path_;
  std::uint64_t maxBytes_ = kMaxArtifactBytes;
  FileIdentity identity_;
};

// Whether no account but this one (and the superuser) can change what the
// folder's path names: the folder and every folder above it is a real
// folder owned by this account or the superuser, none of them writable by
// others unless sticky (where others can neither rename nor remove what is
// not theirs). The error says which folder fails and why ("<what> is a
// link", "is not a folder", "belongs to another account", "is writable by
// other accounts without the sticky bit").
struct FolderCheck {
  Status status;
  // The only failures are folders of another account while this process is
  // the superuser: it has more rights than their owner, so it can go on
  // elsewhere.
  bool onlyForeignOwner = false;
};
FolderCheck checkPrivateChain(const std::string& folder);

inline constexpr std::string_view kRunFolderPrefix = "quellmark-run-";
inline constexpr std::string_view kTempFilePrefix = "quellmark-update-";

// Makes this run's own folder (owner-only, never one that existed) inside
// the temporary folder, after checking that folder with checkPrivateChain.
// A link, not a folder, another account's folder, or one writable by others
// without the sticky bit is refused with "temporary folder <path> refused:
// <why>". The superuser over another account's temporary folder makes it
// in elevatedBase instead, which must pass the same check.
Result<std::string> makeRunFolder(const std::string& tempDir,
                                  const std::string& elevatedBase = "/tmp");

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
