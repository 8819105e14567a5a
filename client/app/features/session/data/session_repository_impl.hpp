#pragma once
// The inside of the session repository, shared by its files: the credential
// owner every repository over one vault shares, the repository's own state
// (`SessionRepository::Impl`) and the vault keys and small helpers its jobs
// have in common. The storage of the session and its caches lives in
// session_storage.cpp, the exchanges with the backend and the refresh in
// session_exchanges.cpp, the pending e-mail trial in session_email_trial.cpp.
// Only those files and session_repository.cpp include this header.

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/network/session_records.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

struct SessionCredentialOwner {
  SerialQueue storage;
  std::uint64_t generation = 0;
  std::uint64_t principalGeneration = 0;
  std::optional<SessionRecord> currentSession;
  // The repository (by its id) the session controller uses.
  std::optional<std::uint64_t> presentationOwner;
  std::optional<SharedResult<network::ClientAuthSession>> refreshInFlight;
  std::uint64_t refreshFlight = 0;
  std::optional<network::ClientAuthSession> refreshResult;
  // The generation each recent refresh reply's attempt started at; a reply
  // may be stored only under its own.
  std::vector<std::pair<network::ClientAuthSession, std::uint64_t>> refreshOrigins;
  // The pending e-mail trial's operations run one at a time, in call order.
  SerialQueue emailTrialTail;
};

namespace repository_detail {

using Json = nlohmann::ordered_json;

inline constexpr char kSessionIdKey[] = "qm_session_id";
inline constexpr char kClientDeviceIdKey[] = "qm_client_device_id";
inline constexpr char kAccountSnapshotKey[] = "qm_account_snapshot";
inline constexpr char kSubscriptionSnapshotKey[] = "qm_subscription_snapshot";
inline constexpr char kCatalogSnapshotKey[] = "qm_vpn_catalog_snapshot";
inline constexpr char kCatalogEtagKey[] = "qm_vpn_catalog_etag";
inline constexpr char kCatalogFetchedAtKey[] = "qm_vpn_catalog_fetched_at";

inline QString key(const char* text) {
  return QString::fromLatin1(text);
}

inline QString redacted(const QString& value) {
  return network::redactedIdentifier(value);
}

inline std::string utf8(const QString& text) {
  return text.toStdString();
}

inline bool isVerifier(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  return pattern.match(text).hasMatch();
}

inline std::optional<QString> stringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

inline QString storedJson(const Json& object) {
  return QString::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A new id for each repository made in this process.
std::uint64_t nextRepositoryId();

}  // namespace repository_detail

struct PreparedRefreshRecovery;

struct SessionRepository::Impl : std::enable_shared_from_this<SessionRepository::Impl> {
  std::shared_ptr<network::ControlPlaneClient> backend;
  std::shared_ptr<secure_storage::SecureVault> vault;
  Scheduler* clock = nullptr;
  tunnel::NativeReconnectAuthority* authority = nullptr;
  DeviceMetadataReader metadataReader;
  std::optional<product_truth::CompiledClientProductContract> contract;
  std::shared_ptr<SessionCredentialOwner> owner;
  std::uint64_t id = repository_detail::nextRepositoryId();

  // --- The stored session and its caches (session_storage.cpp) ---
  QCoro::Task<bool> authorize(QString sessionId, bool keepBinding);
  QCoro::Task<std::optional<SessionRecord>> acceptOrSignOut(SessionRecord record, std::uint64_t g);
  QCoro::Task<std::optional<SessionRecord>> signOutQuietly(std::uint64_t g);
  QCoro::Task<std::optional<SessionRecord>> restore();
  QCoro::Task<StoredAuthMethod> readAuthMethod();
  // Steps that write: the session's keys, the mirror and the method.
  QCoro::Task<void> writeSession(SessionRecord record);
  QCoro::Task<SessionRecord> persistSessionOnChain(network::ClientAuthSession reply,
                                                   std::uint64_t g, StoredAuthMethod method);
  // persistSessionOnChain's stages.
  struct SessionWrite;
  struct SessionWriteOutcome;
  QCoro::Task<SessionWrite> planSessionWrite(network::ClientAuthSession reply,
                                             SessionRecord fromReply,
                                             std::optional<SessionRecord> old,
                                             StoredAuthMethod method);
  QCoro::Task<SessionWriteOutcome> writeSessionKeys(SessionWrite plan, std::uint64_t g);
  SessionRecord commitSessionWrite(const SessionWrite& plan);
  QCoro::Task<void> keepRotatedSession(SessionWrite plan, bool written);
  QCoro::Task<void> dropFailedSession();
  QCoro::Task<void> clearStoredSession();
  QCoro::Task<void> logout();
  // The logout's storage step: waits for the retirement, clears the stored
  // session either way, then raises the retirement's failure.
  static QCoro::Task<void> clearAfterRetirement(std::shared_ptr<Impl> self,
                                                SharedResult<void> retirement);
  QCoro::Task<void> persistClientMe(QString accessToken, QString clientDeviceId, QString sessionId);
  QCoro::Task<void> writeCaches(std::uint64_t g, QString account, QString subscription);

  // --- The exchanges and the refresh (session_exchanges.cpp) ---
  QCoro::Task<ClientDeviceProfile> resolveDeviceProfile(QString platform);
  QCoro::Task<network::ClientDeviceInfo> buildDeviceInfo(std::optional<QString> deviceId);
  // The same with this device's own stored id. An overload, not std::nullopt
  // at each awaiting caller: that optional would be built inside the caller's
  // co_await statement.
  QCoro::Task<network::ClientDeviceInfo> buildDeviceInfo();
  QCoro::Task<SessionRecord> store(network::ClientAuthSession reply, std::uint64_t g,
                                   StoredAuthMethod method);
  QCoro::Task<network::ClientAuthSession> refresh();
  QCoro::Task<network::ClientAuthSession> refreshFor(std::uint64_t g);
  QCoro::Task<network::ClientAuthSession> refreshWrapped(std::uint64_t g, std::uint64_t flight);
  QCoro::Task<PreparedRefreshRecovery> prepareRecovery(SessionRecord record, std::uint64_t g);
  // prepareRecovery's step on the storage chain.
  static QCoro::Task<PreparedRefreshRecovery> prepareRecoveryOnStorage(std::shared_ptr<Impl> self,
                                                                       SessionRecord record,
                                                                       std::uint64_t g);
  QCoro::Task<SessionRecord> persistRefreshedSession(network::ClientAuthSession reply);
  QCoro::Task<SessionRecord> activate(QString code, std::optional<QString> deviceId,
                                      std::optional<QString> replaceDeviceId);
  QCoro::Task<SessionRecord> awaitMobileAuthByState(QString verifier, QString state,
                                                    std::optional<SharedResult<void>> cancel);
  QCoro::Task<void> revoke(bool allDevices);

  // --- The pending e-mail trial (session_email_trial.cpp) ---
  QCoro::Task<std::optional<repository_detail::Json>> readPendingEmailTrial(QString deviceId);
  QCoro::Task<void> requestTrialEmail(QString email);
  QCoro::Task<std::optional<UtcInstant>> pendingEmailTrialExpiresAt();
  QCoro::Task<SessionRecord> activateEmailTrial(QString token);

  void assertCurrent(std::uint64_t g) const { assertGeneration(*owner, g); }

  void cancelCredentialOperations() {
    ++owner->generation;
    owner->refreshInFlight.reset();
    owner->refreshResult.reset();
  }

  void cancelPendingOperations() {
    owner->presentationOwner = id;
    ++owner->principalGeneration;
    cancelCredentialOperations();
  }
};

}  // namespace qm::client::session
