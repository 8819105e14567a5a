/*
 * Turns what the page is told about the tunnel, subscription, updates and shared customer state
 * into answers: what phase to show, which actions are allowed, how to describe the connection. The
 * update methods store an input, return early when nothing changed and otherwise notify the
 * listeners. The queries compute from those fields on each call. Two temporary conditions override
 * the raw tunnel phase: a connect held pending, and a grace period after connecting in which proof
 * of protection may still arrive. A single timer ends that grace and notifies, as no input would
 * announce its end.
 */
#include "client/app/features/vpn/presentation/home_view_model.hpp"

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"
#include "client/app/features/vpn/application/vpn_platform_contract.hpp"
#include "client/app/features/vpn/presentation/home_view_model_rules.hpp"
#include "client/app/l10n/app_localizations.hpp"

#include <QHash>

#include <array>

namespace qm::client::vpn {

namespace pt = product_truth;
using home_rules::hasSnapshotError;
using home_rules::isBlank;
using home_rules::normalizedPlatform;
using home_rules::trimmedOf;
using tunnel::TunnelErrorCode;
using tunnel::TunnelPhase;

namespace {

// The seed is shifted into the mix, so the order of the parts counts: the same two texts swapped
// between fields normally give another hash.
std::size_t combineHomeHash(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// An absent text gives 0 and a present one its hash plus 1, so an empty text is normally told
// apart from no text.
std::size_t hashOfOptionalText(const std::optional<QString>& text) {
  return text ? qHash(*text) + 1 : 0;
}

bool isAndroidLabel(const QString& platform) {
  return normalizedPlatform(platform) == QLatin1String("android");
}

// Android only: the system keeps traffic blocked while the tunnel reports
// itself idle (lockdown or an armed kill switch).
bool androidProtectionUpWhileIdle(const QString& platform, const tunnel::TunnelSnapshot& s) {
  return isAndroidLabel(platform) &&
         (s.phase() == TunnelPhase::idle || s.phase() == TunnelPhase::permissionRequired) &&
         (s.lockdownEnabled() || s.killSwitchArmed());
}

// Compares positions in the enum, so the phases from resolvingRuntimeBundle to reconnecting must
// stay contiguous. A phase inserted between them counts as active without any change here.
bool isActivePhase(TunnelPhase phase) {
  const int i = static_cast<int>(phase);
  return i >= static_cast<int>(TunnelPhase::resolvingRuntimeBundle) &&
         i <= static_cast<int>(TunnelPhase::reconnecting);
}

// Blank text and a mode the parser does not know both give none, which updateSnapshot treats as a
// host that reports no mode.
std::optional<runtime::RoutingMode> routingModeOfSnapshot(const tunnel::TunnelSnapshot& s) {
  const QString text = trimmedOf(s.routingMode());
  if (text.isEmpty()) return std::nullopt;
  auto parsed = runtime::RoutingMode::fromWire(text);
  if (!parsed.has_value()) return std::nullopt;
  return parsed.value();
}

// Two absent modes are equal and an absent one differs from any present one. The first test also
// makes the dereference of b sound, since only a is checked after it.
bool sameRoutingMode(const std::optional<runtime::RoutingMode>& a,
                     const std::optional<runtime::RoutingMode>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || static_cast<runtime::RoutingMode::Value>(*a) ==
                   static_cast<runtime::RoutingMode::Value>(*b);
}

}  // namespace

QString toString(HomeDisplayPhase phase) {
  // The names are indexed by the enum's value, so their order must follow HomeDisplayPhase and a
  // sixth value needs a sixth name.
  static const std::array<const char*, 5> names = {"disconnected", "connecting", "degraded",
                                                   "connected", "error"};
  return QStringLiteral("HomeDisplayPhase.") +
         QLatin1String(names[static_cast<std::size_t>(phase)]);
}

// The flags use distinct numbers for yes and no (1 or 2, 3 or 4), so each state adds something to
// the hash. The call to action's fields are mixed in only when there is one.
std::size_t HomeUpdateRequirementState::hash() const noexcept {
  std::size_t h = combineHomeHash(required ? 1 : 2, available ? 3 : 4);
  h = combineHomeHash(h, hashOfOptionalText(reason));
  h = combineHomeHash(h, hashOfOptionalText(targetVersion));
  if (cta) {
    h = combineHomeHash(h, static_cast<std::size_t>(cta->kind) + 1);
    h = combineHomeHash(h, qHash(cta->uri.toString()));
    h = combineHomeHash(h, qHash(cta->label));
    h = combineHomeHash(h, qHash(cta->description));
    h = combineHomeHash(h, static_cast<std::size_t>(cta->installMode));
    h = combineHomeHash(h, hashOfOptionalText(cta->sha256));
    h = combineHomeHash(h, hashOfOptionalText(cta->expectedPublisher));
  }
  return h;
}

std::size_t HomeQuickLocation::hash() const noexcept {
  std::size_t h = combineHomeHash(qHash(countryCode), qHash(label));
  h = combineHomeHash(h, isSelected ? 1 : 2);
  return combineHomeHash(h, isFavorite ? 3 : 4);
}

// The contract depends on how the build is distributed: iOS goes with the store channel, the three
// other known platforms with the direct one. An unknown label has no contract, and then location
// choice is refused.
std::optional<pt::CompiledClientProductContract> homeDefaultProductContractFor(
    const QString& platform) {
  const QString label = normalizedPlatform(platform);
  QString channel;
  if (label == QLatin1String("android") || label == QLatin1String("macos") ||
      label == QLatin1String("windows")) {
    channel = QStringLiteral("direct");
  } else if (label == QLatin1String("ios")) {
    channel = QStringLiteral("app_store");
  } else {
    return std::nullopt;
  }
  return pt::CompiledClientProductContract::fromBuild(channel, label);
}

// The default contract is looked up from the platform_ member, because params.platform has been
// moved from by then; platform_ must therefore stay declared before productContract_. Texts are
// Russian until updateLocalizations names another locale, and the tunnel counts as idle until a
// snapshot comes.
HomeViewModel::HomeViewModel(Scheduler& scheduler, HomeViewModelParams params)
    : scheduler_(scheduler),
      ops_(std::move(params.operations)),
      platform_(std::move(params.platform)),
      productContract_(params.productContract ? std::move(params.productContract)
                                              : homeDefaultProductContractFor(platform_)),
      l10n_(&l10n::lookupAppLocalizations(QStringLiteral("ru"))),
      canonicalState_(std::move(params.state)),
      canonicalPresentation_(std::move(params.presentation)),
      snapshot_(params.snapshot ? std::move(*params.snapshot) : tunnel::TunnelSnapshot::idle()) {}

// Clearing the flag is what a notify still on the stack, or a timer tick already due, checks
// before touching the model again.
HomeViewModel::~HomeViewModel() {
  life_->alive = false;
  graceTimer_.cancel();
}

HomeViewModel::ListenerId HomeViewModel::addListener(std::function<void()> listener) {
  const ListenerId id = nextListenerId_++;
  // After dispose the id is still handed out but nothing is stored, so the caller may later remove
  // it as usual: erasing an unknown id does nothing.
  if (!disposed_) listeners_.emplace(id, std::move(listener));
  return id;
}

void HomeViewModel::removeListener(ListenerId id) {
  listeners_.erase(id);
}

// Stops the grace timer and drops the listeners. Later updates may still change fields, but notify
// returns at once.
void HomeViewModel::dispose() {
  clearPostConnectProofGrace();
  disposed_ = true;
  listeners_.clear();
}

void HomeViewModel::notify() {
  if (disposed_) return;
  // A listener may add or remove listeners, or destroy the model.
  std::vector<std::function<void()>> listeners;
  listeners.reserve(listeners_.size());
  for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
  // The local copy keeps the life record valid even if a listener destroys the model.
  auto life = life_;
  for (const auto& listener : listeners) {
    // The order of the two tests matters: disposed_ belongs to the model and may be read only once
    // the life record says the model still exists.
    if (!life->alive || disposed_) return;
    if (listener) listener();
  }
}

bool HomeViewModel::russian() const {
  return l10n_->isRussian();
}

QString HomeViewModel::text(const char* english, const char* russian) const {
  return QString::fromUtf8(l10n_->isRussian() ? russian : english);
}

bool HomeViewModel::normalizedPlatformIs(const QString& label) const {
  return normalizedPlatform(platform_) == label;
}

bool HomeViewModel::isAndroidProtectionUpWhileIdle() const {
  return androidProtectionUpWhileIdle(platform_, snapshot_);
}

bool HomeViewModel::managedRuntimeAvailable() const {
  return vpnPlatformContractForLabel(platform_).managedRuntimeAvailable;
}

// ---------------------------------------------------------------- intake

void HomeViewModel::updateSnapshot(const tunnel::TunnelSnapshot& s) {
  // 1. The routing mode the host reports.
  const auto mode = routingModeOfSnapshot(s);
  // A snapshot without a mode never counts as a change, so the last mode the host reported stays
  // in force.
  const bool modeChanged = mode && static_cast<runtime::RoutingMode::Value>(*mode) !=
                                       static_cast<runtime::RoutingMode::Value>(hostRoutingMode_);
  // 2. The running reconnect's outcome.
  bool reconnectCompleted = false;
  bool reconnectFailed = false;
  // The outcome is worked out before the early return and the assignment below, but applied only
  // after them, once the new snapshot is in place.
  if (pendingReconnectLabel_) {
    const bool up = s.phase() == TunnelPhase::connected || s.phase() == TunnelPhase::degraded;
    // A snapshot without a managed routing mode (a private profile, or a
    // host that leaves it out) cannot tell the modes apart: it ends the
    // reconnect, which would otherwise wait for a mode that never comes.
    reconnectCompleted =
        up && (!pendingRoutingMode_ || !mode || sameRoutingMode(mode, pendingRoutingMode_));
    reconnectFailed = s.phase() == TunnelPhase::error || s.phase() == TunnelPhase::blocked;
  }
  // 3. Nothing new.
  if (s == snapshot_ && !modeChanged) return;
  // 4.
  const TunnelPhase previousPhase = snapshot_.phase();
  // From here on the helpers, which read snapshot_ and not the parameter, judge the new state. The
  // previous phase had to be saved first, as the grace step needs the transition.
  snapshot_ = s;
  // 5. The pending connect ends with the first phase beyond idle, unless a
  // connect still running met an error it may simply retry.
  if (s.phase() != TunnelPhase::idle && s.phase() != TunnelPhase::permissionRequired) {
    // A retryable error during a running connect keeps the pending mark, so the page goes on
    // showing connecting instead of flashing a failure.
    if (!(connectInFlight_ && s.phase() == TunnelPhase::error && isRetryConnectSafeError())) {
      pendingConnect_ = false;
    }
  }
  // 6. The post-connect proof grace starts on the transition into connected.
  if (s.phase() == TunnelPhase::connected && !hasSnapshotError(s)) {
    if (snapshotProofSufficient() || authoritativeProofSufficient()) {
      clearPostConnectProofGrace();
    } else if (previousPhase != TunnelPhase::connected && !graceUntil_) {
      // The deadline is set once, on entering connected. Further connected snapshots do not extend
      // it, so a host that reports often cannot keep the page in grace for ever.
      graceUntil_ = scheduler_.now() + kPostConnectProofGrace;
    }
    schedulePostConnectProofGraceTimerIfNeeded();
  } else {
    clearPostConnectProofGrace();
  }
  // 7.
  if (modeChanged) hostRoutingMode_ = *mode;
  // 8.
  if (reconnectCompleted || reconnectFailed) {
    pendingReconnectLabel_.reset();
    pendingRoutingMode_.reset();
    // An error message already shown is kept; the general text about the mode switch appears only
    // where there is none.
    if (reconnectFailed && !hasActionError()) {
      setActionError(text("Couldn’t switch mode. Open Diagnostics.",
                          "Не удалось сменить режим. Откройте диагностику."),
                     pt::CustomerRecoveryAction::openDiagnostics);
    }
  }
  // 9.
  if (hasActionError() && !reconnectFailed &&
      (s.phase() == TunnelPhase::connected || s.phase() == TunnelPhase::degraded)) {
    // A tunnel that is up makes an old action error obsolete. A reconnect that failed in this same
    // snapshot is excluded by the test above.
    clearActionError();
  }
  // 10.
  notify();
}

void HomeViewModel::updateCatalog(std::shared_ptr<const catalog::VpnCatalogSnapshot> catalog) {
  // Pointers are compared, not contents: a new object with equal data still notifies, and a
  // catalog already handed in is not expected to change in place.
  if (catalog == catalog_) return;
  catalog_ = std::move(catalog);
  notify();
}

void HomeViewModel::updateSavedLocations(const catalog::VpnSavedLocations& saved) {
  if (saved.favorites() == savedLocations_.favorites() &&
      saved.recents() == savedLocations_.recents()) {
    return;
  }
  savedLocations_ = saved;
  notify();
}

void HomeViewModel::updateSubscriptionSnapshot(
    const std::optional<subscription::SubscriptionSnapshot>& s) {
  if (s == subscription_) return;
  subscription_ = s;
  notify();
}

void HomeViewModel::updateCanonicalCustomerState(
    std::shared_ptr<const pt::CanonicalCustomerState> state,
    std::shared_ptr<const pt::CanonicalCustomerPresentation> presentation) {
  if (state == canonicalState_ && presentation == canonicalPresentation_) return;
  canonicalState_ = std::move(state);
  canonicalPresentation_ = std::move(presentation);
  // The shared state decides whether proof is still incomplete, so the timer may have to stop or
  // start again before the listeners read the new phase.
  schedulePostConnectProofGraceTimerIfNeeded();
  notify();
}

void HomeViewModel::updateUpdateRequirement(const HomeUpdateRequirementState& requirement) {
  // An equal requirement leaves everything as it is. Without this return a repeated check during a
  // download would throw the progress back to the starting phase.
  if (requirement == updateRequirement_) return;
  updateRequirement_ = requirement;
  // An error that asked the user to open the update refers to the old requirement, so it goes with
  // it; other errors stay.
  if (hasActionError() && errorRecoveryAction_ == pt::CustomerRecoveryAction::openUpdate) {
    clearActionError();
  }
  updateStatusMessage_.reset();
  if (!requirement.cta) {
    desktopUpdaterState_ = settings::DesktopUpdaterUxState{};
  } else {
    settings::DesktopUpdaterUxState next{};
    // Only an optional update is announced as available. A required one starts at idle here, since
    // the mapping sets just one of the two flags.
    next.phase = requirement.available ? settings::DesktopUpdaterPhase::updateAvailable
                                       : settings::DesktopUpdaterPhase::idle;
    next.targetVersion = requirement.targetVersion;
    desktopUpdaterState_ = next;
  }
  notify();
}

void HomeViewModel::updatePrivateServer(
    std::shared_ptr<const private_servers::PrivateServerProfile> profile) {
  if (profile == privateServer_) return;
  privateServer_ = std::move(profile);
  notify();
}

void HomeViewModel::updateFreeTrialDays(int days) {
  // Negative days become 0 before the comparison, so going from 0 to -3 changes nothing and
  // notifies no one.
  const int next = days < 0 ? 0 : days;
  if (next == freeTrialDays_) return;
  freeTrialDays_ = next;
  notify();
}

void HomeViewModel::updateRescueAttempt(bool active) {
  if (active == rescueAttemptActive_) return;
  rescueAttemptActive_ = active;
  notify();
}

void HomeViewModel::updateLocalizations(const l10n::AppLocalizations& localizations) {
  // The locale's name is compared, not the object, so another instance of the same locale causes
  // no redraw.
  if (localizations.localeName() == l10n_->localeName()) return;
  // The process-wide form of that locale: it outlives the model.
  l10n_ = &l10n::lookupAppLocalizations(localizations.localeName());
  notify();
}

void HomeViewModel::updateDesktopUpdaterState(const settings::DesktopUpdaterUxState& state) {
  if (state == desktopUpdaterState_) return;
  desktopUpdaterState_ = state;
  notify();
}

void HomeViewModel::updatePreferredLocation(const std::optional<QString>& countryLabel,
                                            const std::optional<QString>& subtitle,
                                            const std::optional<QString>& countryCode) {
  if (countryLabel == preferredCountryLabel_ && subtitle == preferredLocationSubtitle_ &&
      countryCode == preferredCountryCode_) {
    return;
  }
  preferredCountryLabel_ = countryLabel;
  preferredLocationSubtitle_ = subtitle;
  preferredCountryCode_ = countryCode;
  notify();
}

void HomeViewModel::clearPreferredLocation() {
  updatePreferredLocation(std::nullopt, std::nullopt, std::nullopt);
}

// ------------------------------------------------------------- the rules

bool HomeViewModel::isRetryConnectSafeError() const {
  // Tells whether an error can be retried with a plain connect, without a disconnect first.
  // canConnect, canDisconnect and canReconnect all use it, so that in the error phase the answer
  // yes offers connect and no offers the other two.
  if (snapshot_.phase() != TunnelPhase::error) return false;
  // A stopped tunnel service runs nothing to take down: once it is started,
  // the retry is a connect.
  if (pt::customerSystemSettingsRecoveryRequired(snapshot_, platform_)) return true;
  // A typed code settles the matter by itself: the raw code below is looked at only when there is
  // no typed one.
  if (const auto& code = snapshot_.lastErrorCode()) {
    switch (*code) {
      case TunnelErrorCode::permissionDenied:
      case TunnelErrorCode::vpnPreempted:
      case TunnelErrorCode::subscriptionBlocked:
      case TunnelErrorCode::authenticationFailed:
      case TunnelErrorCode::updateRequired:
      case TunnelErrorCode::runtimeBundleInvalid:
      case TunnelErrorCode::protocolUnsupported:
      case TunnelErrorCode::bootstrapDnsFailed:
      case TunnelErrorCode::noActiveSession:
      // The service gave the tunnel up when the network went away: its
      // recovery already took the tunnel down, and its blocking stays
      // until a connect replaces it. A disconnect first would drop the
      // blocking and leave the person unconnected.
      case TunnelErrorCode::networkUnavailable:
        return true;
      default:
        return false;
    }
  }
  const auto& raw = snapshot_.rawLastErrorCode();
  if (!raw) return false;
  using R = pt::CustomerConnectFailureReason;
  // The raw text is compared with the stable code of each known reason. Four reasons are passed
  // over, so host, protection and transport failures, like unknown ones, are not retryable. The
  // loop relies on unknown being the enum's last value.
  for (int i = 0; i <= static_cast<int>(R::unknown); ++i) {
    const auto reason = static_cast<R>(i);
    if (reason == R::unknown || reason == R::hostFailure || reason == R::protectionFailure ||
        reason == R::transportFailure) {
      continue;
    }
    if (*raw == pt::stableCode(reason)) return true;
  }
  return false;
}

bool HomeViewModel::isHoldingPendingConnectPhase() const {
  // Holding covers the gap between the user's press and the tunnel's first real phase. It applies
  // while the service starts, while a pending connect is idle or waits for permission, during a
  // retryable error of a running connect, and while a running connect is still idle.
  if (startingService_) return true;
  const TunnelPhase phase = snapshot_.phase();
  const bool idleLike = phase == TunnelPhase::idle || phase == TunnelPhase::permissionRequired;
  if (pendingConnect_ && idleLike) return true;
  if (pendingConnect_ && connectInFlight_ && phase == TunnelPhase::error &&
      isRetryConnectSafeError()) {
    return true;
  }
  return connectInFlight_ && phase == TunnelPhase::idle;
}

bool HomeViewModel::snapshotProofSufficient() const {
  return pt::evaluateCustomerConnectionProof(productContract_, snapshot_).isSufficient();
}

bool HomeViewModel::authoritativeProofSufficient() const {
  return canonicalState_ && canonicalState_->connectionProof.isSufficient();
}

bool HomeViewModel::hasIncompleteAuthoritativeProof() const {
  // The shared presentation outranks the shared state. With neither there is nothing to wait for,
  // so no proof counts as incomplete and no grace is shown.
  if (canonicalPresentation_) {
    return canonicalPresentation_->protection != pt::CustomerProtectionState::protected_;
  }
  if (canonicalState_) return !canonicalState_->connectionProof.isSufficient();
  return false;
}

// A deadline alone is not enough: the grace ends early when either proof suffices, the tunnel
// leaves connected or an error appears. At the deadline itself it is already over.
bool HomeViewModel::isInPostConnectProofGrace() const {
  return graceUntil_ && snapshot_.phase() == TunnelPhase::connected &&
         !hasSnapshotError(snapshot_) && scheduler_.now() < *graceUntil_ &&
         !snapshotProofSufficient() && !authoritativeProofSufficient() &&
         hasIncompleteAuthoritativeProof();
}

void HomeViewModel::schedulePostConnectProofGraceTimerIfNeeded() {
  if (graceUntil_ && snapshot_.phase() == TunnelPhase::connected && !hasSnapshotError(snapshot_)) {
    if (!hasIncompleteAuthoritativeProof()) {
      // The deadline stays but no longer counts.
      graceTimer_.cancel();
      graceTimerRunning_ = false;
      return;
    }
    // One timer covers the deadline, and as the deadline does not move there is nothing to
    // schedule again.
    if (graceTimerRunning_) return;
    const auto left = *graceUntil_ - scheduler_.now();
    if (left > Scheduler::TimePoint::duration::zero()) {
      // Rounded up so that the timer cannot fire before the deadline: 1.2 ms left becomes 2 ms,
      // where truncating would give 1.
      const auto delay = std::chrono::ceil<std::chrono::milliseconds>(left);
      std::weak_ptr<Life> life = life_;
      graceTimerRunning_ = true;
      graceTimer_ = scheduler_.singleShot(delay, [this, life] {
        auto alive = life.lock();
        if (!alive || !alive->alive) return;
        graceTimerRunning_ = false;
        graceTimer_ = TimerHandle{};
        graceUntil_.reset();
        notify();
      });
      return;
    }
  }
  // Reached when the deadline has passed, was never set, or the tunnel is no longer connected
  // without an error.
  clearPostConnectProofGrace();
}

void HomeViewModel::clearPostConnectProofGrace() {
  graceTimer_.cancel();
  graceTimer_ = TimerHandle{};
  graceTimerRunning_ = false;
  graceUntil_.reset();
}

bool HomeViewModel::isDeviceAllocationPending() const {
  // The subscription's own reason code comes first; the shared state's is used only when the
  // subscription gives none.
  std::optional<QString> code;
  if (subscription_ && subscription_->runtimeAccess)
    code = subscription_->runtimeAccess->reasonCode;
  if (!code && canonicalState_) code = canonicalState_->runtimeAccessReasonCode;
  return pt::customerConnectFailureReasonFromCode(code) ==
         pt::CustomerConnectFailureReason::deviceAllocationPending;
}

// Two sources can demand an update: the requirement the page was given, and the tunnel's own last
// error. Either is enough to refuse a connect.
bool HomeViewModel::updateRequiredNow() const {
  return updateRequirement_.required ||
         snapshot_.lastErrorCode() == TunnelErrorCode::updateRequired;
}

// ---------------------------------------------------------- state queries

HomeDisplayPhase HomeViewModel::displayPhase() const {
  // The temporary conditions come before the raw phase, because under them the tunnel may still
  // report idle, a retryable error or an unproven connection, which would show as disconnected,
  // failed or degraded.
  if (pendingReconnectLabel_) return HomeDisplayPhase::connecting;
  if (isHoldingPendingConnectPhase()) return HomeDisplayPhase::connecting;
  if (isInPostConnectProofGrace()) return HomeDisplayPhase::connecting;
  if (isAndroidProtectionUpWhileIdle()) return HomeDisplayPhase::connecting;
  const TunnelPhase phase = snapshot_.phase();
  // Being connected is not enough to show connected: with a snapshot error, or a shared
  // presentation that does not say protected, the page shows degraded.
  if (phase == TunnelPhase::connected &&
      (hasSnapshotError(snapshot_) ||
       (canonicalPresentation_ &&
        canonicalPresentation_->protection != pt::CustomerProtectionState::protected_))) {
    return HomeDisplayPhase::degraded;
  }
  switch (phase) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
      return HomeDisplayPhase::disconnected;
    case TunnelPhase::connected:
      return HomeDisplayPhase::connected;
    case TunnelPhase::degraded:
      return HomeDisplayPhase::degraded;
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return HomeDisplayPhase::error;
    default:
      return HomeDisplayPhase::connecting;
  }
}

bool HomeViewModel::canConnect() const {
  if (isBusy_ || startingService_) return false;
  if (!managedRuntimeAvailable()) return false;
  // Waiting for a device allocation is the one account problem that does not refuse a connect.
  if (requiresAccountAttention() && !isDeviceAllocationPending()) return false;
  if (updateRequiredNow()) return false;
  if (isAndroidLabel(platform_) && snapshot_.phase() == TunnelPhase::blocked &&
      snapshot_.lockdownEnabled() &&
      snapshot_.lastErrorCode() == TunnelErrorCode::disconnectFailed) {
    return false;
  }
  // The Android case needs its own test because displayPhase shows it as connecting although the
  // tunnel is idle and a connect is possible.
  if (displayPhase() == HomeDisplayPhase::disconnected ||
      androidProtectionUpWhileIdle(platform_, snapshot_)) {
    return true;
  }
  return snapshot_.phase() == TunnelPhase::error && isRetryConnectSafeError();
}

bool HomeViewModel::canDisconnect() const {
  if (startingService_) return false;
  const TunnelPhase phase = snapshot_.phase();
  // Being busy normally refuses, but a connect whose tunnel is already up may be taken down before
  // its operation returns.
  if (isBusy_ &&
      !(connectInFlight_ && (phase == TunnelPhase::connected || phase == TunnelPhase::degraded))) {
    return false;
  }
  switch (phase) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::disconnecting:
    case TunnelPhase::blocked:
      return false;
    case TunnelPhase::error:
      return !isRetryConnectSafeError();
    default:
      return true;
  }
}

