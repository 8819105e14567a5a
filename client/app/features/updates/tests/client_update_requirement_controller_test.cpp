/*
 * Exercises the update requirement controller on top of a real manifest repository, with an
 * in-memory vault, a virtual clock and a scripted backend. Tests plant manifests, skipped versions
 * and detection times in the vault, choose how the backend behaves, then run foreground or connect
 * checks and compare the returned state with the published one. The client is version 1.0.0
 * throughout, so the latest and minimum versions in each manifest decide the expected verdict. The
 * last test goes through the provider container to cover what survives a rebuild of the
 * controller.
 */
#include "client/app/features/updates/application/client_update_requirement_controller.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using network::ClientUpdateManifestResponse;
using secure_storage::testing::MemoryVault;
using settings::UpdateEscalationStage;
using settings::UpdateRequirementState;

const QString kWeb = QStringLiteral("https://quellmark.net");

// The default minimum, 0.9.0, lies below the client's 1.0.0, so a test gets a required update only
// by raising the minimum or forcing it. No artifact is filled in, which affects the call to action
// offered.
ClientUpdateManifestResponse manifest(const char* latest, const char* minimum = "0.9.0") {
  ClientUpdateManifestResponse m;
  m.schema = QStringLiteral("quellmark.client-update.v1");
  m.platform = QStringLiteral("windows");
  m.channel = QStringLiteral("stable");
  m.latestVersion = QString::fromUtf8(latest);
  m.minSupportedVersion = QString::fromUtf8(minimum);
  m.rolloutPercent = 100;
  return m;
}

// The modes are tried in a fixed order: offline, failure, answer, and otherwise the request waits
// in pending for reply(). A test that sets offline therefore need not clear an earlier answer.
struct Backend {
  int requests = 0;
  bool offline = false;
  std::exception_ptr failure;                          // thrown by every fetch when set
  std::optional<ClientUpdateManifestResponse> answer;  // answers at once when set
  std::deque<SharedResult<ClientUpdateManifestResponse>> pending;
  // Completes the oldest waiting request; one must be pending.
  void reply(const ClientUpdateManifestResponse& m) {
    auto next = pending.front();
    pending.pop_front();
    next.setValue(m);
  }
};

QCoro::Task<ClientUpdateManifestResponse> backendFetch(std::shared_ptr<Backend> backend) {
  // Counted before the failure modes, so attempts that fail show up in requests too.
  ++backend->requests;
  if (backend->offline) throw SocketException(QStringLiteral("offline"));
  if (backend->failure) std::rethrow_exception(backend->failure);
  // A copy: co_return of the stored answer would move it out.
  if (backend->answer) co_return ClientUpdateManifestResponse(*backend->answer);
  // With no mode set the request stays open, which lets a test start more work before the answer
  // arrives.
  SharedResult<ClientUpdateManifestResponse> reply;
  backend->pending.push_back(reply);
  co_return co_await reply.get();
}

struct Fixture {
  VirtualScheduler clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<Backend> backend = std::make_shared<Backend>();
  QStringList printed;
  // Comes after the vault, clock, backend and printed list it is built from, since members are
  // initialised in declaration order. Its version, 1.0.0, is the client version in these tests.
  std::shared_ptr<ClientUpdateManifestRepository> repository =
      std::make_shared<ClientUpdateManifestRepository>(
          [backend = backend](QString, QString) { return backendFetch(backend); }, vault, clock,
          QStringLiteral("1.0.0"), [this](const QString& line) { printed << line; });

