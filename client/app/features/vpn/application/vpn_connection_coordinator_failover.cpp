// The coordinator's managed road: the ordered connect candidates, the
// candidate walk over them (the walk's rules live in
// managed_ingress_failover), the wrapping of a failed attempt for the walk,
// and the two connect proofs of every attempt.

#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"

#include <QRandomGenerator>

#include <nlohmann/json.hpp>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/core/async.hpp"

namespace qm::client::vpn {

using namespace std::chrono_literals;

namespace {

// True only for an authenticated session whose token and id are both present; an id made only of
// blanks counts as missing. resolveConnectCandidates dereferences accessToken and sessionId
// straight after this test, so a check dropped here would let it read an empty optional.
bool isUsableSession(const std::optional<session::SessionState>& s) {
  return s && s->isAuthenticated() && s->accessToken && !s->accessToken->isEmpty() &&
         s->sessionId && !s->sessionId->trimmed().isEmpty();
}

// The snapshot's stable failure code: the raw code it carries, else its
// error code's wire text.
std::optional<QString> stableFailureCode(const TunnelSnapshot& s) {
  // The raw code wins over the typed one, but a blank raw code is passed over, so a snapshot with
  // raw "  " and a typed code yields the typed code's wire text. The trim is only for the test:
  // the raw code is returned as it stands.
  if (s.rawLastErrorCode() && !s.rawLastErrorCode()->trimmed().isEmpty()) {
    return s.rawLastErrorCode();
  }
  if (s.lastErrorCode()) return tunnel::toWire(*s.lastErrorCode());
  return std::nullopt;
}

// An unverified snapshot never counts as a refusal, even when canConnect is false, so
// resolveConnectCandidates lets the attempt go on rather than block on unconfirmed data.
bool refusesConnect(const subscription::SubscriptionSnapshot& s) {
  return s.verified && s.canConnect == false;
}

// Tests the type of a stored exception by throwing it again and catching it, so types derived from
// E match too. The pointer must not be null, since rethrowing a null exception_ptr is undefined
// behaviour.
template <typename E>
bool holds(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Binds the candidate walk to one connect request and one generation. The walk sees only this
// interface; each call is passed on to the coordinator, which is held by a shared pointer and so
// stays alive for as long as the hooks do.
class VpnConnectionCoordinator::FailoverHooks final : public ManagedIngressFailoverHooks {
 public:
  FailoverHooks(std::shared_ptr<VpnConnectionCoordinator> coordinator, ConnectRequestRecord request,
                std::int64_t g)
      : c_(std::move(coordinator)), request_(std::move(request)), g_(g) {}

  UtcInstant now() override { return c_->failoverNow(); }
  void throwIfSuperseded() override { c_->throwIfConnectSuperseded(g_); }
  // Lets the walk tell an attempt that was overtaken by a newer command from one that really
  // failed, without knowing the exception type itself.
  bool isSuperseded(const std::exception_ptr& error) override {
    return holds<ConnectSupersededException>(error);
  }
  // Asks the controller for its state instead of using the published snapshot. A degraded tunnel
  // counts as active here, whereas ArmingRun::awaitConnected does not accept degraded as a
  // successful connect.
  QCoro::Task<bool> tunnelActive() override {
    const TunnelSnapshot state = co_await c_->controller()->state();
    co_return state.phase() == TunnelPhase::connected || state.phase() == TunnelPhase::degraded;
  }
  // The overrides come from the stored request, so each call resolves under the same routing and
  // transport choice the connect was started with.
  QCoro::Task<QList<ResolvedVpnConnectTarget>> resolveTargets() override {
    co_return co_await c_->resolveConnectCandidates(request_.routingModeOverride,
                                                    request_.transportModeOverride);
  }
  QCoro::Task<NetworkClass> readAccessClass() override {
    co_return co_await c_->readManagedIngressAccessClass();
  }
  QCoro::Task<bool> physicalNetworkPreventsFallback() override {
    co_return co_await c_->physicalNetworkPreventsFallback();
  }
  // Turns one step of the walk into the options of connectInner. The target may be empty, in which
  // case no override is set and connectInner is left without a preselected target.
  QCoro::Task<void> connectAttempt(std::optional<ResolvedVpnConnectTarget> target,
                                   CandidateClass candidateClass, bool persistSelection,
                                   std::optional<QString> initialAttemptId,
                                   std::optional<UtcInstant> deadline) override {
    ConnectInnerOptions options;
    options.targetOverride = std::move(target);
    options.candidateClass = candidateClass;
    options.persistSelection = persistSelection;
    options.initialAttemptId = std::move(initialAttemptId);
    options.failoverDeadline = deadline;
    // request_ is passed on without a move because the walk may call this again for the next
    // candidate and needs the request intact.
    co_await c_->connectInner(request_, g_, std::move(options));
  }
  QCoro::Task<bool> disconnectHostUntilIdle(bool forFailover,
                                            std::optional<QString> initialAttemptId,
                                            bool inGeneration) override {
    HostIdleOptions options;
    // Only with inGeneration is the disconnect tied to this connect's generation; otherwise
    // commandGeneration keeps its default.
    if (inGeneration) options.commandGeneration = g_;
    options.forFailover = forFailover;
    options.cause = forFailover
                        ? QStringLiteral("a connect attempt failed; the next candidate follows")
                        : QStringLiteral("a connect attempt failed");
    options.initialAttemptId = std::move(initialAttemptId);
    co_return co_await c_->disconnectHostUntilIdle(std::move(options));
  }
  // Never returns an empty value: before anything is published, the walk sees the default idle
  // snapshot.
  TunnelSnapshot publishedSnapshot() override {
    return c_->controller()->published().value_or(defaultIdleSnapshot());
  }
  std::optional<QString> newInitialAttemptId() override {
    // Only the Android host releases a failed first attempt by its id.
    if (c_->clientPlatform().trimmed().toLower() != u"android") return std::nullopt;
    // Four 32-bit words from the system generator make 16 bytes, which toHex turns into an id of
    // 32 hexadecimal characters.
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof(words));
    return QString::fromLatin1(bytes.toHex());
  }
  bool rescueAttemptInProgress() override { return c_->rescueAttemptInProgress(); }
  void setRescueAttemptInProgress(bool value) override { c_->setRescueAttemptInProgress(value); }
  void note(const QString& line) override { c_->diagLine(line); }

 private:
  std::shared_ptr<VpnConnectionCoordinator> c_;
  ConnectRequestRecord request_;
  std::int64_t g_;
};

// Runs its checks in a fixed order, platform, session, subscription, and only then reads the
// catalogue, the settings and the host. A failed check throws, so the walk gets no candidate list
// at all rather than an empty one.
QCoro::Task<QList<ResolvedVpnConnectTarget>> VpnConnectionCoordinator::resolveConnectCandidates(
    std::optional<runtime::RoutingMode> routingModeOverride,
    std::optional<VpnTransportMode> transportModeOverride) {
  // Held in the coroutine frame so that the coordinator outlives every suspension below, even if
  // its other owners let go of it meanwhile.
  auto self = shared_from_this();
  auto& container = ref_.container();

  // 1. The platform.
  const QString platformValue = clientPlatform();
  // The comparison uses the trimmed, lower-case form, so " Android " passes as android; the error
  // message keeps the value as it was read.
  const QString platform = platformValue.trimmed().toLower();
  if (platform != u"android" && platform != u"ios" && platform != u"macos" &&
      platform != u"windows" && platform != u"linux") {
    throw StateError(QStringLiteral("Unsupported VPN client platform: ") + platformValue);
  }

  // 2. The session.
  auto sessions = container.read(session::sessionControllerNotifierProvider);
  std::optional<session::SessionState> current = co_await sessions->currentOrRefreshingSession();
  // The session provider's future is awaited only when the first call gave nothing; whichever
  // source answers, the result goes through the same usability test.
  if (!current) current = co_await container.future(session::sessionControllerProvider);
  if (!isUsableSession(current)) {
    throw session::SessionExpiredException(QStringLiteral("No authenticated session"));
  }

  // 3. The subscription, refreshed once more after a session refresh when it refuses.
  auto subscriptions = container.read(subscription::subscriptionRefreshSchedulerProvider);
  auto refreshed =
      co_await subscriptions->refreshIfDue(*current->accessToken, *current->sessionId,
                                           QStringLiteral("connect_target_resolution"), true, 30s);
  // A refusal may rest on an outdated session, so the session is renewed and the subscription
  // asked a second time. Only a second refusal blocks the connect; there is no third round.
  if (refusesConnect(refreshed.snapshot)) {
    const std::optional<session::SessionState> renewed = co_await sessions->refresh();
    if (!isUsableSession(renewed)) {
      throw session::SessionExpiredException(QStringLiteral("No authenticated session"));
    }
    // The renewed session has to replace the old one before the next call, which takes its token
    // and id from current.
    current = renewed;
    refreshed =
        co_await subscriptions->refreshIfDue(*current->accessToken, *current->sessionId,
                                             QStringLiteral("connect_target_recovery"), true, 30s);
    if (refusesConnect(refreshed.snapshot)) {
      const auto& s = refreshed.snapshot;
      // The block reason is worked out from the second answer, not the first. When no specific
      // reason comes back, subscriptionUnavailable is used, so the exception always carries a
      // reason.
      const auto reason = product_truth::customerSubscriptionBlockReason(
          s.canConnect, s.deviceLimitReached(),
          s.runtimeAccess ? s.runtimeAccess->reasonCode : std::nullopt,
          subscription::statusName(s.status), s.verified);
      throw product_truth::SubscriptionBlockedException(
          reason.value_or(product_truth::CustomerConnectFailureReason::subscriptionUnavailable),
          QStringLiteral("Subscription does not allow connection"));
    }
  }

  // 4. The catalogue and the saved selection.
  auto catalog = container.read(catalog::vpnCatalogRepositoryProvider);
  const catalog::VpnCatalogSnapshot snapshot = co_await catalog->fetchForCurrentSession(300s);
  const catalog::VpnSelection selection = co_await catalog->restoreSelection();

  // 5. The routing mode.
  auto settingsRepository = container.read(settings::settingsRepositoryProvider);
  const settings::SettingsSnapshot settings = co_await settingsRepository->load();
  // An override from the request wins over the saved mode for this connect; step 8 then leaves the
  // saved mode alone.
  const runtime::RoutingMode routingMode = routingModeOverride.value_or(settings.routingMode);

  // 6. What the host can run, read again when the last read failed. A host
  // that still cannot be read leaves it unknown: no server is dropped and no
  // routing mode saved on its account, and the attempt meets the host.
  std::optional<std::set<QString>> capabilities;
  // The optional is filled only after the read has succeeded, so a failed read stays distinct from
  // a host that reports an empty set of capabilities.
  try {
    const std::set<QString> read = co_await tunnel::readTunnelRuntimeCapabilities(container);
    capabilities = read;
  } catch (...) {
    self->diagLine(
        QStringLiteral("[CONNECT-SELECT] the host's runtime capabilities are unknown (") +
        errorText(std::current_exception()) + QStringLiteral(")"));
  }

  // 7. The ordered targets.
  QList<VpnCatalogServer> servers;
  for (const auto& server : snapshot.servers) servers.append(VpnCatalogServer::fromRecord(server));
  ResolveVpnConnectOptions options;
  options.allowXhttpRescue = container.read(managedXhttpRescueEnabledProvider);
  // An empty optional is handed on as it is, which tells the resolver that the capabilities are
  // unknown rather than that there are none.
  options.nativeRuntimeCapabilities = capabilities;
  options.transportModeOverride = transportModeOverride;
  options.noteSkipped = [self](const QString& line) { self->diagLine(line); };
  const VpnTargetSelection targetSelection{selection.countryCode, selection.serverId,
                                           selection.protocolPreference};
  const QList<ResolvedVpnConnectTarget> targets =
      resolveVpnConnectCandidates(servers, platform, routingMode, targetSelection, options);

  // 8. A routing mode the first target had to change is saved, only when it
  // came from what the host said it runs.
  if (capabilities && !routingModeOverride && !targets.isEmpty() &&
      static_cast<int>(targets.front().routingMode) != static_cast<int>(settings.routingMode)) {
    co_await settingsRepository->setRoutingMode(targets.front().routingMode);
  }
  co_return QList<ResolvedVpnConnectTarget>(targets);
}

// Gathers the limits and switches of the walk from the saved selection, the request and the
// providers, then hands over to runManagedIngressFailover. The walk calls back through the hooks,
// and through them reaches resolveConnectCandidates and connectInner.
QCoro::Task<void> VpnConnectionCoordinator::connectManagedCandidates(ConnectRequestRecord request,
                                                                     std::int64_t g) {
  auto self = shared_from_this();
  auto& container = ref_.container();
  const catalog::VpnSelection selection =
      co_await container.read(catalog::vpnCatalogRepositoryProvider)->restoreSelection();
  // Reading the selection suspends, and a newer command may have arrived in that time; this stops
  // the old connect before the walk begins.
  throwIfConnectSuperseded(g);

  ManagedIngressFailoverOptions options;
  // Both conditions must hold: a request with a transport override is not automatic even when the
  // saved preference is automatic.
  options.automaticProtocolMode = !request.transportModeOverride &&
                                  selection.protocolPreference == VpnProtocolPreference::automatic;
  options.failoverEnabled = container.read(managedIngressFailoverEnabledProvider);
  options.xhttpRescueEnabled = container.read(managedXhttpRescueEnabledProvider);
  options.allowWhileActive = request.allowWhileActive;
  options.maxAttempts = container.read(managedIngressFailoverMaxAttemptsProvider);
  options.totalBudget = container.read(managedIngressFailoverTotalBudgetProvider);
  options.cooldown = container.read(managedIngressFailoverCooldownProvider);
  options.verifiedSuccessTtl = container.read(managedIngressVerifiedSuccessTtlProvider);

  // The request is moved away here, so the options that read it have to be filled in before this
  // line. The hooks object lives in this coroutine's frame and therefore stays valid while the
  // walk, which takes it by reference, is awaited.
  FailoverHooks hooks(self, std::move(request), g);
  co_await runManagedIngressFailover(hooks, managedIngress_, options);
}

// Wraps the failure of one attempt together with what the tunnel showed at that moment, and always
// ends by throwing. As this is a coroutine, the exception reaches the caller when the task is
// awaited.
QCoro::Task<void> VpnConnectionCoordinator::throwManagedIngressCandidateFailure(
    std::exception_ptr cause, ConnectionStage stage) {
  auto self = shared_from_this();
  auto tunnel = controller();
  const std::optional<TunnelSnapshot> published = tunnel->published();
  const TunnelSnapshot snapshot = published.value_or(defaultIdleSnapshot());
  bool bundleInvalidConfirmed = true;
  // Only a runtimeBundleInvalid code is checked against a fresh host read. If the host now reports
  // a different code, the flag turns false; if the read gives nothing, or a snapshot without a
  // code, the flag stays true.
  if (snapshot.lastErrorCode() == TunnelErrorCode::runtimeBundleInvalid) {
    // The host may already have moved on to another failure.
    const auto fresh = co_await readHostSnapshotForConnectProofBaseline();
    if (fresh && fresh->lastErrorCode() &&
        *fresh->lastErrorCode() != TunnelErrorCode::runtimeBundleInvalid) {
      bundleInvalidConfirmed = false;
    }
  }
  ManagedIngressCandidateFailure::Details details;
  details.cause = std::move(cause);
  details.stage = stage;
  details.connectivityProbe = tunnel->connectivityProbe();
  // The phase is set only from a snapshot that was really published, so the idle default used for
  // the other fields is not mistaken for an observed idle phase.
  if (published) details.phase = published->phase();
  details.errorCode = snapshot.lastErrorCode();
  // The reason is derived from the raw code where there is one, while errorCode above keeps the
  // typed code; with neither code, reason stays unset.
  if (const auto code = stableFailureCode(snapshot)) {
    details.reason = product_truth::customerConnectFailureReasonFromCode(code);
  }
  details.bundleInvalidConfirmed = bundleInvalidConfirmed;
  details.errorMessage = snapshot.lastErrorMessage();
  throw ManagedIngressCandidateFailure(std::move(details));
}

// Sorts a failed attempt for the diagnosis report: a proof timeout, an unsupported protocol, and
// everything else as a plain failure. The error must not be null, because holds rethrows it.
VpnConnectionCoordinator::StageResult VpnConnectionCoordinator::stageResultForConnectFailure(
    const std::exception_ptr& error) const {
  if (holds<NetworkDiagnosisProofTimeoutStateError>(error)) return StageResult::timedOut;
  if (holds<product_truth::PlatformProtocolUnsupportedException>(error)) {
    return StageResult::unsupported;
  }
  return StageResult::failed;
}

// Built as the same type that stageResultForConnectFailure maps to timedOut, so a spent budget is
// reported as a timeout and not as a plain failure. The last failure, if known, is appended to the
// message.
std::exception_ptr VpnConnectionCoordinator::failoverBudgetExhaustedError(
    std::optional<QString> lastFailure) const {
  QString message = managedIngressBudgetExhaustedMessage();
  if (lastFailure) message += QStringLiteral(" Last failure: ") + *lastFailure;
  return std::make_exception_ptr(NetworkDiagnosisProofTimeoutStateError(message));
}

// The walk and the connect proofs both take their time from here, so a deadline set by one is
// measured on the same clock by the other.
UtcInstant VpnConnectionCoordinator::failoverNow() const {
  return ref_.container().read(managedIngressFailoverClockProvider)();
}

bool VpnConnectionCoordinator::rescueAttemptInProgress() const {
  return ref_.container().read(rescueAttemptInProgressProvider)->value();
}

void VpnConnectionCoordinator::setRescueAttemptInProgress(bool value) const {
  // After disposal the container is not touched and the flag is left as it is.
  if (!alive()) return;
  // Also called while a failed attempt's handling unwinds: never throws.
  try {
    ref_.container().read(rescueAttemptInProgressProvider)->set(value);
  } catch (...) {
  }
}

// Derives the network class from the host's diagnostics export, waiting no longer than
// kHostSnapshotReadBound. It does not fail its caller: an export that fails or is not a JSON
// object ends as unknown.
QCoro::Task<VpnConnectionCoordinator::NetworkClass>
VpnConnectionCoordinator::readManagedIngressAccessClass() {
  auto self = shared_from_this();
  try {
    const QString text =
        co_await withTimeout(clock(), bridge()->exportDiagnostics(), kHostSnapshotReadBound);
    // With exceptions switched off, malformed text gives a discarded value, which is not an object
    // and so falls through to unknown.
    const auto json = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (json.is_object()) co_return diagnostics::deriveNetworkDiagnosisNetworkClass(json);
  } catch (...) {
    // An unreadable export tells nothing about the access network.
  }
  co_return NetworkClass::unknown;
}

QCoro::Task<bool> VpnConnectionCoordinator::physicalNetworkPreventsFallback() {
  auto self = shared_from_this();
  try {
    const auto reader = ref_.container().read(settings::physicalNetworkReaderProvider);
    const tunnel::PhysicalNetworkSnapshot network = co_await reader();
    // The vpn:: qualifier is needed: without it the name would find this member function, which
    // hides the free function of the same name.
    co_return vpn::physicalNetworkPreventsFallback(network);
  } catch (...) {
    // An unreadable network never holds a fallback back.
  }
  co_return false;
}

// Packs what the two proofs need into closures and limits. Each closure holds the coordinator, so
// the environment keeps it alive; the generation is fixed when the environment is built, so a
// later command makes throwIfSuperseded throw.
ConnectProofEnvironment VpnConnectionCoordinator::connectProofEnvironment(std::int64_t g) const {
  auto self = shared_from_this();
  auto& container = ref_.container();
  ConnectProofEnvironment env;
  env.scheduler = &clock();
  env.readHostSnapshot = [self] { return self->bridge()->getSnapshot(); };
  env.publishedSnapshot = [self] { return self->controller()->published(); };
  env.throwIfSuperseded = [self, g] { self->throwIfConnectSuperseded(g); };
  env.failoverNow = [self] { return self->failoverNow(); };
  // A refusal is reported only while a watch is open, so one left from an earlier watch is not
  // taken for the current attempt's. observeTunnelSnapshot records the value.
  env.hostRefusal = [self]() -> std::optional<TunnelSnapshot> {
    return self->hostRefusalWatch_ != 0 ? self->hostRefusal_ : std::nullopt;
  };
  env.hostProofTimeout = container.read(connectHostProofTimeoutProvider);
  env.pollInterval = container.read(connectHostProofPollIntervalProvider);
  env.canonicalProofBudget = container.read(canonicalConnectedProofBudgetProvider);
  env.contract = container.read(product_truth::compiledClientProductContractProvider);
  return env;
}

// Runs the two proofs one after the other, host runtime first, then the controller's connected
// state. The shared stage is written before each proof, so when one throws, the caller can still
// read which of them was under way.
QCoro::Task<void> VpnConnectionCoordinator::awaitConnectProofs(
    std::optional<TunnelSnapshot> baseline, std::int64_t g,
    std::optional<UtcInstant> failoverDeadline, ResolvedVpnConnectTarget target,
    std::shared_ptr<ConnectionStage> stage) {
  auto self = shared_from_this();
  const ConnectProofEnvironment env = connectProofEnvironment(g);
  *stage = ConnectionStage::localEngineTunReadiness;
  co_await awaitFreshHostRuntimeProof(env, baseline, failoverDeadline, target);
  // The first proof may have waited a long time; without this check an overtaken connect would go
  // on to the second proof.
  throwIfConnectSuperseded(g);
  *stage = ConnectionStage::protectedHttpsEgress;
  co_await awaitCanonicalControllerConnectedProof(env, failoverDeadline, target);
}

}  // namespace qm::client::vpn
