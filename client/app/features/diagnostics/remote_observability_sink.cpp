/*
 * Implements the sink without delivery: flushing ends at once, recording answers false, and only
 * clearing reaches the vault, where it deletes the queue key as a job on the sink's serial queue.
 */
#include "client/app/features/diagnostics/remote_observability_sink.hpp"

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::diagnostics {

QCoro::Task<void> RemoteObservabilitySink::flush() {
  co_return;
}

namespace {
// The vault comes by value, so the coroutine frame shares its ownership while the deletion is
// suspended.
QCoro::Task<void> deleteQueue(std::shared_ptr<secure_storage::SecureVault> vault) {
  co_await vault->deleteKey(QString::fromLatin1(kObservabilityQueueKey));
}
}  // namespace

QCoro::Task<void> RemoteObservabilitySink::clearPending() {
  // A default-constructed sink has no vault source, and calling the empty std::function would
  // throw.
  if (!vault_) co_return;
  // The local copy keeps the queue alive across the await even if the sink is destroyed meanwhile.
  auto queue = queue_;
  auto vault = vault_();
  co_await queue->run([vault] { return deleteQueue(vault); });
}

QCoro::Task<bool> RemoteObservabilitySink::record(ClientObservabilityFailureClass,
                                                  ClientObservabilityEventKind,
                                                  ClientObservabilityPhase) {
  co_return false;
}

const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider{
    "remoteObservabilitySinkProvider", [](Ref ref) {
      return std::make_shared<RemoteObservabilitySink>(
          [ref] { return ref.read(secure_storage::secureVaultProvider); });
    }};

}  // namespace qm::client::diagnostics
