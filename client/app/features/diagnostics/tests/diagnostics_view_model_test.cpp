/*
 * Drives the diagnostics view model through its ports, which ViewModelWorld answers from plain
 * fields on a virtual clock. A test sets delays and failures in those fields, lets load() build
 * the first state, starts an action, moves the clock and then compares the state with what the
 * scripted side recorded: uploads, deletions, cache steps and log lines. The ports read the fields
 * when they are called, so a test can change the script between two actions. No time passes unless
 * a test advances the clock, which lets it look at an action halfway and probe timeouts to the
 * millisecond.
 */
#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Code = DiagnosticsMessageCode;

// The byte count serves as a mark: tests give snapshots from different sources different counts
// and can then tell which one reached the state.
tunnel::TunnelSnapshot snapshotIn(tunnel::TunnelPhase phase, std::int64_t bytesUp = 0) {
  return tunnel::TunnelSnapshot(tunnel::TunnelSnapshot::Fields{.phase = phase, .bytesUp = bytesUp});
}

// The snapshot, or the failure when one is set, as an already finished read.
QCoro::Task<tunnel::TunnelSnapshot> snapshotOrFailure(std::exception_ptr failure,
                                                      tunnel::TunnelSnapshot snapshot) {
  // Thrown inside the coroutine, so the task carries the exception to whoever awaits it, and the
  // call itself does not throw.
  if (failure) std::rethrow_exception(failure);
  co_return snapshot;
}

// The backend's diagnostics endpoints: each call takes a second, then
// answers with its scripted outcome. Archives the backend client refuses
// (empty or above 10485760 bytes) fail before anything is sent, as there.
struct FakeTransport final : network::ClientDiagnosticsTransport {
  // ViewModelWorld's constructor fills this in. Both calls dereference it, so it must be set
  // before the first one.
  Scheduler* clock = nullptr;
  std::exception_ptr uploadFailure;
  std::exception_ptr deleteFailure;
  bool deleteSupported = true;
  // A receipt as the backend sent it, read by the client's own reader.
  std::optional<json> receiptJson;
  // Archives that passed the size check, recorded before the wait, so an upload that fails later
  // still counts as sent.
  std::vector<QByteArray> uploads;
  QStringList deletes;

  QCoro::Task<network::ClientDiagnosticsUploadReceipt> uploadClientDiagnosticsBundle(
      QString, QByteArray archive, QString fileName) override {
    // Comes before the recording, so a refused archive leaves the list of uploads empty.
    if (archive.isEmpty() || archive.size() > kMaxDiagnosticsZipBytes) {
      throw FormatException(QStringLiteral("Client diagnostics archive is invalid"));
    }
    EXPECT_EQ(fileName, QStringLiteral("quellmark-diagnostics.zip"));
    uploads.push_back(archive);
    co_await sleepFor(*clock, 1s);
    // Thrown after the wait, as a backend's answer would arrive. A set failure takes precedence
    // over a scripted receipt.
    if (uploadFailure) std::rethrow_exception(uploadFailure);
    if (receiptJson) co_return network::ClientDiagnosticsUploadReceipt::fromJson(*receiptJson);
    network::ClientDiagnosticsUploadReceipt receipt;
    receipt.attachmentId = QStringLiteral("att-1");
    receipt.ticketId = QStringLiteral("ticket-1");
    receipt.retentionDays = 30;
    receipt.deleteSupported = deleteSupported;
    co_return receipt;
  }
  QCoro::Task<network::ClientDiagnosticsDeleteReceipt> deleteClientDiagnosticsBundle(
      QString, QString attachmentId) override {
    // Recorded before the outcome is known, so the tests count attempts and not successes.
    deletes << attachmentId;
    co_await sleepFor(*clock, 1s);
    if (deleteFailure) std::rethrow_exception(deleteFailure);
    co_return network::ClientDiagnosticsDeleteReceipt{};
  }
};

