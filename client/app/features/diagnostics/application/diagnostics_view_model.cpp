/*
 * Drives the diagnostics screen's state: it builds the state from injected ports, keeps it current
 * as tunnel snapshots arrive, and runs export, upload, deletion of an upload, network check and
 * local repair on it. An export produces the document and, where possible, an archive on disk;
 * upload needs that archive, and deletion needs the receipt the upload returned. Results are
 * published by copying a base state with a set of changes over it, and nothing is published once
 * the provider reference is gone. Failures of these actions end as message codes or log lines,
 * while a failed settings or preference read during the build reaches the provider. Each coroutine
 * holds a shared pointer to the model across its suspensions, whereas callbacks handed outside
 * hold weak ones.
 */
#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {

namespace {

using tunnel::TunnelPhase;

// Both statuses count as a lost session: 401 and 403 lead to the sign-in-again message, while a
// 500 is an ordinary refusal.
bool isSessionExpiry(int status) {
  return status == 401 || status == 403;
}

// Which outcome a failed export has.
DiagnosticsMessageCode exportFailureCode(const std::exception_ptr& error) {
  // Rethrowing is the way to get at the type behind an exception_ptr. A null pointer must not be
  // passed, so callers hand over only what a catch block captured.
  try {
    std::rethrow_exception(error);
  } catch (const TimeoutException&) {
    return DiagnosticsMessageCode::exportTimeout;
  } catch (...) {
    return DiagnosticsMessageCode::exportGenericError;
  }
}

// The messages a failed call to the server ends with, by what went wrong.
struct ServerCallFailures {
  // The server refused the session.
  DiagnosticsMessageCode sessionExpired;
  // The server gave any other refusal.
  DiagnosticsMessageCode refused;
  // Anything else.
  DiagnosticsMessageCode failed;
};

// Only a ControlPlaneException carries a status to sort by. With the upload's codes, a 403 gives
// uploadSessionExpired, a 503 gives uploadServiceUnavailable, and an exception of another type,
// such as one from reading the archive, gives uploadFailed.
DiagnosticsMessageCode serverCallFailureCode(const std::exception_ptr& error,
                                             const ServerCallFailures& failures) {
  try {
    std::rethrow_exception(error);
  } catch (const network::ControlPlaneException& e) {
    return isSessionExpiry(e.statusCode()) ? failures.sessionExpired : failures.refused;
  } catch (...) {
    return failures.failed;
  }
}

}  // namespace

// Sets an in-flight flag for as long as it lives, however the work ends.
class InFlight {
 public:
  // The flag is held by reference, so it must outlive the guard.
  explicit InFlight(bool& flag) : flag_(flag) { flag_ = true; }
  ~InFlight() { flag_ = false; }
  // A copy would clear the flag when it died, while the original's work was still running.
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  bool& flag_;
};

// Falls back in steps: the live reading, then the last known one, then a default-constructed
// status. Exceptions from either source are swallowed, so callers can await this without a failure
// path of their own.
QCoro::Task<vpn::ForegroundNotificationPermissionStatus> readNotificationStatusOrLast(
    std::function<QCoro::Task<vpn::ForegroundNotificationPermissionStatus>()> live,
    std::function<std::optional<vpn::ForegroundNotificationPermissionStatus>()> last) {
  std::optional<vpn::ForegroundNotificationPermissionStatus> read;
  try {
    const vpn::ForegroundNotificationPermissionStatus status = co_await live();
    read = status;
  } catch (...) {
  }
  if (!read) {
    try {
      // An unset source and one that returns nothing both leave the result empty, which leads to
      // the default below.
      if (last) read = last();
    } catch (...) {
    }
  }
  const vpn::ForegroundNotificationPermissionStatus result =
      read.value_or(vpn::ForegroundNotificationPermissionStatus{});
  co_return result;
}

// Repair is allowed only in the four phases listed. The default blocks the rest, for example
// connected, so a phase added later stays blocked until it is listed here.
bool isLocalConnectionRepairBlocked(TunnelPhase phase) {
  switch (phase) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return false;
    default:
      return true;
  }
}

DiagnosticsViewModel::DiagnosticsViewModel(DiagnosticsViewModelPorts ports)
    : ports_(std::move(ports)) {
  // Fills in a logger when the ports bring none, so that log() can call it without a check.
  if (!ports_.log) ports_.log = [](const QString& line) { debugPrintThrottled(line); };
}

