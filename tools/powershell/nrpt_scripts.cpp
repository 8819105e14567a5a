// The service's NRPT scripts, carried out on the simulated NRPT store: the
// watchdog that holds one rule, the removal of a named rule and the start-up
// reconcile of owned rules.
#include "tools/powershell/stand_in.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/text/text.hpp"
#include "service/platform/process_times.hpp"
#include "service/platform/registry.hpp"
#include "tools/powershell/script_values.hpp"

namespace qm::tools::powershell {
namespace {

using platform::NrptRule;
using platform::SimulatedNrpt;

// A store that cannot be read ends as a ScriptThrow, so callers meet it exactly as they would a
// throw in the script itself.
std::vector<NrptRule> rulesOrThrow(const SimulatedNrpt& store) {
  auto rules = store.rules();
  if (!rules) throw ScriptThrow(rules.error().text());
  return *rules;
}

// Remove-DnsClientNrptRule for every rule whose display name equals the
// name as PowerShell's "-eq" compares (without regard to case), then
// Clear-DnsClientCache (nothing to clear here).
void removeByDisplayName(const SimulatedNrpt& store, const std::string& name) {
  // The parameter is const, so the edit goes through a copy. Copies must reach the same stored
  // rules: the watchdog adds its rule through one copy and then checks it through the original.
  SimulatedNrpt edit = store;
  auto st = edit.edit([&](std::vector<NrptRule>& rules) -> Status {
    // Duplicates all go in one edit, and a name that matches no rule still counts as success.
    std::erase_if(rules, [&](const NrptRule& r) { return text::equalFold(r.displayName, name); });
    return {};
  });
  if (!st) throw ScriptThrow(st.error().text());
}

// Assert-NativeNrpt over the effective policy: one entry per rule and
// namespace, every rule of the store being in effect.
void assertPolicy(const SimulatedNrpt& store, const std::vector<std::string>& expected,
                  bool privateMode) {
  struct Entry {
    std::string ns;
    std::vector<std::string> servers;
  };
  // A rule for "." and "corp.example" gives two entries with the same servers. In private mode
  // only the "." entry is kept, so rules for other namespaces cannot cause a conflict.
  std::vector<Entry> entries;
  for (const NrptRule& r : rulesOrThrow(store)) {
    for (const std::string& ns : r.namespaces) {
      if (privateMode && ns != ".") continue;
      entries.push_back({ns, r.nameServers});
    }
  }
  const auto catchAll =
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.ns == "."; });
  // Zero entries for "." means the rule is not in effect, and two mean another rule claims all
  // names as well. Either ends here, before any server is compared.
  if (catchAll != 1) throw ScriptThrow("NRPT_NOT_EFFECTIVE");
  for (const Entry& e : entries) {
    std::vector<std::string> actual;
    for (const std::string& s : e.servers) {
      for (std::string part : text::split(s, ",")) {
        for (std::string p : text::split(part, ";")) {
          p = text::trimAsciiSpace(p);
          if (!p.empty()) actual.push_back(p);
        }
      }
    }
    actual = sortedUnique(actual);
    // The vectors compare element by element, so expected must arrive sorted and without
    // duplicates, as runNrptWatchdog prepares it.
    if (actual.empty() || actual != expected) throw ScriptThrow("NRPT_POLICY_CONFLICT");
  }
}

