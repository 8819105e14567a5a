// Recording fakes of the coordinator's neighbours, and small helpers that
// put a coordinator into a given state for a test.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/tunnel/coordinator.hpp"

namespace qm::tunnel::testing {

// A firewall that records every call and answers from a script. The plain
// one offers no inspector; the inspecting one offers both, answering from a
// simulated rule set: Apply installs (complete unless told otherwise), Remove
// uninstalls.
class RecordingFirewall : public FirewallController {
 public:
  Status Apply(const Context& ctx, const KillSwitchProfile& profile) override;
  Status Remove(const Context& ctx) override;

  std::vector<std::string> calls() const;
  std::vector<KillSwitchProfile> applied() const;

  // Scripted answers.
  Error applyError;
  Error removeError;
  bool applyMakesComplete = true;

 protected:
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<KillSwitchProfile> applied_;
  bool installed_ = false;
  bool complete_ = false;
  std::int64_t filters_ = 0;
};

class InspectingFirewall final : public RecordingFirewall,
                                 public FirewallStateInspector,
                                 public FirewallProtectionInspector {
 public:
  Result<bool> Installed(const Context& ctx) override;
  Result<ProtectionInspection> InspectProtection(const Context& ctx) override;

  void setInstalled(bool installed, bool complete, std::int64_t filters);

  Error installedError;
  Error inspectError;
};

class FakeStore final : public PolicyStore {
 public:
  Result<PersistedState> Load(const Context& ctx) override;
  Status Save(const Context& ctx, const PersistedState& state) override;

  std::vector<PersistedState> saved() const;

  Result<PersistedState> loadResult = PersistedState{};
  Error saveError;
  // Called first by every save, outside the store's own lock.
  std::function<void(const PersistedState&)> onSave;

 private:
  mutable std::mutex mu_;
  std::vector<PersistedState> saved_;
};

struct LogRecord {
  std::string component;
  LogLevel level;
  int eventId;
  LogFields fields;
};

class RecordingLogger final : public Logger {
 public:
  void log(std::string_view component, LogLevel level, const LogEvent& event,
           LogFields fields) override;
  std::vector<LogRecord> records() const;
  std::vector<int> eventIds() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

class RecordingStartupTrace final : public StartupTrace {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A reversible, deterministic stand-in for the machine-scope protector: a
// marker followed by the bytes XOR 0x5a. The marker lets a test tell its
// blobs apart; nothing of the input shows through.
class FakeProtector final : public DataProtector {
 public:
  Result<std::string> Protect(std::string_view plain) override;
  Result<std::string> Unprotect(std::string_view blob) override;

  Error protectError;
  Error unprotectError;
  int protectCalls = 0;
};

// The host writer with a failure that can be scripted.
class ScriptedWriter final : public AtomicWriter {
 public:
  Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                   std::uint32_t mode) override;
  Error failWith;
  int writes = 0;

 private:
  AtomicWriter real_;
};

// Records every snapshot a listener hears.
class SnapshotRecorder {
 public:
  SnapshotListener listener();
  std::vector<Snapshot> heard() const;
  std::size_t count() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Snapshot> heard_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

// A fresh owner-only directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
// A fixture bundle of testdata/bundles by base name ("amneziawg", ...).
std::string fixtureBundle(const std::string& name);

}  // namespace qm::tunnel::testing

namespace qm::tunnel {

// Readable failure output.
void PrintTo(const PersistedState& s, std::ostream* os);
void PrintTo(const Snapshot& s, std::ostream* os);

// Reaches the coordinator's private state for test set-up.
struct CoordinatorTestPeer {
  static void setActiveDevice(Coordinator& c, std::string sessionID, std::int64_t startedAtMs,
                              std::string generation);
  static std::string activeSessionID(Coordinator& c);
  static void setLastSuccessfulBundle(Coordinator& c, std::string bundle);
  static bool hasPauseTimer(Coordinator& c);
  static PersistedState persisted(Coordinator& c);
  // Walks the table from the current phase to `target` by the shortest
  // allowed path (each move through transition).
  static void walkTo(Coordinator& c, TunnelPhase target, const SnapshotMutation& last = {});
};

}  // namespace qm::tunnel
