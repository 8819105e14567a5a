#include "service/netguard/nrpt_lease.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/net/net.hpp"
#include "common/process/line_reader.hpp"
#include "common/process/process.hpp"
#include "common/sync/event.hpp"
#include "common/text/text.hpp"
#include "service/netguard/powershell_quote.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/process_times.hpp"
#include "service/platform/registry.hpp"
#include "service/platform/system_error.hpp"
#include "service/runtime/dns_leak_defence.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxPrivateServers = 16;
constexpr Duration kReadyWait = 20s;
constexpr Duration kFailedStartCloseWait = 10s;
// What a failed start spends, after its close, on ending a stuck watchdog
// and removing a rule it left: room for a PowerShell start on a busy
// machine, since a catch-all rule left here breaks name resolution until
// the next service start.
constexpr Duration kKilledWatchdogReconcileWait = 5s;
constexpr std::string_view kReadyLine = "NRPT_READY";

// The removal script's statements after its error preference; the watchdog
// runs the same statements in its clean-up part.
std::vector<std::string> removeStatements(std::string_view ruleName) {
  return {
      "$matching = @(Get-DnsClientNrptRule | Where-Object { $_.DisplayName -eq " +
          quotePowerShellString(ruleName) + " })",
      "foreach ($rule in $matching) { Remove-DnsClientNrptRule -Name $rule.Name -Force }",
      "Clear-DnsClientCache",
  };
}

// What the watchdog's reader task shares with the lease: the process, the
// report on its first line, and its exit. The reader keeps it alive, so a
// lease that is dropped never waits for its watchdog.
struct WatchdogState {
  std::unique_ptr<process::Process> proc;
  mutable std::mutex mu;
  std::optional<bool> ready;
  Error waitErr;  // written before done is raised
  Event reported;
  Event done;
};

// The watchdog. Its reader task owns standard output, stores the exit and
// raises `done`; Close and Err may run on any task.
class processNRPTLease final : public nrptLease {
 public:
  processNRPTLease(std::unique_ptr<process::Process> proc, process::UniqueFd stdinFd,
                   process::UniqueFd stdoutFd)
      : state_(std::make_shared<WatchdogState>()), stdin_(std::move(stdinFd)) {
    state_->proc = std::move(proc);
    std::thread([state = state_, out = std::move(stdoutFd)]() mutable {
      readOutput(*state, std::move(out));
    }).detach();
  }

  ~processNRPTLease() override {
    // Dropping a lease still releases the rule: the stop signal, after
    // which the watchdog removes the rule on its own. Its owner does not
    // wait for that, and a watchdog that is still removing is never killed.
    sendStop();
  }

  Status Close(const Context& ctx) override {
    sendStop();
    if (auto st = state_->done.wait(ctx); !st) return st;
    std::lock_guard lock(state_->mu);
    if (state_->waitErr) return fail(wrap(state_->waitErr, "native NRPT watchdog cleanup failed"));
    return {};
  }

  Error Err() const override {
    if (state_->done.isSet()) return Error("native NRPT watchdog exited");
    return Error();
  }

  // The reader's report on the first line: ready or not; absent until then.
  const Event& reported() const { return state_->reported; }
  bool ready() const {
    std::lock_guard lock(state_->mu);
    return state_->ready.value_or(false);
  }
  bool exited() const { return state_->done.isSet(); }

  // Ends a watchdog that did not end by itself, and waits (bounded) for its
  // exit to be seen.
  void kill(const Context& ctx) {
    (void)state_->proc->kill();
    (void)state_->done.wait(ctx);
  }

 private:
  void sendStop() {
    std::call_once(closeOnce_, [this] { stdin_.reset(); });
  }

  static void readOutput(WatchdogState& state, process::UniqueFd out) {
    process::LineReader lines(std::move(out), process::LineReader::kDefaultMaxLine);
    auto first = lines.next();
    {
      std::lock_guard lock(state.mu);
      state.ready = first && first->has_value() && **first == kReadyLine;
    }
    state.reported.set();
    (void)lines.discardRest();
    lines.close();
    Status exit = state.proc->wait();
    {
      std::lock_guard lock(state.mu);
      if (!exit) state.waitErr = exit.error();
    }
    state.done.set();
  }

  std::shared_ptr<WatchdogState> state_;
  process::UniqueFd stdin_;
  std::once_flag closeOnce_;
};

// The owned-name reconcile of this machine's NRPT store, for a watchdog
// that had to be killed and may have left its rule behind.
Status reconcileAfterKilledWatchdog(const Context& ctx) {
  // The service's state folder, as the service host names it; the
  // simulated store lives in its simulation folder.
  auto registry = platform::makeSimulatedRegistry(
      platform::simulationDirectory(platform::programDataDirectory() / "Quellmark"));
  execPowerShellRunner runner;
  return reconcileNativeNRPT(ctx, *registry, runner);
}

