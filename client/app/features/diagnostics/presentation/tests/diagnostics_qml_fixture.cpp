#include "client/app/features/diagnostics/presentation/tests/diagnostics_qml_fixture.hpp"

#include <QQmlEngine>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/errors.hpp"
#include "client/core/provider.hpp"

namespace qm::client::diagnostics::testing {

// Writes down each action's name in call order and finishes at once. No action touches the view
// state, so a test that expects the screen to move on after a tap has to publish() the next state
// itself. QCoro tasks start eagerly, so the entry is already in the list when the call returns.
class RecordingDiagnosticsActions final : public DiagnosticsActions {
 public:
  QStringList calls;
  QCoro::Task<void> refreshSystemStatus() override {
    calls << QStringLiteral("refreshSystemStatus");
    co_return;
  }
  // Only the number of requested attachments is kept from the intake: two attachments give
  // "assembleBundle:2", none gives "assembleBundle:0".
  QCoro::Task<void> assembleBundle(SupportPacketIntake intake) override {
    calls << QStringLiteral("assembleBundle:%1").arg(intake.requestedAttachments().size());
    co_return;
  }
  QCoro::Task<void> uploadBundle() override {
    calls << QStringLiteral("uploadBundle");
    co_return;
  }
  QCoro::Task<void> deleteUploadedBundle() override {
    calls << QStringLiteral("deleteUploadedBundle");
    co_return;
  }
  QCoro::Task<void> runNetworkCheck() override {
    calls << QStringLiteral("runNetworkCheck");
    co_return;
  }
  QCoro::Task<void> applyRecommendedStableMode() override {
    calls << QStringLiteral("applyRecommendedStableMode");
    co_return;
  }
  QCoro::Task<void> repairLocalConnectionState() override {
    calls << QStringLiteral("repairLocalConnectionState");
    co_return;
  }
};

class FixtureClipboard final : public platform::Clipboard {
 public:
  // Stays empty until something is copied, which keeps "never written" apart from "written as
  // empty text" for callers of text().
  std::optional<QString> value;
  bool refuses = false;
  std::optional<QString> text() override { return value; }
  void setText(const QString& text) override {
    // Throws before the assignment, so a refused copy leaves the earlier value in place.
    if (refuses) throw StateError(QStringLiteral("clipboard refused"));
    value = text;
  }
};

namespace {

class FixtureLauncher final : public platform::UrlLauncher {
 public:
  // Both pointers are shared with the fixture: the answer can be changed after the launcher was
  // handed to the container, and the count can be read from outside it.
  FixtureLauncher(std::shared_ptr<bool> opens, std::shared_ptr<int> launches)
      : opens_(std::move(opens)), launches_(std::move(launches)) {}
  bool launch(const QUrl&) override {
    // Counted before the answer is given, so a launch that reports failure still counts as an
    // attempt. The address itself is not kept.
    ++*launches_;
    return *opens_;
  }

