// The client module's one client of the VPN service's backend API.
//
// ControlPlaneClient is every endpoint operation; HttpControlPlaneClient
// implements it (and the support packet and observability transports) over
// the HTTP layer of control_plane_http.hpp with the origin rules of
// control_plane_origins.hpp:
// - every request is JSON to the normalised API base address, with "accept"
//   "application/json", "cache-control" "no-store", an optional bearer token
//   and checked extra headers;
// - a reply whose status is allowed becomes an HttpJsonResponse (an empty
//   body an empty object, anything but a JSON object a FormatException);
//   any other status a ControlPlaneException with the status and whole body;
// - calls marked for it are tried up to three times on transient failures
//   (250 ms, then 500 ms apart), and after every failed attempt the
//   alternate origins are offered the request when the failover rule allows.
// Every attempt is logged: "controlPlane._sendJson: <METHOD> <path> ... attempt=<n>
// elapsed_ms=<ms>".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/ad_blocking_state.hpp"
#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/core/network/control_plane_origins.hpp"
#include "client/app/core/network/native_config.hpp"
#include "client/app/core/network/news_records.hpp"
#include "client/app/core/network/plan_catalog.hpp"
#include "client/app/core/network/plan_change_records.hpp"
#include "client/app/core/network/runtime_bundle_response.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/session_wire_records.hpp"
#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/core/network/update_manifest.hpp"
#include "client/core/async.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::network {

using Json = nlohmann::ordered_json;

// The device description of activation and the browser sign-in exchanges.
struct ClientDeviceInfo {
  std::optional<QString> deviceId;
  std::optional<QString> platform;
  std::optional<QString> deviceName;
  std::optional<QString> model;
  std::optional<QString> osVersion;
  std::optional<QString> appVersion;
  std::optional<QString> locale;
  std::optional<session::DeviceContinuity> continuity;

  // `device_id`, `platform`, `device_name`, `model`, `os_version`,
  // `app_version`, `locale` (null when unset), then `continuity` when set.
  Json toJson() const;
};

// The device description of a refresh.
struct ClientRefreshInfo {
  std::optional<QString> appVersion;
  std::optional<QString> osVersion;
  std::optional<QString> deviceName;
  std::optional<QString> model;
  std::optional<session::DeviceContinuity> continuity;

  // `app_version`, `os_version` when set, `device_name` (null when unset),
  // `model` and `continuity` when set.
  Json toJson() const;
};

// One successful request: the status, the headers, the reply object (empty
// for an empty body) and the body bytes as received.
struct HttpJsonResponse {
  int statusCode = 0;
  RawHeaders headers;
  Json json = Json::object();
  QByteArray body;
};

// The options of one request.
struct RequestOptions {
  QString method;
  QString path;
  QSet<int> allowStatuses{200};
  std::optional<QString> bearerToken;
  std::optional<Json> body;
  std::optional<HeaderPairs> headers;
  std::optional<HeaderPairs> queryParameters;
  std::shared_ptr<ControlPlaneHttpClient> requestClient;
  bool retryTransientFailures = false;
  // Once set, a failed attempt is neither retried nor sent to an alternate
  // origin, and a retry delay under way ends with the last failure.
  StopSignal stop;
};

class ClientDiagnosticsTransport {
 public:
  virtual ~ClientDiagnosticsTransport() = default;
  virtual QCoro::Task<ClientDiagnosticsUploadReceipt> uploadClientDiagnosticsBundle(
      QString accessToken, QByteArray archive, QString fileName) = 0;
  virtual QCoro::Task<ClientDiagnosticsDeleteReceipt> deleteClientDiagnosticsBundle(
      QString accessToken, QString attachmentId) = 0;
};

class ClientObservabilityTransport {
 public:
  virtual ~ClientObservabilityTransport() = default;
  virtual QCoro::Task<void> sendClientObservabilityEvent(QString accessToken,
                                                         ClientObservabilityEvent event) = 0;
};

struct RuntimeBundleRequest {
  QString accessToken;
  QString serverId;
  QString protocol;
  QString routingMode;
  QString clientPlatform;
  std::optional<QString> clientPublicKey;
  bool allowLan = false;
  bool killSwitchRequested = false;
  std::optional<QString> transportRescue;
};

