#pragma once
// The router and TV configurations the backend issued for this account:
// listed, issued, downloaded and revoked through the control-plane client.
// Every call takes the caller's current access token; failures reach the
// caller unchanged.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <memory>

#include "client/app/core/network/native_config.hpp"
#include "client/core/provider.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}

namespace qm::client::private_servers {

class NativeConfigRepository {
 public:
  explicit NativeConfigRepository(std::shared_ptr<network::ControlPlaneClient> client);
  virtual ~NativeConfigRepository();

  virtual QCoro::Task<QList<NativeConfig>> list(QString accessToken);
  // The configuration text: WireGuard text or a "vless://" link.
  virtual QCoro::Task<QString> download(QString accessToken, QString slotRef);
  // The same key is sent again when the person retries the same request.
  virtual QCoro::Task<NativeConfig> issue(QString accessToken, QString idempotencyKey,
                                          QString label, NativeConfigProtocol protocol);
  virtual QCoro::Task<NativeConfig> revoke(QString accessToken, QString slotRef);

 private:
  std::shared_ptr<network::ControlPlaneClient> client_;
};

// Made again whenever the control-plane client changes.
extern const Provider<std::shared_ptr<NativeConfigRepository>> nativeConfigRepositoryProvider;

}  // namespace qm::client::private_servers
