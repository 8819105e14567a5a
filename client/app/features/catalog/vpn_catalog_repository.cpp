/*
 * Fetches the server catalogue for the signed-in session and keeps it in memory together with the
 * selection and the recent locations. A fetch is answered from the cache while that is young
 * enough and belongs to the same session; otherwise the control plane is asked and the reply
 * stored. recordConnectedLocation looks servers up in that cache, so it records nothing before a
 * first fetch. Callers take a guard before work of several steps and pass it in, so that a change
 * of session cancels the work.
 */
#include "client/app/features/catalog/vpn_catalog_repository.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/core/clock_provider.hpp"

namespace qm::client::catalog {

namespace {

std::optional<session::SessionState> currentSession(const Ref& ref) {
  const auto value = ref.read(session::sessionControllerProvider);
  if (const auto* s = value.valueOrNull()) return *s;
  return std::nullopt;
}

Scheduler& clockOf(const Ref& ref) {
  Scheduler* s = ref.read(clockProvider);
  return s ? *s : Scheduler::system();
}

}  // namespace

ControlPlaneVpnCatalogRepository::ControlPlaneVpnCatalogRepository(
    Ref ref, std::shared_ptr<network::ControlPlaneClient> client)
    : ref_(ref), client_(std::move(client)) {}

QCoro::Task<VpnCatalogSnapshot> ControlPlaneVpnCatalogRepository::fetchForCurrentSession(
    std::chrono::seconds maxAge) {
  const auto session = currentSession(ref_);
  if (!session || !session->isAuthenticated() || !session->accessToken) {
    throw session::SessionExpiredException(QStringLiteral("No catalog session"));
  }
  const auto now = clockOf(ref_).nowUtc();
  if (cachedSessionId_ == session->sessionId && fetchedAt_ && now - *fetchedAt_ < maxAge) {
    co_return cached_;
  }
  // The etag is sent only for the session that owns the cache. Otherwise a 304 could leave another
  // session's catalogue in place.
  const auto etag = cachedSessionId_ == session->sessionId ? etag_ : std::nullopt;
  const auto reply = co_await client_->fetchVpnCatalog(*session->accessToken, etag);
  // The session can change during the wait, so it is compared before any cache member is written.
  const auto after = currentSession(ref_);
  if (!after || after->sessionId != session->sessionId) throw VpnCatalogOperationCancelled();
  // A 304 keeps the cached catalogue, but fetchedAt_ is still renewed below, so its age starts
  // again from zero.
  if (reply.statusCode() != 304) cached_ = VpnCatalogSnapshot::fromClient(reply);
  cachedSessionId_ = session->sessionId;
  etag_ = reply.etag();
  fetchedAt_ = clockOf(ref_).nowUtc();
  co_return cached_;
}

QCoro::Task<VpnSelection> ControlPlaneVpnCatalogRepository::restoreSelection() {
  co_return selection_;
}

QCoro::Task<void> ControlPlaneVpnCatalogRepository::persistConnectionLocation(
    std::optional<QString> countryCode, std::optional<QString> serverId) {
  // The protocol preference stays as it was.
  selection_ = countryCode ? VpnSelection{countryCode, serverId, selection_.protocolPreference}
                           : VpnSelection{{}, {}, selection_.protocolPreference};
  co_return;
}

QCoro::Task<void> VpnCatalogRepository::recordConnectedLocation(QString,
                                                                std::function<void()> guard) {
  if (guard) guard();
  co_return;
}

std::function<void()> ControlPlaneVpnCatalogRepository::captureSessionGuard() {
  const auto session = currentSession(ref_);
  std::optional<QString> sessionId = session ? session->sessionId : std::nullopt;
  // The guard can outlive the repository, so it holds copies and a weak pointer instead of `this`.
  std::weak_ptr<bool> alive = alive_;
  Ref ref = ref_;
  return [ref, sessionId, alive] {
    if (alive.expired() || !ref.mounted()) throw VpnCatalogOperationCancelled();
    const auto now = currentSession(ref);
    if (!now || now->sessionId != sessionId) throw VpnCatalogOperationCancelled();
  };
}

QCoro::Task<void> ControlPlaneVpnCatalogRepository::recordConnectedLocation(
    QString serverId, std::function<void()> guard) {
  if (guard) guard();
  std::optional<QString> country;
  int matches = 0;
  for (const auto& server : cached_.servers) {
    if (server.id() != serverId) continue;
    ++matches;
    country = server.countryCode();
  }
  // An unknown id and an id that occurs twice both record nothing.
  if (matches != 1 || !country) co_return;
  if (guard) guard();
  // Removing first keeps each country once: NL, DE becomes DE, NL after a connection to DE.
  recentLocations_.removeAll(*country);
  recentLocations_.prepend(*country);
  co_return;
}

const Provider<std::shared_ptr<VpnCatalogRepository>> vpnCatalogRepositoryProvider{
    "vpnCatalogRepositoryProvider", [](Ref ref) -> std::shared_ptr<VpnCatalogRepository> {
      return std::make_shared<ControlPlaneVpnCatalogRepository>(
          ref, ref.read(network::controlPlaneClientProvider));
    }};

}  // namespace qm::client::catalog