bool HomeViewModel::canReconnect() const {
  if (isBusy_ || startingService_) return false;
  const TunnelPhase phase = snapshot_.phase();
  if (phase == TunnelPhase::error) return !isRetryConnectSafeError();
  return isActivePhase(phase);
}

// Pausing is offered only where the page was given an operation for it, and for a managed
// connection, not a private server's.
bool HomeViewModel::canPause() const {
  return !usesPrivateServer() && static_cast<bool>(ops_.onPause) && !isBusy_ && !startingService_ &&
         snapshot_.phase() == TunnelPhase::connected &&
         snapshot_.protectionReasonCode() != QStringLiteral("os_lockdown_active");
}

bool HomeViewModel::isPaused() const {
  // A pause is an idle tunnel with a resume time; without that time it is simply disconnected.
  return snapshot_.phase() == TunnelPhase::idle && snapshot_.pauseUntilEpochMs().has_value();
}

std::optional<QDateTime> HomeViewModel::pauseResumesAt() const {
  if (!isPaused()) return std::nullopt;
  return QDateTime::fromMSecsSinceEpoch(*snapshot_.pauseUntilEpochMs());
}

bool HomeViewModel::usesPrivateServer() const {
  // While a tunnel is active, the profile it runs decides. Adding a private server during a
  // managed session thus changes nothing until that session ends.
  if (isActivePhase(snapshot_.phase())) return snapshot_.isPrivateProfile();
  return privateServer_ != nullptr || snapshot_.isPrivateProfile();
}

