#include "service/host/engine_record.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/process/creation_time.hpp"
#include "common/process/process.hpp"
#include "common/process/process_start_json.hpp"
#include "service/host/protected_files.hpp"

namespace qm::host {
namespace {

// The record's engines from its text. Numbers come from a file and are
// taken only when they fit: an id of a process, a creation time.
Result<std::vector<RecordedEngine>> parseRecord(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("engines") ||
      !doc["engines"].is_array()) {
    return fail("is not an engine record");
  }
  std::vector<RecordedEngine> out;
  for (const nlohmann::json& e : doc["engines"]) {
    if (!e.is_object() || !e.contains("pid") || !e["pid"].is_number_unsigned() ||
        !e.contains("created") || !e["created"].is_number_unsigned()) {
      return fail("holds an entry that is not an engine");
    }
    const auto pid = e["pid"].get<std::uint64_t>();
    if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
      return fail("holds a process id out of range");
    }
    RecordedEngine r;
    r.pid = static_cast<pid_t>(pid);
    r.created = e["created"].get<std::uint64_t>();
    auto start = process::startFrom(e);
    if (!start) return fail("holds an entry whose start is not readable");
    r.start = *start;
    if (e.contains("path") && e["path"].is_string()) r.path = e["path"].get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

// The process-descriptor calls, made directly: this C library's header
// declares them without C linkage for C++.
int pidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}
int pidfdKill(int fd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0U));
}

// Whether the recorded engine is the process that now has its id, and still
// runs.
bool stillRuns(const RecordedEngine& e) {
  auto now = process::processState(e.pid);
  return now && *now &&
         process::isRecordedProcess(process::RecordedProcess{e.pid, e.created, e.start}, **now) &&
         !(*now)->ended;
}

// An open reference to the recorded engine's process, taken only while the
// id still names that engine; it keeps naming that process even when the id
// is later handed to another one, so the signal reaches only the engine.
// Empty when the engine has ended.
process::UniqueFd openEngine(const RecordedEngine& e) {
  process::UniqueFd fd(pidfdOpen(e.pid));
  if (fd && !stillRuns(e)) fd.reset();
  return fd;
}

// Waits until the process of `fd` has ended or the context is done.
bool awaitEnd(const Context& ctx, int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, 50);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (ctx.done()) return false;
  }
}

}  // namespace

EngineProcessRecord::EngineProcessRecord(std::filesystem::path file)
    : EngineProcessRecord(std::move(file), serviceFileSecurity()) {}

Result<std::vector<RecordedEngine>> EngineProcessRecord::readLocked() const {
  auto text = ReadProtectedFile(fs_, file_);
  if (!text) {
    if (contracts::isNotFound(text.error())) return std::vector<RecordedEngine>{};
    return fail(wrapf(text.error(), "engine record {}: {}", file_.native(), text.error().text()));
  }
  auto engines = parseRecord(*text);
  if (!engines) {
    return fail(fmt::format("engine record {} {}", file_.native(), engines.error().text()));
  }
  return engines;
}

Status EngineProcessRecord::writeLocked(const std::vector<RecordedEngine>& engines) const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : engines) {
    nlohmann::json entry = {{"pid", e.pid}, {"created", e.created}, {"path", e.path}};
    process::putStart(entry, e.start);
    list.push_back(std::move(entry));
  }
  const nlohmann::json doc = {{"engines", list}};
  return AtomicWriter(fs_).WriteFile(file_, doc.dump(), 0600);
}

Status EngineProcessRecord::noteStarted(pid_t pid, std::string_view path) {
  auto state = process::processState(pid);
  if (!state) return fail(state.error());
  if (!*state) return fail(fmt::format("engine {} ({}) has already ended", pid, path));
  std::lock_guard lock(mu_);
  auto engines = readLocked();
  // A damaged record is replaced: what it held cannot be trusted anyway.
  std::vector<RecordedEngine> kept;
  if (engines) {
    for (auto& e : *engines) {
      if (e.pid != pid && stillRuns(e)) kept.push_back(std::move(e));
    }
  }
  kept.push_back(RecordedEngine{pid, (*state)->created, (*state)->start, std::string(path)});
  return writeLocked(kept);
}

EndedEngines EngineProcessRecord::endEarlierRun(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto engines = readLocked();
  if (!engines) return EndedEngines{{}, engines.error()};
  EndedEngines out;
  for (const auto& e : *engines) {
    const process::UniqueFd fd = openEngine(e);
    if (!fd) continue;
    if (pidfdKill(fd.get()) != 0 && errno != ESRCH) {
      out.error =
          join({out.error,
                Error(fmt::format("end engine {} ({}): {}", e.pid, e.path, std::strerror(errno)))});
    } else if (!awaitEnd(ctx, fd.get())) {
      out.error =
          join({out.error, Error(fmt::format("engine {} ({}) did not end", e.pid, e.path))});
    } else {
      out.ended.push_back(e);
    }
  }
  // An engine left running stays in the record for the next start.
  if (!out.error && !engines->empty()) {
    if (auto w = writeLocked({}); !w) out.error = w.error();
  }
  return out;
}

Status endEarlierRunEngines(const Context& ctx, EngineProcessRecord& record,
                            const std::function<void(const RecordedEngine&)>& noteEnded,
                            const std::function<Status(const Context&)>& interfaceGone) {
  EndedEngines result = record.endEarlierRun(ctx);
  for (const auto& e : result.ended) noteEnded(e);
  if (result.ended.empty() && !result.error) return {};
  Status gone = interfaceGone(ctx);
  if (result.error) return fail(gone ? result.error : join({result.error, gone.error()}));
  return gone;
}

}  // namespace qm::host
