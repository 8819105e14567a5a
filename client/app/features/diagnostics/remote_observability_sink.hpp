#pragma once
// The remote observability sink the start-up sequence installs. This build
// has no diagnostics consent flow yet, so the sink is a stand-in that keeps
// nothing and sends nothing: record() answers false (no consent) and
// flush() does nothing.

#include <QCoro/QCoroTask>

#include <memory>

#include "client/app/core/network/session_records.hpp"
#include "client/core/provider.hpp"

namespace qm::client::diagnostics {

// The event vocabulary is the backend's event record's.
using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;

class RemoteObservabilitySink {
 public:
  virtual ~RemoteObservabilitySink() = default;
  virtual QCoro::Task<void> flush();
  virtual QCoro::Task<bool> record(ClientObservabilityFailureClass failureClass,
                                   ClientObservabilityEventKind kind,
                                   ClientObservabilityPhase phase);
};

extern const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider;

}  // namespace qm::client::diagnostics