// The view model over scripted host, backend and repositories on virtual time.
struct ViewModelWorld {
  // Declared first and therefore destroyed last: the transport and the ports keep its address.
  VirtualScheduler clock;
  // Answers both snapshot ports. When it is empty, the current snapshot is reported as absent,
  // while the first snapshot falls back to the default idle one.
  std::optional<tunnel::TunnelSnapshot> snapshot = snapshotIn(tunnel::TunnelPhase::idle);
  std::chrono::milliseconds firstSnapshotDelay{0};
  QString hostExport = QStringLiteral(R"({"engine":"ok"})");
  QByteArray archive = QByteArray(2048, 'z');
  std::optional<QString> token = QStringLiteral("token-1");
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::exception_ptr checkFailure;
  // The tunnel flag passed to each network check, in call order.
  std::vector<bool> checkTunnelActive;
  std::exception_ptr stableFailure;
  // This read and the bridge read below fail unless a test clears them, so by default a repair
  // finds no new snapshot and has to keep the one it had.
  std::exception_ptr refreshFailure = std::make_exception_ptr(StateError(QStringLiteral("r")));
  std::exception_ptr bridgeFailure = std::make_exception_ptr(StateError(QStringLiteral("b")));
  // Index into clearCaches, 0 to 3, of the cache whose clearing fails.
  std::optional<int> failingCache;
  // The live notification status's read fails with this; the status the
  // connection coordinator kept from its last permission check.
  std::exception_ptr notificationFailure;
  std::optional<vpn::ForegroundNotificationPermissionStatus> keptNotification;
  // The archive writer's refusal code, none: it writes the archive.
  std::optional<QString> writerRefusal;
  std::chrono::milliseconds exportDelay{100};
  // Multiplied by the number of the load, so with a delay of 1 s the second load takes 2 s and the
  // third 3 s.
  std::chrono::milliseconds settingsDelay{0};
  int settingsLoads = 0;
  bool consentPosts = false;
  // Names of the cleared caches and the update invalidation, in the order they were asked for.
  QStringList steps;
  QStringList logs;
  // The view model's listener, through which a test pushes snapshots. It is empty before the view
  // model subscribes and again after it cancels.
  std::function<void(const tunnel::TunnelSnapshot&)> onSnapshot;
  std::shared_ptr<DiagnosticsViewModel> vm;
  std::unique_ptr<ProviderContainer> container;

