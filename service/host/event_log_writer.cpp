#include "service/host/event_log_writer.hpp"

#include "service/host/protected_files.hpp"
#include "service/host/service_paths.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/sim_store.hpp"

namespace qm::host {

void ensureWindowsEventLogSource(platform::EventLog& log) {
  if (log.readSource(kServiceName)) return;
  auto exe = platform::executablePath();
  if (!exe || exe->empty()) return;
  (void)log.installSource(kServiceName, platform::EventSourceRegistration{exe->native(), 7, 1});
}

Status EventLogRecordSink::write(std::string_view level, const LogEvent& event,
                                 const std::optional<nlohmann::json>& fields) {
  std::call_once(once_, [&] {
    log_ = facility_ ? facility_() : nullptr;
    if (!log_) return;
    ensureWindowsEventLogSource(*log_);
    auto opened = log_->open(kServiceName);
    if (opened) handle_ = std::move(*opened);
  });
  if (!handle_) return {};
  platform::EventType type = platform::EventType::Information;
  if (level == "WARN") type = platform::EventType::Warning;
  if (level == "ERROR" || level == "FATAL") type = platform::EventType::Error;
  std::lock_guard lock(writeMu_);
  return handle_->report(type, 0, static_cast<std::uint32_t>(event.id),
                         {formatWindowsEventLogMessage(event, fields)});
}

EventLogRecordWriter defaultEventLogRecordWriter() {
  auto sink = std::make_shared<EventLogRecordSink>([] {
    platform::EventLogFileOps ops;
    ops.append = [](const std::filesystem::path& p, std::string_view bytes) {
      return AppendProtectedFile(p, bytes, kEventLogLimit);
    };
    ops.writeFile = [](const std::filesystem::path& p, std::string_view bytes) {
      return AtomicWriter().WriteFile(p, bytes, 0600);
    };
    const auto simDir = platform::simulationDirectory(serviceStateDirectory());
    // The event log stands for a part of the machine no local user can
    // write: its folders are made as every simulated store's are, and where
    // they fail those checks (a state folder another account planted) the
    // service goes without an event log instead of writing through them.
    if (!platform::sim::makeStoreDirectory(simDir / "eventlog" / "sources", 2)) {
      return std::unique_ptr<platform::EventLog>();
    }
    return platform::makeFileEventLog(simDir, std::move(ops));
  });
  return [sink](std::string_view level, const LogEvent& event,
                const std::optional<nlohmann::json>& fields) {
    return sink->write(level, event, fields);
  };
}

}  // namespace qm::host
