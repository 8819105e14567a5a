// Reads a child's output stream line by line, with a limit on the length of
// a line and a clear reason when reading ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error/error.hpp"
#include "common/process/process.hpp"

namespace qm::process {

// The failure of a line longer than the reader's limit: "line too long".
const Error& lineTooLong();

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 10;  // 64 KiB

  // Takes the stream (closed when the reader goes). maxLine counts the bytes
  // of a line without its line feed.
  explicit LineReader(UniqueFd fd, std::size_t maxLine = kDefaultMaxLine);

  // The next line, without its line feed and without one carriage return
  // just before it; a last line without a line feed counts too. Absent at
  // the end of the stream. Fails with lineTooLong(), or "read: <reason>"
  // when reading fails. After the end or a failure every call answers the
  // same. Blocks until a line is complete: the stream ends when the child
  // (and all it started) closes it, or when the child is killed.
  Result<std::optional<std::string>> next();

  // Reads and drops the rest of the stream, so the child never stalls on a
  // full pipe; succeeds at its end, or fails as next() would have (a long
  // line is no failure here).
  Status discardRest();

  // Closes the stream at once; later calls see its end.
  void close();

 private:
  // Reads more into buf_; false at the end or on a failure (recorded).
  bool fill();

  UniqueFd fd_;
  const std::size_t maxLine_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  bool eof_ = false;
  std::optional<Error> failed_;
};

}  // namespace qm::process