class ControlPlaneClient : public ClientDiagnosticsTransport, public ClientObservabilityTransport {
 public:
  // Endpoint catalogue.
  virtual QCoro::Task<ClientRuntimeBundleResponse> fetchRuntimeBundle(
      RuntimeBundleRequest request) = 0;
  virtual QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                             std::optional<QString> etag) = 0;
  // The same for an owner that may stop it: once `stop` is set the fetch
  // makes no further attempt. A client without retries ignores it.
  virtual QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                             std::optional<QString> etag,
                                                             StopSignal /*stop*/) {
    return fetchVpnCatalog(std::move(accessToken), std::move(etag));
  }
  virtual QCoro::Task<ClientUpdateManifestResponse> fetchClientUpdateManifest(QString channel,
                                                                              QString platform) = 0;
  virtual QCoro::Task<QList<private_servers::NativeConfig>> listNativeConfigs(
      QString accessToken) = 0;
  virtual QCoro::Task<private_servers::NativeConfig> issueNativeConfig(
      QString accessToken, QString idempotencyKey, QString label,
      private_servers::NativeConfigProtocol protocol) = 0;
  virtual QCoro::Task<private_servers::NativeConfig> revokeNativeConfig(QString accessToken,
                                                                        QString configId) = 0;
  virtual QCoro::Task<QString> downloadNativeConfig(QString accessToken, QString configId) = 0;
  virtual QCoro::Task<settings::AdBlockingState> fetchAdBlocking(QString accessToken) = 0;
  virtual QCoro::Task<settings::AdBlockingState> setAdBlocking(QString accessToken,
                                                               bool enabled) = 0;
  virtual QCoro::Task<diagnostics::NewsPage> fetchNews(QString accessToken,
                                                       std::optional<QString> cursor,
                                                       QString locale) = 0;
  virtual QCoro::Task<diagnostics::NewsArticle> fetchNewsArticle(QString accessToken,
                                                                 QString locale,
                                                                 QString articleId) = 0;
  virtual QCoro::Task<diagnostics::InboxPage> fetchInbox(QString accessToken) = 0;
  virtual QCoro::Task<diagnostics::InboxNotice> markNoticeRead(QString accessToken,
                                                               QString noticeId) = 0;
  virtual QCoro::Task<void> recordNetworkDiagnosis(QString accessToken, Json diagnosis) = 0;
  virtual QCoro::Task<void> recordManagedRecoveryDiagnosis(QString accessToken,
                                                           QString diagnosisClass,
                                                           UtcMicros occurredAt) = 0;

  // Session and credentials.
  virtual QCoro::Task<ClientAuthSession> activate(QString activationCode, ClientDeviceInfo device,
                                                  std::optional<QString> replaceDeviceId) = 0;
  virtual QCoro::Task<ClientAuthSession> refresh(ClientRefreshInfo device,
                                                 std::optional<ClientRefreshRecovery> recovery,
                                                 QString refreshToken) = 0;
  virtual QCoro::Task<void> revoke(QString accessToken, bool allDevices) = 0;
  virtual QCoro::Task<ClientAuthSession> testLogin(ClientDeviceInfo device, QString deviceId,
                                                   QString externalRef, QString fixtureTag) = 0;
  virtual QCoro::Task<ClientAuthSession> exchangeMobileAuth(QString code, QString codeVerifier,
                                                            ClientDeviceInfo device) = 0;
  virtual QCoro::Task<std::optional<ClientAuthSession>> exchangeMobileAuthByState(
      QString codeVerifier, ClientDeviceInfo device, QString state) = 0;
  virtual QCoro::Task<session::DeviceAuthorization> createDeviceAuthorization(QString deviceId,
                                                                              QString platform) = 0;
  virtual QCoro::Task<session::DeviceAuthorizationPoll> pollDeviceAuthorization(
      QString selector) = 0;

  // Account, trial and commerce.
  virtual QCoro::Task<ClientMeSnapshot> fetchMe(QString accessToken) = 0;
  virtual QCoro::Task<subscription::ClientTrialOffer> fetchTrialOffer(QString accessToken) = 0;
  virtual QCoro::Task<void> activateTrial(QString accessToken, QString idempotencyKey) = 0;
  virtual QCoro::Task<void> requestTrialEmail(QString codeChallenge, ClientDeviceInfo device,
                                              QString email) = 0;
  virtual QCoro::Task<QString> activateEmailTrial(QString codeVerifier, ClientDeviceInfo device,
                                                  QString idempotencyKey, QString emailToken) = 0;
  virtual QCoro::Task<plans::PlanCatalog> fetchPlanCatalog() = 0;
  virtual QCoro::Task<plans::ClientPlanChangeOptions> fetchPlanChangeOptions(
      QString accessToken, QString currencyCode, std::optional<QString> retainedDeviceSlotId) = 0;
  virtual QCoro::Task<plans::ClientPendingPlanChange> schedulePlanChange(
      QString accessToken, plans::ClientPlanChangeAction action) = 0;
  virtual QCoro::Task<plans::ClientPlanChangeExecution> executePlanChange(
      QString accessToken, plans::ClientPlanChangeAction action) = 0;
  virtual QCoro::Task<subscription::DevicesSnapshot> fetchDevices(QString accessToken) = 0;
  virtual QCoro::Task<subscription::DeviceReleaseResult> releaseDevice(QString accessToken,
                                                                       QString deviceRef,
                                                                       QString idempotencyKey) = 0;
  virtual QCoro::Task<QList<subscription::DeviceAddonPackage>> fetchDeviceAddonPackages(
      QString accessToken) = 0;
  virtual QCoro::Task<subscription::DeviceAddonQuote> quoteDeviceAddon(QString accessToken,
                                                                       QString currencyCode,
                                                                       QString packageCode) = 0;
  virtual QCoro::Task<subscription::DeviceAddonPurchaseResult> purchaseDeviceAddon(
      QString accessToken, QString currencyCode, QString idempotencyKey, QString packageCode) = 0;
  virtual QCoro::Task<subscription::ClientReferral> fetchReferral(QString accessToken) = 0;

  // Ends the client: requests in flight finish, a refresh fails at once.
  virtual void close() = 0;
};

