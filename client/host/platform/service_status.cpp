#include "client/host/platform/service_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "client/core/local_file.hpp"
#include "common/process/creation_time.hpp"
#include "common/process/process_start_json.hpp"

namespace qm::host::platform {
namespace {

// A record of the simulated manager: a regular file of at most 1 MiB, read
// without following a link or waiting on a FIFO; nothing otherwise.
std::optional<std::string> ReadRecord(const std::filesystem::path& path,
                                      const client::LocalFileRules& rules) {
  auto text = client::readSmallLocalFile(path, rules);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::filesystem::path SimulationDirectory() {
  const char* sim = std::getenv("QUELLMARK_SIM_DIR");
  if (sim && *sim) return sim;
  const char* data = std::getenv("PROGRAMDATA");
  const std::filesystem::path base = (data && *data) ? data : "/var/lib";
  return base / "Quellmark" / "simulation";
}

bool ServiceStatusReader::IsRegistered(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(root_ / "services" / name / "registration.json", ec);
}

std::optional<ServiceStatusRecord> ServiceStatusReader::Query(std::string_view name) const {
  if (!IsRegistered(name)) return std::nullopt;
  ServiceStatusRecord record;
  const std::filesystem::path status = root_ / "services" / name / "status.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(status, ec))) {
    return record;  // registered, never started
  }
  client::LocalFileRules rules;
  rules.checkOwner = false;
  rules.refuseWritableByOthers = false;
  const auto text = ReadRecord(status, rules);
  if (!text) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto state = j.find("state");
  const auto pid = j.find("pid");
  const auto created = j.find("created");
  if (state != j.end() && state->is_number_unsigned()) {
    const auto v = state->get<std::uint64_t>();
    if (v <= UINT32_MAX) record.state = static_cast<std::uint32_t>(v);
  }
  if (pid != j.end() && pid->is_number_integer()) {
    const auto v = pid->get<std::int64_t>();
    if (v > 0 && v <= INT32_MAX) record.processId = static_cast<pid_t>(v);
  }
  process::RecordedProcess recorded{record.processId, std::nullopt, std::nullopt};
  if (created != j.end() && created->is_number_unsigned()) {
    recorded.created = created->get<std::uint64_t>();
  }
  // A start it cannot read is left out, as in a record written before starts were kept.
  if (auto start = process::startFrom(j)) recorded.start = *start;
  if (record.state != kServiceStopped && !process::recordedProcessRuns(recorded)) {
    record = ServiceStatusRecord{};
  }
  return record;
}

std::optional<std::filesystem::path> ServiceStatusReader::Program(std::string_view name) const {
  const std::filesystem::path file = root_ / "services" / name / "registration.json";
  // The program named here is run by the repair step: the owner and mode are
  // checked on the very descriptor that is read.
  client::LocalFileRules rules;
  rules.rootMayOwn = true;
  const auto text = ReadRecord(file, rules);
  if (!text) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto command = j.find("binary_path_name");
  if (command == j.end() || !command->is_string()) return std::nullopt;
  // The command line's program: quoted up to its closing quote, else up to
  // the first space.
  const std::string& line = command->get_ref<const std::string&>();
  std::string program;
  if (!line.empty() && line.front() == '"') {
    const auto close = line.find('"', 1);
    if (close == std::string::npos) return std::nullopt;
    program = line.substr(1, close - 1);
  } else {
    program = line.substr(0, line.find(' '));
  }
  std::filesystem::path path(program);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace qm::host::platform