bool HomeViewModel::requiresAccountAttention() const {
  // Only a plain no refuses: a record that leaves the answer out does not,
  // as the tunnel's own subscription gate reads it.
  return !usesPrivateServer() && subscription_ && subscription_->canConnect == false &&
         subscription_->verified;
}

bool HomeViewModel::isMissingSubscription() const {
  return requiresAccountAttention() &&
         subscription_->status == subscription::SubscriptionStatus::unknown;
}

// An expired status without an end date or a plan code means there was nothing that could expire,
// which sets a new customer apart from one whose plan ran out.
bool HomeViewModel::isNeverSubscribed() const {
  return subscription_ && subscription_->verified &&
         subscription_->status == subscription::SubscriptionStatus::expired &&
         !subscription_->expiresAt && isBlank(subscription_->planCode);
}

bool HomeViewModel::requiresVpnPermission() const {
  // A held connect may pass through the permission phase by itself, so the page does not ask for
  // permission meanwhile.
  return !isHoldingPendingConnectPhase() &&
         pt::customerPermissionStateFromSnapshot(snapshot_, platform_) ==
             pt::CustomerPermissionState::required;
}

bool HomeViewModel::canOpenSystemVpnPermissionSettings() const {
  if (!managedRuntimeAvailable() || !requiresVpnPermission()) return false;
  const QString label = normalizedPlatform(platform_);
  if (label == QLatin1String("ios") || label == QLatin1String("macos") ||
      label == QLatin1String("android")) {
    return true;
  }
  // On Windows the settings help only when the snapshot calls for recovery there; on the other
  // three a missing permission is enough.
  if (label == QLatin1String("windows")) {
    return pt::customerSystemSettingsRecoveryRequired(snapshot_, QStringLiteral("windows"));
  }
  return false;
}