bool DiagnosticsViewModel::mounted() const {
  // False until build() has stored a reference, and false again once that reference is no longer
  // mounted.
  return ref_ && ref_->mounted();
}

// Empty when the model is unmounted or the provider holds no value. Callers that must not act
// without a real state test this; the others go through baseState().
std::optional<DiagnosticsViewState> DiagnosticsViewModel::value() const {
  if (!mounted()) return std::nullopt;
  const AsyncValue<DiagnosticsViewState> state =
      ref_->container().read(diagnosticsViewStateProvider);
  if (const DiagnosticsViewState* v = state.valueOrNull()) return *v;
  return std::nullopt;
}

DiagnosticsViewState DiagnosticsViewModel::baseState() const {
  return value().value_or(defaultDiagnosticsViewState());
}

// Replaces the whole state, not just the changed fields: whatever was published after `base` was
// taken is overwritten with the values in `base`. After a wait, use publishCurrent() if changes
// made in the meantime must survive.
void DiagnosticsViewModel::publish(const DiagnosticsViewState& base,
                                   const DiagnosticsViewStateChange& change) {
  if (!mounted()) return;
  ref_->container().setState(diagnosticsViewStateProvider,
                             AsyncValue<DiagnosticsViewState>::data(copyWith(base, change)));
}

void DiagnosticsViewModel::publishCurrent(const DiagnosticsViewState& base,
                                          const DiagnosticsViewStateChange& change) {
  // Applies the change to the state as it is now and uses `base` only when there is none. If a
  // snapshot arrives during an upload, for instance, the upload's result is added without putting
  // the old snapshot back.
  publish(value().value_or(base), change);
}

void DiagnosticsViewModel::log(const QString& line) const {
  ports_.log(line);
}

// Re-reads the controller and subscription statuses with each snapshot so that they are shown
// together with it. Settings and the notification permission are left alone; refreshSystemStatus()
// updates those.
void DiagnosticsViewModel::onSnapshot(const tunnel::TunnelSnapshot& snapshot) {
  const auto current = value();
  // A snapshot that comes before there is a state is dropped here; build() reads the current
  // snapshot itself after its waits.
  if (!current) return;
  const DiagnosticsControllerReadings readings = ports_.controllerReadings();
  publish(*current, DiagnosticsViewStateChange{
                        .tunnelSnapshot = snapshot,
                        .subscriptionRefresh = ports_.subscriptionRefresh(),
                        .runtimeRefresh = readings.runtimeRefresh,
                        .connectTelemetry = readings.connectTelemetry,
                        .connectivityProbe = readings.connectivityProbe,
                    });
}

QCoro::Task<DiagnosticsViewState> DiagnosticsViewModel::build(
    std::shared_ptr<DiagnosticsViewModel> self, Ref ref) {
  // A rebuild runs on the same model, so the earlier subscription is closed before a new one
  // replaces it below.
  if (self->closeSnapshots_) self->closeSnapshots_();
  // Must be set before listening starts, because onSnapshot() finds the state through this
  // reference.
  self->ref_ = ref;
  if (self->ports_.watchDependencies) self->ports_.watchDependencies(ref);
  // Makes a refresh that is still waiting from before this build drop its result.
  ++self->generation_;
  // The dispose and snapshot callbacks hold the model weakly, so neither keeps it alive, and both
  // do nothing once it is gone.
  std::weak_ptr<DiagnosticsViewModel> weak = self;
  ref.onDispose([weak] {
    auto vm = weak.lock();
    if (!vm) return;
    // A refresh begun before the rebuild drops its result.
    ++vm->generation_;
    if (vm->closeSnapshots_) {
      vm->closeSnapshots_();
      vm->closeSnapshots_ = {};
    }
  });
  if (self->ports_.listenSnapshots) {
    self->closeSnapshots_ = self->ports_.listenSnapshots([weak](const tunnel::TunnelSnapshot& s) {
      if (auto vm = weak.lock()) vm->onSnapshot(s);
    });
  }
  DiagnosticsViewState state;
  // An exception from this read or the next one ends the build; the notification read after them
  // has its own fallbacks.
  state.settings = co_await self->ports_.loadSettings();
  state.protocolPreference = co_await self->ports_.readProtocolPreference();
  auto notificationRead = readNotificationStatusOrLast(self->ports_.readNotificationStatus,
                                                       self->ports_.lastNotificationStatus);
  state.foregroundNotificationPermission = co_await std::move(notificationRead);
  // The live readings are taken after the last wait, so they are as recent as possible when the
  // state is returned.
  state.tunnelSnapshot = self->ports_.currentSnapshot().value_or(vpn::defaultIdleSnapshot());
  state.subscriptionRefresh = self->ports_.subscriptionRefresh();
  const DiagnosticsControllerReadings readings = self->ports_.controllerReadings();
  state.runtimeRefresh = readings.runtimeRefresh;
  state.connectTelemetry = readings.connectTelemetry;
  state.connectivityProbe = readings.connectivityProbe;
  co_return state;
}

