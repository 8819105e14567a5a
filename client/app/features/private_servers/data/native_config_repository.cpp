/*
 * Hands each request to the control-plane client and returns its answer, with no caching, retry or
 * error handling of its own. The methods share one pattern: copy the client pointer, move the
 * arguments on, await the result. A provider builds the repository around the current client.
 */
#include "client/app/features/private_servers/data/native_config_repository.hpp"

#include "client/app/core/network/control_plane_client.hpp"

namespace qm::client::private_servers {

NativeConfigRepository::NativeConfigRepository(std::shared_ptr<network::ControlPlaneClient> client)
    : client_(std::move(client)) {}

NativeConfigRepository::~NativeConfigRepository() = default;

// Each call keeps the client for its whole run: the repository may be made
// again (a new client) while a request is under way.
QCoro::Task<QList<NativeConfig>> NativeConfigRepository::list(QString accessToken) {
  // QCoro tasks start running at the call, so this copy exists before the caller gets control
  // back. After the co_await, client_ may be gone.
  const std::shared_ptr<network::ControlPlaneClient> client = client_;
  co_return co_await client->listNativeConfigs(std::move(accessToken));
}

QCoro::Task<QString> NativeConfigRepository::download(QString accessToken, QString slotRef) {
  const std::shared_ptr<network::ControlPlaneClient> client = client_;
  co_return co_await client->downloadNativeConfig(std::move(accessToken), std::move(slotRef));
}

QCoro::Task<NativeConfig> NativeConfigRepository::issue(QString accessToken, QString idempotencyKey,
                                                        QString label,
                                                        NativeConfigProtocol protocol) {
  const std::shared_ptr<network::ControlPlaneClient> client = client_;
  // The key is passed on as given and none is made here, so the caller must keep it for a retry.
  co_return co_await client->issueNativeConfig(std::move(accessToken), std::move(idempotencyKey),
                                               std::move(label), protocol);
}

QCoro::Task<NativeConfig> NativeConfigRepository::revoke(QString accessToken, QString slotRef) {
  const std::shared_ptr<network::ControlPlaneClient> client = client_;
  co_return co_await client->revokeNativeConfig(std::move(accessToken), std::move(slotRef));
}

const Provider<std::shared_ptr<NativeConfigRepository>> nativeConfigRepositoryProvider{
    "nativeConfigRepositoryProvider", [](Ref ref) {
      // Requests already under way finish on the client they copied.
      return std::make_shared<NativeConfigRepository>(
          ref.watch(network::controlPlaneClientProvider));
    }};

}  // namespace qm::client::private_servers
