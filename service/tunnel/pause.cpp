// The protection pause: the tunnel comes down with its kill-switch rules and
// connects again by itself at the deadline, across service restarts too.
#include <algorithm>
#include <array>
#include <limits>

#include "common/text/text.hpp"
#include "service/tunnel/coordinator.hpp"

namespace qm::tunnel {
namespace {

constexpr std::array<std::string_view, 4> kPauseReasons = {"manual", "compatibility",
                                                           "local_network", "captive_portal"};
constexpr std::size_t kMaxPauseHistoryKeys = 64;
constexpr std::int64_t kMaxPauseCount = std::numeric_limits<std::int32_t>::max();

bool validHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char ch : label) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> pauseHistoryKey(std::int64_t durationMinutes, std::string_view reasonCode,
                                    std::string_view host) {
  if (durationMinutes != 5 && durationMinutes != 15 && durationMinutes != 60) {
    return fail("pause_duration_invalid");
  }
  if (std::find(kPauseReasons.begin(), kPauseReasons.end(), reasonCode) == kPauseReasons.end()) {
    return fail("pause_reason_invalid");
  }
  std::string name = text::toLower(text::trimSpace(host));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty()) {
    auto ascii = text::idnaToAscii(name);
    if (!ascii) return fail("pause_host_invalid");
    name = std::move(*ascii);
    if (name.size() > 253) return fail("pause_host_invalid");
    for (const auto& label : text::split(name, ".")) {
      if (!validHostLabel(label)) return fail("pause_host_invalid");
    }
  }
  return fmt::format("{}|{}", reasonCode, name);
}

std::string classifyPauseError(const Error& err) {
  const std::string& t = err ? err.text() : std::string();
  if (t == "pause_host_invalid" || t == "pause_reason_invalid" || t == "pause_duration_invalid" ||
      t == "pause_no_active_session") {
    return t;
  }
  return "pause_failed";
}

SnapshotResult Coordinator::Pause(const Context& ctx, std::int64_t durationMinutes,
                                  std::string_view reasonCode, std::string_view host) {
  auto lifecycle = lockLifecycle();
  auto key = pauseHistoryKey(durationMinutes, reasonCode, host);
  if (!key) return {GetSnapshot(), key.error()};
  PersistedState before;
  TunnelPhase phase;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    before = persisted_;
    phase = snapshot_.Phase;
  }
  if (before.RuntimeBundleJSON.empty() ||
      !(isConnectedPhase(phase) || before.PauseUntilEpochMs.has_value())) {
    return {GetSnapshot(), Error("pause_no_active_session")};
  }

  const std::int64_t now = nowMs();
  const std::int64_t deadline = now + durationMinutes * 60 * 1000;
  PersistedState paused = before;
  paused.PauseUntilEpochMs = deadline;
  paused.UpdatedAtMs = now;
  auto& counts = paused.PauseCounts;
  if (!counts.count(*key) && counts.size() >= kMaxPauseHistoryKeys) counts.erase(counts.begin());
  // A stored count may lie anywhere in the file's 64-bit range: saturate it
  // before counting on, so the top of the range cannot wrap around.
  const std::int64_t seen = std::clamp<std::int64_t>(counts[*key], 0, kMaxPauseCount);
  counts[*key] = std::min(kMaxPauseCount, seen + 1);
  if (auto st = persist(ctx, paused); !st) return {GetSnapshot(), st.error()};

  syncRecoveryHooks();
  recovery_->Reset();
  if (auto [s, err] = disconnectWithIntentLocked(ctx, true, paused); err) {
    Error rollbackErr;
    if (auto st = persist(ctx, before); !st) rollbackErr = st.error();
    return {GetSnapshot(), join({err, rollbackErr})};
  }
  schedulePauseResumeLocked(deadline);
  return {GetSnapshot(), Error()};
}

SnapshotResult Coordinator::ResumePause(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  return resumePauseLocked(ctx);
}

Status Coordinator::clearPauseLocked(const Context& ctx) {
  lockorder::assertHeld(&lifecycle_, "clear pause");
  if (pauseTimer_) {
    // Never waits for a firing timer: its callback may be waiting for the
    // lifecycle lock this thread holds. It then finds the deadline gone.
    pauseTimer_->stop();
    pauseTimer_.reset();
  }
  PersistedState stored;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    stored = persisted_;
  }
  if (!stored.PauseUntilEpochMs) return {};
  stored.PauseUntilEpochMs.reset();
  return persist(ctx, std::move(stored));
}

SnapshotResult Coordinator::resumePauseLocked(const Context& ctx) {
  PersistedState stored;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    stored = persisted_;
  }
  if (!stored.PauseUntilEpochMs) return {GetSnapshot(), Error()};
  // Once the service is stopping no connect can follow: the pause stays
  // stored for the next start to resume.
  if (closed_) return {GetSnapshot(), Error("service_stopping")};
  if (auto st = clearPauseLocked(ctx); !st) return {GetSnapshot(), st.error()};
  return connectLockedFlow(ctx, stored.RuntimeBundleJSON, false, stored.LocalSiteRules);
}

}  // namespace qm::tunnel