  ViewModelWorld() {
    // The ports capture the address of this world, so it has to stay where it was built.
    transport->clock = &clock;
    vm = std::make_shared<DiagnosticsViewModel>(ports());
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        diagnosticsViewModelProvider.overrideWithValue(std::shared_ptr<DiagnosticsActions>(vm))});
  }
  // Disposes the container while the clock, the view model and the scripted fields still exist,
  // since cancelling the snapshot listener writes to one of them.
  ~ViewModelWorld() { container->dispose(); }

  QCoro::Task<void> clearCache(int index, QString name) {
    // Recorded before the wait and the failure, so a cache that fails to clear still shows up in
    // the steps.
    steps << name;
    co_await sleepFor(clock, 10ms);
    if (failingCache == index) throw StateError(QStringLiteral("cache"));
  }

  // Each load answers with its own number in the LAN flag's place: odd
  // loads allow LAN access, even ones do not.
  QCoro::Task<settings::SettingsSnapshot> loadSettings() {
    // The number is taken before the wait, so it reflects the order in which loads started, not
    // the order in which they ended.
    const int load = ++settingsLoads;
    co_await sleepFor(clock, settingsDelay * load);
    settings::SettingsSnapshot s;
    s.allowLanAccess = load % 2 == 1;
    co_return s;
  }
  static vpn::ForegroundNotificationPermissionStatus liveNotification() {
    vpn::ForegroundNotificationPermissionStatus live;
    live.checked = true;
    // Makes the live status differ in its JSON text from the default and from the kept statuses,
    // which the fallback test compares as text.
    live.supported = false;
    return live;
  }
  QCoro::Task<vpn::ForegroundNotificationPermissionStatus> readNotification() {
    co_await sleepFor(clock, 1ms);
    if (notificationFailure) std::rethrow_exception(notificationFailure);
    co_return liveNotification();
  }
  QCoro::Task<tunnel::TunnelSnapshot> firstSnapshot() {
    co_await sleepFor(clock, firstSnapshotDelay);
    co_return snapshot.value_or(vpn::defaultIdleSnapshot());
  }
  QCoro::Task<QString> exportHost() {
    co_await sleepFor(clock, exportDelay);
    QString copy = hostExport;
    co_return copy;
  }
  QCoro::Task<network::NetworkRestrictionReport> runCheck() {
    co_await sleepFor(clock, 2s);
    if (checkFailure) std::rethrow_exception(checkFailure);
    co_return network::NetworkRestrictionReport{};
  }

  QCoro::Task<void> storeStable() {
    // The failure comes only after a wait, so a view model that showed the new mode before storing
    // had finished would be caught.
    co_await sleepFor(clock, 50ms);
    if (stableFailure) std::rethrow_exception(stableFailure);
  }

  // Connects each port to the fields above. The lambdas capture the world and not its values,
  // apart from those with a fixed answer.
  DiagnosticsViewModelPorts ports() {
    DiagnosticsViewModelPorts p;
    p.scheduler = &clock;
    p.loadSettings = [this] { return loadSettings(); };
    p.readProtocolPreference = []() -> QCoro::Task<vpn::VpnProtocolPreference> {
      co_return vpn::VpnProtocolPreference::automatic;
    };
    p.readNotificationStatus = [this] { return readNotification(); };
    p.lastNotificationStatus = [this] { return keptNotification; };
    p.currentSnapshot = [this] { return snapshot; };
    p.firstSnapshot = [this] { return firstSnapshot(); };
    // Hands back the cancel function, which drops the listener; a snapshot pushed after that would
    // call an empty function.
    p.listenSnapshots = [this](std::function<void(const tunnel::TunnelSnapshot&)> f) {
      onSnapshot = std::move(f);
      return std::function<void()>([this] { onSnapshot = {}; });
    };
    p.subscriptionRefresh = [] {
      subscription::SubscriptionRefreshStatus s;
      s.checked = true;
      return s;
    };
    p.controllerReadings = [] { return DiagnosticsControllerReadings{}; };
    p.exportHostDiagnostics = [this] { return exportHost(); };
    // The sources of the document answer with defaults, because these tests look at outcomes and
    // not at the document's contents.
    p.documentSources = [this] {
      auto s = std::make_shared<DiagnosticsDocumentSources>();
      s->scheduler = &clock;
      s->buildInfo = [] { return DiagnosticsBuildInfo{}; };
      s->currentUpdateState = [] { return std::optional(settings::UpdateRequirementState{}); };
      s->transitionProof = [] { return shell::DesktopTransitionNotificationsProof{}; };
      s->subscriptionRefresh = [] { return subscription::SubscriptionRefreshStatus{}; };
      s->controllerReadings = [] { return DiagnosticsControllerReadings{}; };
      s->notificationStatus = []() -> QCoro::Task<vpn::ForegroundNotificationPermissionStatus> {
        co_return {};
      };
      s->routingAssets = [] { return std::optional<std::pair<json, json>>(); };
      // Kept apart from the counted loadSettings(), so building a document does not change the
      // load numbers that the refresh test relies on.
      s->loadSettings = []() -> QCoro::Task<settings::SettingsSnapshot> { co_return {}; };
      s->currentSnapshot = [] { return vpn::defaultIdleSnapshot(); };
      s->restoreSelection = []() -> QCoro::Task<catalog::VpnSelection> { co_return {}; };
      return s;
    };
    // Throws straight from the call when a refusal is set. Otherwise it names a file without
    // creating one, which is enough because loadArchive ignores the path and returns the scripted
    // bytes.
    p.writeBundle = [this](const QString&, const SupportPacketIntake&) {
      if (writerRefusal) throw DiagnosticsFileExportException(*writerRefusal);
      return DiagnosticsExportFile{QStringLiteral("/tmp/none/quellmark-diagnostics.zip"),
                                   QStringLiteral("quellmark-diagnostics.zip"),
                                   QStringLiteral(R"({"support_tag":"QM-X"})")};
    };
    p.accessToken = [this] { return testing::readyTask(token); };
    p.loadArchive = [this](const QString&) { return archive; };
    p.transport = [this] {
      return std::shared_ptr<network::ClientDiagnosticsTransport>(transport);
    };
    p.postNetworkDiagnosis = [](QString, json) -> QCoro::Task<void> { co_return; };
    p.runNetworkCheck = [this](bool active) {
      checkTunnelActive.push_back(active);
      return runCheck();
    };
    p.storeStablePreference = [this] { return storeStable(); };
    // The position in this list is the order in which a repair clears the caches, and the index
    // that failingCache names.
    p.clearCaches = {
        [this] { return clearCache(0, QStringLiteral("subscription")); },
        [this] { return clearCache(1, QStringLiteral("update_manifest")); },
        [this] { return clearCache(2, QStringLiteral("catalog")); },
        [this] { return clearCache(3, QStringLiteral("routing_assets")); },
    };
    p.invalidateUpdateRequirement = [this] { steps << QStringLiteral("invalidate_update"); };
    // Marked with 7 bytes, while the bridge read below carries 9, so the state shows which of the
    // two a repair used.
    p.refreshHostSnapshot = [this] {
      return snapshotOrFailure(refreshFailure, snapshotIn(tunnel::TunnelPhase::idle, 7));
    };
    p.bridgeSnapshot = [this] {
      return snapshotOrFailure(bridgeFailure, snapshotIn(tunnel::TunnelPhase::idle, 9));
    };
    p.log = [this](const QString& line) { logs << line; };
    return p;
  }

  // Builds the first state.
  void load() {
    // Wrapping the future starts the build; the clock step then gives the notification read its 1
    // ms. A test with a settings delay above 10 ms must not call this, as the first state would
    // not be ready.
    auto first = SharedResult<DiagnosticsViewState>::fromTask(
        container->future(diagnosticsViewStateProvider));
    clock.advance(10ms);
    ASSERT_TRUE(first.isCompleted());
  }

  DiagnosticsViewState state() {
    const auto value = container->read(diagnosticsViewStateProvider);
    EXPECT_TRUE(value.hasValue());
    return value.hasValue() ? *value.valueOrNull() : DiagnosticsViewState{};
  }

  // Runs an action to its end on virtual time.
  void run(QCoro::Task<void> action, std::chrono::milliseconds budget = 30s) {
    // The whole budget passes even when the action ends sooner, so each run with the default moves
    // the clock 30 s. The assertion ends only this helper, and the calling test goes on after a
    // failure.
    auto done = SharedResult<void>::fromTask(std::move(action));
    clock.advance(budget);
    ASSERT_TRUE(done.isCompleted());
  }

  SupportPacketIntake intake() {
    return SupportPacketIntake(SupportIssueType::connection, std::nullopt, std::nullopt, {}, {});
  }

  // Uploads need a finished export, so tests call this before uploading.
  void exportReport() { run(vm->assembleBundle(intake())); }
};

