/*
 * Stands in for the network by pairing endpoints with public answer queues and public call
 * records. A test builds the client on its scheduler, scripts the queues, runs the code under test
 * and then reads the records. Methods that record a call do so before they ask the queue, so a
 * call whose answer is an error is still seen. No answer depends on an earlier call or on the
 * arguments: what a change request leads to must be scripted too. The methods are plain functions
 * returning a task, not coroutines, so their bodies run at the call itself.
 */
#pragma once
// A control-plane client for tests of the connect road, the session and the
// account: the runtime bundle, catalogue, account, sign-in, device, add-on,
// referral, trial activation, plan catalogue and plan change requests answer
// from scripted queues on the test's virtual time (sign-in, device, add-on,
// referral, trial activation, plan catalogue and plan change queues refuse
// until scripted),
// every bundle and account request is captured, and every other endpoint
// refuses.

#include <QList>

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/errors.hpp"

namespace qm::client::network::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

class FakeControlPlaneClient final : public ControlPlaneClient {
 public:
  // The queues are members and already exist when this body runs. Bundle, catalogue, account, news
  // and inbox queues are left out and keep the default that FakeQueue gives them. A new queue that
  // should refuse when unscripted needs its own line here, with the endpoint's name as the error
  // text.
  explicit FakeControlPlaneClient(Scheduler* scheduler) : scheduler_(scheduler) {
    refuseUntilScripted(activateAnswers, "activate");
    refuseUntilScripted(refreshAnswers, "refresh");
    refuseUntilScripted(revokeAnswers, "revoke");
    refuseUntilScripted(testLoginAnswers, "testLogin");
    refuseUntilScripted(exchangeAnswers, "exchangeMobileAuth");
    refuseUntilScripted(exchangeByStateAnswers, "exchangeMobileAuthByState");
    refuseUntilScripted(activateEmailTrialAnswers, "activateEmailTrial");
    refuseUntilScripted(devicesAnswers, "fetchDevices");
    refuseUntilScripted(releaseAnswers, "releaseDevice");
    refuseUntilScripted(addonPackagesAnswers, "fetchDeviceAddonPackages");
    refuseUntilScripted(addonQuoteAnswers, "quoteDeviceAddon");
    refuseUntilScripted(addonPurchaseAnswers, "purchaseDeviceAddon");
    refuseUntilScripted(referralAnswers, "fetchReferral");
    refuseUntilScripted(trialOfferAnswers, "fetchTrialOffer");
    refuseUntilScripted(activateTrialAnswers, "activateTrial");
    refuseUntilScripted(planCatalogAnswers, "fetchPlanCatalog");
    refuseUntilScripted(planChangeOptionsAnswers, "fetchPlanChangeOptions");
    refuseUntilScripted(schedulePlanChangeAnswers, "schedulePlanChange");
    refuseUntilScripted(executePlanChangeAnswers, "executePlanChange");
    refuseUntilScripted(adBlockingFetchAnswers, "fetchAdBlocking");
    refuseUntilScripted(adBlockingSetAnswers, "setAdBlocking");
    refuseUntilScripted(articleAnswers, "fetchNewsArticle");
    refuseUntilScripted(markReadAnswers, "markNoticeRead");
  }