bool HomeViewModel::supportsLocationChoice() const {
  return productContract_ && productContract_->allows(pt::ClientCapability::locationChoice);
}

std::optional<settings::UpdateCta> HomeViewModel::availableUpdateCta() const {
  // Required updates are left out, so an update is not presented as optional and required at once.
  if (updateRequirement_.available && !updateRequirement_.required) return updateRequirement_.cta;
  return std::nullopt;
}

std::optional<QString> HomeViewModel::availableUpdateReason() const {
  if (updateRequirement_.available && !updateRequirement_.required) {
    return updateRequirement_.reason;
  }
  return std::nullopt;
}

pt::CanonicalCustomerState HomeViewModel::canonicalCustomerState() const {
  // Each part is the shared canonical state's where there is one, else read
  // from this page's own inputs; a connect held pending shows no failure.
  const pt::CanonicalCustomerState* a = canonicalState_.get();
  const bool hold = isHoldingPendingConnectPhase();
  pt::CanonicalCustomerState out;

  const auto own = pt::evaluateCustomerConnectionProof(productContract_, snapshot_);
  // The page's own proof is used when it suffices, even where a shared state exists; otherwise the
  // shared one, and without that the insufficient own proof.
  out.connectionProof = (!own.isSufficient() && a) ? a->connectionProof : own.proof;
  out.access = canonicalAccess(a, hold);

  if (!hold) {
    if (a && a->runtimeAccessReasonCode) {
      out.runtimeAccessReasonCode = a->runtimeAccessReasonCode;
    } else if (subscription_ && subscription_->runtimeAccess) {
      out.runtimeAccessReasonCode = subscription_->runtimeAccess->reasonCode;
    }
  }

  out.update = canonicalUpdate(a);
  out.permission = hold ? pt::CustomerPermissionState::granted
                        : pt::customerPermissionStateFromSnapshot(snapshot_, platform_);
  out.network = canonicalNetwork(a, hold);
  out.tunnel = canonicalTunnel(hold);
  out.service = a ? a->service : pt::CustomerServiceState::normal;
  out.platform = canonicalPlatform(a);

  if (!hold) {
    // The failure comes from the current snapshot first and from the shared state only when the
    // snapshot has none. Under a hold neither is read.
    out.stableErrorCode = pt::customerStableConnectFailureCode(snapshot_);
    if (!out.stableErrorCode && a) out.stableErrorCode = a->stableErrorCode;
  }

  out.lastErrorMessage = snapshot_.lastErrorMessage();
  if (!out.lastErrorMessage && a) out.lastErrorMessage = a->lastErrorMessage;

  out.locationLabel = locationCountryName().value_or(QString());
  out.connectedTargetLabel = connectedLocationLabel();
  if (!out.connectedTargetLabel && a) out.connectedTargetLabel = a->connectedTargetLabel;
  return out;
}

