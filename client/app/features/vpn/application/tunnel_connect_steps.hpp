// The tunnel controller's connect road, shared by the files it is split
// over: one attempt's record, the fetched bundle, and the texts and snapshot
// checks more than one stage uses.

#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/tunnel_phase_rules.hpp"

namespace qm::client::vpn {

struct TunnelController::Attempt {
  ConnectRequest req;
  UtcMicros connectStart{};
  std::int64_t generation = 0;
  TunnelSnapshot cur = defaultIdleSnapshot();
  std::optional<QString> restoreServerId;
  std::optional<QString> restoreDisplayName;
  bool allowCachedFallback = false;
  bool gateCachedFallback = false;
  bool tunnelStopped = false;
  // From the device key to the fetched bundle, where a backend refusal has
  // its own handling.
  bool inFetchSteps = false;
  UtcMicros bridgeStageStart{};
  std::vector<std::pair<QString, std::int64_t>> timings;
};

struct TunnelController::FetchedBundle {
  QString bundleJson;
  runtime::RoutingMode hostRoutingMode;
};

namespace connect_steps {

using namespace phase_rules;

inline const QString kHostNoAnswer =
    QStringLiteral("VPN-служба не ответила на команду запуска подключения.");
inline const QString kHostNotConfirmed =
    QStringLiteral("VPN-служба не подтвердила запуск подключения.");
inline const QString kAndroidLockdownReprofile = QStringLiteral(
    "Android lockdown активен. Смена режима блокируется, чтобы не открыть трафик без VPN.");

inline QString hostProtocolText(const TunnelSnapshot& s) {
  return s.protocol() ? *s.protocol() : s.selectedProtocol().value_or(QString());
}

inline bool isTunnelPresent(TunnelPhase p) {
  return p != TunnelPhase::idle && p != TunnelPhase::permissionRequired &&
         p != TunnelPhase::disconnecting && p != TunnelPhase::blocked;
}

inline bool continuesReconciliation(TunnelPhase p) {
  return p == TunnelPhase::resolvingRuntimeBundle || isTransientAcknowledgement(p);
}

inline bool isBlank(const std::optional<QString>& v) {
  return !v || v->trimmed().isEmpty();
}

template <typename E>
const E* as(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    // The exception object outlives this frame: exception_ptr keeps it.
    return &e;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace connect_steps

}  // namespace qm::client::vpn