  // Bundle texts (or errors) answered in order.
  FakeQueue<ClientRuntimeBundleResponse> bundleAnswers;
  FakeQueue<ClientCatalogResponse> catalogAnswers;
  FakeQueue<ClientMeSnapshot> meAnswers;
  std::vector<RuntimeBundleRequest> bundleRequests;
  // The access token and entity tag of every catalogue request, in order.
  std::vector<std::pair<QString, std::optional<QString>>> catalogRequests;
  // The stop each catalogue request was given (a fresh one when none was).
  std::vector<StopSignal> catalogStops;
  // Sign-in endpoints have separate queues, so scripting order counts only within one endpoint;
  // the order across endpoints is found in authCalls.
  FakeQueue<ClientAuthSession> activateAnswers;
  FakeQueue<ClientAuthSession> refreshAnswers;
  FakeQueue<void> revokeAnswers;
  FakeQueue<ClientAuthSession> testLoginAnswers;
  FakeQueue<ClientAuthSession> exchangeAnswers;
  // A successful answer here may hold no session, which is a different case from a scripted error.
  FakeQueue<std::optional<ClientAuthSession>> exchangeByStateAnswers;
  FakeQueue<QString> activateEmailTrialAnswers;
  FakeQueue<subscription::ClientTrialOffer> trialOfferAnswers;
  // Reading and changing the state use separate queues. After scripting a change to true, a later
  // fetch gives true only if the test scripts that as well.
  FakeQueue<settings::AdBlockingState> adBlockingFetchAnswers;
  FakeQueue<settings::AdBlockingState> adBlockingSetAnswers;
  // News and inbox answers; an unscripted page is empty. Every news, article,
  // inbox and read-mark call as "news:<token>:<cursor or ->:<locale>",
  // "article:<token>:<id>:<locale>", "inbox:<token>", "read:<token>:<id>".
  FakeQueue<diagnostics::NewsPage> newsAnswers;
  // Unlike the news and inbox pages, an article or a read mark has no empty default and refuses
  // until scripted.
  FakeQueue<diagnostics::NewsArticle> articleAnswers;
  FakeQueue<diagnostics::InboxPage> inboxAnswers;
  FakeQueue<diagnostics::InboxNotice> markReadAnswers;
  QStringList newsCalls;
  // The wished state of every DNS filtering change, in order.
  std::vector<bool> adBlockingSets;
  // The access token of every trial offer request, in order.
  QStringList trialOfferRequests;
  // Sign-in calls by endpoint name, in call order ("revoke:all" for every device).
  QStringList authCalls;
  // A scripted release does not shorten the next devices answer; a test that expects the device to
  // be gone must queue the smaller snapshot itself.
  FakeQueue<subscription::DevicesSnapshot> devicesAnswers;
  FakeQueue<subscription::DeviceReleaseResult> releaseAnswers;
  FakeQueue<QList<subscription::DeviceAddonPackage>> addonPackagesAnswers;
  // Quote and purchase are independent scripts: a purchase is answered whether or not a quote was
  // asked for.
  FakeQueue<subscription::DeviceAddonQuote> addonQuoteAnswers;
  FakeQueue<subscription::DeviceAddonPurchaseResult> addonPurchaseAnswers;
  FakeQueue<subscription::ClientReferral> referralAnswers;
  // Device, add-on and referral calls: the endpoint name and the arguments
  // after the access token, then the access token, in call order.
  QList<QStringList> accountCalls;
  FakeQueue<void> activateTrialAnswers;
  FakeQueue<plans::PlanCatalog> planCatalogAnswers;
  // The idempotency key of every trial activation, in order.
  QStringList trialActivationKeys;
  FakeQueue<plans::ClientPlanChangeOptions> planChangeOptionsAnswers;
  FakeQueue<plans::ClientPendingPlanChange> schedulePlanChangeAnswers;
  FakeQueue<plans::ClientPlanChangeExecution> executePlanChangeAnswers;
  // Plan change calls: the endpoint name, then the currency and slot id of a
  // quote request or the JSON body of a schedule or execute, in call order.
  QList<QStringList> planChangeCalls;

