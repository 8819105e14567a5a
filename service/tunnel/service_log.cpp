/*
 * Names log levels and keeps a bounded, thread-safe list of recent diagnostic lines, sanitised
 * before they are stored.
 */
#include "service/tunnel/service_log.hpp"

namespace qm::tunnel {

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
  }
  // Reached only by a value outside the enum.
  return "INFO";
}

MemoryDiagnosticsRing::MemoryDiagnosticsRing(std::size_t maxLines, std::size_t maxBytes,
                                             Sanitizer sanitizer)
    : maxLines_(maxLines), maxBytes_(maxBytes), sanitizer_(std::move(sanitizer)) {}

void MemoryDiagnosticsRing::Add(std::string_view line) {
  // Runs before the lock is taken, so a slow sanitiser does not block readers; the limits count
  // its output.
  std::string text = sanitizer_ ? sanitizer_(line) : std::string(line);
  if (text.empty()) return;
  std::lock_guard<std::mutex> g(mu_);
  bytes_ += text.size();
  lines_.push_back(std::move(text));
  // With maxBytes 10, adding 5 bytes to a 6-byte line drops the older one. A line over the limit
  // evicts everything, itself included.
  while (!lines_.empty() && (lines_.size() > maxLines_ || bytes_ > maxBytes_)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++omitted_;
  }
}

std::vector<std::string> MemoryDiagnosticsRing::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return {lines_.begin(), lines_.end()};
}

std::size_t MemoryDiagnosticsRing::omitted() const {
  std::lock_guard<std::mutex> g(mu_);
  return omitted_;
}

}  // namespace qm::tunnel