pt::CustomerAccessState HomeViewModel::canonicalAccess(const pt::CanonicalCustomerState* a,
                                                       bool hold) const {
  // A held connect that waits for its device allocation shows as active access, not as an account
  // problem.
  if (hold && isDeviceAllocationPending()) return pt::CustomerAccessState::active;
  if (a) return a->access;
  // No subscription record yet is not a refusal, so access counts as active until one arrives.
  if (!subscription_) return pt::CustomerAccessState::active;
  return pt::customerAccessStateFromSubscriptionFields(
      subscription_->canConnect, subscription::statusName(subscription_->status),
      subscription_->verified);
}

pt::CustomerUpdateState HomeViewModel::canonicalUpdate(const pt::CanonicalCustomerState* a) const {
  if (a) return a->update;
  if (updateRequiredNow()) return pt::CustomerUpdateState::required;
  if (updateRequirement_.available) return pt::CustomerUpdateState::optional;
  return pt::CustomerUpdateState::current;
}

pt::CustomerNetworkState HomeViewModel::canonicalNetwork(const pt::CanonicalCustomerState* a,
                                                         bool hold) const {
  if (a) return a->network;
  if (hold) return pt::CustomerNetworkState::online;
  return pt::customerNetworkStateFromStableErrorCode(
      pt::customerStableConnectFailureCode(snapshot_));
}

