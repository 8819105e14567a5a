#include "common/process/creation_time.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string>

#include "common/text/text.hpp"

namespace qm::process {
namespace {

// The largest proc file read: /proc/stat grows with the processors, the
// rest are a line.
constexpr std::size_t kMaxProcFile = 1 << 20;

// Reads a proc file whole; the errno of the failure otherwise.
int readAll(const std::filesystem::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno;
  out.clear();
  char buf[4096];
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxProcFile) {
      err = EFBIG;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return err;
}

bool parseDecimalField(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

Result<std::uint64_t> bootTimeSeconds(const std::filesystem::path& proc) {
  std::string stat;
  if (readAll(proc / "stat", stat) != 0) return fail("read /proc/stat failed");
  for (const std::string& line : text::split(stat, "\n")) {
    if (!line.starts_with("btime ")) continue;
    std::uint64_t v = 0;
    if (parseDecimalField(text::trimAsciiSpace(line.substr(6)), v)) return v;
  }
  return fail("/proc/stat has no readable boot time");
}

// The boot's id: the kernel's text of a random UUID, new at every boot.
Result<std::string> bootId(const std::filesystem::path& proc) {
  std::string id;
  if (readAll(proc / "sys" / "kernel" / "random" / "boot_id", id) != 0) {
    return fail("read the boot id failed");
  }
  id = std::string(text::trimAsciiSpace(id));
  if (id.empty() || id.size() > 64) return fail("the boot id is not readable");
  return id;
}

// Whether a process has the id, asked of the kernel rather than of a proc
// that may hide it.
bool idNamesAProcess(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

Result<std::optional<ProcessState>> processState(pid_t pid, const std::filesystem::path& proc) {
  if (pid <= 0) return std::optional<ProcessState>{};
  std::string stat;
  if (const int err = readAll(proc / std::to_string(pid) / "stat", stat); err != 0) {
    // Missing because no process has the id, or hidden from this user (or
    // otherwise closed) although one does: only the first is no process.
    if ((err == ENOENT || err == ESRCH) && !idNamesAProcess(pid)) {
      return std::optional<ProcessState>{};
    }
    return fail("/proc/<pid>/stat cannot be read");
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
  auto id = bootId(proc);
  if (!id) return fail(id.error());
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
  ProcessState state;
  state.created = total;
  state.start = ProcessStart{std::move(*id), ticks};
  state.ended = fields[kStateField] == "Z" || fields[kStateField] == "X";
  return std::optional<ProcessState>{std::move(state)};
}

Result<std::optional<std::uint64_t>> creationFileTime(pid_t pid) {
  auto state = processState(pid);
  if (!state) return fail(state.error());
  if (!*state) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{(*state)->created};
}

RecordedProcess recordOf(long pid, const ProcessState& state) {
  return RecordedProcess{pid, state.created, state.start};
}

bool isRecordedProcess(const RecordedProcess& recorded, const ProcessState& now) {
  if (recorded.start) return *recorded.start == now.start;
  if (recorded.created) return *recorded.created == now.created;
  return true;
}

bool recordedProcessRuns(const RecordedProcess& recorded, const std::filesystem::path& proc) {
  const long pid = recorded.pid;
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (!idNamesAProcess(static_cast<pid_t>(pid))) return false;
  auto now = processState(static_cast<pid_t>(pid), proc);
  if (!now) return true;
  if (!*now) return false;
  return isRecordedProcess(recorded, **now) && !(*now)->ended;
}

}  // namespace qm::process
