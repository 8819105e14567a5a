#pragma once
// Remote observability: coarse client events (an application error, a
// connection failure, a connection recovery) reported to the backend only
// while the person consents to diagnostics. Events wait in a small queue in
// the secure vault and are sent one by one once a signed-in session is
// available, so an event recorded offline or signed out arrives later.
//
// RemoteObservabilitySink is what callers hold; on its own it keeps and
// sends nothing (the test double of its callers). The container's sink is
// DefaultRemoteObservabilitySink.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/session_records.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneClient;
}
namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::diagnostics {

// The event's enumerations are the control-plane records' own.
using network::ClientObservabilityEvent;
using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;

inline constexpr char kObservabilityQueueKey[] = "qm_client_observability_queue";
inline constexpr std::size_t kObservabilityQueueLimit = 20;
inline constexpr std::chrono::seconds kObservabilityEventMaxAge{604'800};

class RemoteObservabilitySink {
 public:
  virtual ~RemoteObservabilitySink() = default;
  // Sends what is queued. Never raises.
  virtual QCoro::Task<void> flush();
  // True when the event was taken into the queue (not that it was
  // delivered); false without consent or when anything failed. Never raises.
  virtual QCoro::Task<bool> record(ClientObservabilityFailureClass failureClass,
                                   ClientObservabilityEventKind kind,
                                   ClientObservabilityPhase phase);
  // Deletes the queue. Never raises.
  virtual QCoro::Task<void> clearPending();
};

class DefaultRemoteObservabilitySink final
    : public RemoteObservabilitySink,
      public std::enable_shared_from_this<DefaultRemoteObservabilitySink> {
 public:
  struct Dependencies {
    // Sends one event with the access token as bearer.
    std::function<QCoro::Task<void>(QString accessToken, ClientObservabilityEvent event)> send;
    // A signed-in session's access token (restored, refreshed and stored
    // again when it needed it), or none.
    std::function<QCoro::Task<std::optional<QString>>()> authenticatedAccessToken;
    // The stored diagnostics consent (false when unset).
    std::function<QCoro::Task<bool>()> readConsent;
    std::shared_ptr<secure_storage::SecureVault> vault;
    Scheduler* scheduler = nullptr;
    // A new event id: 32 lower-case hexadecimal digits.
    std::function<QString()> newEventId;
  };

  explicit DefaultRemoteObservabilitySink(Dependencies deps);

  QCoro::Task<void> flush() override;
  QCoro::Task<bool> record(ClientObservabilityFailureClass failureClass,
                           ClientObservabilityEventKind kind,
                           ClientObservabilityPhase phase) override;
  QCoro::Task<void> clearPending() override;

 private:
  QCoro::Task<bool> recordNow(ClientObservabilityFailureClass failureClass,
                              ClientObservabilityEventKind kind, ClientObservabilityPhase phase);
  QCoro::Task<void> flushNow();
  QCoro::Task<void> clearNow();
  QCoro::Task<bool> hasConsent();
  QCoro::Task<std::vector<ClientObservabilityEvent>> loadQueue();
  QCoro::Task<void> persistQueue(std::vector<ClientObservabilityEvent> events);
  QCoro::Task<void> flushQueue();
  // Sends `queue` oldest first and stores what is left.
  QCoro::Task<void> sendQueue(std::vector<ClientObservabilityEvent> queue);

  Dependencies deps_;
  // One operation at a time, in call order.
  SerialQueue chain_;
};

// The stored queue's events in order; none unless the text is a JSON array
// whose every element is a valid event object.
std::optional<std::vector<ClientObservabilityEvent>> decodeObservabilityQueue(const QString& text);

// A random version-4 UUID without its hyphens.
QString newObservabilityEventId();

// The stored diagnostics consent, which the sink and the background
// reporters check before they send; false once `alive` was cleared (its
// reader's owner was thrown away).
QCoro::Task<bool> readDiagnosticsConsent(ProviderContainer* container, std::shared_ptr<bool> alive);

// The control-plane client as the sink's transport.
extern const Provider<std::shared_ptr<network::ControlPlaneClient>>
    clientObservabilityTransportProvider;
extern const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider;

}  // namespace qm::client::diagnostics