// The order of preference is the live status, then the one the coordinator kept, then the default.
// Each row checks it at load and again after a refresh.
TEST(DiagnosticsViewModelTest, TheNotificationStatusFallsBackToTheOneTheCoordinatorKept) {
  vpn::ForegroundNotificationPermissionStatus kept;
  kept.checked = true;
  kept.granted = false;
  kept.failureCode = QStringLiteral("denied");
  // Differs from the first kept status in granted and failureCode, so the text after a refresh
  // shows whether the kept status was read again or remembered from the load.
  vpn::ForegroundNotificationPermissionStatus later = kept;
  later.granted = true;
  later.failureCode.reset();
  const auto failure = std::make_exception_ptr(StateError(QStringLiteral("no requester")));
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<vpn::ForegroundNotificationPermissionStatus> kept;
    std::optional<vpn::ForegroundNotificationPermissionStatus> keptLater;
    QString atLoad;
    QString afterRefresh;
  };
  const QString live = ViewModelWorld::liveNotification().toJsonText();
  const QString none = vpn::ForegroundNotificationPermissionStatus{}.toJsonText();
  const Case cases[] = {
      {"the live status wins", nullptr, kept, later, live, live},
      {"the kept one when the live read fails", failure, kept, later, kept.toJsonText(),
       later.toJsonText()},
      {"the default before the coordinator kept one", failure, std::nullopt, later, none,
       later.toJsonText()},
  };
  for (const Case& c : cases) {
    ViewModelWorld w;
    w.notificationFailure = c.failure;
    w.keptNotification = c.kept;
    w.load();
    EXPECT_EQ(w.state().foregroundNotificationPermission.toJsonText().toStdString(),
              c.atLoad.toStdString())
        << c.name;
    // The coordinator learns a newer status between load and refresh. In the first row this must
    // change nothing, because the live read still succeeds.
    w.keptNotification = c.keptLater;
    w.run(w.vm->refreshSystemStatus());
    EXPECT_EQ(w.state().foregroundNotificationPermission.toJsonText().toStdString(),
              c.afterRefresh.toStdString())
        << c.name;
  }
}