// "android"+"play" "google_play"; "android"+"direct"/"rustore"
// "android_direct"; "ios"+"app_store"; "macos"+"direct"; "windows"+"direct";
// else "invalid".
QString wireCompiledChannel(const QString& channel, const QString& platform);

// The transport features a runtime bundle request reports for a platform.
QStringList runtimeTransportFeatures(const QString& platform, const QSet<QString>& capabilities);

// Extra header and bearer token checks (FormatException on refusal).
HeaderPairs validatedExtraHeaders(const std::optional<HeaderPairs>& headers);
QString validatedBearerToken(const QString& token);

// The reply of a trial call refused: ClientTrialUnavailableException for 409
// and 403 (and 401 when asked), else the refusal itself.
[[noreturn]] void throwTrialRefusal(const ControlPlaneException& refusal,
                                    bool includeUnauthorized = false);

struct HttpControlPlaneClientConfig {
  QString apiBaseUrl;
  QStringList alternateBaseUrls;
  QString clientPlatform;
  QString channel;
  QString territory;
  QString testLoginSecret;
  QString clientVersion;  // sent as `client_version`; empty: the build's version
  ControlPlaneOriginSettings origins;
  // Reads the host's runtime capabilities, once per runtime bundle request.
  std::function<QCoro::Task<QSet<QString>>()> runtimeCapabilities;
  Scheduler* scheduler = nullptr;           // null: the system scheduler
  std::function<void(const QString&)> log;  // null: the diagnostic log
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
};

class HttpControlPlaneClient final : public ControlPlaneClient {
 public:
  // Throws the ArgumentError of a base address or alternate that breaks the
  // origin rules.
  explicit HttpControlPlaneClient(HttpControlPlaneClientConfig config);
  ~HttpControlPlaneClient() override;

  const QUrl& baseUri() const { return baseUri_; }
  const QList<QUrl>& alternateBaseUris() const { return alternateBaseUris_; }
  RescueBootstrapLadder rescueBootstrapLadder() const {
    return RescueBootstrapLadder(alternateBaseUris_);
  }
  bool isClosed() const { return closed_; }
  // Account reads in flight (one per access token).
  std::size_t meRequestsInFlight() const { return meRequests_.size(); }