// Deletes the script file on every way out of the start.
struct ScriptFile {
  std::string path;
  ~ScriptFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

const std::string& ownedNativeNRPTNamePattern() {
  static const std::string pattern = [] {
    std::string out = "^";
    for (char c : kNativeNRPTNamePrefix) {
      if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos)
        out.push_back('\\');
      out.push_back(c);
    }
    return out + "[0-9a-f]{32}$";
  }();
  return pattern;
}

bool isOwnedNativeNRPTName(std::string_view displayName) {
  if (!displayName.starts_with(kNativeNRPTNamePrefix)) return false;
  std::string_view rest = displayName.substr(kNativeNRPTNamePrefix.size());
  if (rest.size() != 32) return false;
  for (char c : rest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string buildNRPTWatchdogScript(std::string_view ruleName,
                                    const std::vector<std::string>& servers, std::int64_t parentPid,
                                    std::uint64_t parentCreationTime, bool privateMode) {
  const std::string list = quotePowerShellList(servers, /*alwaysArray=*/true);
  const std::string policies =
      privateMode
          ? "$policies = @(Get-DnsClientNrptPolicy -Effective | Where-Object { @($_.Namespace) "
            "-contains '.' })"
          : "$policies = @(Get-DnsClientNrptPolicy -Effective)";
  const std::vector<std::string> lines = {
      "$ErrorActionPreference = 'Stop'",
      "$expectedDNS = @(" + list + " | Sort-Object -Unique)",
      "function Assert-NativeNrpt { " + policies +
          "; if (@($policies | Where-Object { $_.Namespace -eq '.' }).Count -ne 1) { throw "
          "'NRPT_NOT_EFFECTIVE' }; foreach ($policy in $policies) { $actual = "
          "@((@($policy.NameServers) -join ',') -split '[,;\\s]+' | Where-Object { $_ } | "
          "Sort-Object -Unique); if ($actual.Count -eq 0 -or @(Compare-Object -ReferenceObject "
          "$expectedDNS -DifferenceObject $actual).Count -ne 0) { throw 'NRPT_POLICY_CONFLICT' } "
          "} }",
      "$parent = $null",
      "try {",
      fmt::format("  try {{ $parent = [System.Diagnostics.Process]::GetProcessById({}) }} catch "
                  "{{ throw 'NRPT_PARENT_GONE' }}; if ($parent.HasExited -or "
                  "$parent.StartTime.ToFileTimeUtc() -ne {}) {{ throw 'NRPT_PARENT_GONE' }}",
                  parentPid, parentCreationTime),
      "  Add-DnsClientNrptRule -Namespace '.' -NameServers " + list + " -DisplayName " +
          quotePowerShellString(ruleName) + " -Comment " +
          quotePowerShellString(kNativeNRPTComment),
      "  Clear-DnsClientCache",
      "  Assert-NativeNrpt",
      "  [Console]::Out.WriteLine('NRPT_READY'); [Console]::Out.Flush()",
      "  $stdin = [Console]::OpenStandardInput(); $stopByte = New-Object byte[] 1; $stopRead = "
      "$stdin.ReadAsync($stopByte, 0, 1)",
      "  $waits = 0",
      "  while (-not $parent.WaitForExit(250)) {",
      "    if ($stopRead.IsCompleted) { break }",
      "    $waits++; if ($waits % 8 -eq 0) { Assert-NativeNrpt }",
      "  }",
      "} finally {",
      "  $removed = $false; for ($attempt = 1; $attempt -le 20 -and -not $removed; $attempt++) { "
      "try { " +
          text::joinStrings(removeStatements(ruleName), "; ") +
          "; $removed = $true } catch { Start-Sleep -Milliseconds 250 } }",
      "  if ($null -ne $parent) { $parent.Dispose() }",
      "  if (-not $removed) { throw 'NRPT_CLEANUP_FAILED' }",
      "}",
      "exit 0",
  };
  return text::joinStrings(lines, "\n");
}

std::string buildRemoveNativeNRPTScript(std::string_view ruleName) {
  std::vector<std::string> lines = {"$ErrorActionPreference = 'Stop'"};
  for (std::string& s : removeStatements(ruleName)) lines.push_back(std::move(s));
  return text::joinStrings(lines, "\n");
}

std::string buildReconcileNativeNRPTScript() {
  return text::joinStrings(
      {
          "$ErrorActionPreference = 'Stop'",
          "$owned = @(Get-DnsClientNrptRule | Where-Object { $_.DisplayName -cmatch " +
              quotePowerShellString(ownedNativeNRPTNamePattern()) + " })",
          "if ($owned.Count -gt 0) { foreach ($rule in $owned) { Remove-DnsClientNrptRule -Name "
          "$rule.Name -Force }; Clear-DnsClientCache }",
      },
      "\n");
}

Result<std::uint64_t> currentServiceCreationTime() {
  return platform::currentProcessCreationFileTime();
}

Result<std::shared_ptr<nrptLease>> startNRPTLease(const Context& ctx,
                                                  const std::vector<std::string>& servers) {
  if (auto st = desktopruntime::ValidateNativeTUNDNS(servers); !st) return fail(st.error());
  return startNRPTLeaseProcess(ctx, servers, false);
}

Result<std::shared_ptr<nrptLease>> startPrivateNRPTLease(const Context& ctx,
                                                         const std::vector<std::string>& servers) {
  if (servers.empty() || servers.size() > kMaxPrivateServers) {
    return fail("private_profile_dns_invalid");
  }
  for (const std::string& s : servers) {
    auto addr = net::Address::parse(s);
    if (!addr) return fail("private_profile_dns_invalid");
    const net::Address a = addr->unmap();
    if (a.isUnspecified() || a.isMulticast()) return fail("private_profile_dns_invalid");
  }
  return startNRPTLeaseProcess(ctx, servers, true);
}

Result<std::shared_ptr<nrptLease>> startNRPTLeaseProcess(const Context& ctx,
                                                         const std::vector<std::string>& servers,
                                                         bool privateMode) {
  auto created = currentServiceCreationTime();
  if (!created) return fail(created.error());
  auto random = crypto::randomBytes(16);
  if (!random) return fail(random.error());
  const std::string name = std::string(kNativeNRPTNamePrefix) + crypto::toHex(*random);

  auto path = writeTempPowerShellScript(
      buildNRPTWatchdogScript(name, servers, ::getpid(), *created, privateMode));
  if (!path) return fail(path.error());
  // The watchdog has read the file once it reports; the keep switch of the
  // script runner does not apply here.
  ScriptFile file{*path};

  auto program = findPowerShell();
  if (!program) return fail(wrap(program.error(), "native NRPT watchdog launch failed"));
  process::Options opts;
  opts.path = *program;
  opts.args = powerShellFileArguments(*path);
  opts.stdinMode = process::Stdio::Pipe;
  opts.stdoutMode = process::Stdio::Pipe;
  opts.stderrMode = process::Stdio::Null;
  // Not bound to the caller's context: the watchdog outlives this call.
  auto proc = process::Process::start(Context::detached(ctx), opts);
  if (!proc) return fail(wrap(proc.error(), "native NRPT watchdog launch failed"));
  process::UniqueFd in = (*proc)->takeStdin();
  process::UniqueFd out = (*proc)->takeStdout();
  auto lease = std::make_shared<processNRPTLease>(std::move(*proc), std::move(in), std::move(out));

  const Context wait = Context::withTimeout(ctx, kReadyWait);
  (void)lease->reported().wait(wait);
  if (lease->reported().isSet() && lease->ready() && !ctx.done() && !lease->exited()) {
    return std::shared_ptr<nrptLease>(lease);
  }
  const Context closeCtx = Context::withTimeout(Context::detached(ctx), kFailedStartCloseWait);
  Error notReady("native NRPT watchdog did not become ready");
  auto closed = lease->Close(closeCtx);
  if (!lease->exited()) {
    // A watchdog that has not ended within the close is stuck; nobody will
    // hold it after this, so it is ended here, and a rule it may have left
    // is removed at once rather than at the next start.
    const Context after =
        Context::withTimeout(Context::detached(ctx), kKilledWatchdogReconcileWait);
    lease->kill(after);
    (void)reconcileAfterKilledWatchdog(after);
  }
  if (!closed) return fail(join({notReady, closed.error()}));
  return fail(notReady);
}

Status reconcileNativeNRPT(const Context& ctx, platform::Registry& registry,
                           powerShellRunner& runner) {
  auto key = registry.OpenKey(
      platform::RegistryRoot::LocalMachine, platform::kDnsPolicyConfigKey,
      platform::kKeyQueryValue | platform::kKeyEnumerateSubKeys | platform::kKeyWow64_64Key);
  if (!key) {
    if (platform::systemErrorCode(key.error()) == platform::winerr::kFileNotFound) return {};
    return fail(key.error());
  }
  auto names = (*key)->ReadSubKeyNames();
  if (!names) return fail(names.error());
  bool owned = false;
  for (const std::string& sub : *names) {
    auto rule = registry.OpenKey(platform::RegistryRoot::LocalMachine,
                                 std::string(platform::kDnsPolicyConfigKey) + "\\" + sub,
                                 platform::kKeyQueryValue | platform::kKeyWow64_64Key);
    if (!rule) {
      if (platform::systemErrorCode(rule.error()) == platform::winerr::kFileNotFound) continue;
      return fail(rule.error());
    }
    auto display = (*rule)->GetStringValue("DisplayName");
    if (!display) continue;
    if (isOwnedNativeNRPTName(*display)) {
      owned = true;
      break;
    }
  }
  if (!owned) return {};
  return runner.Run(ctx, buildReconcileNativeNRPTScript());
}

}  // namespace qm::netguard
