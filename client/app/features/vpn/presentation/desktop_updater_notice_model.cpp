/*
 * Builds the content of the update notice in one pass from the call to action, the known version,
 * the required flag and the updater state. The updater's phase is first folded into the phase to
 * show, and the title, body, step chips and buttons all follow from that folded value. Small
 * helpers choose between English and Russian and turn blank text into none. The result is a plain
 * value: byte counts and percent are copied in, and the progress label and fraction are computed
 * from them on request. The variant map is the flattened form that includes these derived values.
 */
#include "client/app/features/vpn/presentation/desktop_updater_notice_model.hpp"

#include <QVariantList>

#include <algorithm>

#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {

namespace {

using settings::DesktopUpdaterPhase;
using Phase = settings::DesktopUpdaterPhase;

// Counted in UTF-16 units. The three dots come on top, so shortened notes are 1203 units long.
constexpr qsizetype kReleaseNotesLimit = 1200;
const QChar kEllipsis(0x2026);

QString pick(bool russian, const char* english, const char* russianText) {
  return QString::fromUtf8(russian ? russianText : english);
}

// These phases disable the primary button and show the close button instead.
bool isBusy(Phase phase) {
  return phase == Phase::checking || phase == Phase::downloading || phase == Phase::verifying ||
         phase == Phase::installing;
}

// Idle is shown as an available update, and the two phases after installation as ready to restart.
// The title, body and button switches rely on this folding and have no cases of their own for
// these three.
Phase shownPhase(Phase phase) {
  switch (phase) {
    case Phase::idle:
      return Phase::updateAvailable;
    case Phase::pendingReleaseNotes:
    case Phase::installed:
      return Phase::restartReady;
    default:
      return phase;
  }
}

std::optional<QString> nonBlank(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString t = trimUnicode(*text);
  if (t.isEmpty()) return std::nullopt;
  return t;
}

// Downloading, verifying and installing keep the title of the offer; their progress is told by the
// body and the step chips.
QString titleForPhase(Phase phase, bool required, bool ru) {
  switch (phase) {
    case Phase::checking:
      return pick(ru, "Checking for updates", "Проверяем обновления");
    case Phase::error:
      return pick(ru, "Update not installed", "Обновление не установлено");
    case Phase::restartReady:
      return pick(ru, "Update ready", "Обновление готово");
    default:
      return required ? pick(ru, "Update required", "Нужно обновление")
                      : pick(ru, "Update available", "Доступно обновление");
  }
}

QString restartText(const std::optional<QString>& version, bool ru) {
  if (!version) {
    return pick(ru, "Restart the app to finish.", "Перезапустите приложение, чтобы завершить.");
  }
  return ru ? QStringLiteral("Версия ") + *version +
                  QStringLiteral(" готова. Перезапустите приложение.")
            : QStringLiteral("Version ") + *version +
                  QStringLiteral(" is ready. Restart to finish.");
}

// Without a version a general phrase fills the gap, giving "Downloading the update…" rather than
// "Downloading 2.1…". An available update has an empty body.
QString bodyForPhase(Phase phase, const std::optional<QString>& version, bool managed, bool ru) {
  const QString v = version ? *version : pick(ru, "the update", "обновление");
  switch (phase) {
    case Phase::checking:
      if (!version) return pick(ru, "Checking for updates…", "Ищем обновления…");
      return pick(ru, "Checking ", "Проверяем ") + v + kEllipsis;
    case Phase::downloading:
      return pick(ru, "Downloading ", "Скачиваем ") + v + kEllipsis;
    case Phase::verifying:
      return pick(ru, "Making sure the file is genuine…", "Проверяем подлинность файла…");
    case Phase::installing:
      return pick(ru, "Continue in the system installer.", "Продолжите в системном установщике.");
    case Phase::restartReady:
      return restartText(version, ru);
    case Phase::error:
      return managed ? pick(ru, "The update didn’t finish. Try again.",
                            "Обновление не завершилось. Попробуйте ещё раз.")
                     : pick(ru, "The update didn’t finish. Try again or download it manually.",
                            "Обновление не завершилось. Попробуйте ещё раз или скачайте вручную.");
    default:
      return {};
  }
}

// Steps before the current one are done and later ones are neither active nor done: while
// verifying, Download is done, Verify is active and Install is still plain. Checking has a single
// chip of its own, and phases without a step return no rows.
QList<DesktopUpdaterProgressRow> progressRowsFor(Phase phase, bool ru) {
  if (phase == Phase::checking) return {{pick(ru, "Find", "Поиск"), true, false}};
  int step = -1;
  if (phase == Phase::downloading) step = 0;
  if (phase == Phase::verifying) step = 1;
  if (phase == Phase::installing) step = 2;
  if (step < 0) return {};
  const QString labels[] = {pick(ru, "Download", "Загрузка"), pick(ru, "Verify", "Проверка"),
                            pick(ru, "Install", "Установка")};
  QList<DesktopUpdaterProgressRow> rows;
  for (int i = 0; i < 3; ++i) rows.push_back({labels[i], i == step, i < step});
  return rows;
}

// Blank localized notes count as missing and give way to the general ones. The outer trim is
// needed for that fallback, which nonBlank has not trimmed.
std::optional<QString> releaseNotesFor(const settings::DesktopUpdaterUxState& state) {
  if (!state.pendingReleaseNotes) return std::nullopt;
  const auto& notes = *state.pendingReleaseNotes;
  const QString text =
      trimUnicode(nonBlank(notes.localizedReleaseNotes).value_or(notes.releaseNotes));
  if (text.isEmpty()) return std::nullopt;
  if (text.size() > kReleaseNotesLimit)
    return text.left(kReleaseNotesLimit) + QStringLiteral("...");
  return text;
}

// None becomes an invalid QVariant, so the key stays in the map without a value.
QVariant optionalText(const std::optional<QString>& text) {
  return text ? QVariant(*text) : QVariant();
}

// The cast picks one QVariant constructor; where std::int64_t is long, the call would be ambiguous
// without it.
QVariant optionalNumber(const std::optional<std::int64_t>& number) {
  return number ? QVariant(static_cast<qlonglong>(*number)) : QVariant();
}

}  // namespace