// No export has run, so the upload must stop with uploadNeedsReport before it reaches the
// transport.
TEST(DiagnosticsViewModelTest, UploadWithoutAReportAsksForOneAndSendsNothing) {
  ViewModelWorld w;
  w.load();
  w.run(w.vm->uploadBundle());
  EXPECT_EQ(w.state().uploadError, Code::uploadNeedsReport);
  EXPECT_TRUE(w.transport->uploads.empty());
}

TEST(DiagnosticsViewModelTest, UploadFailuresMapToTheirCodes) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    qsizetype archiveBytes;
    std::optional<Code> code;
  };
  // 401 and 403 share one code and a 500 has its own, while a socket error and the transport's own
  // refusal of an oversized archive both end in the general uploadFailed.
  const Case cases[] = {
      {"accepted", nullptr, 2048, std::nullopt},
      {"401", std::make_exception_ptr(network::ControlPlaneException(401, {})), 2048,
       Code::uploadSessionExpired},
      {"403", std::make_exception_ptr(network::ControlPlaneException(403, {})), 2048,
       Code::uploadSessionExpired},
      {"500", std::make_exception_ptr(network::ControlPlaneException(500, {})), 2048,
       Code::uploadServiceUnavailable},
      {"socket error", std::make_exception_ptr(SocketException(QStringLiteral("reset"))), 2048,
       Code::uploadFailed},
      {"archive over the limit", nullptr, kMaxDiagnosticsZipBytes + 1, Code::uploadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    w.transport->uploadFailure = c.failure;
    w.archive = QByteArray(c.archiveBytes, 'z');
    w.load();
    w.exportReport();
    // Without an exported file the upload would end in uploadNeedsReport, and the row would not
    // test its failure.
    ASSERT_TRUE(w.state().exportedFile.has_value());
    w.run(w.vm->uploadBundle());
    const DiagnosticsViewState s = w.state();
    EXPECT_FALSE(s.isUploading);
    EXPECT_EQ(s.uploadError, c.code);
    // Receipt and error exclude each other: exactly one of them is present after an upload.
    EXPECT_EQ(s.uploadReceipt.has_value(), !c.code.has_value());
    // The oversized archive is refused before it is recorded, so it counts 0; the other rows count
    // 1 even when the backend's answer is a failure.
    EXPECT_EQ(w.transport->uploads.size(), c.archiveBytes > kMaxDiagnosticsZipBytes ? 0u : 1u);
  }
}

TEST(DiagnosticsViewModelTest, SecondUploadWhileOneRunsSendsNothing) {
  ViewModelWorld w;
  w.load();
  w.exportReport();
  // Wrapping the task starts it, and it then waits in the transport's one-second sleep, still
  // marked as uploading, when the second call comes.
  auto first = SharedResult<void>::fromTask(w.vm->uploadBundle());
  auto second = SharedResult<void>::fromTask(w.vm->uploadBundle());
  // Checked before the clock moves: the second call must return at once and not queue behind the
  // first.
  EXPECT_TRUE(second.isCompleted());
  w.clock.advance(5s);
  EXPECT_TRUE(first.isCompleted());
  EXPECT_EQ(w.transport->uploads.size(), 1u);
}

