// The start-up trace "service-startup.log" in the service state directory:
// short progress lines of the service host and its parts, and the
// destination of the security lines and the plain line logger once the
// service starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "service/host/logging.hpp"

namespace qm::host {

inline constexpr std::string_view kStartupTraceFileName = "service-startup.log";
inline constexpr std::size_t kStartupTraceLimit = 131072;

// Appends "<RFC 3339 UTC time> <line>\n"; every failure is silent. A file
// above 128 KiB is deleted first. Lines are not redacted; control characters
// are escaped, so one call is always one line. The file is reached through
// the protected-file layer (AppendProtectedFile).
void appendServiceStartupLine(std::string_view line);

template <class... A>
void writeServiceStartupLog(fmt::format_string<A...> format, A&&... args) {
  appendServiceStartupLine(fmt::format(format, std::forward<A>(args)...));
}

// Each chunk, trimmed of surrounding white space, becomes one trace line;
// empty chunks write nothing. Always takes the whole chunk.
class ServiceStartupLogWriter final : public ByteWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override;
};

// Writes the redacted text of each chunk to `output` in one call.
class RedactedServiceLogWriter final : public ByteWriter {
 public:
  explicit RedactedServiceLogWriter(std::shared_ptr<ByteWriter> output)
      : output_(std::move(output)) {}
  Result<std::size_t> write(std::string_view bytes) override;

 private:
  std::shared_ptr<ByteWriter> output_;
};

// Security lines to `out`, and the plain line logger to a redacting writer over `out`.
void configureServiceLogOutputs(std::shared_ptr<ByteWriter> out);

}  // namespace qm::host