  // The request layer.
  QCoro::Task<HttpJsonResponse> sendJson(RequestOptions options);
  QCoro::Task<HttpJsonResponse> sendJsonOnce(RequestOptions options, QUrl base);
  // One attempt (numbered `attempt` in the log) at the main origin, logged:
  // each of sendJson's attempts, and the calls that must not be repeated
  // anywhere.
  QCoro::Task<HttpJsonResponse> sendJsonOnceLogged(RequestOptions options, int attempt);
  OpenRequest openRequest(const QUrl& base, const RequestOptions& options) const;

  // ControlPlaneClient
  QCoro::Task<ClientRuntimeBundleResponse> fetchRuntimeBundle(
      RuntimeBundleRequest request) override;
  QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                     std::optional<QString> etag) override;
  QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                     std::optional<QString> etag,
                                                     StopSignal stop) override;
  QCoro::Task<ClientUpdateManifestResponse> fetchClientUpdateManifest(QString channel,
                                                                      QString platform) override;
  QCoro::Task<QList<private_servers::NativeConfig>> listNativeConfigs(QString accessToken) override;
  QCoro::Task<private_servers::NativeConfig> issueNativeConfig(
      QString accessToken, QString idempotencyKey, QString label,
      private_servers::NativeConfigProtocol protocol) override;
  QCoro::Task<private_servers::NativeConfig> revokeNativeConfig(QString accessToken,
                                                                QString configId) override;
  QCoro::Task<QString> downloadNativeConfig(QString accessToken, QString configId) override;
  QCoro::Task<settings::AdBlockingState> fetchAdBlocking(QString accessToken) override;
  QCoro::Task<settings::AdBlockingState> setAdBlocking(QString accessToken, bool enabled) override;
  QCoro::Task<diagnostics::NewsPage> fetchNews(QString accessToken, std::optional<QString> cursor,
                                               QString locale) override;
  QCoro::Task<diagnostics::NewsArticle> fetchNewsArticle(QString accessToken, QString locale,
                                                         QString articleId) override;
  QCoro::Task<diagnostics::InboxPage> fetchInbox(QString accessToken) override;
  QCoro::Task<diagnostics::InboxNotice> markNoticeRead(QString accessToken,
                                                       QString noticeId) override;
  QCoro::Task<void> recordNetworkDiagnosis(QString accessToken, Json diagnosis) override;
  QCoro::Task<void> recordManagedRecoveryDiagnosis(QString accessToken, QString diagnosisClass,
                                                   UtcMicros occurredAt) override;
  QCoro::Task<void> sendClientObservabilityEvent(QString accessToken,
                                                 ClientObservabilityEvent event) override;
  QCoro::Task<ClientDiagnosticsUploadReceipt> uploadClientDiagnosticsBundle(
      QString accessToken, QByteArray archive, QString fileName) override;
  QCoro::Task<ClientDiagnosticsDeleteReceipt> deleteClientDiagnosticsBundle(
      QString accessToken, QString attachmentId) override;

  QCoro::Task<ClientAuthSession> activate(QString activationCode, ClientDeviceInfo device,
                                          std::optional<QString> replaceDeviceId) override;
  QCoro::Task<ClientAuthSession> refresh(ClientRefreshInfo device,
                                         std::optional<ClientRefreshRecovery> recovery,
                                         QString refreshToken) override;
  QCoro::Task<void> revoke(QString accessToken, bool allDevices) override;
  QCoro::Task<ClientAuthSession> testLogin(ClientDeviceInfo device, QString deviceId,
                                           QString externalRef, QString fixtureTag) override;
  QCoro::Task<ClientAuthSession> exchangeMobileAuth(QString code, QString codeVerifier,
                                                    ClientDeviceInfo device) override;
  QCoro::Task<std::optional<ClientAuthSession>> exchangeMobileAuthByState(QString codeVerifier,
                                                                          ClientDeviceInfo device,
                                                                          QString state) override;
  QCoro::Task<session::DeviceAuthorization> createDeviceAuthorization(QString deviceId,
                                                                      QString platform) override;
  QCoro::Task<session::DeviceAuthorizationPoll> pollDeviceAuthorization(QString selector) override;

  QCoro::Task<ClientMeSnapshot> fetchMe(QString accessToken) override;
  QCoro::Task<subscription::ClientTrialOffer> fetchTrialOffer(QString accessToken) override;
  QCoro::Task<void> activateTrial(QString accessToken, QString idempotencyKey) override;
  QCoro::Task<void> requestTrialEmail(QString codeChallenge, ClientDeviceInfo device,
                                      QString email) override;
  QCoro::Task<QString> activateEmailTrial(QString codeVerifier, ClientDeviceInfo device,
                                          QString idempotencyKey, QString emailToken) override;
  QCoro::Task<plans::PlanCatalog> fetchPlanCatalog() override;
  QCoro::Task<plans::ClientPlanChangeOptions> fetchPlanChangeOptions(
      QString accessToken, QString currencyCode,
      std::optional<QString> retainedDeviceSlotId) override;
  QCoro::Task<plans::ClientPendingPlanChange> schedulePlanChange(
      QString accessToken, plans::ClientPlanChangeAction action) override;
  QCoro::Task<plans::ClientPlanChangeExecution> executePlanChange(
      QString accessToken, plans::ClientPlanChangeAction action) override;
  QCoro::Task<subscription::DevicesSnapshot> fetchDevices(QString accessToken) override;
  QCoro::Task<subscription::DeviceReleaseResult> releaseDevice(QString accessToken,
                                                               QString deviceRef,
                                                               QString idempotencyKey) override;
  QCoro::Task<QList<subscription::DeviceAddonPackage>> fetchDeviceAddonPackages(
      QString accessToken) override;
  QCoro::Task<subscription::DeviceAddonQuote> quoteDeviceAddon(QString accessToken,
                                                               QString currencyCode,
                                                               QString packageCode) override;
  QCoro::Task<subscription::DeviceAddonPurchaseResult> purchaseDeviceAddon(
      QString accessToken, QString currencyCode, QString idempotencyKey,
      QString packageCode) override;
  QCoro::Task<subscription::ClientReferral> fetchReferral(QString accessToken) override;

  void close() override;

  // The commerce headers of this client, in order.
  HeaderPairs commerceHeaders() const;

 private:
  QCoro::Task<std::optional<HttpJsonResponse>> trySendJsonWithAlternateOrigins(
      RequestOptions options);
  QCoro::Task<HttpJsonResponse> readReply(OpenRequest request, std::optional<QByteArray> body,
                                          QSet<int> allowStatuses);
  QCoro::Task<ClientAuthSession> signIn(QString label, RequestOptions options);
  QCoro::Task<ClientMeSnapshot> readMe(QString accessToken);
  QCoro::Task<ClientMeSnapshot> meFlight(QString accessToken, std::uint64_t serial);
  void log(const QString& line) const;
  // The line of one finished attempt: "<prefix> ok status=…" or the
  // refusal's status and code, or the transport failure, then the attempt's
  // number and time. Nothing of the request's body or credentials.
  void logAttempt(const QString& prefix, const std::exception_ptr& error, int status, int attempt,
                  std::chrono::microseconds started) const;
  Scheduler& scheduler() const { return *scheduler_; }

  HttpControlPlaneClientConfig config_;
  Scheduler* scheduler_;
  QUrl baseUri_;
  QList<QUrl> alternateBaseUris_;
  QString clientPlatform_;
  QString compiledChannel_;
  QString clientTerritory_;
  QString testLoginSecret_;
  std::shared_ptr<ControlPlaneHttpClient> httpClient_;
  std::set<std::shared_ptr<ControlPlaneHttpClient>> refreshClients_;
  std::uint64_t meSerial_ = 0;
  bool closed_ = false;
  // Held only here: calls still running when the client is destroyed see it
  // expire and stop touching the client.
  std::shared_ptr<const int> life_ = std::make_shared<const int>(0);
  std::map<QString, std::pair<std::uint64_t, SharedResult<ClientMeSnapshot>>> meRequests_;
};

// The process's control-plane client, made from the build environment and
// the client platform; closed when the provider is disposed.
extern const Provider<std::shared_ptr<ControlPlaneClient>> controlPlaneClientProvider;

}  // namespace qm::client::network
