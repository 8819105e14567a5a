/*
 * Turns a descriptor's bytes into lines through one buffer that fill() extends and next()
 * consumes. next() searches only bytes it has not searched before and calls fill() when no line
 * feed is left. A failure is kept in failed_ and stops further reads; discardRest() alone can lift
 * it, and only for an overlong line.
 */
#include "common/process/line_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::process {

namespace {

constexpr std::size_t kChunk = std::size_t{64} << 10;

}  // namespace

const Error& lineTooLong() {
  static const Error err("line too long");
  return err;
}

LineReader::LineReader(UniqueFd fd, std::size_t maxLine) : fd_(std::move(fd)), maxLine_(maxLine) {}

bool LineReader::fill() {
  if (eof_ || failed_ || !fd_) {
    eof_ = eof_ || !fd_;
    return false;
  }
  // Drop what has been returned before growing.
  if (start_ > 0) {
    // scanned_ counts from start_, so it stays valid when the front is erased.
    buf_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  ssize_t n;
  do {
    n = ::read(fd_.get(), buf_.data() + old, kChunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    char text[256];
    failed_ = Error(std::string("read: ") + strerror_r(errno, text, sizeof text));
  }
  // Cuts the buffer back to the bytes really read, so unfilled space is never searched as data.
  buf_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
  if (n == 0) eof_ = true;
  return n > 0;
}

Result<std::optional<std::string>> LineReader::next() {
  if (failed_) return fail(*failed_);
  for (;;) {
    const std::size_t from = start_ + scanned_;
    const auto nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      // Measured after the carriage return is dropped: with a limit of 4, "abcd\r\n" passes.
      if (end - start_ > maxLine_) {
        failed_ = lineTooLong();
        return fail(*failed_);
      }
      std::string line = buf_.substr(start_, end - start_);
      start_ = nl + 1;
      scanned_ = 0;
      return std::optional<std::string>(std::move(line));
    }
    scanned_ = buf_.size() - start_;
    // A line that has outgrown the limit fails without waiting for its end
    // (one byte of slack: it may be a carriage return before the line feed).
    // Written without maxLine_ + 1, which wraps around for the largest limit.
    if (scanned_ > maxLine_ && (scanned_ - maxLine_ > 1 || buf_.back() != '\r')) {
      failed_ = lineTooLong();
      return fail(*failed_);
    }
    if (!fill()) {
      // A failed read wins over a buffered partial line, which is not returned.
      if (failed_) return fail(*failed_);
      if (start_ < buf_.size()) {
        std::size_t end = buf_.size();
        if (buf_[end - 1] == '\r') --end;
        std::string line = buf_.substr(start_, end - start_);
        start_ = buf_.size();
        scanned_ = 0;
        if (line.size() > maxLine_) {
          failed_ = lineTooLong();
          return fail(*failed_);
        }
        return std::optional<std::string>(std::move(line));
      }
      return std::optional<std::string>();
    }
  }
}

Status LineReader::discardRest() {
  if (failed_ && !is(*failed_, lineTooLong())) return fail(*failed_);
  // fill() refuses to read while failed_ is set, so the overlong-line failure must go before
  // draining.
  failed_.reset();
  buf_.clear();
  start_ = 0;
  scanned_ = 0;
  while (fill()) {
    buf_.clear();
  }
  if (failed_) return fail(*failed_);
  return {};
}

void LineReader::close() {
  fd_.reset();
  buf_.clear();
  start_ = 0;
  scanned_ = 0;
  eof_ = true;
}

}  // namespace qm::process
