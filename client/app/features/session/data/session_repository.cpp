#include "client/app/features/session/data/session_repository.hpp"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <map>

#include <nlohmann/json.hpp>

#include "client/app/bootstrap/diag_log.hpp"
#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/account/data/account_snapshot.hpp"
#include "client/app/features/product_truth/customer_connect_failure.hpp"
#include "client/app/features/product_truth/product_contract_provider.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/device_metadata_reader.hpp"
#include "client/app/features/session/native_reconnect_authority_provider.hpp"
#include "client/app/features/subscription/subscription_snapshot.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

namespace {

using Json = nlohmann::ordered_json;
using secure_storage::SecureVault;

constexpr char kSessionIdKey[] = "qm_session_id";
constexpr char kClientDeviceIdKey[] = "qm_client_device_id";
constexpr char kAccountSnapshotKey[] = "qm_account_snapshot";
constexpr char kSubscriptionSnapshotKey[] = "qm_subscription_snapshot";
constexpr char kCatalogSnapshotKey[] = "qm_vpn_catalog_snapshot";
constexpr char kCatalogEtagKey[] = "qm_vpn_catalog_etag";
constexpr char kCatalogFetchedAtKey[] = "qm_vpn_catalog_fetched_at";

QString key(const char* text) {
  return QString::fromLatin1(text);
}

// The keys a new sign-in drops beside the catalogue: what the previous
// principal chose, cached or left pending.
const QStringList& signInDroppedKeys() {
  static const QStringList keys = {
      QStringLiteral("qm_mobile_auth_pending_state"),
      QStringLiteral("qm_mobile_auth_pending_code_verifier"),
      key(kAccountSnapshotKey),
      key(kSubscriptionSnapshotKey),
      QStringLiteral("qm_selected_country_code"),
      QStringLiteral("qm_saved_locations_v1"),
      QStringLiteral("qm_selected_server_id"),
      QStringLiteral("qm_selected_transport_mode"),
      QStringLiteral("qm_selected_protocol"),
      QStringLiteral("qm_client_observability_queue"),
      // A trial asked for before this sign-in is no longer the client's to
      // redeem: a link a web page opens must not sign the new session out.
      key(kEmailTrialPendingKey),
  };
  return keys;
}

// Both a missing value and a malformed one are a broken reply.
QString requiredSessionValue(const QString& value, const QString& label) {
  auto normalized = normalizeStoredSessionValue(value);
  if (!normalized) throw FormatException(QStringLiteral("Invalid ") + label);
  return *normalized;
}

QString redacted(const QString& value) {
  return network::redactedIdentifier(value);
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// {"cache_session_id", "snapshot", "fetched_at"}.
QString cacheEnvelope(const QString& sessionId, Json snapshot, UtcInstant fetchedAt) {
  Json envelope = Json::object();
  envelope["cache_session_id"] = utf8(sessionId);
  envelope["snapshot"] = std::move(snapshot);
  envelope["fetched_at"] = utf8(storedInstantText(fetchedAt));
  return QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t nextRepositoryId() {
  static std::uint64_t last = 0;
  return ++last;
}

}  // namespace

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

namespace {

// One owner per vault object for as long as the vault lives. Keyed by the
// vault's control block, so a new vault at a freed address starts afresh;
// entries of destroyed vaults go at the next look-up.
std::shared_ptr<SessionCredentialOwner> credentialOwnerFor(
    const std::shared_ptr<SecureVault>& vault) {
  static std::map<std::weak_ptr<SecureVault>, std::shared_ptr<SessionCredentialOwner>,
                  std::owner_less<>>
      owners;
  std::erase_if(owners, [](const auto& entry) { return entry.first.expired(); });
  auto& owner = owners[vault];
  if (!owner) owner = std::make_shared<SessionCredentialOwner>();
  return owner;
}

}  // namespace

const QStringList& sessionBoundKeys() {
  static const QStringList keys = {
      key(kSessionIdKey),
      key(kClientDeviceIdKey),
      QStringLiteral("qm_mobile_auth_pending_state"),
      QStringLiteral("qm_mobile_auth_pending_code_verifier"),
      key(kAuthMethodKey),
      key(kAccountSnapshotKey),
      key(kSubscriptionSnapshotKey),
      key(kCatalogSnapshotKey),
      key(kCatalogEtagKey),
      key(kCatalogFetchedAtKey),
      QStringLiteral("qm_selected_country_code"),
      QStringLiteral("qm_saved_locations_v1"),
      QStringLiteral("qm_selected_server_id"),
      QStringLiteral("qm_selected_transport_mode"),
      QStringLiteral("qm_selected_protocol"),
      QStringLiteral("qm_auto_connect_armed"),
      QStringLiteral("qm_client_observability_queue"),
  };
  return keys;
}

std::optional<QString> normalizeStoredSessionValue(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  for (const QChar c : trimmed) {
    if (c.unicode() <= 0x20 || c.unicode() == 0x7F) return std::nullopt;
  }
  return trimmed;
}

struct PreparedRefreshRecovery;

struct SessionRepository::Impl : std::enable_shared_from_this<SessionRepository::Impl> {
  std::shared_ptr<network::ControlPlaneClient> backend;
  std::shared_ptr<SecureVault> vault;
  Scheduler* clock = nullptr;
  tunnel::NativeReconnectAuthority* authority = nullptr;
  DeviceMetadataReader metadataReader;
  std::optional<product_truth::CompiledClientProductContract> contract;
  std::shared_ptr<SessionCredentialOwner> owner;
  std::uint64_t id = nextRepositoryId();

  // Defined with the exchanges below.
  QCoro::Task<ClientDeviceProfile> resolveDeviceProfile(QString platform);
  QCoro::Task<network::ClientDeviceInfo> buildDeviceInfo(std::optional<QString> deviceId);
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
  QCoro::Task<std::optional<Json>> readPendingEmailTrial(QString deviceId);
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

  QCoro::Task<bool> authorize(QString sessionId, bool keepBinding) {
    auto self = shared_from_this();
    co_return co_await self->authority->authorize(std::move(sessionId), keepBinding);
  }

  QCoro::Task<std::optional<SessionRecord>> acceptOrSignOut(SessionRecord record, std::uint64_t g) {
    auto self = shared_from_this();
    const bool accepted = co_await self->authorize(record.sessionId(), true);
    self->assertCurrent(g);
    if (accepted) {
      self->owner->currentSession = record;
      co_return record;
    }
    co_await self->logout();
    co_return std::nullopt;
  }

  QCoro::Task<std::optional<SessionRecord>> signOutQuietly(std::uint64_t g) {
    auto self = shared_from_this();
    self->assertCurrent(g);
    co_await self->logout();
    co_return std::nullopt;
  }

  QCoro::Task<std::optional<SessionRecord>> restore() {
    auto self = shared_from_this();
    auto owner = self->owner;
    auto vault = self->vault;
    const auto principal = owner->principalGeneration;
    // Writes queued before this read finish first; the read itself does not
    // hold up later writes.
    co_await owner->storage.run([]() -> QCoro::Task<void> { co_return; });
    assertPrincipal(*owner, principal);
    const auto g = owner->generation;

    const auto stored = co_await vault->read(key(kSessionRecordKey));
    self->assertCurrent(g);
    if (stored && *stored == QLatin1String(kSignedOutMarker)) {
      owner->currentSession.reset();
      co_return std::nullopt;
    }
    if (stored) {
      auto record = parseSessionRecordEnvelope(*stored);
      if (!record) co_return co_await self->signOutQuietly(g);
      co_return co_await self->acceptOrSignOut(std::move(*record), g);
    }

    const auto legacy = co_await vault->readSession();
    self->assertCurrent(g);
    if (!legacy) {
      owner->currentSession.reset();
      co_return std::nullopt;
    }
    const auto storedSessionId = co_await vault->read(key(kSessionIdKey));
    const auto storedDeviceId = co_await vault->read(key(kClientDeviceIdKey));
    const auto sessionId = normalizeStoredSessionValue(storedSessionId);
    const auto clientDeviceId = normalizeStoredSessionValue(storedDeviceId);
    const auto accessToken = normalizeStoredSessionValue(legacy->accessToken);
    const auto refreshToken = normalizeStoredSessionValue(legacy->refreshToken);
    self->assertCurrent(g);
    if (!sessionId || !clientDeviceId || !accessToken || !refreshToken) {
      co_return co_await self->signOutQuietly(g);
    }
    const auto accessExpiresAt = parseStoredInstant(legacy->accessExpiresAt);
    const auto refreshExpiresAt = parseStoredInstant(legacy->refreshExpiresAt);
    if (!accessExpiresAt || !refreshExpiresAt) co_return co_await self->signOutQuietly(g);
    SessionRecord record(SessionRecord::Fields{
        .accessToken = *accessToken,
        .refreshToken = *refreshToken,
        .accessExpiresAt = *accessExpiresAt,
        .refreshExpiresAt = *refreshExpiresAt,
        .sessionId = *sessionId,
        .clientDeviceId = *clientDeviceId,
        .scopes = network::clientScopesFromAccessToken(*accessToken),
    });
    co_return co_await self->acceptOrSignOut(std::move(record), g);
  }

  QCoro::Task<StoredAuthMethod> readAuthMethod() {
    auto self = shared_from_this();
    const auto text = co_await self->vault->read(key(kAuthMethodKey));
    co_return storedAuthMethodFromStorage(text);
  }

  // Steps that write: the session's keys, the mirror and the method.
  QCoro::Task<void> writeSession(SessionRecord record) {
    auto self = shared_from_this();
    auto vault = self->vault;
    co_await vault->write(key(kSessionRecordKey), encodeSessionRecordEnvelope(record));
    // Built apart: g++ 12 mishandles temporaries inside a co_await expression.
    secure_storage::SessionToStore entry{
        .accessToken = record.accessToken(),
        .refreshToken = record.refreshToken(),
        .accessExpiresAt = storedInstantText(record.accessExpiresAt()),
        .refreshExpiresAt = storedInstantText(record.refreshExpiresAt()),
    };
    co_await vault->storeSession(std::move(entry));
    co_await vault->write(key(kSessionIdKey), record.sessionId());
    co_await vault->write(key(kClientDeviceIdKey), record.clientDeviceId());
  }

  QCoro::Task<SessionRecord> persistSessionOnChain(network::ClientAuthSession reply,
                                                   std::uint64_t g, StoredAuthMethod method) {
    auto self = shared_from_this();
    auto owner = self->owner;
    auto vault = self->vault;
    const std::optional<SessionRecord> old = owner->currentSession;
    const bool refresh = method == StoredAuthMethod::unknown;
    const auto fromReply = SessionRecord::fromAuthSession(reply);
    if (refresh && sameSession(old, fromReply)) co_return *old;
    self->assertCurrent(g);

    const QString sessionId = requiredSessionValue(reply.sessionId, QStringLiteral("session id"));
    const QString clientDeviceId =
        requiredSessionValue(reply.clientDeviceId, QStringLiteral("client device id"));
    requiredSessionValue(reply.accessToken, QStringLiteral("access token"));
    requiredSessionValue(reply.refreshToken, QStringLiteral("refresh token"));
    StoredAuthMethod logged = method;
    if (refresh) logged = co_await self->readAuthMethod();
    const bool rotation =
        refresh && old && old->sessionId() == sessionId && old->clientDeviceId() == clientDeviceId;
    bootstrap::diagLog(QStringLiteral("sessionRepository.persistSession: sid=") +
                       redacted(sessionId) + QStringLiteral(" method=") + storageText(logged));
    const SessionRecord record(SessionRecord::Fields{
        .accessToken = fromReply.accessToken(),
        .refreshToken = fromReply.refreshToken(),
        .accessExpiresAt = fromReply.accessExpiresAt(),
        .refreshExpiresAt = fromReply.refreshExpiresAt(),
        .sessionId = sessionId,
        .clientDeviceId = clientDeviceId,
        .scopes = fromReply.scopes(),
    });

    std::exception_ptr failure;
    bool written = false;
    try {
      if (!rotation) {
        co_await vault->deleteKey(key(kCatalogSnapshotKey));
        co_await vault->deleteKey(key(kCatalogEtagKey));
      }
      co_await vault->deleteKey(key(kCatalogFetchedAtKey));
      if (!refresh) {
        for (const QString& dropped : signInDroppedKeys()) co_await vault->deleteKey(dropped);
      }
      co_await self->writeSession(record);
      if (!refresh) {
        co_await vault->write(key(kAuthMethodKey), storageText(method));
      } else if (logged == StoredAuthMethod::unknown) {
        co_await vault->deleteKey(key(kAuthMethodKey));
      }
      written = true;
      self->assertCurrent(g);
      const bool accepted = co_await self->authorize(sessionId, rotation);
      if (!accepted) throw SessionOperationCancelled();
      self->assertCurrent(g);
    } catch (...) {
      failure = std::current_exception();
    }

    if (!failure) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.persistSession: stored"));
      owner->currentSession = record;
      if (rotation) {
        self->cancelCredentialOperations();
      } else {
        self->cancelPendingOperations();
      }
      co_return record;
    }

    if (owner->generation == g) self->cancelPendingOperations();
    if (rotation && sameSession(owner->currentSession, old)) {
      bool accepted = false;
      try {
        accepted = co_await self->authorize(sessionId, true);
      } catch (...) {
      }
      if (accepted) {
        // The backend has rotated the tokens already: the old ones are of no
        // further use, so the new ones are kept even though storing failed.
        owner->currentSession = record;
        if (!written) {
          try {
            co_await self->writeSession(record);
          } catch (...) {
            bootstrap::diagLog(
                QStringLiteral(
                    "sessionRepository.persistSession: restore after failed rotation failed ") +
                errorTypeName(std::current_exception()));
          }
        }
      }
      try {
        std::rethrow_exception(failure);
      } catch (const SessionOperationCancelled&) {
        throw;
      } catch (...) {
        throw SessionVaultUnavailableException();
      }
    }
    owner->currentSession.reset();
    try {
      co_await self->clearStoredSession();
    } catch (...) {
      bootstrap::diagLog(
          QStringLiteral("sessionRepository.persistSession: cleanup after failed persist failed ") +
          errorTypeName(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }

  QCoro::Task<void> clearStoredSession() {
    auto self = shared_from_this();
    auto vault = self->vault;
    std::exception_ptr first;
    const auto remember = [&first] {
      if (!first) first = std::current_exception();
    };
    try {
      co_await self->authority->retire();
    } catch (...) {
      remember();
    }
    bool markerStands = false;
    try {
      co_await vault->write(key(kSessionRecordKey), QString::fromLatin1(kSignedOutMarker));
      markerStands = true;
    } catch (...) {
      remember();
    }
    try {
      co_await vault->clearSession();
    } catch (...) {
      remember();
    }
    for (const QString& bound : sessionBoundKeys()) {
      try {
        co_await vault->deleteKey(bound);
      } catch (...) {
        remember();
      }
    }
    // A partial clearing leaves the marker, which keeps surviving older
    // copies of the session from being restored.
    if (!first || !markerStands) {
      try {
        co_await vault->deleteKey(key(kSessionRecordKey));
      } catch (...) {
        remember();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  QCoro::Task<void> logout() {
    auto self = shared_from_this();
    self->cancelPendingOperations();
    self->owner->currentSession.reset();
    auto retirement = SharedResult<void>::fromTask(self->authority->retire());
    auto job = [self, retirement] { return clearAfterRetirement(self, retirement); };
    co_await self->owner->storage.run(std::move(job));
  }

  // The logout's storage step: waits for the retirement, clears the stored
  // session either way, then raises the retirement's failure.
  static QCoro::Task<void> clearAfterRetirement(std::shared_ptr<Impl> self,
                                                SharedResult<void> retirement) {
    std::exception_ptr retireFailure;
    try {
      co_await retirement.get();
    } catch (...) {
      retireFailure = std::current_exception();
    }
    co_await self->clearStoredSession();
    if (retireFailure) std::rethrow_exception(retireFailure);
  }

  QCoro::Task<void> persistClientMe(QString accessToken, QString clientDeviceId,
                                    QString sessionId) {
    auto self = shared_from_this();
    auto owner = self->owner;
    const auto g = owner->generation;
    const auto restored = co_await self->restore();
    self->assertCurrent(g);
    if (!restored || restored->accessToken() != accessToken || restored->sessionId() != sessionId ||
        restored->clientDeviceId() != clientDeviceId) {
      throw SessionOperationCancelled();
    }
    const QString deviceId =
        requiredSessionValue(clientDeviceId, QStringLiteral("client device id"));
    std::optional<network::ClientMeSnapshot> me;
    try {
      auto backend = self->backend;
      auto fetch = backend->fetchMe(accessToken);
      me.emplace(co_await std::move(fetch));
    } catch (...) {
      // A reply that lost to a newer session counts as superseded.
      self->assertCurrent(g);
      throw;
    }
    self->assertCurrent(g);
    if (me->session) {
      const auto named = normalizeStoredSessionValue(me->session->clientDeviceId);
      if (named && *named != deviceId) throw SessionIdentityMismatchException();
    }
    const UtcInstant now = self->clock->nowUtc();
    const QString boundId = requiredSessionValue(sessionId, QStringLiteral("session id"));
    // Built without the commerce authority: only the account repository's
    // own fetch stores one.
    QString account =
        cacheEnvelope(boundId, account::AccountSnapshot::fromReply(*me, false).toJson(), now);
    QString subscription =
        cacheEnvelope(boundId,
                      subscription::SubscriptionSnapshot::fromClient(
                          me->subscription, me->runtimeAccess, me->subscriptionUsage)
                          .toJson(),
                      now);
    auto job = [self, g, account = std::move(account), subscription = std::move(subscription)]() {
      return self->writeCaches(g, account, subscription);
    };
    co_await owner->storage.run(std::move(job));
  }

  QCoro::Task<void> writeCaches(std::uint64_t g, QString account, QString subscription) {
    auto self = shared_from_this();
    auto vault = self->vault;
    std::exception_ptr failure;
    try {
      self->assertCurrent(g);
      co_await vault->write(key(kAccountSnapshotKey), account);
      co_await vault->write(key(kSubscriptionSnapshotKey), subscription);
      self->assertCurrent(g);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // One cache without the other would pair two fetches' data.
    try {
      co_await vault->deleteKey(key(kAccountSnapshotKey));
      co_await vault->deleteKey(key(kSubscriptionSnapshotKey));
    } catch (...) {
      bootstrap::diagLog(
          QStringLiteral("sessionRepository.persistClientMe: cache cleanup failed ") +
          errorTypeName(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
};

// The recovery proof that goes with the next refresh call, and its verifier.
struct PreparedRefreshRecovery {
  network::ClientRefreshRecovery request;
  QString verifier;

  network::ClientRefreshRecovery provenRequest() const {
    auto proven = request;
    proven.codeVerifier = verifier;
    return proven;
  }
};

namespace {

constexpr auto kRefreshMargin = std::chrono::seconds{300};
constexpr auto kMobileAuthPollInterval = std::chrono::milliseconds{800};
constexpr auto kMobileAuthDeadline = std::chrono::seconds{120};
constexpr auto kEmailTrialLifetime = std::chrono::seconds{900};
constexpr std::size_t kRefreshOriginsKept = 8;

bool isVerifier(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  return pattern.match(text).hasMatch();
}

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> stringMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

bool isValidRecoveryIntent(const Json& intent, const SessionRecord& record,
                           const QString& tokenHash) {
  if (!intent.is_object()) return false;
  const auto version = intent.find("version");
  if (version == intent.end() || !version->is_number() || version->get<double>() != 1.0) {
    return false;
  }
  const auto verifier = stringMember(intent, "verifier");
  return stringMember(intent, "sessionId") == record.sessionId() &&
         stringMember(intent, "clientDeviceId") == record.clientDeviceId() &&
         stringMember(intent, "refreshTokenSha256") == tokenHash && verifier &&
         isVerifier(*verifier);
}

// Whether the backend may have consumed the refresh token, or asks for the
// proof: the cases the verifier is sent again for at once.
bool wantsProvenAttempt(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const network::RefreshOutcomeUnknownException&) {
    return true;
  } catch (const network::ControlPlaneException& e) {
    return e.statusCode() == 409 &&
           e.apiErrorCode() == std::optional<QString>(QStringLiteral("REFRESH_RECOVERY_REQUIRED"));
  } catch (...) {
    return false;
  }
}

QString storedJson(const Json& object) {
  return QString::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

QCoro::Task<ClientDeviceProfile> SessionRepository::Impl::resolveDeviceProfile(QString platform) {
  auto self = shared_from_this();
  tunnel_api::DeviceMetadata metadata;
  if (self->metadataReader) {
    try {
      metadata = co_await self->metadataReader();
    } catch (...) {
      // A device that cannot describe itself still signs in, as "Windows PC".
      metadata = {};
    }
  }
  auto continuity = deriveDeviceContinuity(self->contract, platform, metadata.hardwareIdentity);
  co_return resolveClientDeviceProfileForPlatform(std::move(continuity), metadata, platform);
}

QCoro::Task<network::ClientDeviceInfo> SessionRepository::Impl::buildDeviceInfo(
    std::optional<QString> deviceId) {
  auto self = shared_from_this();
  QString id;
  if (deviceId && !deviceId->trimmed().isEmpty()) {
    id = deviceId->trimmed();
  } else {
    id = co_await self->vault->getOrCreateDeviceId();
  }
  const QString platform = QString::fromLatin1(kDevicePlatform);
  const ClientDeviceProfile profile = co_await self->resolveDeviceProfile(platform);
  network::ClientDeviceInfo info;
  info.deviceId = id;
  info.platform = platform;
  info.deviceName = profile.deviceName;
  info.model = profile.model;
  info.osVersion = profile.osVersion ? *profile.osVersion : runtimeOsVersion();
  info.appVersion = applicationVersion();
  info.locale = runtimeLocaleName();
  info.continuity = profile.continuity;
  co_return info;
}

QCoro::Task<SessionRecord> SessionRepository::Impl::store(network::ClientAuthSession reply,
                                                          std::uint64_t g,
                                                          StoredAuthMethod method) {
  auto self = shared_from_this();
  auto job = [self, reply = std::move(reply), g, method]() {
    return self->persistSessionOnChain(reply, g, method);
  };
  co_return co_await self->owner->storage.run(std::move(job));
}

QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refresh() {
  auto self = shared_from_this();
  auto owner = self->owner;
  if (owner->refreshInFlight) co_return co_await owner->refreshInFlight->get();
  const auto g = owner->generation;
  const auto flight = ++owner->refreshFlight;
  auto result = SharedResult<network::ClientAuthSession>::fromTask(self->refreshWrapped(g, flight));
  // An attempt that already ended (stored or failed) has nothing to share.
  if (!result.isCompleted()) owner->refreshInFlight = result;
  co_return co_await result.get();
}

QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refreshWrapped(
    std::uint64_t g, std::uint64_t flight) {
  auto self = shared_from_this();
  auto owner = self->owner;
  std::exception_ptr failure;
  try {
    co_return co_await self->refreshFor(g);
  } catch (...) {
    failure = std::current_exception();
  }
  if (owner->refreshFlight == flight) owner->refreshInFlight.reset();
  std::rethrow_exception(failure);
}

QCoro::Task<PreparedRefreshRecovery> SessionRepository::Impl::prepareRecovery(SessionRecord record,
                                                                              std::uint64_t g) {
  auto self = shared_from_this();
  auto job = [self, record, g] { return prepareRecoveryOnStorage(self, record, g); };
  co_return co_await self->owner->storage.run(std::move(job));
}

QCoro::Task<PreparedRefreshRecovery> SessionRepository::Impl::prepareRecoveryOnStorage(
    std::shared_ptr<Impl> self, SessionRecord record, std::uint64_t g) {
  auto vault = self->vault;
  self->assertCurrent(g);
  const auto stored = co_await vault->read(key(kSessionRecordKey));
  self->assertCurrent(g);
  QString text;
  if (!stored) {
    const auto legacy = co_await vault->readSession();
    const auto storedSessionId = co_await vault->read(key(kSessionIdKey));
    const auto storedDeviceId = co_await vault->read(key(kClientDeviceIdKey));
    const auto sessionId = normalizeStoredSessionValue(storedSessionId);
    const auto deviceId = normalizeStoredSessionValue(storedDeviceId);
    self->assertCurrent(g);
    if (!legacy || normalizeStoredSessionValue(legacy->refreshToken) != record.refreshToken() ||
        normalizeStoredSessionValue(legacy->accessToken) != record.accessToken() ||
        sessionId != record.sessionId() || deviceId != record.clientDeviceId()) {
      throw SessionOperationCancelled();
    }
    text = encodeSessionRecordEnvelope(record);
  } else {
    if (!sameSession(parseSessionRecordEnvelope(*stored), record)) {
      throw SessionOperationCancelled();
    }
    text = *stored;
  }
  Json object = Json::parse(text.toStdString(), nullptr, false);
  if (!object.is_object()) throw SessionOperationCancelled();
  const QString tokenHash = sha256Hex(record.refreshToken());

  PreparedRefreshRecovery prepared;
  const auto existing = object.find("refreshRecovery");
  if (existing != object.end()) {
    if (!isValidRecoveryIntent(*existing, record, tokenHash)) {
      throw product_truth::SessionExpiredException(
          QStringLiteral("Invalid refresh recovery intent"));
    }
    prepared.verifier = *stringMember(*existing, "verifier");
    prepared.request.codeVerifier = prepared.verifier;
  } else {
    prepared.verifier = generatePkceVerifier();
    Json intent = Json::object();
    intent["version"] = 1;
    intent["verifier"] = utf8(prepared.verifier);
    intent["refreshTokenSha256"] = utf8(tokenHash);
    intent["sessionId"] = utf8(record.sessionId());
    intent["clientDeviceId"] = utf8(record.clientDeviceId());
    object["refreshRecovery"] = std::move(intent);
    bool written = false;
    try {
      co_await vault->write(key(kSessionRecordKey), storedJson(object));
      written = true;
    } catch (...) {
    }
    self->assertCurrent(g);
    if (!written) throw SessionVaultUnavailableException();
  }
  prepared.request.challenge = computeCodeChallenge(prepared.verifier);
  prepared.request.sessionId = record.sessionId();
  prepared.request.clientDeviceId = record.clientDeviceId();
  co_return prepared;
}

QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refreshFor(std::uint64_t g) {
  auto self = shared_from_this();
  auto owner = self->owner;
  const auto record = co_await self->restore();
  self->assertCurrent(g);
  if (!record) throw product_truth::SessionExpiredException(QStringLiteral("No stored session"));
  const auto profile = co_await self->resolveDeviceProfile(QString::fromLatin1(kDevicePlatform));
  self->assertCurrent(g);
  const PreparedRefreshRecovery prepared = co_await self->prepareRecovery(*record, g);
  self->assertCurrent(g);
  network::ClientRefreshInfo info;
  info.appVersion = applicationVersion();
  info.osVersion = profile.osVersion;
  info.deviceName = profile.deviceName;
  info.model = profile.model;
  info.continuity = profile.continuity;

  auto backend = self->backend;
  std::optional<network::ClientAuthSession> reply;
  std::exception_ptr failure;
  try {
    auto attempt = backend->refresh(info, prepared.request, record->refreshToken());
    reply.emplace(co_await std::move(attempt));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->assertCurrent(g);
    if (prepared.request.codeVerifier || !wantsProvenAttempt(failure)) {
      std::rethrow_exception(failure);
    }
    auto proven = backend->refresh(info, prepared.provenRequest(), record->refreshToken());
    reply.emplace(co_await SessionRepository::guardedTask(owner, g, std::move(proven)));
  }
  self->assertCurrent(g);
  if (reply->sessionId != record->sessionId() ||
      reply->clientDeviceId != record->clientDeviceId()) {
    throw product_truth::SessionExpiredException(QStringLiteral("Refresh session binding changed"));
  }
  owner->refreshOrigins.emplace_back(*reply, g);
  if (owner->refreshOrigins.size() > kRefreshOriginsKept) {
    owner->refreshOrigins.erase(owner->refreshOrigins.begin());
  }
  owner->refreshResult = *reply;
  co_await self->persistRefreshedSession(*reply);
  co_return *reply;
}

QCoro::Task<SessionRecord> SessionRepository::Impl::persistRefreshedSession(
    network::ClientAuthSession reply) {
  auto self = shared_from_this();
  auto owner = self->owner;
  if (sameSession(owner->currentSession, SessionRecord::fromAuthSession(reply))) {
    if (owner->refreshResult == reply) {
      owner->refreshInFlight.reset();
      owner->refreshResult.reset();
    }
    // A copy: the task's promise moves from a non-const lvalue it is handed,
    // which would empty the remembered session.
    co_return SessionRecord(*owner->currentSession);
  }
  std::optional<std::uint64_t> origin;
  for (const auto& [candidate, generation] : owner->refreshOrigins) {
    if (candidate == reply) origin = generation;
  }
  if (!origin) throw SessionOperationCancelled();
  co_return co_await self->store(std::move(reply), *origin, StoredAuthMethod::unknown);
}

QCoro::Task<SessionRecord> SessionRepository::Impl::activate(
    QString code, std::optional<QString> deviceId, std::optional<QString> replaceDeviceId) {
  auto self = shared_from_this();
  const auto g = self->owner->generation;
  auto info = co_await self->buildDeviceInfo(deviceId);
  self->assertCurrent(g);
  auto call = self->backend->activate(code, info, replaceDeviceId);
  auto reply = co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
  co_return co_await self->store(std::move(reply), g, StoredAuthMethod::activationCode);
}

QCoro::Task<SessionRecord> SessionRepository::Impl::awaitMobileAuthByState(
    QString verifier, QString state, std::optional<SharedResult<void>> cancel) {
  auto self = shared_from_this();
  auto owner = self->owner;
  struct CancelState {
    bool cancelled = false;
    std::optional<SharedResult<bool>> wait;
  };
  auto cancelState = std::make_shared<CancelState>();
  if (cancel) {
    auto watch = [](SharedResult<void> signal,
                    std::weak_ptr<CancelState> weak) -> QCoro::Task<void> {
      try {
        co_await signal.get();
      } catch (...) {
        // A failed signal cancels as well.
      }
      if (auto state = weak.lock()) {
        state->cancelled = true;
        if (state->wait) state->wait->setValue(true);
      }
    };
    detach(watch(*cancel, cancelState));
  }
  const auto g = owner->generation;
  const UtcInstant deadline = self->clock->nowUtc() + kMobileAuthDeadline;
  const auto info = co_await self->buildDeviceInfo(std::nullopt);
  while (owner->generation == g) {
    if (cancelState->cancelled) throw BrowserAuthCancelledException();
    bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: poll"));
    auto call = self->backend->exchangeMobileAuthByState(verifier, info, state);
    const auto reply = co_await SessionRepository::guardedTask(owner, g, std::move(call));
    if (cancelState->cancelled) throw BrowserAuthCancelledException();
    if (reply) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: response sid=") +
                         redacted(reply->sessionId));
      co_return co_await self->store(*reply, g, StoredAuthMethod::browserAuth);
    }
    if (self->clock->nowUtc() >= deadline) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: timeout"));
      throw BrowserAuthTimeoutException();
    }
    SharedResult<bool> wait;
    cancelState->wait = wait;
    auto timer = self->clock->singleShot(kMobileAuthPollInterval,
                                         [wait]() mutable { wait.setValue(false); });
    const bool signalled = co_await wait.get();
    timer.cancel();
    cancelState->wait.reset();
    if (signalled) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: cancelled"));
      throw BrowserAuthCancelledException();
    }
  }
  throw SessionOperationCancelled();
}

QCoro::Task<void> SessionRepository::Impl::revoke(bool allDevices) {
  auto self = shared_from_this();
  const auto g = self->owner->generation;
  std::optional<SessionRecord> session = self->owner->currentSession;
  if (!session) session = co_await self->restore();
  self->assertCurrent(g);
  auto local = SharedResult<void>::fromTask(self->logout());
  std::optional<SharedResult<void>> remote;
  if (session) {
    remote =
        SharedResult<void>::fromTask(self->backend->revoke(session->accessToken(), allDevices));
  }
  std::exception_ptr first;
  try {
    co_await local.get();
  } catch (...) {
    first = std::current_exception();
  }
  if (remote) {
    try {
      co_await remote->get();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<std::optional<Json>> SessionRepository::Impl::readPendingEmailTrial(QString deviceId) {
  auto self = shared_from_this();
  auto vault = self->vault;
  const auto text = co_await vault->read(key(kEmailTrialPendingKey));
  if (!text) co_return std::nullopt;
  Json object = Json::parse(text->toStdString(), nullptr, false);
  bool valid = object.is_object() && stringMember(object, "deviceId") == deviceId;
  if (valid) {
    const auto verifier = stringMember(object, "verifier");
    const auto expiresText = stringMember(object, "expiresAt");
    const auto expiresAt = expiresText ? parseStoredInstant(*expiresText) : std::nullopt;
    const UtcInstant now = self->clock->nowUtc();
    valid = verifier && isVerifier(*verifier) && stringMember(object, "idempotencyKey") &&
            expiresAt && *expiresAt > now && *expiresAt <= now + kEmailTrialLifetime;
  }
  if (valid) co_return object;
  co_await vault->deleteKey(key(kEmailTrialPendingKey));
  co_return std::nullopt;
}

QCoro::Task<void> SessionRepository::Impl::requestTrialEmail(QString email) {
  auto self = shared_from_this();
  auto vault = self->vault;
  const auto g = self->owner->generation;
  const auto info = co_await self->buildDeviceInfo(std::nullopt);
  self->assertCurrent(g);
  const QString deviceId = info.deviceId.value_or(QString());
  const QString digest = computeCodeChallenge(email.trimmed().toLower());
  const auto previousText = co_await vault->read(key(kEmailTrialPendingKey));
  const auto previous = co_await self->readPendingEmailTrial(deviceId);
  const bool reuse = previous && stringMember(*previous, "emailDigest") == digest;
  const QString verifier = reuse ? *stringMember(*previous, "verifier") : generatePkceVerifier();
  const QString idempotencyKey =
      reuse ? *stringMember(*previous, "idempotencyKey") : generatePkceVerifier();
  bool confirmed = false;
  if (reuse) {
    const auto it = previous->find("confirmed");
    confirmed = !(it != previous->end() && it->is_boolean() && !it->get<bool>());
  }
  Json record = Json::object();
  record["deviceId"] = utf8(deviceId);
  record["emailDigest"] = utf8(digest);
  record["verifier"] = utf8(verifier);
  record["idempotencyKey"] = utf8(idempotencyKey);
  record["expiresAt"] = utf8(storedInstantText(self->clock->nowUtc() + kEmailTrialLifetime));
  record["confirmed"] = confirmed;
  co_await vault->write(key(kEmailTrialPendingKey), storedJson(record));

  std::exception_ptr failure;
  try {
    auto call = self->backend->requestTrialEmail(computeCodeChallenge(verifier), info, email);
    co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
    record["confirmed"] = true;
    co_await vault->write(key(kEmailTrialPendingKey), storedJson(record));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // What was pending before this request stays as it was.
  if (previous && previousText) {
    co_await vault->write(key(kEmailTrialPendingKey), *previousText);
  } else {
    co_await vault->deleteKey(key(kEmailTrialPendingKey));
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<UtcInstant>> SessionRepository::Impl::pendingEmailTrialExpiresAt() {
  auto self = shared_from_this();
  const auto info = co_await self->buildDeviceInfo(std::nullopt);
  const auto pending = co_await self->readPendingEmailTrial(info.deviceId.value_or(QString()));
  if (!pending) co_return std::nullopt;
  const auto it = pending->find("confirmed");
  if (it != pending->end() && it->is_boolean() && !it->get<bool>()) co_return std::nullopt;
  co_return parseStoredInstant(*stringMember(*pending, "expiresAt"));
}

QCoro::Task<SessionRecord> SessionRepository::Impl::activateEmailTrial(QString token) {
  auto self = shared_from_this();
  const auto g = self->owner->generation;
  const auto info = co_await self->buildDeviceInfo(std::nullopt);
  self->assertCurrent(g);
  const auto pending = co_await self->readPendingEmailTrial(info.deviceId.value_or(QString()));
  if (!pending) throw EmailTrialPendingMissingException();
  auto call = self->backend->activateEmailTrial(*stringMember(*pending, "verifier"), info,
                                                *stringMember(*pending, "idempotencyKey"), token);
  const QString code = co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
  const SessionRecord record = co_await self->activate(code, info.deviceId, std::nullopt);
  co_await self->vault->deleteKey(key(kEmailTrialPendingKey));
  co_return record;
}

SerialQueue& SessionRepository::storageChain(SessionCredentialOwner& owner) {
  return owner.storage;
}

void SessionRepository::assertGeneration(const SessionCredentialOwner& owner, std::uint64_t g) {
  if (owner.generation != g) throw SessionOperationCancelled();
}

void SessionRepository::assertPrincipal(const SessionCredentialOwner& owner, std::uint64_t p) {
  if (owner.principalGeneration != p) throw SessionOperationCancelled();
}

SessionRepository::SessionRepository(
    std::shared_ptr<network::ControlPlaneClient> backend, std::shared_ptr<SecureVault> vault,
    Scheduler* clock, tunnel::NativeReconnectAuthority* authority,
    DeviceMetadataReader metadataReader,
    std::optional<product_truth::CompiledClientProductContract> contract)
    : impl_(std::make_shared<Impl>()), owner_(credentialOwnerFor(vault)) {
  impl_->backend = std::move(backend);
  impl_->vault = std::move(vault);
  impl_->clock = clock;
  impl_->authority = authority;
  impl_->metadataReader = std::move(metadataReader);
  impl_->contract = std::move(contract);
  impl_->owner = owner_;
  if (!owner_->presentationOwner) owner_->presentationOwner = impl_->id;
}

SessionRepository::~SessionRepository() = default;

namespace {

QCoro::Task<void> writeCacheOfSession(std::shared_ptr<SessionCredentialOwner> owner,
                                      std::shared_ptr<SecureVault> vault,
                                      std::optional<QString> sessionId, QString key,
                                      QString value) {
  const auto& current = owner->currentSession;
  if (!sessionId || !current || current->sessionId() != *sessionId) {
    throw SessionOperationCancelled();
  }
  co_await vault->write(key, value);
}

}  // namespace

QCoro::Task<void> SessionRepository::writeSessionCache(std::uint64_t p,
                                                       std::optional<QString> sessionId,
                                                       QString key, QString value) {
  auto write = [owner = owner_, vault = impl_->vault, sessionId = std::move(sessionId),
                key = std::move(key), value = std::move(value)] {
    return writeCacheOfSession(owner, vault, sessionId, key, value);
  };
  return runPrincipalBoundStorage(p, std::move(write));
}

SessionCacheWriter::SessionCacheWriter(std::shared_ptr<SessionRepository> sessions,
                                       std::shared_ptr<SecureVault> vault, QString sessionId)
    : sessions_(std::move(sessions)),
      vault_(std::move(vault)),
      principal_(sessions_ ? sessions_->principalGeneration() : 0),
      sessionId_(normalizeStoredSessionValue(sessionId)) {}

QCoro::Task<void> SessionCacheWriter::write(QString key, QString value) const {
  if (sessions_) return sessions_->writeSessionCache(principal_, sessionId_, key, value);
  return vault_->write(std::move(key), std::move(value));
}

std::uint64_t SessionRepository::generation() const {
  return owner_->generation;
}

std::uint64_t SessionRepository::principalGeneration() const {
  return owner_->principalGeneration;
}

std::optional<SessionRecord> SessionRepository::currentSession() const {
  return owner_->currentSession;
}

void SessionRepository::assertCurrent(std::uint64_t g) const {
  assertGeneration(*owner_, g);
}

QCoro::Task<std::optional<SessionRecord>> SessionRepository::restore() {
  return impl_->restore();
}

QCoro::Task<StoredAuthMethod> SessionRepository::readAuthMethod() {
  return impl_->readAuthMethod();
}

QCoro::Task<SessionRecord> SessionRepository::persistSession(network::ClientAuthSession reply,
                                                             std::uint64_t g,
                                                             StoredAuthMethod method) {
  auto impl = impl_;
  auto job = [impl, reply = std::move(reply), g, method]() {
    return impl->persistSessionOnChain(reply, g, method);
  };
  return owner_->storage.run(std::move(job));
}

QCoro::Task<void> SessionRepository::persistClientMe(QString accessToken, QString clientDeviceId,
                                                     QString sessionId) {
  return impl_->persistClientMe(std::move(accessToken), std::move(clientDeviceId),
                                std::move(sessionId));
}

QCoro::Task<void> SessionRepository::logout() {
  return impl_->logout();
}

QCoro::Task<void> SessionRepository::clearStoredSession() {
  return impl_->clearStoredSession();
}

QCoro::Task<void> SessionRepository::retireNativeReconnectAuthority() {
  return impl_->authority->retire();
}

void SessionRepository::cancelPendingOperations() {
  impl_->cancelPendingOperations();
}

void SessionRepository::cancelCredentialOperations() {
  impl_->cancelCredentialOperations();
}

void SessionRepository::attachPresentation() {
  if (owner_->presentationOwner == impl_->id) return;
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
  } else {
    // The running refresh may finish for the new owner.
    owner_->presentationOwner = impl_->id;
  }
}

void SessionRepository::detachPresentation() {
  if (owner_->presentationOwner != impl_->id) return;
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
    return;
  }
  auto after = [](std::shared_ptr<Impl> impl, SharedResult<network::ClientAuthSession> refresh,
                  std::uint64_t noted) -> QCoro::Task<void> {
    try {
      co_await refresh.get();
    } catch (...) {
    }
    if (impl->owner->presentationOwner == impl->id && impl->owner->generation == noted) {
      impl->cancelPendingOperations();
    }
  };
  after(impl_, *owner_->refreshInFlight, owner_->generation);
}

bool SessionRepository::refreshNeeded(const SessionRecord& record) const {
  return record.accessExpiresAt() <= impl_->clock->nowUtc() + kRefreshMargin;
}

bool SessionRepository::refreshExpired(const SessionRecord& record) const {
  return record.refreshExpiresAt() <= impl_->clock->nowUtc();
}

QCoro::Task<network::ClientDeviceInfo> SessionRepository::buildDeviceInfo(
    std::optional<QString> deviceId) {
  return impl_->buildDeviceInfo(std::move(deviceId));
}

QCoro::Task<ClientDeviceProfile> SessionRepository::resolveDeviceProfile(QString platform) {
  return impl_->resolveDeviceProfile(std::move(platform));
}

QCoro::Task<network::ClientAuthSession> SessionRepository::refresh() {
  return impl_->refresh();
}

QCoro::Task<SessionRecord> SessionRepository::persistRefreshedSession(
    network::ClientAuthSession reply) {
  return impl_->persistRefreshedSession(std::move(reply));
}

QCoro::Task<SessionRecord> SessionRepository::activate(QString activationCode,
                                                       std::optional<QString> deviceId,
                                                       std::optional<QString> replaceDeviceId) {
  return impl_->activate(std::move(activationCode), std::move(deviceId),
                         std::move(replaceDeviceId));
}

QCoro::Task<SessionRecord> SessionRepository::exchangeMobileAuth(QString code,
                                                                 QString codeVerifier) {
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo(std::nullopt);
  impl->assertCurrent(g);
  bootstrap::diagLog(QStringLiteral("sessionRepository.exchangeMobileAuth: device=") +
                     info.platform.value_or(QString()) + QLatin1Char('/') +
                     info.deviceName.value_or(QString()));
  auto call = impl->backend->exchangeMobileAuth(std::move(code), std::move(codeVerifier), info);
  auto reply = co_await guardedTask(impl->owner, g, std::move(call));
  bootstrap::diagLog(QStringLiteral("sessionRepository.exchangeMobileAuth: response sid=") +
                     redacted(reply.sessionId));
  co_return co_await impl->store(std::move(reply), g, StoredAuthMethod::browserAuth);
}

QCoro::Task<SessionRecord> SessionRepository::awaitMobileAuthByState(
    QString codeVerifier, QString state, std::optional<SharedResult<void>> cancel) {
  return impl_->awaitMobileAuthByState(std::move(codeVerifier), std::move(state),
                                       std::move(cancel));
}

QCoro::Task<SessionRecord> SessionRepository::testLogin(QString deviceId, QString externalRef,
                                                        QString fixtureTag) {
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo(std::nullopt);
  impl->assertCurrent(g);
  auto call = impl->backend->testLogin(info, std::move(deviceId), std::move(externalRef),
                                       std::move(fixtureTag));
  auto reply = co_await guardedTask(impl->owner, g, std::move(call));
  co_return co_await impl->store(std::move(reply), g, StoredAuthMethod::activationCode);
}

QCoro::Task<DeviceAuthorization> SessionRepository::createDeviceAuthorization() {
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo(std::nullopt);
  impl->assertCurrent(g);
  auto call = impl->backend->createDeviceAuthorization(info.deviceId.value_or(QString()),
                                                       info.platform.value_or(QString()));
  co_return co_await guardedTask(impl->owner, g, std::move(call));
}

QCoro::Task<DeviceAuthorizationPoll> SessionRepository::pollDeviceAuthorization(QString selector) {
  return guardedTask(owner_, owner_->generation,
                     impl_->backend->pollDeviceAuthorization(std::move(selector)));
}

QCoro::Task<void> SessionRepository::revoke(bool allDevices) {
  return impl_->revoke(allDevices);
}

QCoro::Task<void> SessionRepository::requestTrialEmail(QString email) {
  auto impl = impl_;
  auto job = [impl, email = std::move(email)]() { return impl->requestTrialEmail(email); };
  return owner_->emailTrialTail.run(std::move(job));
}

QCoro::Task<std::optional<UtcInstant>> SessionRepository::pendingEmailTrialExpiresAt() {
  auto impl = impl_;
  auto job = [impl]() { return impl->pendingEmailTrialExpiresAt(); };
  return owner_->emailTrialTail.run(std::move(job));
}

QCoro::Task<SessionRecord> SessionRepository::activateEmailTrial(QString token) {
  auto impl = impl_;
  auto job = [impl, token = std::move(token)]() { return impl->activateEmailTrial(token); };
  return owner_->emailTrialTail.run(std::move(job));
}

const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider{
    "sessionRepositoryProvider", [](Ref ref) -> std::shared_ptr<SessionRepository> {
      auto repository = std::make_shared<SessionRepository>(
          ref.watch(network::controlPlaneClientProvider),
          ref.watch(secure_storage::secureVaultProvider), ref.watch(clockProvider),
          ref.watch(nativeReconnectAuthorityProvider), ref.watch(deviceMetadataReaderProvider),
          ref.watch(product_truth::compiledClientProductContractProvider));
      std::weak_ptr<SessionRepository> weak = repository;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->detachPresentation();
      });
      return repository;
    }};

}  // namespace qm::client::session

namespace qm::client::session {

const Provider<DeviceMetadataReader> deviceMetadataReaderProvider{
    "deviceMetadataReaderProvider", [](Ref) -> DeviceMetadataReader {
      return []() -> QCoro::Task<tunnel_api::DeviceMetadata> {
        co_return tunnel_api::DeviceMetadata{};
      };
    }};

}  // namespace qm::client::session
