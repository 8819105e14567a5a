#include "client/app/features/diagnostics/remote_observability_sink.hpp"

namespace qm::client::diagnostics {

QCoro::Task<void> RemoteObservabilitySink::flush() {
  co_return;
}

QCoro::Task<bool> RemoteObservabilitySink::record(ClientObservabilityFailureClass,
                                                  ClientObservabilityEventKind,
                                                  ClientObservabilityPhase) {
  co_return false;
}

const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider{
    "remoteObservabilitySinkProvider",
    [](Ref) { return std::make_shared<RemoteObservabilitySink>(); }};

}  // namespace qm::client::diagnostics
