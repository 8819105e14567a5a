/*
 * Tests the texts the settings screen derives from its data and the longer actions
 * SettingsScreenModel runs. The text tests call free functions directly, while the model tests
 * share a fixture that builds inputs over a fake repository, a virtual scheduler and vectors
 * recording what the protocol sheet was given and what was chosen. A test adjusts those inputs,
 * hands them to a model and drives the model's tasks with runTask. The refresh timeout is reached
 * by advancing the scheduler, not by waiting.
 */
#include "client/app/features/settings/presentation/settings_screen_model.hpp"

#include <gtest/gtest.h>

#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using runtime::LocalSiteRules;
using runtime::LocalSiteRulesMode;

// Builds one distinct domain per line, so rulesWith(2) parses "site0.example" and "site1.example".
// The parse result is dereferenced unchecked, so fromText has to accept the empty text that a
// count of 0 produces.
LocalSiteRules rulesWith(int domains) {
  QStringList lines;
  for (int i = 0; i < domains; ++i) lines << QStringLiteral("site%1.example").arg(i);
  return *LocalSiteRules::fromText(lines.join(QLatin1Char('\n')), LocalSiteRulesMode::exceptions);
}

TEST(SettingsScreenTextsTest, SiteCountsFollowEachLanguagesPlurals) {
  // The counts cover the Russian plural forms: 21 takes the singular like 1, 22 follows 2, but 11
  // takes the same form as 25 although it ends in 1. A rule looking only at the last digit would
  // fail on 11.
  const std::vector<std::tuple<int, const char*, const char*>> cases = {
      {0, "None", "Нет"},
      {1, "1 site", "1 сайт"},
      {2, "2 sites", "2 сайта"},
      {11, "11 sites", "11 сайтов"},
      {21, "21 sites", "21 сайт"},
      {22, "22 sites", "22 сайта"},
      {25, "25 sites", "25 сайтов"},
  };
  for (const auto& [count, english, russian] : cases) {
    const auto rules = rulesWith(count);
    EXPECT_EQ(siteRulesSummary(rules, false), QString::fromUtf8(english)) << count;
    EXPECT_EQ(siteRulesSummary(rules, true), QString::fromUtf8(russian)) << count;
  }
}

TEST(SettingsScreenTextsTest, FooterShowsTheBuildOnlyWhenNotBlank) {
  EXPECT_EQ(settingsVersionFooter(QStringLiteral("0.3.11"), QStringLiteral("141")),
            QStringLiteral("Quellmark v0.3.11 (141)"));
  // Two spaces count as blank, so a plain emptiness check would not be enough here.
  EXPECT_EQ(settingsVersionFooter(QStringLiteral("0.3.11"), QStringLiteral("  ")),
            QStringLiteral("Quellmark v0.3.11"));
  EXPECT_EQ(settingsVersionFooter(QStringLiteral("0.3.11"), QString()),
            QStringLiteral("Quellmark v0.3.11"));
}

// Stays suspended until someone sets the result. The shared pointer is taken by value so that the
// coroutine itself keeps the result alive while it waits.
QCoro::Task<bool> neverAnswers(std::shared_ptr<SharedResult<bool>> result) {
  co_return co_await result->get();
}

// The co_return after the throw is never reached, but it makes this a coroutine: the error is
// stored in the task and surfaces when it is awaited, not when the function is called.
QCoro::Task<bool> failsToRefresh() {
  throw StateError(QStringLiteral("catalogue unavailable"));
  co_return false;
}

struct SettingsScreenModelTest : ::testing::Test {
  // Reads viewModel at the time of the call, so a test that replaces the view model must do so
  // before calling this.
  SettingsScreenInputs inputs() {
    SettingsScreenInputs in;
    in.viewModel = viewModel;
    in.protocolPreference = vpn::VpnProtocolPreference::automatic;
    in.fastProtocolAvailable = true;
    in.scheduler = &scheduler;
    // Stands in for the user choosing "stable". The choice is only recorded, so inputs passed
    // again still say automatic and the check on current holds on every run.
    in.showProtocolSheet = [this](bool fast, bool needsFull, vpn::VpnProtocolPreference current)
        -> QCoro::Task<std::optional<vpn::VpnProtocolPreference>> {
      sheetFast.push_back(fast);
      EXPECT_FALSE(needsFull);
      EXPECT_EQ(current, vpn::VpnProtocolPreference::automatic);
      co_return vpn::VpnProtocolPreference::stable;
    };
    in.onProtocolSelected = [this](vpn::VpnProtocolPreference p) -> QCoro::Task<void> {
      selected.push_back(p);
      co_return;
    };
    return in;
  }

