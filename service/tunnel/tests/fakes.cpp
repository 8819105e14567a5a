/*
 * Gives tunnel tests scripted neighbours for a coordinator, plus helpers that read and set the
 * coordinator's private state. The firewall, store, log and snapshot recorders append what reaches
 * them under their own mutex, and their getters return copies, so a test can look while other
 * threads keep calling. Failures come from error fields the test fills in; an empty error means
 * success. Apply and Remove change a simulated rule set that the inspecting firewall reports back,
 * which lets a test compare what was asked with what is measured. The peer helpers take the
 * coordinator's own locks when they touch its fields.
 */
#include "service/tunnel/tests/fakes.hpp"

#include <fstream>
#include <map>
#include <queue>
#include <sstream>
#include <utility>

#include <stdlib.h>

#include "common/testing/temp_dir.hpp"

namespace qm::tunnel::testing {

// ---- Firewall -------------------------------------------------------------------

void RecordingFirewall::record(std::string call) {
  // Takes no lock: callers already hold mu_, and std::mutex is not recursive, so locking here
  // would deadlock them.
  calls_.push_back(std::move(call));
}

Status RecordingFirewall::Apply(const Context&, const KillSwitchProfile& profile) {
  std::lock_guard<std::mutex> g(mu_);
  record("Apply");
  // Stored before the scripted error is checked, so applied() lists attempts, including those that
  // then fail.
  applied_.push_back(profile);
  if (applyError) return fail(applyError);
  installed_ = true;
  complete_ = applyMakesComplete;
  // One filter per rule: a profile with two rules is later reported as two filters.
  filters_ = static_cast<std::int64_t>(profile.Rules.size());
  return {};
}

Status RecordingFirewall::Remove(const Context&) {
  std::lock_guard<std::mutex> g(mu_);
  record("Remove");
  // A scripted failure leaves the simulated rules in place, so a later inspection still finds
  // them.
  if (removeError) return fail(removeError);
  installed_ = false;
  complete_ = false;
  filters_ = 0;
  return {};
}

std::vector<std::string> RecordingFirewall::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

std::vector<KillSwitchProfile> RecordingFirewall::applied() const {
  std::lock_guard<std::mutex> g(mu_);
  return applied_;
}

Result<bool> InspectingFirewall::Installed(const Context&) {
  std::lock_guard<std::mutex> g(mu_);
  record("Installed");
  if (installedError) return fail(installedError);
  return installed_;
}

Result<ProtectionInspection> InspectingFirewall::InspectProtection(const Context& ctx) {
  // A placeholder that gives the variable a value outside the locked block; both branches below
  // replace it.
  Result<ProtectionInspection> answer = fail("unset");
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> g(mu_);
    record("InspectProtection");
    lastInspectDeadline = ctx.deadline();
    if (inspectError) {
      answer = fail(inspectError);
    } else {
      // Protection counts as active only when the set is both installed and complete. With
      // installed, not complete and 3 filters the answer is inactive, yet still carries the 3.
      answer = ProtectionInspection{installed_ && complete_, filters_};
    }
    // Taking the hook out makes it one-shot: inspections that the hook itself sets off find no
    // hook and cannot recurse.
    hook = std::exchange(onInspect, nullptr);
  }
  // Runs after the answer is fixed and the lock released. The hook may therefore call Apply or
  // Remove on this same firewall, and the caller then receives an answer older than that change.
  if (hook) hook();
  return answer;
}

// Changes the simulated rules without recording a call, as if something other than the coordinator
// had altered them.
void InspectingFirewall::setInstalled(bool installed, bool complete, std::int64_t filters) {
  std::lock_guard<std::mutex> g(mu_);
  installed_ = installed;
  complete_ = complete;
  filters_ = filters;
}

// ---- Store ----------------------------------------------------------------------

Result<PersistedState> FakeStore::Load(const Context&) {
  std::lock_guard<std::mutex> g(mu_);
  return loadResult;
}

Status FakeStore::Save(const Context&, const PersistedState& state) {
  // Runs even when saveError then rejects the save. Because mu_ is not yet held, the callback may
  // call saved() without deadlocking.
  if (onSave) onSave(state);
  std::lock_guard<std::mutex> g(mu_);
  if (saveError) return fail(saveError);
  // Reached only by successful saves, so an empty saved() shows that nothing was stored.
  saved_.push_back(state);
  return {};
}

