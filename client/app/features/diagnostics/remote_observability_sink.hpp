#pragma once
// The remote observability sink the start-up sequence installs. This build
// has no diagnostics consent flow yet, so the sink is a stand-in that keeps
// nothing and sends nothing: record() answers false (no consent) and
// flush() does nothing.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "client/app/core/network/session_records.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::diagnostics {

// The event's enumerations are the control-plane records' own.
using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;

// The vault key of the events waiting to be sent.
inline constexpr char kObservabilityQueueKey[] = "qm_client_observability_queue";

class RemoteObservabilitySink {
 public:
  // The vault is looked up when first needed.
  using VaultSource = std::function<std::shared_ptr<secure_storage::SecureVault>()>;
  RemoteObservabilitySink() = default;
  explicit RemoteObservabilitySink(VaultSource vault) : vault_(std::move(vault)) {}
  virtual ~RemoteObservabilitySink() = default;
  virtual QCoro::Task<void> flush();
  // Discards the events waiting to be sent (consent withdrawn), after any
  // work of the sink already under way.
  virtual QCoro::Task<void> clearPending();
  virtual QCoro::Task<bool> record(ClientObservabilityFailureClass failureClass,
                                   ClientObservabilityEventKind kind,
                                   ClientObservabilityPhase phase);

 private:
  VaultSource vault_;
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>();
};

extern const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider;

}  // namespace qm::client::diagnostics