  std::shared_ptr<testing::FakeSettingsRepository> repository =
      std::make_shared<testing::FakeSettingsRepository>();
  // Declared after repository because its initialiser reads that member.
  std::shared_ptr<SettingsViewModel> viewModel =
      std::make_shared<SettingsViewModel>(repository, SettingsChangeCallbacks{});
  VirtualScheduler scheduler;
  std::vector<bool> sheetFast;
  std::vector<vpn::VpnProtocolPreference> selected;
};

TEST_F(SettingsScreenModelTest, ProtocolSheetWaitsAtMostFiveSecondsForTheFastRefresh) {
  auto in = inputs();
  auto pending = std::make_shared<SharedResult<bool>>();
  in.onRefreshFastProtocol = [pending] { return neverAnswers(pending); };
  SettingsScreenModel model(in);
  auto task = SettingsScreenModel::runEditProtocol(&model);
  // One millisecond short of the limit the sheet must still be closed; the next advance makes it
  // 4999 + 1 = 5000 and opens it.
  scheduler.advance(std::chrono::milliseconds{4999});
  EXPECT_TRUE(sheetFast.empty());
  scheduler.advance(std::chrono::milliseconds{1});
  runTask(std::move(task));
  // The last known answer stands; the sheet's choice is applied.
  EXPECT_EQ(sheetFast, std::vector<bool>{true});
  EXPECT_EQ(selected, std::vector{vpn::VpnProtocolPreference::stable});
  pending->setValue(false);  // the late answer changes nothing

  // A refresh that answers replaces it; one that fails keeps it.
  in.onRefreshFastProtocol = []() -> QCoro::Task<bool> { co_return false; };
  model.setInputs(in);
  runTask(SettingsScreenModel::runEditProtocol(&model));
  in.onRefreshFastProtocol = [] { return failsToRefresh(); };
  model.setInputs(in);
  runTask(SettingsScreenModel::runEditProtocol(&model));
  // Traced by run: the timeout keeps the input's true, the answer gives false, and the failure
  // falls back to the true that setInputs passed again, not to the previous answer.
  EXPECT_EQ(sheetFast, (std::vector<bool>{true, false, true}));
}

TEST_F(SettingsScreenModelTest, APageLeftEarlierDoesNotSilenceTheOneShownNow) {
  // Both models listen to the same view model, and the older one goes away only after the newer is
  // built. Its teardown must drop its own subscription and leave the other's in place.
  auto earlier = std::make_unique<SettingsScreenModel>(inputs());
  SettingsScreenModel shown(inputs());
  int changes = 0;
  QObject::connect(&shown, &SettingsScreenModel::changed, [&changes] { ++changes; });
  earlier.reset();
  runTask(viewModel->setReminder(false));
  EXPECT_GT(changes, 0);
  EXPECT_FALSE(shown.reminder());
}

TEST_F(SettingsScreenModelTest, SignOutLeavesOnlyWhenItSucceeded) {
  int signedOut = 0;
  SettingsChangeCallbacks callbacks;
  // Captured by reference, so flipping it later lets the same model retry with success.
  bool failing = true;
  callbacks.onSignOut = [&failing]() -> QCoro::Task<void> {
    if (failing) throw StateError(QStringLiteral("revoke failed"));
    co_return;
  };
  viewModel = std::make_shared<SettingsViewModel>(repository, callbacks);
  auto in = inputs();
  in.onSignedOut = [&signedOut] { ++signedOut; };
  SettingsScreenModel model(in);
  // The failure must end up in errorText without onSignedOut running, since that handler is what
  // leaves the screen.
  runTask(SettingsScreenModel::runSignOut(&model));
  EXPECT_EQ(signedOut, 0);
  EXPECT_FALSE(model.errorText().isEmpty());
  failing = false;
  runTask(SettingsScreenModel::runSignOut(&model));
  EXPECT_EQ(signedOut, 1);
}

}  // namespace
}  // namespace qm::client::settings