std::vector<PersistedState> FakeStore::saved() const {
  std::lock_guard<std::mutex> g(mu_);
  return saved_;
}

// ---- Logs -----------------------------------------------------------------------

void RecordingLogger::log(std::string_view component, LogLevel level, const LogEvent& event,
                          LogFields fields) {
  std::lock_guard<std::mutex> g(mu_);
  // The component is copied into a string because the view need not outlive the call; of the
  // event, just the id is kept.
  records_.push_back(LogRecord{std::string(component), level, event.id, std::move(fields)});
}

std::vector<LogRecord> RecordingLogger::records() const {
  std::lock_guard<std::mutex> g(mu_);
  return records_;
}

std::vector<int> RecordingLogger::eventIds() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> ids;
  for (const auto& r : records_) ids.push_back(r.eventId);
  return ids;
}

void RecordingStartupTrace::write(std::string_view line) {
  std::lock_guard<std::mutex> g(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> RecordingStartupTrace::lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

// ---- Protector and writer ---------------------------------------------------------

namespace {
constexpr std::string_view kFakeMarker = "fake-sealed:";

std::string flip(std::string_view s) {
  std::string out(s);
  // XOR with a fixed byte undoes itself, so one function serves both directions: 'a' (0x61)
  // becomes 0x3b, and 0x3b becomes 0x61 again.
  for (char& c : out) c = static_cast<char>(c ^ 0x5a);
  return out;
}
}  // namespace

Result<std::string> FakeProtector::Protect(std::string_view plain) {
  // Counts attempts, including those refused below for a scripted error or empty input.
  ++protectCalls;
  if (protectError) return fail(protectError);
  if (plain.empty()) return fail("empty input");
  return std::string(kFakeMarker) + flip(plain);
}

Result<std::string> FakeProtector::Unprotect(std::string_view blob) {
  if (unprotectError) return fail(unprotectError);
  if (!blob.starts_with(kFakeMarker)) return fail("not a fake blob");
  // The bytes after the marker are flipped back; a blob holding the marker alone yields an empty
  // string.
  return flip(blob.substr(kFakeMarker.size()));
}

Status ScriptedWriter::WriteFile(const std::filesystem::path& path, std::string_view bytes,
                                 std::uint32_t mode) {
  ++writes;
  // A scripted failure returns before the real writer is called, so the target path stays
  // untouched, though the attempt has been counted.
  if (failWith) return fail(failWith);
  return real_.WriteFile(path, bytes, mode);
}

// ---- Listener recorder -------------------------------------------------------------

SnapshotListener SnapshotRecorder::listener() {
  // The callback captures this recorder by pointer, so the recorder must stay alive for as long as
  // the listener can be called.
  return [this](Snapshot s) {
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(std::move(s));
  };
}

std::vector<Snapshot> SnapshotRecorder::heard() const {
  std::lock_guard<std::mutex> g(mu_);
  return heard_;
}

std::size_t SnapshotRecorder::count() const {
  std::lock_guard<std::mutex> g(mu_);
  return heard_.size();
}

void SnapshotRecorder::clear() {
  std::lock_guard<std::mutex> g(mu_);
  heard_.clear();
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
  // from an empty one.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TempDir::TempDir() : path_(qm::test_support::makeTempDir("qm-tunnel")) {
  // Throwing from the constructor means the destructor does not run, so removeTempDir is not
  // called with an empty path.
  if (path_.empty()) throw std::runtime_error("mkdtemp failed");
}

TempDir::~TempDir() {
  qm::test_support::removeTempDir(path_);
}

std::string fixtureBundle(const std::string& name) {
  return readFile(std::string(QM_SOURCE_DIR) + "/testdata/bundles/" + name + ".json");
}

}  // namespace qm::tunnel::testing

namespace qm::tunnel {

// Shows the bundle by size alone, which keeps a failed comparison readable.
void PrintTo(const PersistedState& s, std::ostream* os) {
  *os << "{desired=" << s.DesiredState << " bundle=" << s.RuntimeBundleJSON.size() << "B"
      << " enabled=" << s.KillSwitchEnabled << " mode=" << s.KillSwitchMode
      << " updated=" << s.UpdatedAtMs
      << " pause=" << (s.PauseUntilEpochMs ? std::to_string(*s.PauseUntilEpochMs) : "-")
      << " counts=" << s.PauseCounts.size()
      << " site_rules=" << (s.LocalSiteRules ? s.LocalSiteRules->raw : "-") << "}";
}

void PrintTo(const Snapshot& s, std::ostream* os) {
  *os << snapshotToJson(s).dump() << " stamp=" << s.ConnectedSinceStamp;
}

void CoordinatorTestPeer::setActiveDevice(Coordinator& c, std::string sessionID,
                                          std::int64_t startedAtMs, std::string generation) {
  // One exclusive lock covers the three fields, so a reader holding the shared lock sees them
  // change together.
  std::unique_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  c.activeRuntimeSessionID_ = std::move(sessionID);
  c.activeAWGDeviceStartedAtMs_ = startedAtMs;
  c.activeAWGDeviceGeneration_ = std::move(generation);
}

std::string CoordinatorTestPeer::activeSessionID(Coordinator& c) {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  return c.activeRuntimeSessionID_;
}

void CoordinatorTestPeer::setLastSuccessfulBundle(Coordinator& c, std::string bundle) {
  std::unique_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  c.lastSuccessfulRuntimeBundleJSON_ = std::move(bundle);
}

PersistedState CoordinatorTestPeer::persisted(Coordinator& c) {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  return c.persisted_;
}

bool CoordinatorTestPeer::hasPauseTimer(Coordinator& c) {
  // The timer is read under the lifecycle lock, not under mu_ as the other fields here are.
  auto lifecycle = c.lockLifecycle();
  return c.pauseTimer_.has_value();
}

Snapshot CoordinatorTestPeer::storedSnapshot(Coordinator& c) {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  return c.snapshot_;
}

bool CoordinatorTestPeer::killSwitchApplied(Coordinator& c) {
  std::shared_lock<lockorder::OrderedSharedMutex> lk(c.mu_);
  return c.killSwitchApplied_;
}

void CoordinatorTestPeer::firePauseTimer(Coordinator& c, std::int64_t deadlineMs) {
  c.pauseTimerFired(deadlineMs);
}

void CoordinatorTestPeer::walkTo(Coordinator& c, TunnelPhase target, const SnapshotMutation& last) {
  // Shortest path over the allowed moves from the current phase.
  const TunnelPhase start = c.GetSnapshot().Phase;
  // Maps a phase to the one it was reached from and doubles as the visited set. The start maps to
  // itself, so the search does not enter it again.
  std::map<TunnelPhase, TunnelPhase> previous;
  std::queue<TunnelPhase> todo;
  todo.push(start);
  previous[start] = start;
  // Breadth-first: phases are visited in order of distance, so the first route found to the target
  // has the fewest moves.
  while (!todo.empty() && !previous.count(target)) {
    TunnelPhase p = todo.front();
    todo.pop();
    for (TunnelPhase n : kAllTunnelPhases) {
      if (!previous.count(n) && transitionAllowed(p, n)) {
        previous[n] = p;
        todo.push(n);
      }
    }
  }
  std::vector<TunnelPhase> path;
  // Follows the links back from the target and prepends, leaving out the start: start to A to
  // target gives {A, target}. An unreachable target has no entry, so at() throws
  // std::out_of_range.
  for (TunnelPhase p = target; p != start; p = previous.at(p)) path.insert(path.begin(), p);
  // Held across the whole walk, so the moves are made under a single hold of the lifecycle lock.
  auto lifecycle = c.lockLifecycle();
  for (std::size_t i = 0; i < path.size(); ++i) {
    // The caller's mutation goes with the final move; intermediate moves get an empty one.
    auto [snap, err] = c.transition(path[i], i + 1 == path.size() ? last : SnapshotMutation());
    if (err) throw std::runtime_error(err.text());
  }
  // Already at the target there are no moves to carry the mutation, so it is applied through a
  // transition to the same phase.
  if (path.empty() && last) c.transition(target, last);
}

}  // namespace qm::tunnel