// Re-reads the settings and the notification permission only. Without a state to update it does
// nothing.
QCoro::Task<void> DiagnosticsViewModel::refreshSystemStatus() {
  auto self = shared_from_this();
  if (!self->value()) co_return;
  // The latest refresh wins: if one holds generation 4 and a second starts, the counter becomes 5
  // and the first drops its result at its next check. Builds and disposal advance the same
  // counter.
  const std::uint64_t generation = ++self->generation_;
  try {
    const settings::SettingsSnapshot settings = co_await self->ports_.loadSettings();
    // Checked after each wait, since the model may have been unmounted or a newer refresh begun in
    // the meantime.
    if (!self->mounted() || generation != self->generation_) co_return;
    auto notificationRead = readNotificationStatusOrLast(self->ports_.readNotificationStatus,
                                                         self->ports_.lastNotificationStatus);
    const vpn::ForegroundNotificationPermissionStatus notification =
        co_await std::move(notificationRead);
    if (!self->mounted() || generation != self->generation_) co_return;
    // The state is read again rather than kept from the start, so snapshots published during the
    // waits are preserved.
    if (const auto current = self->value()) {
      self->publish(*current, DiagnosticsViewStateChange{
                                  .settings = settings,
                                  .foregroundNotificationPermission = notification,
                              });
    }
  } catch (...) {
    // A failed refresh is only logged; the values already shown stay.
    self->log(QStringLiteral("[DIAGNOSTICS] System status refresh unavailable: ") +
              errorTypeName(std::current_exception()));
  }
}

// Waits for a first tunnel snapshot, then for the host's export, then adds the client's sections.
// Each of the two waits has its own bound, so the worst case before the assembly starts is their
// sum. Exceptions pass through to assembleBundle(), which picks the message.
QCoro::Task<QString> DiagnosticsViewModel::exportDocument() {
  auto self = shared_from_this();
  auto first = self->ports_.firstSnapshot();
  // The snapshot itself is discarded; this wait only holds the export back until the tunnel has
  // reported once.
  co_await withTimeout(*self->ports_.scheduler, std::move(first), kFirstSnapshotBound,
                       QStringLiteral("No tunnel snapshot in time"));
  auto exported = self->ports_.exportHostDiagnostics();
  QString hostText =
      co_await withTimeout(*self->ports_.scheduler, std::move(exported), kHostExportBound,
                           QStringLiteral("The host export took too long"));
  // Fetched after both waits, so the sources are not built for an export that has already timed
  // out.
  std::shared_ptr<const DiagnosticsDocumentSources> sources = self->ports_.documentSources();
  QString document = co_await applyShellRedaction(std::move(hostText), std::move(sources));
  co_return document;
}

