/*
 * Decides whether a tunnel phase is worth a desktop toast and explains each decision in a proof
 * record. The evaluator works only from its arguments: it takes the time and the previous policy
 * state and returns an optional notification, the next state and a proof. The caller has to pass
 * that state into the next call, since duplicates, lost connections and the rate limit are all
 * judged from it. The proof kept here for readers changes only through the store function, so
 * evaluating alone does not update it.
 */
#include "client/app/features/shell/application/transition_notifications.hpp"

#include <mutex>

namespace qm::client::shell {

namespace {

using tunnel::TunnelPhase;

// Phases outside this list are passing ones: they do not replace the remembered phase. Connected,
// then permissionRequired, then idle is therefore still judged as a drop from connected.
bool isObservedPhase(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::connected:
    case TunnelPhase::degraded:
    case TunnelPhase::idle:
    case TunnelPhase::reconnecting:
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return true;
    default:
      return false;
  }
}

QString text(ShellLanguage language, const char* english, const char* russian) {
  return QString::fromUtf8(language == ShellLanguage::russian ? russian : english);
}

std::optional<WindowsShellNotification> notificationFor(TunnelPhase phase,
                                                        std::optional<TunnelPhase> previous,
                                                        ShellLanguage language) {
  // An empty previous phase compares unequal to both, so a first snapshot that is idle or
  // reconnecting raises no toast.
  const bool wasUp = previous == TunnelPhase::connected || previous == TunnelPhase::degraded;
  const QString attention =
      text(language, "Quellmark needs attention", "Quellmark требует внимания");
  const QString details =
      text(language, "Open the app for details.", "Подробности — в приложении.");
  switch (phase) {
    case TunnelPhase::connected:
      return WindowsShellNotification{
          phase, text(language, "Quellmark connected", "Quellmark подключён"),
          text(language, "Your traffic is protected.", "Трафик защищён.")};
    case TunnelPhase::degraded:
      return WindowsShellNotification{
          phase, attention,
          text(language, "The connection is unstable.", "Соединение нестабильно.")};
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return WindowsShellNotification{phase, attention, details};
    case TunnelPhase::idle:
      if (!wasUp) return std::nullopt;
      return WindowsShellNotification{
          phase, text(language, "Quellmark disconnected", "Quellmark отключён"),
          text(language, "VPN is off. Your traffic isn’t protected.",
               "VPN отключён, трафик не защищён.")};
    // Only the step down from a working tunnel counts. After connected, reconnecting, idle, the
    // idle finds reconnecting as the previous phase and stays silent.
    case TunnelPhase::reconnecting:
      if (!wasUp) return std::nullopt;
      return WindowsShellNotification{phase, attention, details};
    default:
      return std::nullopt;
  }
}

QString suppressedReasonFor(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::idle:
      return QStringLiteral("idle_suppressed");
    case TunnelPhase::reconnecting:
      return QStringLiteral("reconnecting_without_active_transition");
    case TunnelPhase::permissionRequired:
      return QStringLiteral("permission_required_suppressed");
    case TunnelPhase::connected:
    case TunnelPhase::degraded:
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return QStringLiteral("delivered");
    default:
      return QStringLiteral("transient_phase_suppressed");
  }
}

// Guards currentProof. It is not recursive, so code already holding it must not call the read,
// store or reset functions.
std::mutex proofMutex;
DesktopTransitionNotificationsProof currentProof = initialDesktopTransitionNotificationsProof();

}  // namespace

DesktopTransitionNotificationsProof initialDesktopTransitionNotificationsProof() {
  return {.supported = false,
          .enabled = false,
          .rateLimited = false,
          .suppressedReason = QStringLiteral("unsupported_platform")};
}

// The text is part of the key, so a language switch while connected yields a different key and can
// toast again, counting towards the limit.
QString WindowsShellNotification::payloadKey() const {
  return tunnel::toString(phase) + QLatin1Char('|') + title + QLatin1Char('|') + body;
}

// An empty optional means "keep the current value", which is why forgetting the payload key needs
// its own flag. The last emitted phase is always carried over.
WindowsShellNotificationPolicyState WindowsShellNotificationPolicyState::copyWith(
    bool clearLastPayloadKey, const std::optional<QList<UtcMicros>>& emissionTimestamps,
    const std::optional<tunnel::TunnelPhase>& lastObservedPhase) const {
  return WindowsShellNotificationPolicyState(
      clearLastPayloadKey ? std::nullopt : lastPayloadKey_, lastEmittedPhase_,
      lastObservedPhase ? lastObservedPhase : lastObservedPhase_,
      emissionTimestamps ? *emissionTimestamps : emissionTimestamps_);
}

// Empty optionals leave their key out instead of writing null.
nlohmann::ordered_json DesktopTransitionNotificationsProof::toJson() const {
  nlohmann::ordered_json json{
      {"supported", supported}, {"enabled", enabled}, {"rate_limited", rateLimited}};
  if (lastEmittedPhase) json["last_emitted_phase"] = lastEmittedPhase->toStdString();
  if (suppressedReason) json["suppressed_reason"] = suppressedReason->toStdString();
  return json;
}

