/*
 * Keeps an event log in files: source registrations as one JSON file per source, and entries as
 * JSON lines in a single shared log. A FileEventLog reads and installs registrations and hands out
 * writers, each of which stamps its own source name on what it reports. Folders are checked before
 * files are touched, and failures there come back wrapped as a damaged store. Optional functions
 * from the caller replace the plain append and write, and their errors are passed on as they are.
 */
#include "service/platform/event_log.hpp"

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

// A value outside the three enumerators, possible through a cast, leaves the switch and is named
// "information".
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

// Holds its own copies of the path, source and functions, so it stays usable after the
// FileEventLog that opened it is gone.
class FileEventLogWriter final : public EventLogWriter {
 public:
  FileEventLogWriter(fs::path file, std::string source, EventLogFileOps ops)
      : file_(std::move(file)), source_(std::move(source)), ops_(std::move(ops)) {}

  Status report(EventType type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings) override {
    // Cut to whole seconds because fmt prints a fraction for %S when the time point is finer,
    // which would change the time's form.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    json entry{{"time", fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now)},
               {"source", source_},
               {"type", typeName(type)},
               {"event_id", eventId},
               {"category", category},
               {"strings", strings}};
    // Indent -1 keeps the entry on one line, and a line break inside a string is escaped as \n, so
    // one line is always one entry. The replace handler swaps invalid UTF-8 for U+FFFD; the
    // default handler would throw out of report.
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // The folders are checked again for every entry: a link put in place of
    // one of them (the state folder that holds the simulation, say) after
    // the log was opened leads no entry elsewhere.
    if (auto st = sim::makeStoreDirectory(file_.parent_path()); !st) {
      return fail(sim::damagedStore("event log", file_.parent_path(), st.error()));
    }
    if (ops_.append) return ops_.append(file_, line);
    if (auto st = sim::appendFile(file_, line); !st) {
      return fail(sim::damagedStore("event log", file_.parent_path(), st.error()));
    }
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

  // Separates two kinds of failure: a folder or file that can't be checked or read is a damaged
  // store, while an absent or malformed registration is reported as file not found.
  Result<EventSourceRegistration> readSource(std::string_view source) override {
    const auto damaged = [&](const Error& cause) {
      return fail(sim::damagedStore("event log", root_ / "sources", cause));
    };
    // The registrations' folder is checked like every store's; reading
    // never makes it.
    auto present = sim::storeDirectoryExists(root_ / "sources", 2);
    if (!present) return damaged(present.error());
    if (!*present) return fail(windowsError(winerr::kFileNotFound));
    // Two layers: a failed result means the read went wrong, an empty value inside a good result
    // means there is no such file.
    auto text = sim::readFile(sourceFile(source));
    if (!text) return damaged(text.error());
    if (!*text) return fail(windowsError(winerr::kFileNotFound));
    // With exceptions off, bad JSON yields a discarded value, which must be tested before any key
    // is looked up. The number checks refuse negatives and fractions, so "TypesSupported": -1 or
    // 7.5 counts as no registration.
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
    // The folders are the simulation's whoever writes the file: made and
    // checked level by level, so a link planted at the simulation folder or
    // below it leads nothing elsewhere.
    if (auto st = sim::makeStoreDirectory(root_ / "sources", 2); !st) {
      return fail(sim::damagedStore("event log", root_ / "sources", st.error()));
    }
    json j{{"EventMessageFile", v.eventMessageFile},
           {"TypesSupported", v.typesSupported},
           {"CustomSource", v.customSource}};
    if (ops_.writeFile) {
      // Only a registration that reads back complete is kept; after any readSource failure the
      // file is written.
      if (readSource(source)) return {};
      return ops_.writeFile(sourceFile(source), j.dump(2) + "\n");
    }
    auto existing = sim::readFile(sourceFile(source));
    if (!existing) return fail(sim::damagedStore("event log", root_ / "sources", existing.error()));
    // Here the file's presence is enough, and its content is not parsed.
    if (*existing) return {};
    return sim::writeFile(sourceFile(source), j.dump(2) + "\n");
  }

  Result<std::unique_ptr<EventLogWriter>> open(std::string_view source) override {
    if (source.empty()) return fail(windowsError(winerr::kInvalidParameter));
    if (auto st = sim::makeStoreDirectory(root_); !st) {
      return fail(sim::damagedStore("event log", root_, st.error()));
    }
    // Opening neither requires a registration nor creates the log file; writers for different
    // sources share the one file.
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