  // Builds a new controller on the fixture's shared repository. The controller gets a raw pointer
  // to the clock and a callback holding this, so the fixture must outlive it.
  std::shared_ptr<ClientUpdateRequirementController> controller() {
    return std::make_shared<ClientUpdateRequirementController>(
        ClientUpdateRequirementController::Dependencies{
            .repository = repository,
            .clock = &clock,
            .platform = QStringLiteral("windows"),
            .webBaseUrl = kWeb,
            .distributionChannel = QStringLiteral("direct"),
            .print = [this](const QString& line) { printed << line; }});
  }
  // A stored manifest fetched `age` ago.
  void store(const ClientUpdateManifestResponse& m, std::chrono::milliseconds age) {
    // Platform, channel and client version must match what the repository serves, or it would
    // treat the entry as absent and the test would exercise the wrong path.
    const ClientUpdateManifestCacheEntry entry{QStringLiteral("windows"), QStringLiteral("stable"),
                                               QStringLiteral("1.0.0"),   m,
                                               clock.nowUtc() - age,      false};
    vault->values[QString::fromLatin1(kClientUpdateManifestCacheKey)] =
        QString::fromStdString(entry.toJson().dump());
  }
  // Plants the first-detection record that escalation counts from, as if the version had been
  // noticed that many hours ago.
  void firstSeen(const char* version, std::chrono::hours ago) {
    nlohmann::ordered_json record{
        {"version", version}, {"detectedAt", formatIso8601Utc(clock.nowUtc() - ago).toStdString()}};
    vault->values[QString::fromLatin1(kClientUpdateDetectedAtKey)] =
        QString::fromStdString(record.dump());
  }
};

TEST(ClientUpdateRequirementControllerTest, ConcurrentCallsShareOneEvaluationWithTheirOwnReasons) {
  Fixture f;
  auto c = f.controller();
  const char* reasons[] = {"foreground_periodic", "app_resumed", "periodic_background"};
  std::vector<SharedResult<UpdateRequirementState>> calls;
  // All three calls start before the backend replies; that overlap is what allows them to share
  // one evaluation.
  for (const char* reason : reasons) {
    calls.push_back(SharedResult<UpdateRequirementState>::fromTask(
        c->evaluateForeground(QString::fromUtf8(reason))));
  }
  ASSERT_EQ(f.backend->requests, 1);
  f.backend->reply(manifest("1.2.0"));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto state = runTask(calls[i].get());
    EXPECT_TRUE(state.available);
    // The shared result is handed to each caller under its own reason, not under that of the call
    // that started the run.
    EXPECT_EQ(state.reason, QString::fromUtf8(reasons[i]));
    EXPECT_EQ(state.latestVersion, QStringLiteral("1.2.0"));
    // The version was first detected at this very moment, so its age is zero and escalation is at
    // its lowest visible stage.
    EXPECT_EQ(state.escalationStage, UpdateEscalationStage::passive);
    EXPECT_EQ(state.firstDetectedAt, f.clock.nowUtc());
    ASSERT_TRUE(state.cta);
  }
  EXPECT_EQ(f.backend->requests, 1);
  EXPECT_TRUE(c->value()->available);
}