// A handle on the parent process: a pidfd that turns readable when it exits.
class ParentHandle {
 public:
  ParentHandle(long long pid, unsigned long long creationTime)
      : pid_(static_cast<pid_t>(pid)), creation_(creationTime) {
    // The initialiser has already narrowed pid, so the range is checked before pid_ is first used.
    // A script number too large for long long arrives negative and is refused here too.
    if (pid <= 0 || pid > 0x7fffffff) throw ScriptThrow("NRPT_PARENT_GONE");
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd_ < 0) throw ScriptThrow("NRPT_PARENT_GONE");
    // Checked after the handle is open, so a reused id cannot pass.
    if (!alive()) throw ScriptThrow("NRPT_PARENT_GONE");
  }
  ~ParentHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Both tests are needed: the creation time tells the parent from a later process with the same
  // id, and the pidfd tells whether that process has exited.
  bool alive() const {
    auto t = platform::processCreationFileTime(pid_);
    if (!t || *t != creation_) return false;
    struct pollfd p {
      fd_, POLLIN, 0
    };
    // With a zero timeout poll returns 0 while the process runs, 1 once it has exited and -1 on an
    // error; the last two both count as gone.
    return ::poll(&p, 1, 0) == 0;
  }
  int fd() const { return fd_; }

 private:
  pid_t pid_;
  unsigned long long creation_;
  int fd_ = -1;
};

struct WatchdogControl {
  std::string firstLine;
  int removalFailures = 0;
  // A watchdog stuck in its clean-up: it never removes its rule and runs
  // until it is killed.
  bool hangInCleanup = false;
};

// Without the control file the defaults give an ordinary run. Each field is optional, but one of
// the wrong type throws, and the caller reads this before it touches the store.
WatchdogControl readControl(const std::filesystem::path& simDir) {
  WatchdogControl c;
  auto text = readSimFile(simDir / "powershell" / "nrpt-watchdog.json");
  if (!text) return c;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) throw ParserError("nrpt-watchdog.json is not a JSON object");
  if (j.contains("first_line")) {
    if (!j["first_line"].is_string()) throw ParserError("nrpt-watchdog.json: first_line");
    c.firstLine = j["first_line"].get<std::string>();
  }
  if (j.contains("removal_failures")) {
    const auto& n = j["removal_failures"];
    // Negative numbers and fractions are refused. The clean-up makes 20 attempts, so 20 or more
    // makes it fail altogether.
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 1000) {
      throw ParserError("nrpt-watchdog.json: removal_failures");
    }
    c.removalFailures = static_cast<int>(n.get<std::uint64_t>());
  }
  if (j.contains("hang_in_cleanup")) {
    if (!j["hang_in_cleanup"].is_boolean())
      throw ParserError("nrpt-watchdog.json: hang_in_cleanup");
    c.hangInCleanup = j["hang_in_cleanup"].get<bool>();
  }
  return c;
}

}  // namespace