QCoro::Task<void> DiagnosticsViewModel::assembleBundle(SupportPacketIntake intake) {
  auto self = shared_from_this();
  const DiagnosticsViewState base = self->baseState();
  self->publish(base, DiagnosticsViewStateChange{
                          .isExporting = true,
                          .uploadDeleted = false,
                          .clearExportedSupportPacketJson = true,
                          .clearExportError = true,
                          .clearUploadReceipt = true,
                          .clearUploadError = true,
                          .clearDeleteUploadError = true,
                      });
  std::exception_ptr failure;
  try {
    const QString document = co_await self->exportDocument();

    // The post runs on its own; the export neither waits for it nor hears of it.
    auto io = std::make_shared<NetworkDiagnosisPersistence>();
    // The ports are copied into the persistence object and the model is held weakly, so the
    // detached post can outlive the model and learns through `mounted` that it is gone.
    io->loadSettings = self->ports_.loadSettings;
    std::weak_ptr<DiagnosticsViewModel> weak = self;
    io->mounted = [weak] {
      auto vm = weak.lock();
      return vm && vm->mounted();
    };
    io->accessToken = self->ports_.accessToken;
    io->post = self->ports_.postNetworkDiagnosis;
    io->log = self->ports_.log;
    detach(persistNetworkDiagnosis(document, std::move(io)));

    std::optional<DiagnosticsExportFile> file;
    // Only the file step's own exception is handled here. With one exception below, the export
    // goes on without a file and still shows the document; any other exception type ends the whole
    // export.
    try {
      file = self->ports_.writeBundle(document, intake);
    } catch (const DiagnosticsFileExportException& e) {
      self->log(QStringLiteral("[DIAGNOSTICS] Local diagnostics file export skipped: ") + e.code());
      // This code means the document still holds an unmasked secret field, so the text is withheld
      // as well as the file, and the export ends with an error.
      if (e.code() == QStringLiteral("diagnostics_secret_field_not_redacted")) {
        self->publish(base, DiagnosticsViewStateChange{
                                .isExporting = false,
                                .exportError = DiagnosticsMessageCode::sensitiveFieldError,
                                .clearExportedJson = true,
                                .clearExportedFile = true,
                                .clearExportedSupportPacketJson = true,
                            });
        co_return;
      }
    }
    DiagnosticsViewStateChange done{
        .exportedJson = document,
        .isExporting = false,
        .uploadDeleted = false,
        .clearUploadReceipt = true,
        .clearUploadError = true,
        .clearDeleteUploadError = true,
    };
    // The file and its support packet are set or cleared as a pair, because upload() requires
    // both.
    if (file) {
      done.exportedFile = *file;
      done.exportedSupportPacketJson = file->supportPacketJson;
    } else {
      done.clearExportedFile = true;
      done.clearExportedSupportPacketJson = true;
    }
    self->publish(base, done);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  self->log(QStringLiteral("[DIAGNOSTICS] Diagnostics export failed: ") + errorTypeName(failure));
  self->publish(base, DiagnosticsViewStateChange{
                          .isExporting = false,
                          .exportError = exportFailureCode(failure),
                          .uploadDeleted = false,
                          .clearExportedJson = true,
                          .clearExportedFile = true,
                          .clearExportedSupportPacketJson = true,
                          .clearUploadReceipt = true,
                          .clearUploadError = true,
                          .clearDeleteUploadError = true,
                      });
}

QCoro::Task<void> DiagnosticsViewModel::uploadBundle() {
  auto self = shared_from_this();
  // The flag is set before the first suspension, so a second call is turned away even while the
  // first still waits for the access token, when isUploading has not been published yet.
  if (self->uploadInFlight_) co_return;
  // Declared after `self` and therefore destroyed before it, which keeps the model, and the flag
  // in it, alive until the flag is cleared.
  const InFlight inFlight(self->uploadInFlight_);
  co_await self->upload(self->baseState());
}

// Returns the token, or publishes the caller's `signedOut` change and returns nothing. The caller
// then has only to stop, as the message is already shown.
QCoro::Task<std::optional<QString>> DiagnosticsViewModel::authenticatedAccessToken(
    DiagnosticsViewState base, DiagnosticsViewStateChange signedOut) {
  auto self = shared_from_this();
  std::optional<QString> token;
  try {
    token = co_await self->ports_.accessToken();
  } catch (...) {
    // A session that cannot be read counts as none.
    token.reset();
  }
  if (!token) self->publish(base, signedOut);
  co_return token;
}

QCoro::Task<void> DiagnosticsViewModel::upload(DiagnosticsViewState base) {
  auto self = shared_from_this();
  if (base.isUploading) co_return;
  // An export whose file step was skipped has a document but no file, so it ends here too and asks
  // for a report.
  if (!base.exportedFile || !base.exportedSupportPacketJson) {
    self->publish(base, DiagnosticsViewStateChange{
                            .uploadError = DiagnosticsMessageCode::uploadNeedsReport,
                            .clearDeleteUploadError = true,
                        });
    co_return;
  }
  const DiagnosticsViewStateChange signedOut{
      .uploadError = DiagnosticsMessageCode::uploadSignIn,
      .clearDeleteUploadError = true,
  };
  // Fetched before isUploading is published, so the signed-out path has no progress flag to take
  // back.
  const std::optional<QString> token = co_await self->authenticatedAccessToken(base, signedOut);
  if (!token) co_return;
  self->publish(base, DiagnosticsViewStateChange{
                          .isUploading = true,
                          .uploadDeleted = false,
                          .clearUploadReceipt = true,
                          .clearUploadError = true,
                          .clearDeleteUploadError = true,
                      });
  std::exception_ptr failure;
  try {
    // Read inside the try block, so an archive that cannot be loaded ends as uploadFailed and
    // isUploading is reset.
    QByteArray bytes = self->ports_.loadArchive(base.exportedFile->path);
    auto transport = self->ports_.transport();
    const network::ClientDiagnosticsUploadReceipt receipt =
        co_await transport->uploadClientDiagnosticsBundle(
            *token, std::move(bytes), QString::fromLatin1(kDiagnosticsArchiveFileName));
    self->publishCurrent(base, DiagnosticsViewStateChange{
                                   .uploadReceipt = receipt,
                                   .isUploading = false,
                                   .uploadDeleted = false,
                                   .clearUploadError = true,
                                   .clearDeleteUploadError = true,
                               });
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  const DiagnosticsMessageCode code = serverCallFailureCode(
      failure, {.sessionExpired = DiagnosticsMessageCode::uploadSessionExpired,
                .refused = DiagnosticsMessageCode::uploadServiceUnavailable,
                .failed = DiagnosticsMessageCode::uploadFailed});
  self->publishCurrent(base, DiagnosticsViewStateChange{.isUploading = false, .uploadError = code});
}

QCoro::Task<void> DiagnosticsViewModel::deleteUploadedBundle() {
  auto self = shared_from_this();
  if (self->deleteInFlight_) co_return;
  const InFlight inFlight(self->deleteInFlight_);
  co_await self->deleteUpload(self->baseState());
}

QCoro::Task<void> DiagnosticsViewModel::deleteUpload(DiagnosticsViewState base) {
  auto self = shared_from_this();
  // Returns without a message when there is nothing to delete: no receipt, a receipt whose server
  // does not support deletion, or an upload already deleted.
  if (base.isDeletingUpload || !base.uploadReceipt || !base.uploadReceipt->deleteSupported ||
      base.uploadDeleted) {
    co_return;
  }
  const DiagnosticsViewStateChange signedOut{
      .deleteUploadError = DiagnosticsMessageCode::deleteSignIn,
      .clearUploadError = true,
  };
  const std::optional<QString> token = co_await self->authenticatedAccessToken(base, signedOut);
  if (!token) co_return;
  self->publish(base, DiagnosticsViewStateChange{
                          .isDeletingUpload = true,
                          .clearUploadError = true,
                          .clearDeleteUploadError = true,
                      });
  std::exception_ptr failure;
  try {
    auto transport = self->ports_.transport();
    co_await transport->deleteClientDiagnosticsBundle(*token, base.uploadReceipt->attachmentId);
    // The receipt stays in the state; uploadDeleted is what makes a repeated call stop at the
    // check above.
    self->publishCurrent(base, DiagnosticsViewStateChange{
                                   .isDeletingUpload = false,
                                   .uploadDeleted = true,
                                   .clearDeleteUploadError = true,
                               });
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  // Only a lost session gets its own message here; other refusals and failures share deleteFailed.
  const DiagnosticsMessageCode code = serverCallFailureCode(
      failure, {.sessionExpired = DiagnosticsMessageCode::deleteSessionExpired,
                .refused = DiagnosticsMessageCode::deleteFailed,
                .failed = DiagnosticsMessageCode::deleteFailed});
  self->publishCurrent(
      base, DiagnosticsViewStateChange{.isDeletingUpload = false, .deleteUploadError = code});
}

QCoro::Task<void> DiagnosticsViewModel::runNetworkCheck() {
  auto self = shared_from_this();
  const auto current = self->value();
  // No separate in-flight flag is needed: nothing suspends between this check and the publish that
  // sets isCheckingNetwork.
  if (!current || current->isCheckingNetwork) co_return;
  self->publish(*current, DiagnosticsViewStateChange{.isCheckingNetwork = true});
  const auto snapshot = self->ports_.currentSnapshot();
  // The check is told the tunnel is active only in the connected phase; a missing snapshot or a
  // phase on the way there counts as inactive.
  const bool active = snapshot && snapshot->phase() == TunnelPhase::connected;
  try {
    const network::NetworkRestrictionReport report = co_await self->ports_.runNetworkCheck(active);
    // The new report makes an earlier export out of date, so the document, file, packet and upload
    // receipt are cleared with it.
    self->publishCurrent(*current, DiagnosticsViewStateChange{
                                       .uploadDeleted = false,
                                       .networkCheck = report,
                                       .isCheckingNetwork = false,
                                       .clearExportedJson = true,
                                       .clearExportedFile = true,
                                       .clearExportedSupportPacketJson = true,
                                       .clearUploadReceipt = true,
                                       .clearUploadError = true,
                                       .clearDeleteUploadError = true,
                                   });
    co_return;
  } catch (...) {
    self->log(QStringLiteral("[DIAGNOSTICS] Network restriction check failed: ") +
              errorTypeName(std::current_exception()));
  }
  // After a failure only the progress flag changes; the previous report and any export remain.
  self->publishCurrent(*current, DiagnosticsViewStateChange{.isCheckingNetwork = false});
}

QCoro::Task<void> DiagnosticsViewModel::applyRecommendedStableMode() {
  auto self = shared_from_this();
  const auto current = self->value();
  if (!current) co_return;
  try {
    // Stored first and shown second, so a failed write leaves the displayed preference as it was.
    co_await self->ports_.storeStablePreference();
    if (!self->mounted()) co_return;
    self->publishCurrent(*current, DiagnosticsViewStateChange{
                                       .protocolPreference = vpn::VpnProtocolPreference::stable});
  } catch (...) {
    self->log(QStringLiteral("[DIAGNOSTICS] Failed to persist Stable mode recommendation: ") +
              errorTypeName(std::current_exception()));
  }
}

// Tries the host refresh, then the bridge's reading, then returns `fallback`, so the caller gets a
// snapshot even when both fail. The attempts follow one another as separate try blocks because C++
// does not allow co_await inside a catch handler.
QCoro::Task<tunnel::TunnelSnapshot> DiagnosticsViewModel::freshSnapshot(
    tunnel::TunnelSnapshot fallback) {
  auto self = shared_from_this();
  try {
    tunnel::TunnelSnapshot refreshed = co_await self->ports_.refreshHostSnapshot();
    co_return refreshed;
  } catch (...) {
  }
  try {
    tunnel::TunnelSnapshot read = co_await self->ports_.bridgeSnapshot();
    co_return read;
  } catch (...) {
  }
  co_return fallback;
}

QCoro::Task<void> DiagnosticsViewModel::repairLocalConnectionState() {
  auto self = shared_from_this();
  const DiagnosticsViewState base = self->baseState();
  // Judged by the snapshot in the published state, not by a new reading from the host.
  if (isLocalConnectionRepairBlocked(base.tunnelSnapshot.phase())) {
    self->publish(base, DiagnosticsViewStateChange{
                            .localRepairError = DiagnosticsMessageCode::repairDisconnectFirst,
                            .clearLocalRepairMessage = true,
                            .clearLocalRepairDetail = true,
                        });
    co_return;
  }
  self->publish(base, DiagnosticsViewStateChange{
                          .isRepairingLocalState = true,
                          .clearLocalRepairMessage = true,
                          .clearLocalRepairDetail = true,
                          .clearLocalRepairError = true,
                      });
  try {
    // This platform has no native repair step: only the caches are cleared.
    for (const auto& clearCache : self->ports_.clearCaches) {
      co_await clearCache();
    }
    if (self->ports_.invalidateUpdateRequirement) self->ports_.invalidateUpdateRequirement();
  } catch (...) {
    self->log(QStringLiteral("[DIAGNOSTICS] Local connection repair failed: ") +
              errorTypeName(std::current_exception()));
    self->publish(base, DiagnosticsViewStateChange{
                            .isRepairingLocalState = false,
                            .localRepairError = DiagnosticsMessageCode::repairFailed,
                            .clearLocalRepairMessage = true,
                            .clearLocalRepairDetail = true,
                        });
    co_return;
  }
  // Success is already settled at this point: if no new snapshot can be had, the one from before
  // the repair is shown again.
  const tunnel::TunnelSnapshot snapshot = co_await self->freshSnapshot(base.tunnelSnapshot);
  // The subscription status goes back to its default, and the earlier export is dropped because it
  // describes the state before the repair.
  self->publish(base, DiagnosticsViewStateChange{
                          .isRepairingLocalState = false,
                          .localRepairMessage = DiagnosticsMessageCode::repairSuccess,
                          .tunnelSnapshot = snapshot,
                          .subscriptionRefresh = subscription::SubscriptionRefreshStatus{},
                          .clearExportedJson = true,
                          .clearExportedFile = true,
                          .clearExportedSupportPacketJson = true,
                          .clearLocalRepairDetail = true,
                          .clearLocalRepairError = true,
                      });
}

}  // namespace qm::client::diagnostics