TEST(ClientUpdateRequirementControllerTest, OfflineAnswersByAgeAndCaller) {
  Fixture f;
  f.backend->offline = true;
  // Twenty minutes is the telling age: too old for the connect pre-flight, still young enough for
  // a foreground check.
  f.store(manifest("1.0.0"), 20min);
  auto c = f.controller();

  // The connect pre-flight never takes a stale "no update needed": it learns
  // that no fresh manifest could be had, which is not a required update.
  const auto preflight = runTask(c->evaluateNow(QStringLiteral("connect_preflight"), true));
  EXPECT_FALSE(preflight.required || preflight.available);
  EXPECT_TRUE(preflight.metadataUnavailable);
  EXPECT_EQ(preflight.message,
            QStringLiteral("Не удалось проверить обязательное обновление приложения."));
  EXPECT_FALSE(preflight.cta);
  // The pre-flight did try the backend and failed; the count staying at 1 below shows that the
  // foreground check asked nothing.
  EXPECT_EQ(f.backend->requests, 1);

  // The foreground check finds the stored manifest young enough.
  const auto foreground = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  EXPECT_EQ(f.backend->requests, 1);
  EXPECT_FALSE(foreground.required || foreground.available);
  EXPECT_TRUE(foreground.fromCache);
  EXPECT_FALSE(foreground.stale || foreground.forceStale);

  // Seven hours on, the failed fetch falls back to the stored verdict.
  f.clock.advance(7h - 20min);
  // Writes the same fetch time again: the entry was 20min old and the clock moved 7h - 20min, so
  // it is now exactly 7h old.
  f.store(manifest("1.0.0"), 7h);
  const auto old = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  EXPECT_EQ(f.backend->requests, 2);
  EXPECT_FALSE(old.required);
  // The old verdict is still used, but marked as stale, and metadataUnavailable stays false
  // because a manifest was found.
  EXPECT_TRUE(old.forceStale && old.stale);
  EXPECT_FALSE(old.metadataUnavailable);

  // Nothing stored at all: the placeholder says only that nothing is known.
  f.vault->values.clear();
  const auto none = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  EXPECT_FALSE(none.required || none.available);
  EXPECT_TRUE(none.metadataUnavailable);
  EXPECT_EQ(none.escalationStage, UpdateEscalationStage::none);
}

// A fetch that fails (refused, timed out, a 5xx) is no word from the backend:
// whatever the caller and whatever is stored, it never makes an update
// required, and once the backend answers again its answer decides.
TEST(ClientUpdateRequirementControllerTest, AnUnreachableBackendIsNeverReadAsARequiredUpdate) {
  struct Case {
    const char* label;
    std::exception_ptr failure;
  };
  // One failure without a connection, one without an answer in time, and one with an error status;
  // all three must lead to the same states.
  const Case cases[] = {
      {"refused", std::make_exception_ptr(SocketException(QStringLiteral("Connection refused")))},
      {"timed out", std::make_exception_ptr(TimeoutException(QStringLiteral("no answer")))},
      {"5xx", std::make_exception_ptr(
                  network::ControlPlaneException(503, QStringLiteral(R"({"code":"DOWN"})")))},
  };
  // Each failure gets its own fixture, so no cached manifest or published state carries over.
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    Fixture f;
    f.backend->failure = row.failure;
    auto c = f.controller();
    // Collects every state the controller publishes, including passing ones that the returned
    // values would not show.
    std::vector<UpdateRequirementState> published;
    auto subscription =
        c->published().listen([&](const UpdateRequirementState& s) { published.push_back(s); });

    // Nothing stored: the start-up check and a window activation read nothing.
    const auto initial = runTask(c->initialState());
    EXPECT_FALSE(initial.required);
    EXPECT_TRUE(initial.metadataUnavailable);
    const auto resumed = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
    EXPECT_FALSE(resumed.required);
    EXPECT_FALSE(resumed.cta);

    // A stored "no update needed" too old for a connect, and a forced check.
    f.store(manifest("1.0.0"), 20min);
    // The stored manifest says that no update is needed, yet at 20min it does not count for a
    // connect, so the state reports missing metadata.
    const auto preflight = runTask(c->evaluateNow(QStringLiteral("connect_preflight"), true));
    EXPECT_FALSE(preflight.required);
    EXPECT_TRUE(preflight.metadataUnavailable);
    const auto forced =
        runTask(c->evaluateForeground(QStringLiteral("shell_menu_update"), /*forceRefresh=*/true));
    EXPECT_FALSE(forced.required);
    // Forcing the refresh skips the age check, but when the fetch fails the stored manifest still
    // answers, flagged as force-stale.
    EXPECT_TRUE(forced.forceStale);
    // Without this the loop below would pass even if nothing had been published.
    ASSERT_FALSE(published.empty());
    for (const auto& state : published)
      EXPECT_FALSE(state.required) << state.reason.value_or(QString()).toStdString();
    EXPECT_FALSE(c->value()->required);

    // The backend is back and needs no update: nothing is left over.
    f.backend->failure = nullptr;
    // Latest 1.0.0 equals the client's version, so there is nothing to offer.
    f.backend->answer = manifest("1.0.0");
    const auto back = runTask(c->evaluateNow(QStringLiteral("connect_preflight"), true));
    EXPECT_FALSE(back.required || back.metadataUnavailable || back.stale);
    // The state returned to the caller is also the one published as the current value.
    EXPECT_EQ(*c->value(), back);
    // The listener refers to the local vector, so it is cancelled before the vector goes out of
    // scope.
    subscription.cancel();
  }
}