DesktopUpdaterNoticeModel DesktopUpdaterNoticeModel::fromUpdateRequirement(
    const settings::UpdateCta& cta, const l10n::AppLocalizations& l10n,
    const std::optional<QString>& latestVersion, bool required,
    const settings::DesktopUpdaterUxState& state) {
  const bool ru = l10n.isRussian();
  DesktopUpdaterNoticeModel m;
  m.russian = ru;
  // Must come before the title, body, button and chips below, which read the folded phase and not
  // the updater's own.
  m.phase = shownPhase(state.phase);
  // The version the updater reports wins over the caller's; a blank one counts as missing. It has
  // to be settled before the body and toast are worded.
  m.targetVersion = nonBlank(state.effectiveTargetVersion());
  if (!m.targetVersion) m.targetVersion = nonBlank(latestVersion);
  const bool managed = cta.usesManagedInstaller();
  const bool busy = isBusy(m.phase);
  m.title = titleForPhase(m.phase, required, ru);
  m.body = bodyForPhase(m.phase, m.targetVersion, managed, ru);
  switch (m.phase) {
    case Phase::checking:
      m.primaryActionLabel = pick(ru, "Checking…", "Проверка…");
      break;
    case Phase::error:
      m.primaryActionLabel = pick(ru, "Try again", "Повторить");
      break;
    case Phase::restartReady:
      m.primaryActionLabel = pick(ru, "Restart", "Перезапустить");
      break;
    default:
      // Also the label during download, verification and installation, when the button is
      // disabled.
      m.primaryActionLabel = managed ? pick(ru, "Download and install", "Скачать и установить")
                                     : localizedUpdateCtaLabel(l10n, cta);
  }
  m.primaryActionEnabled = !busy;
  m.progressRows = progressRowsFor(m.phase, ru);
  // Copied only in the error phase, so a message left in the state does not appear beside another
  // phase.
  if (m.phase == Phase::error) m.errorDetail = nonBlank(state.errorMessage);
  m.releaseNotes = releaseNotesFor(state);
  // The toast has the same wording as the body, and its presence is what restartReadyToast tests
  // to decide whether there is a toast at all.
  if (m.phase == Phase::restartReady) m.restartReadyToast = restartText(m.targetVersion, ru);
  if (required) {
    m.requiredNote =
        pick(ru, "Update the app to connect.", "Обновите приложение, чтобы подключиться.");
  }
  m.isError = m.phase == Phase::error;
  // A required update can't be postponed, and an optional one only before work on it has begun.
  m.showRemindLater = !required && m.phase == Phase::updateAvailable;
  // Offered only without the managed installer, matching the error body that mentions a manual
  // download.
  m.showManualDownload = m.isError && !managed;
  m.showClose = busy;
  m.downloadedBytes = state.downloadedBytes;
  m.totalBytes = state.totalBytes;
  m.progressPercent = state.progressPercent;
  m.isDeltaUpdate = state.isDeltaUpdate;
  return m;
}

