#include "service/host/startup_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock/clock.hpp"
#include "common/text/text.hpp"
#include "common/time/time.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/service_paths.hpp"

namespace qm::host {

void appendServiceStartupLine(std::string_view message) {
  std::filesystem::path dir = serviceStateDirectory();
  std::filesystem::path path = dir / kStartupTraceFileName;
  if (!serviceFileSecurity().createDirectories(dir)) return;
  (void)protectDirectoryFunc(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 &&
      static_cast<std::size_t>(st.st_size) > kStartupTraceLimit) {
    ::unlink(path.c_str());
  }
  std::string line = time::formatRfc3339Nano(systemClock()->now());
  line.push_back(' ');
  line.append(message);
  line.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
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