// A stored manifest that would block the client is checked with the backend first, even when it is
// fresh. An outdated block could otherwise lock out a client the backend has since allowed again.
TEST(ClientUpdateRequirementControllerTest, AStoredBlockIsConfirmedBeforeItIsEnforced) {
  Fixture f;
  // The stored minimum, 1.1.0, is above client 1.0.0 and so blocks it; the backend now says 0.9.0,
  // which does not.
  f.store(manifest("1.2.0", "1.1.0"), 10min);
  f.backend->answer = manifest("1.2.0", "0.9.0");
  auto c = f.controller();
  const auto state = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  EXPECT_FALSE(state.required);
  // The fresh manifest decides: 1.0.0 meets the minimum of 0.9.0 but is below the latest, 1.2.0,
  // so the update is merely offered.
  EXPECT_TRUE(state.available);
  EXPECT_FALSE(state.fromCache);
  EXPECT_EQ(f.backend->requests, 1);

  // Unconfirmable, the stored block stands.
  f.store(manifest("1.2.0", "1.1.0"), 10min);
  // The block had to be planted again above, because the successful re-check replaced it in the
  // cache.
  f.backend->offline = true;
  const auto blocked = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  // A failed re-check does not lift the block; the stored verdict applies and the failure is
  // printed.
  EXPECT_TRUE(blocked.required);
  EXPECT_EQ(blocked.message,
            QStringLiteral("Текущая версия устарела. Минимально поддерживаемая версия: 1.1.0."));
  EXPECT_EQ(f.printed.back(),
            QStringLiteral("[CLIENT-UPDATE] re-check of cached block failed: SocketException"));
}

