/*
 * Runs the settings choice sheets without any QML, by replacing the modal presenter in a provider
 * container with a fake that records what it is asked to show and returns a prepared answer. The
 * first test compares the row labels in English and Russian. The others follow the round trip of a
 * sheet: the current value goes out in its properties, the presenter's answer comes back, and the
 * show function turns it into a typed result or into nothing. The site rules test also edits the
 * sheet's model while the sheet counts as open.
 */
#include "client/app/features/settings/presentation/choice_sheets.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using runtime::RoutingMode;
using vpn::VpnProtocolPreference;

// Answers every sheet with `answer` and keeps what it was asked to show.
struct RecordingPresenter final : platform::ModalPresenter {
  QCoro::Task<std::optional<QVariant>> present(QQuickItem*, QUrl source,
                                               QVariantMap properties) override {
    // Keeps just the last part of the URL, so the tests name a sheet by its file and don't depend
    // on the directory it is loaded from.
    sources.append(source.fileName());
    shown = properties;
    // Runs before the answer is returned, so whatever it does to the sheet's model happens before
    // the show function resumes.
    if (onShow) onShow(properties);
    co_return std::optional<QVariant>(answer);
  }
  QStringList sources;
  QVariantMap shown;
  // Empty stands for a dismissed sheet. It is copied into the result, so one value can answer
  // several sheets until a test changes it.
  std::optional<QVariant> answer;
  std::function<void(const QVariantMap&)> onShow;
};

TEST(ChoiceSheetsTest, RowValuesAreTheSheetTitles) {
  const l10n::AppLocalizationsEn en;
  const l10n::AppLocalizationsRu ru;
  const struct {
    VpnProtocolPreference preference;
    const char16_t* english;
    const char16_t* russian;
  } protocols[] = {
      {VpnProtocolPreference::automatic, u"Automatic", u"Автоматически"},
      {VpnProtocolPreference::stable, u"Stable", u"Стабильный"},
      {VpnProtocolPreference::fast, u"Fast", u"Быстрый"},
  };
  for (const auto& row : protocols) {
    EXPECT_EQ(protocolPreferenceLabel(en, row.preference), QString::fromUtf16(row.english));
    EXPECT_EQ(protocolPreferenceLabel(ru, row.preference), QString::fromUtf16(row.russian));
  }
  EXPECT_EQ(routingModeLabel(en, RoutingMode::smartTunnel), QStringLiteral("Smart"));
  EXPECT_EQ(routingModeLabel(en, RoutingMode::fullTunnel),
            QStringLiteral("All traffic through VPN"));
  EXPECT_EQ(routingModeLabel(ru, RoutingMode::smartTunnel), QStringLiteral("Умный режим"));
  EXPECT_EQ(routingModeLabel(ru, RoutingMode::fullTunnel), QStringLiteral("Весь трафик через VPN"));
}

TEST(ChoiceSheetsTest, SheetsHandBackTheirChoiceOrNothing) {
  auto presenter = std::make_shared<RecordingPresenter>();
  ProviderContainer container({platform::modalPresenterProvider.overrideWithValue(
      std::static_pointer_cast<platform::ModalPresenter>(presenter))});

  presenter->answer = QVariant(QStringLiteral("stable"));
  // The sheet opens on fast and is answered with the string "stable", so the result can't be the
  // opening value passed through.
  EXPECT_EQ(runTask(showProtocolSheet(container, nullptr, false, true, false,
                                      VpnProtocolPreference::fast)),
            VpnProtocolPreference::stable);
  EXPECT_EQ(presenter->sources.last(), QStringLiteral("ProtocolSheet.qml"));
  EXPECT_EQ(presenter->shown[QStringLiteral("current")].toString(), QStringLiteral("fast"));
  presenter->answer.reset();
  EXPECT_EQ(runTask(showProtocolSheet(container, nullptr, false, true, false,
                                      VpnProtocolPreference::fast)),
            std::nullopt);

  // Answers are the strings the sheet uses, not enum values: "full_tunnel" must come back as
  // RoutingMode::fullTunnel, and smartTunnel goes out as "smart_tunnel".
  presenter->answer = QVariant(QStringLiteral("full_tunnel"));
  EXPECT_EQ(
      runTask(showRoutingModeSheet(container, nullptr, false, RoutingMode::smartTunnel, true)),
      std::optional<RoutingMode>(RoutingMode::fullTunnel));
  EXPECT_EQ(presenter->shown[QStringLiteral("current")].toString(), QStringLiteral("smart_tunnel"));
  presenter->answer.reset();
  EXPECT_EQ(runTask(showRoutingModeSheet(container, nullptr, false, RoutingMode::fullTunnel, true)),
            std::nullopt);
}

TEST(ChoiceSheetsTest, SiteRulesSheetGivesTheSavedRulesOnlyAfterASave) {
  auto presenter = std::make_shared<RecordingPresenter>();
  auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
  ProviderContainer container({platform::modalPresenterProvider.overrideWithValue(
                                   std::static_pointer_cast<platform::ModalPresenter>(presenter)),
                               platform::clipboardProvider.overrideWithValue(
                                   std::static_pointer_cast<platform::Clipboard>(clipboard)),
                               l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en"))});
  const auto opening = runtime::LocalSiteRules::fromText(QStringLiteral("a.com"),
                                                         runtime::LocalSiteRulesMode::exceptions);
  ASSERT_TRUE(opening.has_value());

  // The sheet adds a site and saves, then closes with true.
  presenter->answer = QVariant(true);
  presenter->onShow = [](const QVariantMap& properties) {
    // The model is reached through its property and method names. Renaming one of them still
    // compiles and shows up here at run time.
    auto* model = properties[QStringLiteral("sheetModel")].value<QObject*>();
    model->setProperty("input", QStringLiteral("!b.com"));
    QMetaObject::invokeMethod(model, "addTyped");
    // Starts false, so a save that can't be invoked fails the expectation just like one that
    // reports failure.
    bool ok = false;
    QMetaObject::invokeMethod(model, "save", Q_RETURN_ARG(bool, ok));
    EXPECT_TRUE(ok);
  };
  const auto saved = runTask(showSiteRulesSheet(container, nullptr, *opening));
  ASSERT_TRUE(saved.has_value());
  // The added site follows the opening one and keeps its "!" prefix, so both the order and the
  // kind of rule survive the round trip.
  EXPECT_EQ(saved->toText(), QStringLiteral("a.com\n!b.com"));

  // Dismissed after edits: nothing comes back.
  presenter->answer.reset();
  // The callback is still set, so this pass adds and saves b.com too. What differs is the
  // presenter's empty answer, and that alone decides that no rules come back.
  EXPECT_EQ(runTask(showSiteRulesSheet(container, nullptr, *opening)), std::nullopt);
}

}  // namespace
}  // namespace qm::client::settings
