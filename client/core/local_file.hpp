#pragma once
// One way to read a small local file whose content decides what the client
// does next (a record, a cache, a marker): opened without following a link
// and without waiting on a FIFO, refused unless a regular file whose owner
// and mode were checked on the descriptor that is read, and bounded in size.
// Free of Qt so the executable's platform layer can use it too.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qm::client {

enum class LocalFileError {
  missing,       // nothing at the path
  notRegular,    // a link, FIFO, device, socket or folder
  wrongOwner,    // owned by someone else
  openToOthers,  // writable by the group or by others
  tooLarge,      // over the limit
  unreadable,    // any other failure to open or read
};

struct LocalFileRules {
  std::size_t maxBytes = 1 << 20;
  // The owner must be this user; `rootMayOwn` also accepts the superuser
  // (records an installer wrote).
  bool checkOwner = true;
  bool rootMayOwn = false;
  // Refuse a file the group or others may write.
  bool refuseWritableByOthers = true;
  // Follow a link at the path (a file the person chose may be one); what it
  // leads to is still checked on the opened descriptor.
  bool followLink = false;
  // Tests: runs just before the path is opened, where another process could
  // swap what the name points to.
  std::function<void()> beforeOpen;
};

// The text, or why there is none.
class LocalFileRead {
 public:
  LocalFileRead(std::string text) : text_(std::move(text)) {}
  LocalFileRead(LocalFileError error) : error_(error) {}
  bool has_value() const { return text_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const std::string& operator*() const { return *text_; }
  std::string& operator*() { return *text_; }
  LocalFileError error() const { return error_; }

 private:
  std::optional<std::string> text_;
  LocalFileError error_ = LocalFileError::unreadable;
};

LocalFileRead readSmallLocalFile(const std::filesystem::path& path,
                                 const LocalFileRules& rules = {});

// A short English name of the error, for logs.
const char* localFileErrorName(LocalFileError error);

}  // namespace qm::client
