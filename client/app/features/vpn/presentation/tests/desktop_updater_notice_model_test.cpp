/*
 * Checks how the notice model turns an update action, a language, an offered version, a required
 * flag and an updater state into what the notice shows. The first two tests go through
 * `fromUpdateRequirement` and compare the resulting titles, labels, flags and step rows with
 * literal English or Russian text, so a wording change fails here too. The last test also fills a
 * bare model by hand to reach number combinations in the progress methods. No state passes between
 * the tests; they share just the constant localizations and the small builders below.
 */
#include "client/app/features/vpn/presentation/desktop_updater_notice_model.hpp"

#include <gtest/gtest.h>

#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uri.hpp"

namespace qm::client::vpn {
namespace {

using settings::DesktopUpdaterPhase;
using settings::DesktopUpdaterUxState;
using Phase = DesktopUpdaterPhase;

const l10n::AppLocalizationsEn kEn;
const l10n::AppLocalizationsRu kRu;

// An update the app can fetch and install itself. It leads to the "Download and install" label
// and, after an error, to a notice without the manual download. The dereference relies on the
// literal address parsing.
settings::UpdateCta managedCta() {
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  cta.presentationId = settings::UpdateCtaPresentationId::windowsInstaller;
  cta.uri = *Uri::parse(u"https://download.quellmark.net/windows/Q.msi");
  return cta;
}

// An update that just opens a web page. `installMode` keeps its default here, and the primary
// label becomes the one for opening the download page.
settings::UpdateCta downloadPage() {
  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::directDownload;
  cta.presentationId = settings::UpdateCtaPresentationId::windowsDownload;
  cta.uri = *Uri::parse(u"https://quellmark.net/apps/windows");
  return cta;
}

// Everything but the phase keeps its default, so a test that needs bytes, an error or notes adds
// them to the returned copy.
DesktopUpdaterUxState inPhase(Phase phase) {
  DesktopUpdaterUxState s;
  s.phase = phase;
  return s;
}

TEST(DesktopUpdaterNoticeModelTest, WhatEachPhaseShows) {
  // The idle phase is shown as an available update, because the notice is built for an update
  // already known to exist. The spaces around the version check that it is trimmed before display.
  const auto idle = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      managedCta(), kEn, QStringLiteral(" 1.3.0 "), false, inPhase(Phase::idle));
  EXPECT_EQ(idle.phase, Phase::updateAvailable);
  EXPECT_EQ(idle.title, QStringLiteral("Update available"));
  EXPECT_TRUE(idle.body.isEmpty());
  EXPECT_TRUE(idle.progressRows.isEmpty());
  EXPECT_TRUE(idle.showRemindLater);
  // `requiredNote` is optional and counts as true when set, so either a close button or a note
  // fails this line.
  EXPECT_FALSE(idle.showClose || idle.requiredNote);
  EXPECT_EQ(idle.primaryActionLabel, QStringLiteral("Download and install"));
  EXPECT_EQ(idle.targetVersion, QStringLiteral("1.3.0"));

  // The fourth argument marks the update as required: the reminder button goes away and a note
  // says why the person has to update.
  const auto required = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      downloadPage(), kRu, QStringLiteral("1.3.0"), true, inPhase(Phase::idle));
  EXPECT_EQ(required.title, QStringLiteral("Нужно обновление"));
  EXPECT_FALSE(required.showRemindLater);
  EXPECT_EQ(required.requiredNote, QStringLiteral("Обновите приложение, чтобы подключиться."));
  EXPECT_EQ(required.primaryActionLabel, QStringLiteral("Открыть страницу загрузки"));

  // 13,107,200 of 104,857,600 bytes is exactly one eighth. With 1,048,576 bytes to the MB that
  // reads 12.5 MB of 100.0 MB, and the 12.5% is shown as 12%, not 13%, while the fraction keeps
  // the full 0.125.
  auto downloading = inPhase(Phase::downloading);
  downloading.downloadedBytes = 13'107'200;
  downloading.totalBytes = 104'857'600;
  const auto d = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      managedCta(), kEn, QStringLiteral("1.3.0"), false, downloading);
  EXPECT_FALSE(d.primaryActionEnabled);
  EXPECT_TRUE(d.showClose);
  EXPECT_EQ(d.body, QStringLiteral("Downloading 1.3.0\u2026"));
  EXPECT_EQ(d.progressBytesLabel(), QStringLiteral("12.5 MB / 100.0 MB (12%)"));
  EXPECT_DOUBLE_EQ(*d.progressFraction(), 0.125);
  // In each row the first flag marks the step under way and the second a finished one. While
  // downloading, nothing is finished yet; in the installing case below, both earlier steps are.
  EXPECT_EQ(d.progressRows,
            (QList<DesktopUpdaterProgressRow>{
                {"Download", true, false}, {"Verify", false, false}, {"Install", false, false}}));
  const auto installing = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      managedCta(), kRu, std::nullopt, false, inPhase(Phase::installing));
  EXPECT_EQ(installing.progressRows,
            (QList<DesktopUpdaterProgressRow>{
                {"Загрузка", false, true}, {"Проверка", false, true}, {"Установка", true, false}}));

  // Three different updater phases end in one and the same notice: whichever comes in, the model
  // reports `restartReady` and offers the restart.
  for (const Phase phase : {Phase::pendingReleaseNotes, Phase::installed, Phase::restartReady}) {
    const auto ready = DesktopUpdaterNoticeModel::fromUpdateRequirement(
        managedCta(), kEn, QStringLiteral("1.3.0"), false, inPhase(phase));
    EXPECT_EQ(ready.phase, Phase::restartReady);
    EXPECT_EQ(ready.title, QStringLiteral("Update ready"));
    EXPECT_EQ(ready.primaryActionLabel, QStringLiteral("Restart"));
    EXPECT_EQ(ready.restartReadyToast,
              QStringLiteral("Version 1.3.0 is ready. Restart to finish."));
  }
  // While checking, no version is known yet, so the body names none and a single "Find" row
  // replaces the three install steps.
  const auto checking = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      managedCta(), kEn, std::nullopt, false, inPhase(Phase::checking));
  EXPECT_EQ(checking.body, QStringLiteral("Checking for updates\u2026"));
  EXPECT_EQ(checking.primaryActionLabel, QStringLiteral("Checking\u2026"));
  EXPECT_EQ(checking.progressRows, (QList<DesktopUpdaterProgressRow>{{"Find", true, false}}));
}

