#include "service/platform/event_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string_view typeName(EventType t) {
  switch (t) {
    case EventType::Error:
      return "error";
    case EventType::Warning:
      return "warning";
    case EventType::Information:
      return "information";
  }
  return "information";
}

class FileEventLogWriter final : public EventLogWriter {
 public:
  FileEventLogWriter(fs::path file, std::string source, EventLogFileOps ops)
      : file_(std::move(file)), source_(std::move(source)), ops_(std::move(ops)) {}

  Status report(EventType type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings) override {
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    json entry{{"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now)},
               {"source", source_},
               {"type", typeName(type)},
               {"event_id", eventId},
               {"category", category},
               {"strings", strings}};
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (ops_.append) return ops_.append(file_, line);
    int fd = ::open(file_.c_str(),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const auto damaged = [&](const Error& cause) {
      return fail(sim::damagedStore("event log", file_.parent_path(), cause));
    };
    if (fd < 0) return damaged(posixError("open", file_.native(), errno));
    // Only a regular file of this account or root is the log: a pipe or
    // another account's file in its place gets nothing.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid())) {
      ::close(fd);
      return damaged(errorf("{} is not a log file of this account", file_.native()));
    }
    ssize_t n = ::write(fd, line.data(), line.size());
    int e = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) return fail(posixError("write", file_.native(), e));
    return {};
  }

 private:
  fs::path file_;
  std::string source_;
  EventLogFileOps ops_;
};

class FileEventLog final : public EventLog {
 public:
  FileEventLog(fs::path root, EventLogFileOps ops)
      : root_(std::move(root) / "eventlog"), ops_(std::move(ops)) {}

  Result<EventSourceRegistration> readSource(std::string_view source) override {
    const auto damaged = [&](const Error& cause) {
      return fail(sim::damagedStore("event log", root_ / "sources", cause));
    };
    // The registrations' folder is checked like every store's; reading
    // never makes it.
    auto present = sim::storeDirectoryExists(root_ / "sources", 2);
    if (!present) return damaged(present.error());
    if (!*present) return fail(windowsError(winerr::kFileNotFound));
    auto text = sim::readFile(sourceFile(source));
    if (!text) return damaged(text.error());
    if (!*text) return fail(windowsError(winerr::kFileNotFound));
    json j = json::parse(**text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("EventMessageFile") ||
        !j["EventMessageFile"].is_string() || !j.contains("TypesSupported") ||
        !j["TypesSupported"].is_number_unsigned() || !j.contains("CustomSource") ||
        !j["CustomSource"].is_number_unsigned()) {
      return fail(windowsError(winerr::kFileNotFound));
    }
    return EventSourceRegistration{j["EventMessageFile"].get<std::string>(),
                                   j["TypesSupported"].get<std::uint32_t>(),
                                   j["CustomSource"].get<std::uint32_t>()};
  }

  Status installSource(std::string_view source, const EventSourceRegistration& v) override {
    if (ops_.writeFile) {
      if (readSource(source)) return {};
      json j{{"EventMessageFile", v.eventMessageFile},
             {"TypesSupported", v.typesSupported},
             {"CustomSource", v.customSource}};
      return ops_.writeFile(sourceFile(source), j.dump(2) + "\n");
    }
    if (auto st = sim::makeStoreDirectory(root_ / "sources", 2); !st) {
      return fail(sim::damagedStore("event log", root_ / "sources", st.error()));
    }
    auto existing = sim::readFile(sourceFile(source));
    if (!existing) return fail(sim::damagedStore("event log", root_ / "sources", existing.error()));
    if (*existing) return {};
    json j{{"EventMessageFile", v.eventMessageFile},
           {"TypesSupported", v.typesSupported},
           {"CustomSource", v.customSource}};
    return sim::writeFile(sourceFile(source), j.dump(2) + "\n");
  }

  Result<std::unique_ptr<EventLogWriter>> open(std::string_view source) override {
    if (source.empty()) return fail(windowsError(winerr::kInvalidParameter));
    if (!ops_.append) {
      if (auto st = sim::makeStoreDirectory(root_); !st) {
        return fail(sim::damagedStore("event log", root_, st.error()));
      }
    }
    return std::unique_ptr<EventLogWriter>(
        new FileEventLogWriter(root_ / "Application.log", std::string(source), ops_));
  }

 private:
  fs::path sourceFile(std::string_view source) const {
    return root_ / "sources" / (std::string(source) + ".json");
  }
  fs::path root_;
  EventLogFileOps ops_;
};

}  // namespace

std::unique_ptr<EventLog> makeFileEventLog(std::filesystem::path simulationDirectory,
                                           EventLogFileOps ops) {
  return std::make_unique<FileEventLog>(std::move(simulationDirectory), std::move(ops));
}

}  // namespace qm::platform