// The checks run in a fixed order: settings, requested reconnect, phase, availability, duplicate,
// rate limit. The first that applies supplies the suppressed reason, so a repeated connected
// snapshot reports a duplicate even when the limit is also reached.
WindowsShellNotificationDecision evaluateWindowsShellNotification(
    bool available, ShellLanguage language, bool enabled, UtcMicros now,
    const tunnel::TunnelSnapshot& snapshot, const WindowsShellNotificationPolicyState& previous,
    const QString& unavailableReason, bool reconnectRequested) {
  const TunnelPhase phase = snapshot.phase();
  // Until a phase has been observed, the last one announced stands in for it.
  const std::optional<TunnelPhase> before =
      previous.lastObservedPhase() ? previous.lastObservedPhase() : previous.lastEmittedPhase();
  const std::optional<TunnelPhase> observed = isObservedPhase(phase) ? phase : before;
  // The observed phase only ever moves on; a change of it makes the next
  // toast of the same text a new one.
  WindowsShellNotificationPolicyState working =
      WindowsShellNotificationPolicyState(previous.lastPayloadKey(), previous.lastEmittedPhase(),
                                          observed, previous.emissionTimestampsOrEmpty());
  if (observed != before) working = working.copyWith(true);
  const std::optional<QString> emitted =
      previous.lastEmittedPhase() ? std::optional(tunnel::toString(*previous.lastEmittedPhase()))
                                  : std::nullopt;

  auto record = [&](bool isEnabled, std::optional<QString> reason, bool rateLimited = false) {
    return DesktopTransitionNotificationsProof{.supported = true,
                                               .enabled = isEnabled,
                                               .rateLimited = rateLimited,
                                               .lastEmittedPhase = emitted,
                                               .suppressedReason = std::move(reason)};
  };

  if (!enabled) {
    // The phase is still tracked while toasts are off, but the key is dropped. Switching them on
    // while connected lets the next connected snapshot toast; while idle it does not, because idle
    // is already the remembered phase.
    return {std::nullopt, working.copyWith(true),
            record(false, QStringLiteral("disabled_by_settings"))};
  }
  // A reconnect the person asked for (a settings change, another location)
  // is no news while it runs: its reconnecting and connecting phases leave
  // the policy's memory as it was, so the connected phase it comes back to
  // is the tunnel already announced, and a switch the host refuses while it
  // keeps the tunnel says nothing either. An end in trouble (an error, a
  // block, a lost tunnel) is judged as always; a reconnect nobody asked for
  // still raises the alarm.
  if (reconnectRequested && (phase == TunnelPhase::reconnecting || !isObservedPhase(phase))) {
    // Returning the working state here would remember reconnecting and drop the key, and the
    // following connected phase would toast again.
    return {std::nullopt, previous, record(true, QStringLiteral("requested_reconnect_suppressed"))};
  }
  const auto notification = notificationFor(phase, before, language);
  if (!notification) {
    return {std::nullopt, working.copyWith(true), record(true, suppressedReasonFor(phase))};
  }
  const bool counted = notification->phase == TunnelPhase::connected;
  if (!available) {
    // An undeliverable connected toast still moves the observed phase on. For other phases the old
    // state is kept, so a drop from connected to idle can still be announced once toasts become
    // available.
    return {std::nullopt, counted ? working : previous, record(true, unavailableReason)};
  }
  if (working.lastPayloadKey() == notification->payloadKey()) {
    return {std::nullopt, working, record(true, QStringLiteral("duplicate_payload"))};
  }
  QList<UtcMicros> recent;
  for (const UtcMicros& at : working.emissionTimestampsOrEmpty()) {
    // A timestamp exactly one window old still counts; older ones are dropped here, which keeps
    // the list short.
    if (at >= now - kConnectedToastWindow) recent.append(at);
  }
  if (counted && recent.size() >= kConnectedToastLimit) {
    // The refused toast's key is not stored, so a later connected snapshot can still be shown once
    // an old timestamp leaves the window.
    return {std::nullopt, working.copyWith(false, recent),
            record(true, QStringLiteral("rate_limited"), true)};
  }
  // Only connected toasts use up the limit; alerts and disconnects pass the pruned list on
  // unchanged.
  if (counted) recent.append(now);
  WindowsShellNotificationPolicyState shown(notification->payloadKey(), notification->phase, phase,
                                            recent);
  DesktopTransitionNotificationsProof proof = record(true, std::nullopt);
  // The record helper filled in the phase emitted before this call, so it is replaced with the one
  // being shown.
  proof.lastEmittedPhase = tunnel::toString(notification->phase);
  return {notification, std::move(shown), std::move(proof)};
}

DesktopTransitionNotificationsProof readDesktopTransitionNotificationsProof() {
  std::lock_guard lock(proofMutex);
  return currentProof;
}

// Unlike the initial proof, this one reads as supported and enabled, with no emitted phase or
// reason. The lock is taken inside the store call.
void resetDesktopTransitionNotificationsProof() {
  storeDesktopTransitionNotificationsProof(
      {.supported = true, .enabled = true, .rateLimited = false});
}

void storeDesktopTransitionNotificationsProof(const DesktopTransitionNotificationsProof& proof) {
  std::lock_guard lock(proofMutex);
  currentProof = proof;
}

}  // namespace qm::client::shell