  // The request is copied into the record before the answer is taken, so bundleRequests also
  // counts attempts that were scripted to fail.
  QCoro::Task<ClientRuntimeBundleResponse> fetchRuntimeBundle(
      RuntimeBundleRequest request) override {
    bundleRequests.push_back(request);
    return bundleAnswers.next(scheduler_);
  }
  // Passes a fresh signal to the overload below, so that both forms record in one place and draw
  // from the same queue.
  QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                     std::optional<QString> etag) override {
    return fetchVpnCatalog(std::move(accessToken), std::move(etag), StopSignal());
  }
  // Both vectors grow by one on each call, so the same index in catalogRequests and catalogStops
  // means the same request. The signal is only recorded and is not handed to the queue: asking it
  // to stop does not by itself cancel the scripted answer, and a test checks the signal through
  // catalogStops.
  QCoro::Task<ClientCatalogResponse> fetchVpnCatalog(QString accessToken,
                                                     std::optional<QString> etag,
                                                     StopSignal stop) override {
    catalogRequests.emplace_back(std::move(accessToken), std::move(etag));
    catalogStops.push_back(std::move(stop));
    return catalogAnswers.next(scheduler_);
  }
  QCoro::Task<ClientMeSnapshot> fetchMe(QString) override { return meAnswers.next(scheduler_); }
  // Does nothing, so the queues and records stay usable and calls made after closing are still
  // answered.
  void close() override {}

  // Endpoints without a queue throw directly from the call, before the caller holds a task. The
  // error carries the endpoint's name, which shows a failing test which unexpected request was
  // made. To script such an endpoint, add a queue, a refusing default in the constructor and a
  // body that calls next.
  QCoro::Task<ClientDiagnosticsUploadReceipt> uploadClientDiagnosticsBundle(QString, QByteArray,
                                                                            QString) override {
    throw UnsupportedOperationError(QStringLiteral("uploadClientDiagnosticsBundle"));
  }
  QCoro::Task<ClientDiagnosticsDeleteReceipt> deleteClientDiagnosticsBundle(QString,
                                                                            QString) override {
    throw UnsupportedOperationError(QStringLiteral("deleteClientDiagnosticsBundle"));
  }
  QCoro::Task<void> sendClientObservabilityEvent(QString, ClientObservabilityEvent) override {
    throw UnsupportedOperationError(QStringLiteral("sendClientObservabilityEvent"));
  }
  QCoro::Task<ClientUpdateManifestResponse> fetchClientUpdateManifest(QString, QString) override {
    throw UnsupportedOperationError(QStringLiteral("fetchClientUpdateManifest"));
  }
  QCoro::Task<QList<private_servers::NativeConfig>> listNativeConfigs(QString) override {
    throw UnsupportedOperationError(QStringLiteral("listNativeConfigs"));
  }
  QCoro::Task<private_servers::NativeConfig> issueNativeConfig(
      QString, QString, QString, private_servers::NativeConfigProtocol) override {
    throw UnsupportedOperationError(QStringLiteral("issueNativeConfig"));
  }
  QCoro::Task<private_servers::NativeConfig> revokeNativeConfig(QString, QString) override {
    throw UnsupportedOperationError(QStringLiteral("revokeNativeConfig"));
  }
  QCoro::Task<QString> downloadNativeConfig(QString, QString) override {
    throw UnsupportedOperationError(QStringLiteral("downloadNativeConfig"));
  }
  QCoro::Task<settings::AdBlockingState> fetchAdBlocking(QString) override {
    return adBlockingFetchAnswers.next(scheduler_);
  }
  // The wished value is recorded even when the change is scripted to fail. The state answered
  // comes from the queue and may differ from the one asked for.
  QCoro::Task<settings::AdBlockingState> setAdBlocking(QString, bool enabled) override {
    adBlockingSets.push_back(enabled);
    return adBlockingSetAnswers.next(scheduler_);
  }
  // With token t1, no cursor and locale en the entry is "news:t1:-:en"; with cursor c2 it is
  // "news:t1:c2:en". The three texts go to one arg call, which fills the places in a single pass,
  // so a percent sign inside a cursor is not taken for a place marker.
  QCoro::Task<diagnostics::NewsPage> fetchNews(QString token, std::optional<QString> cursor,
                                               QString locale) override {
    newsCalls.push_back(
        QStringLiteral("news:%1:%2:%3").arg(token, cursor.value_or(QStringLiteral("-")), locale));
    return newsAnswers.next(scheduler_);
  }
  // The parameters come as token, locale, id, but the entry puts the id before the locale: token
  // t1, locale en and id 42 give "article:t1:42:en".
  QCoro::Task<diagnostics::NewsArticle> fetchNewsArticle(QString token, QString locale,
                                                         QString id) override {
    newsCalls.push_back(QStringLiteral("article:%1:%2:%3").arg(token, id, locale));
    return articleAnswers.next(scheduler_);
  }
  QCoro::Task<diagnostics::InboxPage> fetchInbox(QString token) override {
    newsCalls.push_back(QStringLiteral("inbox:%1").arg(token));
    return inboxAnswers.next(scheduler_);
  }
  // Leaves inboxAnswers alone, so a later inbox page shows the notice as read only when the test
  // scripts it so.
  QCoro::Task<diagnostics::InboxNotice> markNoticeRead(QString token, QString id) override {
    newsCalls.push_back(QStringLiteral("read:%1:%2").arg(token, id));
    return markReadAnswers.next(scheduler_);
  }
  QCoro::Task<void> recordNetworkDiagnosis(QString, Json) override {
    throw UnsupportedOperationError(QStringLiteral("recordNetworkDiagnosis"));
  }
  QCoro::Task<void> recordManagedRecoveryDiagnosis(QString, QString, UtcMicros) override {
    throw UnsupportedOperationError(QStringLiteral("recordManagedRecoveryDiagnosis"));
  }
  // Only the endpoint's name is kept; the arguments are dropped, so a test can check the order and
  // number of sign-in calls but not what they carried.
  QCoro::Task<ClientAuthSession> activate(QString, ClientDeviceInfo,
                                          std::optional<QString>) override {
    authCalls << QStringLiteral("activate");
    return activateAnswers.next(scheduler_);
  }
  QCoro::Task<ClientAuthSession> refresh(ClientRefreshInfo, std::optional<ClientRefreshRecovery>,
                                         QString) override {
    authCalls << QStringLiteral("refresh");
    return refreshAnswers.next(scheduler_);
  }
  QCoro::Task<void> revoke(QString, bool allDevices) override {
    authCalls << (allDevices ? QStringLiteral("revoke:all") : QStringLiteral("revoke"));
    return revokeAnswers.next(scheduler_);
  }
  QCoro::Task<ClientAuthSession> testLogin(ClientDeviceInfo, QString, QString, QString) override {
    authCalls << QStringLiteral("testLogin");
    return testLoginAnswers.next(scheduler_);
  }
  QCoro::Task<ClientAuthSession> exchangeMobileAuth(QString, QString, ClientDeviceInfo) override {
    authCalls << QStringLiteral("exchangeMobileAuth");
    return exchangeAnswers.next(scheduler_);
  }
  QCoro::Task<std::optional<ClientAuthSession>> exchangeMobileAuthByState(QString, ClientDeviceInfo,
                                                                          QString) override {
    authCalls << QStringLiteral("exchangeMobileAuthByState");
    return exchangeByStateAnswers.next(scheduler_);
  }
  // The device authorization pair has no queue and throws, unlike the sign-in calls above, so a
  // test of that road needs scripting added first.
  QCoro::Task<session::DeviceAuthorization> createDeviceAuthorization(QString, QString) override {
    throw UnsupportedOperationError(QStringLiteral("createDeviceAuthorization"));
  }
  QCoro::Task<session::DeviceAuthorizationPoll> pollDeviceAuthorization(QString) override {
    throw UnsupportedOperationError(QStringLiteral("pollDeviceAuthorization"));
  }
  QCoro::Task<subscription::ClientTrialOffer> fetchTrialOffer(QString accessToken) override {
    trialOfferRequests << accessToken;
    return trialOfferAnswers.next(scheduler_);
  }
  // Keeping the key lets a test tell a retry that repeats its key from a new activation with
  // another one. The access token is not recorded.
  QCoro::Task<void> activateTrial(QString, QString idempotencyKey) override {
    trialActivationKeys << idempotencyKey;
    return activateTrialAnswers.next(scheduler_);
  }
  QCoro::Task<void> requestTrialEmail(QString, ClientDeviceInfo, QString) override {
    throw UnsupportedOperationError(QStringLiteral("requestTrialEmail"));
  }
  // Recorded among the sign-in calls, not in trialActivationKeys, and without its arguments.
  QCoro::Task<QString> activateEmailTrial(QString, ClientDeviceInfo, QString, QString) override {
    authCalls << QStringLiteral("activateEmailTrial");
    return activateEmailTrialAnswers.next(scheduler_);
  }
  // Leaves no record of the call; a test can observe it only through the answer.
  QCoro::Task<plans::PlanCatalog> fetchPlanCatalog() override {
    return planCatalogAnswers.next(scheduler_);
  }
  // The entry has three texts after any call. A missing slot is written as an empty text, so it
  // cannot be told from a slot id that was itself empty.
  QCoro::Task<plans::ClientPlanChangeOptions> fetchPlanChangeOptions(
      QString, QString currencyCode, std::optional<QString> slot) override {
    planChangeCalls.append(
        {QStringLiteral("fetchPlanChangeOptions"), currencyCode, slot.value_or(QString())});
    return planChangeOptionsAnswers.next(scheduler_);
  }
  // The body is built before the entry is appended. If toJson throws, the call leaves no entry and
  // takes no answer from the queue, and the error reaches the caller directly.
  QCoro::Task<plans::ClientPendingPlanChange> schedulePlanChange(
      QString, plans::ClientPlanChangeAction action) override {
    // The body is written as the real client writes it, key check included.
    planChangeCalls.append(
        {QStringLiteral("schedulePlanChange"), QString::fromStdString(action.toJson().dump())});
    return schedulePlanChangeAnswers.next(scheduler_);
  }
  // Written in the same form as a schedule, so only the first text of the entry tells the two
  // apart.
  QCoro::Task<plans::ClientPlanChangeExecution> executePlanChange(
      QString, plans::ClientPlanChangeAction action) override {
    planChangeCalls.append(
        {QStringLiteral("executePlanChange"), QString::fromStdString(action.toJson().dump())});
    return executePlanChangeAnswers.next(scheduler_);
  }
  QCoro::Task<subscription::DevicesSnapshot> fetchDevices(QString token) override {
    accountCalls.append({QStringLiteral("fetchDevices"), token});
    return devicesAnswers.next(scheduler_);
  }
  // The token goes last although it is the first parameter: ref r1, key k1 and token t1 give
  // releaseDevice, r1, k1, t1.
  QCoro::Task<subscription::DeviceReleaseResult> releaseDevice(QString token, QString ref,
                                                               QString key) override {
    accountCalls.append({QStringLiteral("releaseDevice"), ref, key, token});
    return releaseAnswers.next(scheduler_);
  }
  QCoro::Task<QList<subscription::DeviceAddonPackage>> fetchDeviceAddonPackages(
      QString token) override {
    accountCalls.append({QStringLiteral("fetchDeviceAddonPackages"), token});
    return addonPackagesAnswers.next(scheduler_);
  }
  QCoro::Task<subscription::DeviceAddonQuote> quoteDeviceAddon(QString token, QString currency,
                                                               QString package) override {
    accountCalls.append({QStringLiteral("quoteDeviceAddon"), currency, package, token});
    return addonQuoteAnswers.next(scheduler_);
  }
  // The third text is the idempotency key here but the package in a quote entry, because each
  // entry follows its own parameter order. All are QString, so the compiler does not catch a
  // swapped pair; a test comparing the whole entry does.
  QCoro::Task<subscription::DeviceAddonPurchaseResult> purchaseDeviceAddon(
      QString token, QString currency, QString key, QString package) override {
    accountCalls.append({QStringLiteral("purchaseDeviceAddon"), currency, key, package, token});
    return addonPurchaseAnswers.next(scheduler_);
  }
  QCoro::Task<subscription::ClientReferral> fetchReferral(QString token) override {
    accountCalls.append({QStringLiteral("fetchReferral"), token});
    return referralAnswers.next(scheduler_);
  }

 private:
  // The refusal is set as the queue's default answer instead of being thrown in the endpoint, so a
  // test can replace it by scripting while the endpoint's body stays the same. It works for
  // FakeQueue<void> as well, since a failure needs no value.
  template <typename T>
  static void refuseUntilScripted(FakeQueue<T>& queue, const char* name) {
    queue.setDefault(FakeAnswer<T>::fail(UnsupportedOperationError(QString::fromLatin1(name))));
  }

  // Borrowed, not owned: it is passed to the queues at each answered call, so the scheduler must
  // outlive the use of this client.
  Scheduler* scheduler_;
};

}  // namespace qm::client::network::testing
