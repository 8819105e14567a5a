#pragma once
// Downloads one routing asset document: a GET without proxy or redirect,
// 6 s to send the request, 6 s for the reply head, at most 6 s between body
// chunks, status 200 only, and at most 8,388,608 bytes of body.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneHttpClient;
}

namespace qm::client::catalog {

inline constexpr qsizetype kMaxRoutingAssetDownloadBytes = 8'388'608;
inline constexpr std::chrono::milliseconds kRoutingAssetWait{6'000};

// Failures: RoutingAssetUnavailableException for a status other than 200
// ("routing asset download failed with HTTP <status>"), for a body over the
// cap and for a cancelled download; TimeoutException, SocketException,
// TlsHandshakeException and HttpProtocolException for the exchange itself.
// The waits and the cap hold whether or not anyone still awaits the task;
// `cancel` completing, or the task's frame going before the end, aborts the
// transfer. A caller that gives `cancel` completes it once it has no more
// use for it (after the end, it changes nothing).
QCoro::Task<QByteArray> downloadRoutingAsset(
    Scheduler& scheduler, std::shared_ptr<network::ControlPlaneHttpClient> client, QString uri,
    std::optional<SharedResult<void>> cancel);
// Without a cancel.
QCoro::Task<QByteArray> downloadRoutingAsset(
    Scheduler& scheduler, std::shared_ptr<network::ControlPlaneHttpClient> client, QString uri);

}  // namespace qm::client::catalog
