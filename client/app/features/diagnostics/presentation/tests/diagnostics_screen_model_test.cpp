// The state grid's tiles from the view state: the common formats and the
// rules that pick a tile's value, detail and tone.

#include <gtest/gtest.h>

#include <QVariantMap>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::diagnostics {
namespace {

using namespace std::chrono;

// Checks what systemStateTiles derives from a DiagnosticsViewState, and how DiagnosticsScreenModel
// reacts when the application resumes. The tests of single tiles set just the fields a rule reads,
// take a tile by its position through tileOf and compare its texts through field. They depend on
// the tile order, which NineTilesInOrder fixes. The last test builds a container with overridden
// providers instead, drives the lifecycle and counts the refreshes that reach CountingActions.
UtcMicros at(int day, int month, int hour, int minute) {
  return UtcMicros(sys_days(year{2026} / month / day).time_since_epoch() + hours(hour) +
                   minutes(minute));
}

// A position past the end gives an empty map, so a wrong index fails the text comparison and does
// not crash. A null `update` means that no requirement state is at hand.
QVariantMap tileOf(const DiagnosticsViewState& state, int index, bool russian = false,
                   const settings::UpdateRequirementState* update = nullptr) {
  return systemStateTiles(state, update, russian).value(index).toMap();
}

// A missing key reads as an empty string.
QString field(const QVariantMap& tile, const char* name) {
  return tile.value(QLatin1String(name)).toString();
}

TEST(DiagnosticsSystemStateTiles, CommonFormats) {
  // Digits are grouped in threes from the right: 1234567 becomes 1, 234 and 567, while 999 stays
  // one group.
  EXPECT_EQ(groupedMilliseconds(1234567), QStringLiteral("1 234 567"));
  EXPECT_EQ(groupedMilliseconds(12345), QStringLiteral("12 345"));
  EXPECT_EQ(groupedMilliseconds(999), QStringLiteral("999"));
  EXPECT_EQ(groupedMilliseconds(0), QStringLiteral("0"));
  // The day comes before the month, and the second case needs a leading zero in all four numbers.
  EXPECT_EQ(shortUtcTime(at(13, 12, 9, 5)), QStringLiteral("13.12 09:05 UTC"));
  EXPECT_EQ(shortUtcTime(at(5, 1, 4, 3)), QStringLiteral("05.01 04:03 UTC"));
}

TEST(DiagnosticsSystemStateTiles, NineTilesInOrder) {
  const auto tiles = systemStateTiles(DiagnosticsViewState{}, nullptr, false);
  // Stops the test on a wrong count, because the loop and the lines after it index the list
  // directly.
  ASSERT_EQ(tiles.size(), 9);
  const char* labels[] = {
      "VPN",          "Mode",       "Block traffic without VPN", "System protection", "Update",
      "Subscription", "Access key", "Last connection",           "Network check"};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(field(tiles[i].toMap(), "label"), QLatin1String(labels[i]));
  EXPECT_EQ(field(tiles[1].toMap(), "detail"), QStringLiteral("Applies on next connection"));
  EXPECT_EQ(field(tiles[3].toMap(), "value"), QStringLiteral("Windows WFP"));
}

TEST(DiagnosticsSystemStateTiles, SubscriptionNeverCheckedWithAFailureCode) {
  DiagnosticsViewState state;
  // Just the failure code is set. Without a finished check the failure moves to the detail, and
  // neither the value nor the tone turns into an alarm.
  state.subscriptionRefresh.failureCode = QStringLiteral("NetworkError");
  const auto tile = tileOf(state, 5);
  EXPECT_EQ(field(tile, "value"), QStringLiteral("Not checked"));
  EXPECT_EQ(field(tile, "detail"), QStringLiteral("error: NetworkError"));
  EXPECT_EQ(field(tile, "tone"), QStringLiteral("neutral"));
}

TEST(DiagnosticsSystemStateTiles, AccessKeyFailureAfterASuccessIsNeverDanger) {
  DiagnosticsViewState state;
  state.runtimeRefresh.supported = true;
  state.runtimeRefresh.hasLease = true;
  state.runtimeRefresh.lastFailureType = QStringLiteral("TimeoutException");
  state.runtimeRefresh.lastSucceededAt = at(1, 3, 10, 0);
  // `due` alone decides the value and the tone here; the detail keeps both the last error and the
  // last success in either case.
  for (const bool due : {false, true}) {
    state.runtimeRefresh.due = due;
    const auto tile = tileOf(state, 6);
    EXPECT_EQ(field(tile, "value"), due ? QStringLiteral("Required") : QStringLiteral("Updated"));
    EXPECT_EQ(field(tile, "tone"), due ? QStringLiteral("warning") : QStringLiteral("active"));
    EXPECT_EQ(field(tile, "detail"),
              QStringLiteral("last error: TimeoutException · success 01.03 10:00 UTC"));
  }
  // `due` is still true from the loop's last round, so the missing success alone raises the tone
  // from warning to danger.
  state.runtimeRefresh.lastSucceededAt.reset();
  EXPECT_EQ(field(tileOf(state, 6), "tone"), QStringLiteral("danger"));
}

TEST(DiagnosticsSystemStateTiles, LastConnectionToneByOutcome) {
  struct Case {
    const char* outcome;
    const char* tone;
  };
  const Case cases[] = {{"runtime_bundle_invalid", "danger"},
                        {"bridge_connect_returned", "active"},
                        {"cancelled", "warning"},
                        {"session_expired", "danger"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    DiagnosticsViewState state;
    state.connectTelemetry.hasAttempt = true;
    state.connectTelemetry.outcome = QLatin1String(c.outcome);
    // Handshake and route tie at 900 ms, and the detail must name handshake, the one listed first
    // here.
    state.connectTelemetry.stageTimingsMs = {{QStringLiteral("resolve"), 40},
                                             {QStringLiteral("handshake"), 900},
                                             {QStringLiteral("route"), 900}};
    const auto tile = tileOf(state, 7);
    EXPECT_EQ(field(tile, "tone"), QLatin1String(c.tone));
    EXPECT_EQ(field(tile, "value"), QLatin1String(c.outcome));
    EXPECT_EQ(
        field(tile, "detail"),
        QStringLiteral("result: %1; slowest step: handshake 900 ms").arg(QLatin1String(c.outcome)));
  }
}

TEST(DiagnosticsSystemStateTiles, ProbeTargetsSkipLongHostlessTexts) {
  DiagnosticsViewState state;
  state.connectivityProbe.hasProbe = true;
  // Of the five targets two remain. The first is trimmed and cut to its host, and the fourth has
  // that same host, so it is not listed twice. The bare b.example stays as it is, while the 81
  // letters and the text with slashes but no scheme are dropped.
  state.connectivityProbe.probeUrls = {QStringLiteral(" https://a.example/x "),
                                       QString(81, QLatin1Char('z')), QStringLiteral("b.example"),
                                       QStringLiteral("https://a.example/y"),
                                       QStringLiteral("no/host/here")};
  const auto tile = tileOf(state, 8, true);
  EXPECT_EQ(field(tile, "value"), QStringLiteral("Записана"));
  EXPECT_EQ(field(tile, "detail"), QStringLiteral("цели: a.example, b.example"));
  EXPECT_EQ(field(tile, "tone"), QStringLiteral("neutral"));
}

TEST(DiagnosticsSystemStateTiles, UpdateTileFollowsTheRequirement) {
  DiagnosticsViewState state;
  settings::UpdateRequirementState update;
  update.available = true;
  update.latestVersion = QStringLiteral("0.4.0");
  update.fetchedAt = at(2, 2, 8, 30);
  // With both flags set the detail ends in the single part "stale cache", after the version and
  // the time of the check.
  update.fromCache = true;
  update.stale = true;
  auto tile = tileOf(state, 4, false, &update);
  EXPECT_EQ(field(tile, "value"), QStringLiteral("Available"));
  EXPECT_EQ(field(tile, "detail"),
            QStringLiteral("latest 0.4.0 · checked 02.02 08:30 UTC · stale cache"));
  EXPECT_EQ(field(tile, "tone"), QStringLiteral("warning"));
  // Clears the version, time and flags of the first half, so that `required` alone decides the
  // second result.
  update = {};
  update.required = true;
  tile = tileOf(state, 4, true, &update);
  EXPECT_EQ(field(tile, "value"), QStringLiteral("Требуется"));
  EXPECT_EQ(field(tile, "detail"), QStringLiteral("Текущая версия поддерживается"));
  EXPECT_EQ(field(tile, "tone"), QStringLiteral("danger"));
}

// Counts refreshes and lets every other action finish at once. A QCoro task runs its body as soon
// as it is called, so the count is already up when the call returns and the test needs no event
// loop.
class CountingActions final : public DiagnosticsActions {
 public:
  int refreshes = 0;
  QCoro::Task<void> refreshSystemStatus() override {
    ++refreshes;
    co_return;
  }
  QCoro::Task<void> assembleBundle(SupportPacketIntake) override { co_return; }
  QCoro::Task<void> uploadBundle() override { co_return; }
  QCoro::Task<void> deleteUploadedBundle() override { co_return; }
  QCoro::Task<void> runNetworkCheck() override { co_return; }
  QCoro::Task<void> applyRecommendedStableMode() override { co_return; }
  QCoro::Task<void> repairLocalConnectionState() override { co_return; }
};

TEST(DiagnosticsScreenModel, ResumesRefreshUntilTheContainerGoes) {
  // Starts paused, so that the first move to resumed is a real change of state.
  auto lifecycle = std::make_shared<platform::AppLifecycle>(platform::AppLifecycleState::paused);
  auto actions = std::make_shared<CountingActions>();
  auto container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
      diagnosticsViewModelProvider.overrideWithValue(
          std::static_pointer_cast<DiagnosticsActions>(actions)),
      diagnosticsViewStateProvider.overrideWithValue(DiagnosticsViewState{}),
      settings::updateRequirementStateProvider.overrideWithValue(
          settings::UpdateRequirementState{}),
      settings::appLifecycleProvider.overrideWithValue(lifecycle),
      l10n::appLocaleProvider.overrideWithValue(QStringLiteral("ru")),
  });
  DiagnosticsScreenModel model(*container, QStringLiteral("https://quellmark.net/support"),
                               QStringLiteral("https://status.quellmark.net/"));
  EXPECT_TRUE(model.russian());
  lifecycle->setState(platform::AppLifecycleState::resumed);
  // One refresh in total: the resume causes it, and building the model adds none.
  EXPECT_EQ(actions->refreshes, 1);
  EXPECT_EQ(model.status(), QStringLiteral("data"));

  // The page may outlive its container: a later return to the foreground
  // and the page's own actions reach nothing.
  container.reset();
  // The model is resumed at this point, so it must pause first for the next line to be a return to
  // the foreground.
  lifecycle->setState(platform::AppLifecycleState::paused);
  lifecycle->setState(platform::AppLifecycleState::resumed);
  model.repair();
  model.openLink(QStringLiteral("https://quellmark.net/support"));
  EXPECT_EQ(actions->refreshes, 1);
}

}  // namespace
}  // namespace qm::client::diagnostics