// Byte counts are used only when both are above zero; otherwise a percent of at least 1 stands
// alone. A reported percent is printed as it is, in preference to a computed one. Without it,
// 13107200 of 104857600 bytes gives 12.5, cut to 12, and the label "12.5 MB / 100.0 MB (12%)".
std::optional<QString> DesktopUpdaterNoticeModel::progressBytesLabel() const {
  constexpr double kMiB = 1048576.0;
  if (downloadedBytes && totalBytes && *downloadedBytes > 0 && *totalBytes > 0) {
    std::int64_t percent = 0;
    if (progressPercent) {
      percent = *progressPercent;
    } else {
      // 128-bit product: byte counts from the report may be anything.
      const __int128 scaled = static_cast<__int128>(*downloadedBytes) * 100 / *totalBytes;
      // Clamped before narrowing, so more bytes downloaded than expected shows as 100.
      percent = static_cast<std::int64_t>(std::clamp<__int128>(scaled, 0, 100));
    }
    return QString::number(static_cast<double>(*downloadedBytes) / kMiB, 'f', 1) +
           QStringLiteral(" MB / ") +
           QString::number(static_cast<double>(*totalBytes) / kMiB, 'f', 1) +
           QStringLiteral(" MB (") + QString::number(percent) + QStringLiteral("%)");
  }
  if (progressPercent && *progressPercent >= 1) {
    return QString::number(*progressPercent) + QStringLiteral("%");
  }
  return std::nullopt;
}

// A reported percent comes first and is capped, so 140 gives 1.0. A negative one is ignored in
// favour of the byte ratio, which keeps its decimals: 12.5 of 100 MB is 0.125. Unlike the label, a
// reported 0 counts as known progress and gives 0.0.
std::optional<double> DesktopUpdaterNoticeModel::progressFraction() const {
  if (progressPercent && *progressPercent >= 0) {
    return static_cast<double>(std::clamp<std::int64_t>(*progressPercent, 0, 100)) / 100.0;
  }
  if (downloadedBytes && totalBytes && *totalBytes > 0) {
    return std::clamp(static_cast<double>(*downloadedBytes) / static_cast<double>(*totalBytes), 0.0,
                      1.0);
  }
  return std::nullopt;
}

// The key names are what the reader of the map depends on, so renaming one breaks that reader. The
// language comes from the stored flag because no localizations are passed in here, and "required"
// is read from the presence of the required note, as the model keeps no separate flag.
QVariantMap DesktopUpdaterNoticeModel::toVariantMap() const {
  const bool ru = russian;
  QVariantList rows;
  for (const auto& row : progressRows) {
    rows.push_back(QVariantMap{{"label", row.label}, {"active", row.active}, {"done", row.done}});
  }
  const auto fraction = progressFraction();
  return QVariantMap{
      {"phase", settings::wireName(phase)},
      {"title", title},
      {"body", body},
      {"primaryActionLabel", primaryActionLabel},
      {"primaryActionEnabled", primaryActionEnabled},
      {"progressRows", rows},
      {"targetVersion", optionalText(targetVersion)},
      {"errorDetail", optionalText(errorDetail)},
      {"releaseNotes", optionalText(releaseNotes)},
      {"restartReadyToast", optionalText(restartReadyToast)},
      {"requiredNote", optionalText(requiredNote)},
      {"required", requiredNote.has_value()},
      {"isError", isError},
      {"showRemindLater", showRemindLater},
      {"showManualDownload", showManualDownload},
      {"showClose", showClose},
      {"downloadedBytes", optionalNumber(downloadedBytes)},
      {"totalBytes", optionalNumber(totalBytes)},
      {"progressPercent", optionalNumber(progressPercent)},
      {"isDeltaUpdate", isDeltaUpdate},
      {"progressBytesLabel", optionalText(progressBytesLabel())},
      {"progressFraction", fraction ? QVariant(*fraction) : QVariant()},
      {"texts",
       QVariantMap{
           {"deltaBadge", pick(ru, "Fast delta update", "Быстрое дельта-обновление")},
           {"whatsNew", pick(ru, "What’s new", "Что нового")},
           {"details", pick(ru, "Details", "Подробности")},
           {"remindLater", pick(ru, "Remind me later", "Напомнить позже")},
           {"downloadManually", pick(ru, "Download manually", "Скачать вручную")},
           {"close", pick(ru, "Close", "Закрыть")},
       }},
  };
}

}  // namespace qm::client::vpn
