#include "service/host/startup_trace.hpp"

#include "common/clock/clock.hpp"
#include "common/text/text.hpp"
#include "common/time/time.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/service_paths.hpp"

namespace qm::host {

void appendServiceStartupLine(std::string_view message) {
  std::string line = time::formatRfc3339Nano(systemClock()->now());
  line.push_back(' ');
  line.append(escapeControlCharacters(message));
  line.push_back('\n');
  // Through the protected-file layer: the state folder must be the
  // service's own, and a link, named pipe or foreign file in the trace's
  // place is refused without waiting on it.
  (void)AppendProtectedFile(serviceStateDirectory() / kStartupTraceFileName, line,
                            kStartupTraceLimit);
}

Result<std::size_t> ServiceStartupLogWriter::write(std::string_view bytes) {
  std::string line = text::trimSpace(bytes);
  if (!line.empty()) writeServiceStartupLog("{}", line);
  return bytes.size();
}

Result<std::size_t> RedactedServiceLogWriter::write(std::string_view bytes) {
  std::string redacted = RedactString(bytes);
  auto n = output_->write(redacted);
  if (!n) return fail(n.error());
  if (*n < redacted.size()) return fail("short write");
  return bytes.size();
}

void configureServiceLogOutputs(std::shared_ptr<ByteWriter> out) {
  SetSecurityOutput(out);
  standardLineLogger().setOutput(std::make_shared<RedactedServiceLogWriter>(std::move(out)));
}

}  // namespace qm::host