// All values are read before the store is touched, so a ParserError leaves no rule behind. After
// that, a stop signal, the parent's exit and a ScriptThrow all lead to the same clean-up below.
int runNrptWatchdog(std::string_view script, const std::filesystem::path& simDir) {
  // These are the servers the script's check expects; the ones it adds are read separately below.
  // Only this list is sorted, and the added rule keeps the script's order.
  const std::vector<std::string> expected = sortedUnique(listAfter(
      script, "$expectedDNS = @(@(", " | Sort-Object -Unique)\nfunction Assert-NativeNrpt { "));
  const auto pid = numberAfter(script, "GetProcessById(", ")");
  const auto created = numberAfter(script, "$parent.StartTime.ToFileTimeUtc() -ne ", ")");
  const std::vector<std::string> servers =
      listAfter(script, "Add-DnsClientNrptRule -Namespace '.' -NameServers @(", " -DisplayName ");
  const std::string name = literalAfter(script, ") -DisplayName ", " -Comment ");
  const std::string comment = literalAfter(script, " -Comment ", "\n  Clear-DnsClientCache\n");
  // The name to remove is read from the clean-up command, not reused from the add command, so the
  // removal does what the script's own text says.
  const std::string removeName =
      literalAfter(script, "$_.DisplayName -eq ", " }); foreach ($rule in $matching) ");
  const bool privateMode = contains(script, "Where-Object { @($_.Namespace) -contains '.' }");
  const WatchdogControl control = readControl(simDir);
  const SimulatedNrpt store(simDir);

  std::string thrown;
  try {
    // The parent is checked first, so no rule is added for a service that has already gone.
    ParentHandle parent(static_cast<long long>(pid), created);
    SimulatedNrpt add = store;
    if (auto r = add.addRule(NrptRule{"", name, {"."}, servers, comment}); !r) {
      throw ScriptThrow(r.error().text());
    }
    assertPolicy(store, expected, privateMode);
    if (!control.firstLine.empty()) std::cout << control.firstLine << "\n";
    // Printed only after the policy check has passed, and flushed at once because the program then
    // stays in the loop and a reader on a pipe would otherwise wait.
    std::cout << "NRPT_READY" << std::endl;
    int waits = 0;
    for (;;) {
      // Standard input carries the stop signal: data or a closed pipe both set revents and end the
      // loop.
      struct pollfd fds[2] = {{0, POLLIN, 0}, {parent.fd(), POLLIN, 0}};
      int n = ::poll(fds, 2, 250);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0 && (fds[1].revents != 0 || !parent.alive())) break;  // the service exited
      if (n > 0 && fds[0].revents != 0) break;                       // the stop signal
      // Eight waits of 250 ms put a policy check about every two seconds. A conflict throws and so
      // ends the watch.
      if (++waits % 8 == 0) assertPolicy(store, expected, privateMode);
    }
  } catch (const ScriptThrow& e) {
    // Kept instead of reported at once, because the rule must be removed before the program exits.
    thrown = e.what();
  }
  // Placed before the removal so that the rule stays in the store. pause returns after a handled
  // signal, hence the loop.
  if (control.hangInCleanup) {
    for (;;) ::pause();
  }
  bool removed = false;
  // Twenty attempts with 250 ms after each failure give about five seconds. With removalFailures
  // at 3, attempts 1 to 3 throw and the fourth removes the rule after about 750 ms.
  for (int attempt = 1; attempt <= 20 && !removed; ++attempt) {
    try {
      if (attempt <= control.removalFailures) throw ScriptThrow("removal refused");
      removeByDisplayName(store, removeName);
      removed = true;
    } catch (const ScriptThrow&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // An earlier error keeps its place as the reported reason. It also makes the exit code 1 when
  // the removal itself succeeded.
  if (!removed && thrown.empty()) thrown = "NRPT_CLEANUP_FAILED";
  if (!thrown.empty()) {
    std::cerr << thrown << "\n";
    return 1;
  }
  return 0;
}

// There are no retries here: a store error escapes as a ScriptThrow, and a name without a rule
// ends with 0.
int runNrptRemove(std::string_view script, const std::filesystem::path& simDir) {
  const std::string name =
      literalAfter(script, "$_.DisplayName -eq ", " })\nforeach ($rule in $matching) ");
  removeByDisplayName(SimulatedNrpt(simDir), name);
  return 0;
}

int runNrptReconcile(std::string_view script, const std::filesystem::path& simDir) {
  const std::string pattern =
      literalAfter(script, "$_.DisplayName -cmatch ", " })\nif ($owned.Count -gt 0) ");
  std::regex owned;
  try {
    // Compiled before the store is opened, so a bad pattern changes nothing. Matching respects
    // case, as "-cmatch" does.
    owned = std::regex(pattern);
  } catch (const std::regex_error&) {
    throw ScriptThrow("Invalid regular expression pattern: " + pattern);
  }
  SimulatedNrpt store(simDir);
  auto st = store.edit([&](std::vector<NrptRule>& rules) -> Status {
    // regex_search accepts a match anywhere in the name, so only anchors in the pattern itself
    // limit it to whole names.
    std::erase_if(rules,
                  [&](const NrptRule& r) { return std::regex_search(r.displayName, owned); });
    return {};
  });
  if (!st) throw ScriptThrow(st.error().text());
  return 0;
}

}  // namespace qm::tools::powershell
