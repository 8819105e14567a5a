#pragma once
// Desktop toasts when protection starts, breaks or ends. A pure policy
// decides on each phase change whether to show one: transient phases,
// repeats and floods of connected toasts are suppressed, and every decision
// leaves a small record for the diagnostics document.

#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/shell/application/tray_model.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::shell {

// The toast facility's registration and the one toast id the shell reuses.
inline constexpr char kToastApplicationName[] = "Quellmark";
inline constexpr char kToastApplicationUserModelId[] = "Quellmark.VPN";
inline constexpr char kToastActivatorId[] = "97718624-2748-452e-a5ea-bf01b137d6e9";
inline constexpr int kTransitionNotificationId = 2401;

// At most this many connected toasts within the window below.
inline constexpr int kConnectedToastLimit = 3;
inline constexpr std::chrono::seconds kConnectedToastWindow{300};

struct WindowsShellNotification {
  tunnel::TunnelPhase phase = tunnel::TunnelPhase::idle;
  QString title;
  QString body;
  // Phase name, title and body joined with "|".
  QString payloadKey() const;
  bool operator==(const WindowsShellNotification&) const = default;
};

class WindowsShellNotificationPolicyState {
 public:
  WindowsShellNotificationPolicyState() = default;
  WindowsShellNotificationPolicyState(std::optional<QString> lastPayloadKey,
                                      std::optional<tunnel::TunnelPhase> lastEmittedPhase,
                                      std::optional<tunnel::TunnelPhase> lastObservedPhase,
                                      QList<UtcMicros> emissionTimestamps)
      : lastPayloadKey_(std::move(lastPayloadKey)),
        lastEmittedPhase_(lastEmittedPhase),
        lastObservedPhase_(lastObservedPhase),
        emissionTimestamps_(std::move(emissionTimestamps)) {}

  const std::optional<QString>& lastPayloadKey() const { return lastPayloadKey_; }
  const std::optional<tunnel::TunnelPhase>& lastEmittedPhase() const { return lastEmittedPhase_; }
  const std::optional<tunnel::TunnelPhase>& lastObservedPhase() const { return lastObservedPhase_; }
  QList<UtcMicros> emissionTimestampsOrEmpty() const { return emissionTimestamps_; }

  // The last emitted phase is always kept; the payload key is dropped when
  // asked, the other two replaced when given.
  WindowsShellNotificationPolicyState copyWith(
      bool clearLastPayloadKey = false,
      const std::optional<QList<UtcMicros>>& emissionTimestamps = std::nullopt,
      const std::optional<tunnel::TunnelPhase>& lastObservedPhase = std::nullopt) const;

  bool operator==(const WindowsShellNotificationPolicyState&) const = default;

 private:
  std::optional<QString> lastPayloadKey_{};
  std::optional<tunnel::TunnelPhase> lastEmittedPhase_{};
  std::optional<tunnel::TunnelPhase> lastObservedPhase_{};
  QList<UtcMicros> emissionTimestamps_{};
};

struct DesktopTransitionNotificationsProof {
  bool supported = false;
  bool enabled = false;
  bool rateLimited = false;
  std::optional<QString> lastEmittedPhase{};
  std::optional<QString> suppressedReason{};

  // "supported", "enabled", "rate_limited", then "last_emitted_phase" and
  // "suppressed_reason" when set.
  nlohmann::ordered_json toJson() const;
  bool operator==(const DesktopTransitionNotificationsProof&) const = default;
};

struct WindowsShellNotificationDecision {
  std::optional<WindowsShellNotification> notification;
  WindowsShellNotificationPolicyState state;
  DesktopTransitionNotificationsProof proof;
};

// Whether to toast `snapshot`'s phase. `unavailableReason` is recorded when
// `available` is false. `reconnectRequested`: a reconnect the person set off
// (a settings change) was running when the phase changed.
WindowsShellNotificationDecision evaluateWindowsShellNotification(
    bool available, ShellLanguage language, bool enabled, UtcMicros now,
    const tunnel::TunnelSnapshot& snapshot, const WindowsShellNotificationPolicyState& previous,
    const QString& unavailableReason, bool reconnectRequested = false);

// The record before the shell starts: the platform has no toasts.
DesktopTransitionNotificationsProof initialDesktopTransitionNotificationsProof();
// The process's record of the last decision, which the diagnostics page
// reads; the initial record until the shell starts.
DesktopTransitionNotificationsProof readDesktopTransitionNotificationsProof();
// Back to supported and enabled with nothing suppressed.
void resetDesktopTransitionNotificationsProof();
void storeDesktopTransitionNotificationsProof(const DesktopTransitionNotificationsProof& proof);

}  // namespace qm::client::shell