// The same failure is shown with both kinds of action, so the differences in the button and the
// body come from the action alone.
TEST(DesktopUpdaterNoticeModelTest, ErrorsOfferAManualDownloadOnlyWithoutTheManagedInstaller) {
  auto failed = inPhase(Phase::error);
  // The padding checks that the detail is trimmed. The raw message goes to `errorDetail`, and the
  // body stays a plain sentence for the person.
  failed.errorMessage = QStringLiteral("  sha256 mismatch  ");
  const auto page = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      downloadPage(), kEn, QStringLiteral("1.3.0"), false, failed);
  EXPECT_TRUE(page.isError && page.showManualDownload);
  EXPECT_EQ(page.primaryActionLabel, QStringLiteral("Try again"));
  EXPECT_EQ(page.body,
            QStringLiteral("The update didn\u2019t finish. Try again or download it manually."));
  EXPECT_EQ(page.errorDetail, QStringLiteral("sha256 mismatch"));
  const auto managed = DesktopUpdaterNoticeModel::fromUpdateRequirement(
      managedCta(), kEn, QStringLiteral("1.3.0"), false, failed);
  EXPECT_FALSE(managed.showManualDownload);
  EXPECT_EQ(managed.body, QStringLiteral("The update didn\u2019t finish. Try again."));
  // A message of spaces trims to nothing and must leave the detail unset, not set to an empty
  // text.
  failed.errorMessage = QStringLiteral("   ");
  EXPECT_FALSE(DesktopUpdaterNoticeModel::fromUpdateRequirement(managedCta(), kEn, std::nullopt,
                                                                false, failed)
                   .errorDetail);
}

TEST(DesktopUpdaterNoticeModelTest, ProgressAndReleaseNotes) {
  // The first three fields are inputs, the last two the expected results. An unset result means
  // the notice has no label or no bar to draw.
  struct Case {
    std::optional<std::int64_t> downloaded, total, percent;
    std::optional<QString> label;
    std::optional<double> fraction;
  };
  // A reported percent wins over the bytes: 7 gives 7% and 0.07 although the bytes are half done.
  // Alone, 150 keeps its text but the fraction stops at 1.0, 0 gives a fraction without a label,
  // and -5 gives neither. A total of 0 gives no result, so nothing is divided by it. `INT64_MAX`
  // bytes of 1 must neither overflow nor pass 100%.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 150, QStringLiteral("150%"), 1.0},
      {std::nullopt, std::nullopt, 0, std::nullopt, 0.0},
      {std::nullopt, std::nullopt, -5, std::nullopt, std::nullopt},
      {10, 0, std::nullopt, std::nullopt, std::nullopt},
      {52'428'800, 104'857'600, 7, QStringLiteral("50.0 MB / 100.0 MB (7%)"), 0.07},
      {INT64_MAX, 1, std::nullopt, QStringLiteral("8796093022208.0 MB / 0.0 MB (100%)"), 1.0},
  };
  for (const Case& c : cases) {
    // Filled directly, not through `fromUpdateRequirement`, so the odd numbers reach the two
    // progress methods exactly as written.
    DesktopUpdaterNoticeModel m;
    m.downloadedBytes = c.downloaded;
    m.totalBytes = c.total;
    m.progressPercent = c.percent;
    EXPECT_EQ(m.progressBytesLabel(), c.label);
    EXPECT_EQ(m.progressFraction(), c.fraction);
  }
  // 1201 characters are one more than the limit, so the text is cut to 1200 and three dots are
  // added. The localized notes are blank and give way to the general ones, and the version comes
  // from the notes because the call passes none.
  auto notes = inPhase(Phase::pendingReleaseNotes);
  notes.pendingReleaseNotes = settings::DesktopUpdaterPendingReleaseNotes{
      QStringLiteral("1.3.0"), QString(1201, QLatin1Char('x')), QStringLiteral("  ")};
  const auto cut = DesktopUpdaterNoticeModel::fromUpdateRequirement(managedCta(), kEn, std::nullopt,
                                                                    false, notes);
  EXPECT_EQ(cut.releaseNotes, QString(1200, QLatin1Char('x')) + QStringLiteral("..."));
  EXPECT_EQ(cut.targetVersion, QStringLiteral("1.3.0"));
  // Once the localized notes hold real text they replace the general ones, trimmed, in the Russian
  // notice.
  notes.pendingReleaseNotes->localizedReleaseNotes = QStringLiteral(" Быстрее ");
  EXPECT_EQ(DesktopUpdaterNoticeModel::fromUpdateRequirement(managedCta(), kRu, std::nullopt, false,
                                                             notes)
                .releaseNotes,
            QStringLiteral("Быстрее"));
}

}  // namespace
}  // namespace qm::client::vpn