TEST(DiagnosticsViewModelTest, DeleteRunsOnlyForADeletableReceiptNotYetDeleted) {
  struct Case {
    const char* name;
    bool deleteSupported;
    int deleteCalls;
    std::size_t expectedDeletes;
  };
  // In the last row deletion is asked for twice but sent once, since the first success sets
  // uploadDeleted.
  const Case cases[] = {
      {"deletable", true, 1, 1},
      {"not supported", false, 1, 0},
      {"already deleted", true, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    w.transport->deleteSupported = c.deleteSupported;
    w.load();
    w.exportReport();
    w.run(w.vm->uploadBundle());
    for (int i = 0; i < c.deleteCalls; ++i) w.run(w.vm->deleteUploadedBundle());
    EXPECT_EQ(w.transport->deletes.size(), c.expectedDeletes);
    EXPECT_EQ(w.state().uploadDeleted, c.expectedDeletes == 1);
    // Deleting the upload keeps its receipt, so the state still knows what was deleted.
    EXPECT_TRUE(w.state().uploadReceipt.has_value());
  }
}

// The development backend's queued receipt that offers no deletion.
TEST(DiagnosticsViewModelTest, QueuedReceiptWithoutDeleteSupportOffersNoDelete) {
  // Reads the reply from the development backend's own script, so this test follows that file if
  // its receipt changes.
  QFile file(QString::fromUtf8(QM_SOURCE_DIR) +
             QStringLiteral("/testdata/dev_backend/support_bundle_no_delete.json"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const json script = json::parse(file.readAll().toStdString());
  ViewModelWorld w;
  // The transport passes this body through the client's fromJson reader, so the missing delete
  // support is parsed and not set by hand.
  w.transport->receiptJson = script["replies"][0]["json"];
  w.load();
  w.exportReport();
  w.run(w.vm->uploadBundle());
  ASSERT_TRUE(w.state().uploadReceipt.has_value());
  EXPECT_FALSE(w.state().uploadReceipt->deleteSupported);
  // The tag comes from the script; the transport's built-in receipt sets none, so this proves
  // which receipt was used.
  EXPECT_EQ(w.state().uploadReceipt->supportTag, QStringLiteral("DEV-KEPT"));
  w.run(w.vm->deleteUploadedBundle());
  EXPECT_TRUE(w.transport->deletes.isEmpty());
  EXPECT_FALSE(w.state().uploadDeleted);
}

TEST(DiagnosticsViewModelTest, FinishedNetworkCheckRetiresTheReportAndItsUpload) {
  ViewModelWorld w;
  w.load();
  w.exportReport();
  w.run(w.vm->uploadBundle());
  // Makes sure there is something to retire, or the empty fields checked below would prove
  // nothing.
  ASSERT_TRUE(w.state().uploadReceipt.has_value());
  w.run(w.vm->runNetworkCheck());
  const DiagnosticsViewState s = w.state();
  EXPECT_TRUE(s.networkCheck.has_value());
  EXPECT_FALSE(s.isCheckingNetwork);
  EXPECT_FALSE(s.exportedJson.has_value());
  EXPECT_FALSE(s.exportedFile.has_value());
  EXPECT_FALSE(s.exportedSupportPacketJson.has_value());
  EXPECT_FALSE(s.uploadReceipt.has_value());
  EXPECT_FALSE(s.uploadError.has_value());

  // A failed check keeps the earlier report.
  w.checkFailure = std::make_exception_ptr(SocketException(QStringLiteral("x")));
  // The check fails after its two seconds. The result of the first check has to remain, and the
  // busy flag has to be cleared on this path too.
  w.run(w.vm->runNetworkCheck());
  EXPECT_TRUE(w.state().networkCheck.has_value());
  EXPECT_FALSE(w.state().isCheckingNetwork);
}

TEST(DiagnosticsViewModelTest, OnlyAConnectedTunnelCountsAsActiveForTheCheck) {
  struct Case {
    const char* name;
    tunnel::TunnelPhase phase;
    bool active;
  };
  // A degraded tunnel counts as not active, the same as an idle one.
  const Case cases[] = {
      {"connected", tunnel::TunnelPhase::connected, true},
      {"degraded", tunnel::TunnelPhase::degraded, false},
      {"idle", tunnel::TunnelPhase::idle, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    w.snapshot = snapshotIn(c.phase);
    w.load();
    w.run(w.vm->runNetworkCheck());
    // Compares the whole list, so it also shows that the check ran exactly once. The braces make a
    // list of one element, not a vector of a given size.
    EXPECT_EQ(w.checkTunnelActive, std::vector<bool>{c.active});
  }
}

TEST(DiagnosticsViewModelTest, StableModeIsShownOnlyOnceStored) {
  struct Case {
    const char* name;
    bool fails;
    vpn::VpnProtocolPreference shown;
  };
  const Case cases[] = {
      {"stored", false, vpn::VpnProtocolPreference::stable},
      {"storing failed", true, vpn::VpnProtocolPreference::automatic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    // The message text "vault" must not reach the log: the expected line below ends with the type
    // name StateError.
    if (c.fails) w.stableFailure = std::make_exception_ptr(StateError(QStringLiteral("vault")));
    w.load();
    w.run(w.vm->applyRecommendedStableMode());
    // The protocol preference port answers automatic, so that value in the failing row means the
    // state was left as loaded.
    EXPECT_EQ(w.state().protocolPreference, c.shown);
    // contains() on a string list compares whole entries, so the log line has to match exactly.
    EXPECT_EQ(w.logs.contains(QStringLiteral(
                  "[DIAGNOSTICS] Failed to persist Stable mode recommendation: StateError")),
              c.fails);
  }
}

TEST(DiagnosticsViewModelTest, RepairFollowsThePhaseAndClearsTheCachesInOrder) {
  struct Case {
    const char* name;
    tunnel::TunnelPhase phase;
    std::optional<int> failingCache;
    QStringList steps;
    std::optional<Code> message;
    std::optional<Code> error;
  };
  // The update requirement is invalidated last, after the four caches have been cleared.
  const QStringList all = {QStringLiteral("subscription"), QStringLiteral("update_manifest"),
                           QStringLiteral("catalog"), QStringLiteral("routing_assets"),
                           QStringLiteral("invalidate_update")};
  // A degraded tunnel has to be disconnected first, so nothing is touched. An error phase allows
  // the repair. When cache 2 fails, the routing assets and the invalidation after it are skipped,
  // and what was cleared before it stays cleared.
  const Case cases[] = {
      {"degraded",
       tunnel::TunnelPhase::degraded,
       std::nullopt,
       {},
       std::nullopt,
       Code::repairDisconnectFirst},
      {"error", tunnel::TunnelPhase::error, std::nullopt, all, Code::repairSuccess, std::nullopt},
      {"catalog cache fails",
       tunnel::TunnelPhase::error,
       2,
       {QStringLiteral("subscription"), QStringLiteral("update_manifest"),
        QStringLiteral("catalog")},
       std::nullopt,
       Code::repairFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    w.snapshot = snapshotIn(c.phase, 3);
    w.failingCache = c.failingCache;
    w.load();
    // The export gives the repair a report to retire, so both outcomes can be seen: gone after
    // success, kept after a refusal or failure.
    w.exportReport();
    w.run(w.vm->repairLocalConnectionState());
    const DiagnosticsViewState s = w.state();
    EXPECT_EQ(w.steps, c.steps);
    EXPECT_EQ(s.localRepairMessage, c.message);
    EXPECT_EQ(s.localRepairError, c.error);
    EXPECT_FALSE(s.isRepairingLocalState);
    // Only a finished repair retires the report.
    EXPECT_EQ(s.exportedJson.has_value(), c.message != Code::repairSuccess);
    if (c.message == Code::repairSuccess) {
      // The port answers with checked set, so false here means the repair reset the subscription's
      // status.
      EXPECT_FALSE(s.subscriptionRefresh.checked);
      // Both snapshot reads failed: the earlier snapshot stays.
      EXPECT_EQ(s.tunnelSnapshot, snapshotIn(c.phase, 3));
    }
  }
}

TEST(DiagnosticsViewModelTest, RepairTakesTheFreshestSnapshotItCanRead) {
  struct Case {
    const char* name;
    bool refreshFails;
    std::int64_t bytesUp;
  };
  // In the first row both reads succeed and 7 wins, so the controller's refresh is preferred. In
  // the second it fails, and the bridge's 9 is taken.
  const Case cases[] = {{"controller refresh", false, 7}, {"bridge read", true, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    if (!c.refreshFails) w.refreshFailure = nullptr;
    w.bridgeFailure = nullptr;
    w.load();
    w.run(w.vm->repairLocalConnectionState());
    EXPECT_EQ(w.state().tunnelSnapshot.bytesUp(), c.bytesUp);
  }
}

TEST(DiagnosticsViewModelTest, ExportBoundsAndOutcomes) {
  struct Case {
    const char* name;
    std::chrono::milliseconds firstSnapshotDelay;
    std::chrono::milliseconds exportDelay;
    std::optional<QString> writerRefusal;
    std::optional<Code> error;
    bool document;
    bool archive;
  };
  // The first snapshot has 5 s and the host export has 10 s, each on its own: the first row takes
  // 4.9 + 9.9 = 14.8 s in total and still succeeds. Of the writer's refusals, an unredacted secret
  // withholds the document and reports an error, while the size refusal leaves the document
  // without an archive and sets no error.
  const Case cases[] = {
      {"exported", 4900ms, 9900ms, std::nullopt, std::nullopt, true, true},
      {"first snapshot after 5 s", 5001ms, 0ms, std::nullopt, Code::exportTimeout, false, false},
      {"host export after 10 s", 0ms, 10001ms, std::nullopt, Code::exportTimeout, false, false},
      {"secret left in the document", 0ms, 0ms,
       QStringLiteral("diagnostics_secret_field_not_redacted"), Code::sensitiveFieldError, false,
       false},
      {"other archive refusal", 0ms, 0ms, QStringLiteral("diagnostics_json_too_large"),
       std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewModelWorld w;
    w.firstSnapshotDelay = c.firstSnapshotDelay;
    w.exportDelay = c.exportDelay;
    w.writerRefusal = c.writerRefusal;
    w.load();
    auto done = SharedResult<void>::fromTask(w.vm->assembleBundle(w.intake()));
    // Read before the clock moves, so the busy flag must be set as soon as the export starts.
    EXPECT_TRUE(w.state().isExporting);
    // Well beyond both limits, so a timed-out export has ended too.
    w.clock.advance(30s);
    ASSERT_TRUE(done.isCompleted());
    const DiagnosticsViewState s = w.state();
    EXPECT_FALSE(s.isExporting);
    EXPECT_EQ(s.exportError, c.error);
    EXPECT_EQ(s.exportedJson.has_value(), c.document);
    EXPECT_EQ(s.exportedFile.has_value(), c.archive);
    EXPECT_EQ(s.exportedSupportPacketJson.has_value(), c.archive);
    // Having the document is not enough for an upload: without an archive the answer is the same
    // as before an export.
    if (c.document && !c.archive) {
      w.run(w.vm->uploadBundle());
      EXPECT_EQ(w.state().uploadError, Code::uploadNeedsReport);
    }
  }
}

TEST(DiagnosticsViewModelTest, ANewerRefreshWinsOverAnOlderOneStillLoading) {
  ViewModelWorld w;
  // This is load 1, which ends without a wait because the delay is set only afterwards. Being odd,
  // it leaves LAN access allowed.
  w.load();
  // Load 2 (LAN allowed: no, even) waits 2 s, load 3 (odd: yes) 3 s.
  w.settingsDelay = 1s;
  auto older = SharedResult<void>::fromTask(w.vm->refreshSystemStatus());
  auto newer = SharedResult<void>::fromTask(w.vm->refreshSystemStatus());
  // Falls between the two ends, 2 s for the older load and 3 s for the newer. Had load 2 been
  // applied, LAN access would now read false.
  w.clock.advance(2500ms);
  ASSERT_TRUE(older.isCompleted());
  // The older refresh's result was dropped: the first state's settings stay.
  EXPECT_TRUE(w.state().settings.allowLanAccess);
  // The clock now stands at 3.5 s, past the end of load 3.
  w.clock.advance(1s);
  ASSERT_TRUE(newer.isCompleted());
  EXPECT_TRUE(w.state().settings.allowLanAccess);
  // One load at start and one for each refresh: the older refresh did load its settings, and its
  // result was dropped afterwards.
  EXPECT_EQ(w.settingsLoads, 3);
}

TEST(DiagnosticsViewModelTest, SnapshotsBeforeTheFirstStateCreateNone) {
  ViewModelWorld w;
  w.settingsDelay = 1s;
  auto first = SharedResult<DiagnosticsViewState>::fromTask(
      w.container->future(diagnosticsViewStateProvider));
  // The view model subscribes as soon as the first state is asked for, while its settings load
  // still has a second to wait.
  ASSERT_TRUE(w.onSnapshot);
  w.onSnapshot(snapshotIn(tunnel::TunnelPhase::connected, 5));
  // The pushed snapshot must not finish the build early with a state that has no settings yet.
  EXPECT_TRUE(w.container->read(diagnosticsViewStateProvider).isLoading());
  w.clock.advance(2s);
  ASSERT_TRUE(first.isCompleted());
  // The first state takes its phase from the scripted idle snapshot; the connected one pushed
  // during the build is not replayed.
  EXPECT_EQ(w.state().tunnelSnapshot.phase(), tunnel::TunnelPhase::idle);
  // Once there is a state, each snapshot replaces the tunnel's part of it.
  w.onSnapshot(snapshotIn(tunnel::TunnelPhase::connected, 5));
  EXPECT_EQ(w.state().tunnelSnapshot.phase(), tunnel::TunnelPhase::connected);
}

}  // namespace
}  // namespace qm::client::diagnostics