TEST(ClientUpdateRequirementControllerTest, SkippedVersionsHideUntilTheyEscalate) {
  struct Case {
    std::chrono::hours seen;
    bool shown;
    UpdateEscalationStage stage;
  };
  // The two rows sit on either side of the 21-day limit: at 20 days a skipped version stays
  // hidden, at 21 it is shown again.
  const Case cases[] = {
      {24h * 20, false, UpdateEscalationStage::none},
      {24h * 21, true, UpdateEscalationStage::required},
  };
  for (const Case& row : cases) {
    Fixture f;
    f.backend->answer = manifest("1.2.0");
    // Marks 1.2.0 as skipped before the controller runs, as if the user had dismissed it earlier.
    f.vault->values[QString::fromLatin1(kClientUpdateIgnoredVersionKey)] = QStringLiteral("1.2.0");
    f.firstSeen("1.2.0", row.seen);
    auto c = f.controller();
    const auto state = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
    EXPECT_EQ(state.available, row.shown);
    // The escalation stage named required is about how insistently the offer is shown. The state's
    // own required flag stays false, because the manifest does not demand the update.
    EXPECT_FALSE(state.required);
    EXPECT_EQ(state.ignored, !row.shown);
    EXPECT_EQ(state.escalationStage, row.stage);
    EXPECT_EQ(state.cta.has_value(), row.shown);
    if (!row.shown) {
      EXPECT_EQ(state.message, QStringLiteral("Доступное обновление Quellmark 1.2.0 скрыто."));
    }
  }
  const UtcMicros t0{std::chrono::seconds{1'700'000'000}};
  // One second short of 7 days is still passive; exactly 7 days gives banner and exactly 14 gives
  // modal, so each limit belongs to the higher stage.
  EXPECT_EQ(resolveUpdateEscalationStage(t0, t0 + 24h * 7 - 1s), UpdateEscalationStage::passive);
  EXPECT_EQ(resolveUpdateEscalationStage(t0, t0 + 24h * 7), UpdateEscalationStage::banner);
  EXPECT_EQ(resolveUpdateEscalationStage(t0, t0 + 24h * 14), UpdateEscalationStage::modal);
  // A detection time in the future, as after the clock is set back, counts as new and does not
  // escalate.
  EXPECT_EQ(resolveUpdateEscalationStage(t0, t0 - 1s), UpdateEscalationStage::passive);
  EXPECT_EQ(resolveUpdateEscalationStage(std::nullopt, t0), UpdateEscalationStage::passive);
}

TEST(ClientUpdateRequirementControllerTest, NothingPublishedRecordsNoDetection) {
  Fixture f;
  // Version 0.0.0 stands for nothing published, and forcing the update makes the state required
  // all the same.
  auto m = manifest("0.0.0", "0.0.0");
  m.forceUpdate = true;
  f.backend->answer = m;
  auto c = f.controller();
  const auto state = runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  EXPECT_TRUE(state.required);
  // The placeholder version is not passed on as a latest version, and with no version to track no
  // detection time is written.
  EXPECT_EQ(state.latestVersion, std::nullopt);
  EXPECT_EQ(state.firstDetectedAt, std::nullopt);
  EXPECT_FALSE(f.vault->values.count(QString::fromLatin1(kClientUpdateDetectedAtKey)));
  // The untrusted (artifact-less) manifest offers the placeholder.
  ASSERT_TRUE(state.cta);
  EXPECT_EQ(state.cta->presentationId, settings::UpdateCtaPresentationId::windowsUnavailable);
}

TEST(ClientUpdateRequirementControllerTest, SkippingLeavesRequiredAndNewerValuesAlone) {
  Fixture f;
  f.backend->answer = manifest("1.2.0");
  auto c = f.controller();
  runTask(c->evaluateForeground(QStringLiteral("app_resumed")));
  ASSERT_TRUE(c->value()->available);

  // Another evaluation publishes while the skip is being stored: it stays.
  SharedResult<void> gate;
  // Holds the next write of the skipped version until the gate opens, which parks the skip halfway
  // through.
  f.vault->holdWriteOnce(QString::fromLatin1(kClientUpdateIgnoredVersionKey), gate);
  auto skip = SharedResult<void>::fromTask(c->ignoreAvailableUpdate());
  // Publishes a newer state while the skip is still waiting on its write.
  runTask(c->evaluateForeground(QStringLiteral("shell_menu_update"), true));
  gate.setValue();
  runTask(skip.get());
  // The skip was meant for the earlier state, so on finishing it leaves the newer one in place and
  // does not hide it.
  EXPECT_EQ(c->value()->reason, QStringLiteral("shell_menu_update"));
  EXPECT_TRUE(c->value()->available);

  // With no evaluation in between, the same call now hides the update and publishes the state
  // under its own reason.
  runTask(c->ignoreAvailableUpdate());
  EXPECT_TRUE(c->value()->ignored);
  EXPECT_EQ(c->value()->reason, QStringLiteral("dismiss_update"));
  EXPECT_EQ(c->value()->elapsedMs, 0);

  // A required value is never hidden.
  f.backend->answer = manifest("1.2.0", "1.1.0");
  // Forced, because the manifest cached a moment ago is still fresh and would hide the backend's
  // new minimum.
  runTask(c->evaluateForeground(QStringLiteral("shell_menu_update"), true));
  ASSERT_TRUE(c->value()->required);
  const auto before = *c->value();
  runTask(c->ignoreAvailableUpdate());
  // The whole state is compared, so even a changed reason or time would fail the test.
  EXPECT_EQ(*c->value(), before);
}

// A runtime demand for an update outranks what the manifest says for as long as the controller
// lives. It is kept in the controller itself, so rebuilding the provider drops it.
TEST(ClientUpdateRequirementControllerTest, TheRuntimeFloorHoldsUntilTheProviderIsRebuilt) {
  VirtualScheduler clock;
  auto vault = std::make_shared<MemoryVault>();
  auto backend = std::make_shared<Backend>();
  backend->answer = manifest("1.0.0");
  auto repository = std::make_shared<ClientUpdateManifestRepository>(
      [backend](QString, QString) { return backendFetch(backend); }, vault, clock,
      QStringLiteral("1.0.0"), [](const QString&) {});
  // Replaces the repository, clock and environment; the controller itself comes from its real
  // provider, so the wiring between providers is tested as well.
  ProviderContainer container({
      clientUpdateManifestRepositoryProvider.overrideWithValue(repository),
      clockProvider.overrideWithValue(&clock),
      bootstrap::appEnvironmentProvider.overrideWithValue(bootstrap::AppEnvironment::fromValues(
          {.apiBaseUrl = QStringLiteral("http://127.0.0.1:18480/v1"), .webBaseUrl = kWeb})),
  });
  auto controller = container.read(settings::updateRequirementControllerProvider);
  const auto initial = runTask(container.future(settings::updateRequirementStateProvider));
  EXPECT_EQ(initial.reason, QStringLiteral("initial"));
  EXPECT_FALSE(initial.required);

  // Takes effect at once: the state provider is read on the next line with no task run in between.
  controller->requireRuntimeUpdate();
  const auto shown = container.read(settings::updateRequirementStateProvider);
  ASSERT_TRUE(shown.hasValue());
  EXPECT_TRUE(shown.value().required);
  EXPECT_EQ(shown.value().reason, QStringLiteral("runtime_update_required"));
  EXPECT_TRUE(shown.value().metadataUnavailable);  // the allowed state had no call to action

  // The manifest has latest 1.0.0 and minimum 0.9.0, which alone would allow this client; the
  // result stays required because of the runtime demand.
  const auto floored = runTask(controller->evaluateNow(QStringLiteral("connect_preflight"), true));
  EXPECT_TRUE(floored.required);
  EXPECT_EQ(floored.reason, QStringLiteral("runtime_update_required"));
  EXPECT_EQ(container.read(settings::updateRequirementStateProvider).value(), floored);

  // A run of the old controller still going when it is rebuilt is cancelled.
  backend->answer.reset();
  // The answer was cleared, so this forced check is left waiting on the backend while the
  // controller is replaced.
  auto pending = SharedResult<UpdateRequirementState>::fromTask(
      controller->evaluateForeground(QStringLiteral("shell_menu_update"), true));
  // Must come before the reply; otherwise the run could finish normally and there would be nothing
  // to cancel.
  container.invalidate(settings::updateRequirementControllerProvider);
  backend->reply(manifest("1.0.0"));
  // The reply did arrive, but the run belongs to a replaced controller and so ends in
  // cancellation, not in a state.
  EXPECT_THROW(runTask(pending.get()), settings::UpdateEvaluationCancelled);

  backend->answer = manifest("1.0.0");
  auto rebuilt = container.read(settings::updateRequirementControllerProvider);
  // The test still holds the old controller, so its address cannot have been reused and the
  // comparison is reliable.
  ASSERT_NE(rebuilt, controller);
  const auto fresh = runTask(rebuilt->evaluateNow(QStringLiteral("connect_preflight"), true));
  // Same manifest and same call as before the rebuild, now without the runtime demand, so the
  // client is allowed.
  EXPECT_FALSE(fresh.required);
  container.dispose();
}

}  // namespace
}  // namespace qm::client::vpn
