#include "common/process/creation_time.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "common/text/text.hpp"

namespace qm::process {
namespace {

bool readAll(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool parseDecimalField(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<std::uint64_t> bootTimeSeconds(const std::filesystem::path& proc) {
  std::string stat;
  if (!readAll(proc / "stat", stat)) return fail("read /proc/stat failed");
  for (const std::string& line : text::split(stat, "\n")) {
    if (!line.starts_with("btime ")) continue;
    std::uint64_t v = 0;
    if (parseDecimalField(text::trimAsciiSpace(line.substr(6)), v)) return v;
  }
  return fail("/proc/stat has no readable boot time");
}

}  // namespace

Result<std::optional<ProcessState>> processState(pid_t pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::optional<ProcessState>{};
  std::string stat;
  if (!readAll(proc / std::to_string(pid) / "stat", stat)) {
    return std::optional<ProcessState>{};
  }
  // The command name is in parentheses and may hold anything, blanks and
  // parentheses included: the fields proper start after the last ")".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return fail("/proc/<pid>/stat is not readable");
  const std::vector<std::string> fields =
      text::split(text::trimAsciiSpace(stat.substr(close + 1)), " ");
  // Field 3 (the state) is the first after the name, field 22 (starttime)
  // the 20th. A zombie (Z) or a dead one (X) has exited.
  constexpr std::size_t kStateField = 0;
  constexpr std::size_t kStartTimeField = 19;
  std::uint64_t ticks = 0;
  if (fields.size() <= kStartTimeField || !parseDecimalField(fields[kStartTimeField], ticks)) {
    return fail("/proc/<pid>/stat has no readable start time");
  }
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return fail("clock ticks per second are unknown");
  auto boot = bootTimeSeconds(proc);
  if (!boot) return fail(boot.error());
  // Whole seconds and the rest in 100 ns units, each step checked.
  const std::uint64_t perSecond = 10000000;
  const std::uint64_t tps = static_cast<std::uint64_t>(hz);
  std::uint64_t seconds = 0;
  std::uint64_t units = 0;
  std::uint64_t rest = 0;
  std::uint64_t total = 0;
  if (__builtin_add_overflow(*boot, ticks / tps, &seconds) ||
      __builtin_mul_overflow(seconds, perSecond, &units) ||
      __builtin_add_overflow(units, (ticks % tps) * perSecond / tps, &rest) ||
      __builtin_add_overflow(rest, kFileTimeUnixEpoch, &total)) {
    return fail("process creation time is out of range");
  }
  const bool ended = fields[kStateField] == "Z" || fields[kStateField] == "X";
  return std::optional<ProcessState>{ProcessState{total, ended}};
}

Result<std::optional<std::uint64_t>> creationFileTime(pid_t pid) {
  auto state = processState(pid);
  if (!state) return fail(state.error());
  if (!*state) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{(*state)->created};
}

RecordedProcess recordOf(long pid, const ProcessState& state) {
  return RecordedProcess{pid, state.created};
}

bool recordedProcessRuns(const RecordedProcess& recorded, const std::filesystem::path& proc) {
  const long pid = recorded.pid;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  auto now = processState(static_cast<pid_t>(pid), proc);
  if (!now) return true;
  if (!*now) return !recorded.created;
  if (recorded.created && (*now)->created != *recorded.created) return false;
  return !(*now)->ended;
}

}  // namespace qm::process
