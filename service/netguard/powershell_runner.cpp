/*
 * Turns composed script text into a finished PowerShell run: the text goes into a fresh private
 * file, the interpreter runs that file, and its output and ending come back as one value. The
 * production runner chains these steps, then adds a timing line, wraps a failure and removes the
 * file. A caller that uses the write step on its own owns the file and must remove it. The
 * recording runner starts no process and keeps its scripts and preset failure under one mutex.
 */
#include "service/netguard/powershell_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/system_error.hpp"

namespace qm::netguard {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr int kScriptCreateAttempts = 16;

Result<std::uint64_t> randomNumber() {
  auto bytes = crypto::randomBytes(8);
  if (!bytes) return fail(bytes.error());
  // Packs the eight bytes with the first as the most significant: 0x01 then 0x02 gives 0x0102
  // after two rounds.
  std::uint64_t n = 0;
  for (unsigned char c : *bytes) n = n << 8 | c;
  return n;
}

}  // namespace

Result<std::string> findPowerShell() {
  return lookPath(kPowerShellProgram);
}

// The path comes last because PowerShell takes whatever follows -File as the script and its own
// arguments.
std::vector<std::string> powerShellFileArguments(const std::string& scriptPath) {
  return {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
          "Bypass",  "-File",      scriptPath};
}

Result<std::string> writeTempPowerShellScript(std::string_view script) {
  const fs::path dir = platform::tempDirectory();
  int fd = -1;
  fs::path path;
  // Only a name that is already taken earns another try; any other open error ends the loop at
  // once, as a new name would not cure it.
  for (int attempt = 0; attempt < kScriptCreateAttempts && fd < 0; ++attempt) {
    auto n = randomNumber();
    if (!n) return fail(wrapf(n.error(), "create temporary PowerShell script: {}", n.error()));
    path = dir / fmt::format("quellmark-powershell-{}.ps1", *n);
    // O_EXCL refuses an existing name, links included, so the script never lands in a file made by
    // somebody else; mode 0600 keeps it to the owner.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    Error cause = platform::posixError("open", path.native(), errno);
    return fail(wrapf(cause, "create temporary PowerShell script: {}", cause));
  }
  // Without the byte-order mark Windows PowerShell reads the file in the system's ANSI code page
  // and garbles non-ASCII text.
  std::string content;
  content.reserve(kBOM.size() + script.size());
  content.append(kBOM).append(script);
  std::string_view rest = content;
  // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before close and unlink, which may overwrite errno.
      Error cause = platform::posixError("write", path.native(), errno);
      ::close(fd);
      ::unlink(path.c_str());
      return fail(wrapf(cause, "write temporary PowerShell script {}: {}", path.native(), cause));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Close can report a delayed write error, so the file is dropped rather than run incomplete.
  if (::close(fd) != 0) {
    Error cause = platform::posixError("close", path.native(), errno);
    ::unlink(path.c_str());
    return fail(wrapf(cause, "close temporary PowerShell script {}: {}", path.native(), cause));
  }
  return path.native();
}

PowerShellRun runPowerShellScriptFile(const Context& ctx, const std::string& path) {
  auto program = findPowerShell();
  if (!program) return {{}, program.error()};
  process::Options opts;
  opts.path = *program;
  opts.args = powerShellFileArguments(path);
  auto run = process::run(ctx, opts);
  if (!run) return {{}, run.error()};
  PowerShellRun out;
  out.output = run->out + run->err;
  // The context is checked before the exit status, so a run cut short by the deadline reports the
  // deadline. The output gathered so far is kept either way.
  if (ctx.done()) {
    out.err = ctx.err();
  } else if (!run->exit) {
    out.err = run->exit.error();
  }
  return out;
}

Status execPowerShellRunner::Run(const Context& ctx, std::string_view script) {
  auto path = writeTempPowerShellScript(script);
  if (!path) return fail(path.error());
  const auto start = ctx.clock().now();
  PowerShellRun run = runPowerShellScriptFile(ctx, *path);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().now() - start);
  if (trace_) {
    trace_(fmt::format("firewall: powershell elapsed_ms={} failed={}", elapsed.count(),
                       text::formatBool(static_cast<bool>(run.err))));
  }
  bool keep = false;
  Status result;
  if (run.err) {
    // Read at each failure, so the switch can be turned on while the service runs.
    keep = platform::getEnv(kKeepPowerShellScriptsVariable) == "1";
    // The message carries the path, so a kept script can be found from the error alone.
    result = fail(wrapf(run.err, "run PowerShell firewall script {}: {}: {}", *path, run.err,
                        text::trimSpace(run.output)));
  }
  if (!keep) ::unlink(path->c_str());
  return result;
}

Status RecordingPowerShellRunner::Run(const Context& ctx, std::string_view script) {
  if (ctx.done()) return fail(ctx.err());
  std::lock_guard lk(mu_);
  // Stored before the failure check, so failed runs are listed too; a run whose context had
  // already ended is not.
  scripts_.emplace_back(script);
  if (failure_) return fail(failure_);
  return {};
}

void RecordingPowerShellRunner::failWith(Error err) {
  std::lock_guard lk(mu_);
  failure_ = std::move(err);
}

std::vector<std::string> RecordingPowerShellRunner::scripts() const {
  std::lock_guard lk(mu_);
  return scripts_;
}

}  // namespace qm::netguard