pt::CustomerTunnelState HomeViewModel::canonicalTunnel(bool hold) const {
  // A mode switch is tested first, since it would otherwise show as whatever phase the tunnel
  // passes through on the way.
  if (pendingReconnectLabel_) return pt::CustomerTunnelState::reconnecting;
  if (hold || isInPostConnectProofGrace() || androidProtectionUpWhileIdle(platform_, snapshot_)) {
    return pt::CustomerTunnelState::preparing;
  }
  return pt::customerTunnelStateFromSnapshot(snapshot_);
}

pt::ManagedRecoveryPlatform HomeViewModel::canonicalPlatform(
    const pt::CanonicalCustomerState* a) const {
  if (a) return a->platform;
  if (productContract_) {
    return pt::managedRecoveryPlatformFromClientProductPlatform(productContract_->platform());
  }
  return pt::managedRecoveryPlatformFromWire(platform_);
}

pt::CanonicalCustomerPresentation HomeViewModel::customerPresentation() const {
  // A failure reason recorded for a connect outranks everything else, the shared presentation
  // included.
  if (connectFailureReason_) {
    return pt::customerConnectFailurePresentation(canonicalCustomerState(), *connectFailureReason_);
  }
  // The shared presentation knows nothing of this page's hold or grace, so during either it is
  // passed over and one is resolved from the state built above, where the tunnel counts as
  // preparing.
  if (!isHoldingPendingConnectPhase() && !isInPostConnectProofGrace() && canonicalPresentation_) {
    return *canonicalPresentation_;
  }
  return pt::resolveCanonicalCustomerPresentation(canonicalCustomerState());
}

}  // namespace qm::client::vpn