 private:
  std::shared_ptr<bool> opens_;
  std::shared_ptr<int> launches_;
};

tunnel_api::TunnelPhase phaseNamed(const QString& name) {
  using tunnel_api::TunnelPhase;
  static const std::pair<const char*, TunnelPhase> phases[] = {
      {"idle", TunnelPhase::idle},
      {"permission_required", TunnelPhase::permissionRequired},
      {"handshaking", TunnelPhase::handshaking},
      {"connected", TunnelPhase::connected},
      {"degraded", TunnelPhase::degraded},
      {"blocked", TunnelPhase::blocked},
      {"error", TunnelPhase::error},
  };
  for (const auto& [text, phase] : phases) {
    if (name == QLatin1String(text)) return phase;
  }
  // An unknown name ends up here, and so does a missing "phase" option, which arrives as empty
  // text.
  return TunnelPhase::idle;
}

network::NetworkCheckResult resultNamed(const QString& name) {
  using network::NetworkCheckOutcome;
  network::NetworkCheckResult result;
  if (name == u"ok") {
    result.outcome = NetworkCheckOutcome::ok;
  } else if (name == u"restricted") {
    result.outcome = NetworkCheckOutcome::restricted;
  } else if (name == u"unreachable") {
    result.outcome = NetworkCheckOutcome::unreachable;
  } else {
    // Any other word gives inconclusive, so a misspelt outcome in a test shows up as that result
    // and not as a failure.
    result.outcome = NetworkCheckOutcome::inconclusive;
  }
  return result;
}

// Finds a code by comparing the name with that of each enum value from 0 to repairFailed. The walk
// needs values without gaps, and a code numbered above repairFailed would not be found. An
// unmatched name gives nullopt.
std::optional<DiagnosticsMessageCode> codeNamed(const QString& name) {
  for (int i = 0; i <= static_cast<int>(DiagnosticsMessageCode::repairFailed); ++i) {
    const auto code = static_cast<DiagnosticsMessageCode>(i);
    if (diagnosticsMessageCodeName(code) == name) return code;
  }
  return std::nullopt;
}

// Translates the option map into a view state, starting from a default one each time. Options left
// out therefore fall back to their defaults and are not carried over from an earlier call.
DiagnosticsViewState stateOf(const QVariantMap& o) {
  DiagnosticsViewState s;
  s.tunnelSnapshot = tunnel::TunnelSnapshot(tunnel::TunnelSnapshot::Fields{
      .phase = phaseNamed(o.value(QStringLiteral("phase")).toString())});
  if (o.value(QStringLiteral("report")).toBool()) {
    // The line entry is repeated 60 times to make a long report: with three lines before and two
    // after, the text is 65 lines.
    s.exportedJson =
        QStringLiteral("{\n  \"schema\": \"quellmark.diagnostics\",\n  \"lines\": [\n%1  ]\n}")
            .arg(QStringLiteral("    \"line\",\n").repeated(60));
  }
  if (o.value(QStringLiteral("file")).toBool()) {
    s.exportedFile = DiagnosticsExportFile{QStringLiteral("/tmp/quellmark-diagnostics.zip"),
                                           QStringLiteral("quellmark-diagnostics.zip"),
                                           QStringLiteral("{\"format\":\"packet\"}")};
  }
  if (o.value(QStringLiteral("packet")).toBool()) {
    s.exportedSupportPacketJson =
        QStringLiteral("{\n  \"format\": \"quellmark.support_packet.v1\"\n}");
  }
  s.isExporting = o.value(QStringLiteral("exporting")).toBool();
  s.isUploading = o.value(QStringLiteral("uploading")).toBool();
  // Presence of the key decides, not its content: an empty map still yields a receipt, with ticket
  // T-1001, 30 days of retention and deletion supported.
  if (o.contains(QStringLiteral("receipt"))) {
    const QVariantMap r = o.value(QStringLiteral("receipt")).toMap();
    network::ClientDiagnosticsUploadReceipt receipt;
    receipt.attachmentId = QStringLiteral("att-1");
    receipt.ticketId = r.value(QStringLiteral("ticket"), QStringLiteral("T-1001")).toString();
    receipt.retentionDays = r.value(QStringLiteral("days"), 30).toInt();
    receipt.deleteSupported = r.value(QStringLiteral("deleteSupported"), true).toBool();
    // Without a "tag" key the receipt keeps its default support tag, so a test can show a receipt
    // that was given none.
    if (r.contains(QStringLiteral("tag")))
      receipt.supportTag = r.value(QStringLiteral("tag")).toString();
    s.uploadReceipt = receipt;
  }
  s.uploadDeleted = o.value(QStringLiteral("uploadDeleted")).toBool();
  // Tested with contains() so that a total of 0 ms still counts as an attempt.
  if (o.contains(QStringLiteral("totalMs"))) {
    s.connectTelemetry.hasAttempt = true;
    s.connectTelemetry.totalMs = o.value(QStringLiteral("totalMs")).toLongLong();
    s.connectTelemetry.outcome = QStringLiteral("bridge_connect_returned");
  }
  // An empty list also counts as a successful probe, one without addresses.
  if (o.contains(QStringLiteral("probeUrls"))) {
    s.connectivityProbe.hasProbe = true;
    s.connectivityProbe.success = true;
    s.connectivityProbe.probeUrls = o.value(QStringLiteral("probeUrls")).toStringList();
  }
  if (o.contains(QStringLiteral("network"))) {
    const QVariantMap n = o.value(QStringLiteral("network")).toMap();
    network::NetworkRestrictionReport report;
    report.tunnelActive = n.value(QStringLiteral("tunnelActive")).toBool();
    // The foreign, udp and dns checks are ok unless named, so a test lists only the ones that
    // differ. For example, {"udp": "restricted"} leaves the other two ok.
    report.foreignThrottle =
        resultNamed(n.value(QStringLiteral("foreign"), QStringLiteral("ok")).toString());
    report.udp = resultNamed(n.value(QStringLiteral("udp"), QStringLiteral("ok")).toString());
    report.dns = resultNamed(n.value(QStringLiteral("dns"), QStringLiteral("ok")).toString());
    // Has no ok default, unlike the three above: without the key the report keeps its initial
    // sniFilter.
    if (n.contains(QStringLiteral("sni"))) {
      report.sniFilter = resultNamed(n.value(QStringLiteral("sni")).toString());
    }
    s.networkCheck = report;
  }
  if (o.value(QStringLiteral("preference")).toString() == u"stable") {
    s.protocolPreference = vpn::VpnProtocolPreference::stable;
  }
  if (o.contains(QStringLiteral("repairError"))) {
    // A name that matches no code leaves the error empty, the same as leaving the option out.
    s.localRepairError = codeNamed(o.value(QStringLiteral("repairError")).toString());
  }
  return s;
}

}  // namespace

DiagnosticsQmlFixture::DiagnosticsQmlFixture() = default;
DiagnosticsQmlFixture::~DiagnosticsQmlFixture() {
  // The model was built on a reference to the container, so it is destroyed before the members
  // are.
  model_.reset();
}

// Tears down the previous setup, builds a new one from the options and returns the model. The
// fixture keeps ownership, so a pointer from an earlier call is invalid after the next one.
QObject* DiagnosticsQmlFixture::make(const QVariantMap& options) {
  // The order matters: the handler goes first so that nothing emitted during teardown reaches
  // notices_, then the model, and last the container the model refers to.
  QObject::disconnect(messengerConnection_);
  model_.reset();
  container_.reset();
  notices_.clear();
  *browserOpens_ = false;
  *launches_ = 0;
  actions_ = std::make_shared<RecordingDiagnosticsActions>();
  clipboard_ = std::make_shared<FixtureClipboard>();
  lifecycle_ = std::make_shared<platform::AppLifecycle>();
  const QString language =
      options.value(QStringLiteral("language"), QStringLiteral("en")).toString();

  std::vector<ProviderOverride> overrides;
  // The cast passes on the interface pointer, while actions_ keeps the concrete type that calls()
  // reads from.
  overrides.push_back(diagnosticsViewModelProvider.overrideWithValue(
      std::static_pointer_cast<DiagnosticsActions>(actions_)));
  overrides.push_back(diagnosticsViewStateProvider.overrideWithValue(DiagnosticsViewState{}));
  overrides.push_back(settings::updateRequirementStateProvider.overrideWithValue(
      settings::UpdateRequirementState{}));
  overrides.push_back(l10n::appLocaleProvider.overrideWithValue(language));
  overrides.push_back(platform::clipboardProvider.overrideWithValue(
      std::static_pointer_cast<platform::Clipboard>(clipboard_)));
  overrides.push_back(platform::urlLauncherProvider.overrideWithValue(
      std::static_pointer_cast<platform::UrlLauncher>(
          std::make_shared<FixtureLauncher>(browserOpens_, launches_))));
  overrides.push_back(settings::appLifecycleProvider.overrideWithValue(lifecycle_));
  container_ = std::make_unique<ProviderContainer>(std::move(overrides));

  // Settle both async values, then put them where the test wants them.
  container_->read(diagnosticsViewStateProvider);
  // Read before any setState() below, so that the overridden starting values do not arrive later
  // and replace the state the test asked for.
  container_->read(settings::updateRequirementStateProvider);
  const QString status = options.value(QStringLiteral("status"), QStringLiteral("data")).toString();
  if (status == u"loading") {
    container_->setState(diagnosticsViewStateProvider, AsyncValue<DiagnosticsViewState>::loading());
  } else if (status == u"error") {
    container_->setState(diagnosticsViewStateProvider,
                         AsyncValue<DiagnosticsViewState>::error(
                             std::make_exception_ptr(StateError(QStringLiteral("load failed")))));
  } else {
    // Any status other than "loading" or "error" lands here. Only this branch uses the state
    // options; the other two ignore them.
    container_->setState(diagnosticsViewStateProvider,
                         AsyncValue<DiagnosticsViewState>::data(stateOf(options)));
  }
  // With "update" set to false the update requirement stays in loading; otherwise it keeps the
  // default value from the override.
  if (!options.value(QStringLiteral("update"), true).toBool()) {
    container_->setState(settings::updateRequirementStateProvider,
                         AsyncValue<settings::UpdateRequirementState>::loading());
  }

  auto messenger = container_->read(platform::transientMessengerProvider);
  messengerConnection_ = QObject::connect(messenger.get(), &platform::TransientMessenger::changed,
                                          this, [this, raw = messenger.get()] {
                                            // Changes that leave the text empty are skipped, so
                                            // notices_ holds only messages with words in them, in
                                            // order of appearance.
                                            if (!raw->text().isEmpty()) notices_ << raw->text();
                                          });

  // Created last, so the model finds the requested states already in place and the notice handler
  // already connected.
  model_ = std::make_unique<DiagnosticsScreenModel>(
      *container_, QStringLiteral("https://quellmark.net/support"),
      QStringLiteral("https://status.quellmark.net/"));
  // The QML engine may otherwise claim a parentless object returned from an invokable method and
  // garbage-collect it, which would clash with the unique_ptr here.
  QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
  return model_.get();
}

// Replaces the whole view state with one built from these options alone, and does nothing before
// the first make(). The "language", "status" and "update" options have no effect here.
void DiagnosticsQmlFixture::publish(const QVariantMap& options) {
  if (!container_) return;
  container_->setState(diagnosticsViewStateProvider,
                       AsyncValue<DiagnosticsViewState>::data(stateOf(options)));
}

QStringList DiagnosticsQmlFixture::calls() const {
  return actions_ ? actions_->calls : QStringList();
}

// Empty text can mean that nothing was copied, that empty text was copied, or that make() has not
// run yet.
QString DiagnosticsQmlFixture::clipboardText() const {
  return clipboard_ && clipboard_->value ? *clipboard_->value : QString();
}

// Applies to the current clipboard only. Each make() creates a new one that accepts text, so call
// this afterwards.
void DiagnosticsQmlFixture::setClipboardRefuses(bool refuses) {
  if (clipboard_) clipboard_->refuses = refuses;
}

// make() sets the answer back to false, so a test that wants launches to succeed calls this after
// it.
void DiagnosticsQmlFixture::setBrowserOpens(bool opens) {
  *browserOpens_ = opens;
}

// Goes through paused first so that the return to the foreground is a real change of state, even
// if the lifecycle was already resumed.
void DiagnosticsQmlFixture::resume() {
  if (!lifecycle_) return;
  lifecycle_->setState(platform::AppLifecycleState::paused);
  lifecycle_->setState(platform::AppLifecycleState::resumed);
}

}  // namespace qm::client::diagnostics::testing
