/*
 * Turns the updater's preferences and progress into JSON and back, and makes changed copies of
 * them. Reading goes from a member lookup through small helpers that check the type, trim and fall
 * back, so a bad field costs its own value and not the whole record. Enums travel as fixed names
 * from two tables, which serve both directions. In the progress state the phase is read first,
 * because it decides whether the release notes and the error fields are read at all. Copies start
 * from the current value and apply a set of changes, and leaving the error phase wipes what
 * belonged to the error.
 */
#include "client/app/features/updates/domain/desktop_updater_state.hpp"

#include <array>
#include <limits>
#include <utility>

#include "client/core/json_member.hpp"
#include "client/core/json_number.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::settings {
namespace {

using Json = nlohmann::ordered_json;

// Row order matters at the front: the first row is the fallback for both lookups, so idle must
// stay there. A new phase needs its own row and a larger array size, or it would be written as
// "idle". The names are stored data, so renaming one makes states already saved under the old name
// read as idle.
constexpr std::array<std::pair<DesktopUpdaterPhase, const char*>, 10> kPhases{{
    {DesktopUpdaterPhase::idle, "idle"},
    {DesktopUpdaterPhase::checking, "checking"},
    {DesktopUpdaterPhase::updateAvailable, "update_available"},
    {DesktopUpdaterPhase::downloading, "downloading"},
    {DesktopUpdaterPhase::verifying, "verifying"},
    {DesktopUpdaterPhase::installing, "installing"},
    {DesktopUpdaterPhase::pendingReleaseNotes, "pending_release_notes"},
    {DesktopUpdaterPhase::restartReady, "restart_ready"},
    {DesktopUpdaterPhase::installed, "installed"},
    {DesktopUpdaterPhase::error, "error"},
}};

// The same rules hold here, with unknown as the fallback row.
constexpr std::array<std::pair<DesktopUpdaterErrorKind, const char*>, 7> kKinds{{
    {DesktopUpdaterErrorKind::unknown, "unknown"},
    {DesktopUpdaterErrorKind::transientNetwork, "transient_network"},
    {DesktopUpdaterErrorKind::integrity, "integrity"},
    {DesktopUpdaterErrorKind::trust, "trust"},
    {DesktopUpdaterErrorKind::permission, "permission"},
    {DesktopUpdaterErrorKind::disk, "disk"},
    {DesktopUpdaterErrorKind::localEnvironment, "local_environment"},
}};

// A value that has no row gets the first row's name, so the result is never empty.
template <class E, std::size_t N>
QString nameIn(const std::array<std::pair<E, const char*>, N>& table, E value) {
  for (const auto& [v, name] : table) {
    if (v == value) return QString::fromLatin1(name);
  }
  return QString::fromLatin1(table.front().second);
}

template <class E, std::size_t N>
E valueIn(const std::array<std::pair<E, const char*>, N>& table, const QString& text) {
  // Trimming and lower-casing come before an exact comparison: " Restart_Ready " finds
  // restart_ready, while "restart-ready" matches no row and falls through to the first one.
  const QString wire = trimUnicode(text).toLower();
  for (const auto& [v, name] : table) {
    if (wire == QLatin1String(name)) return v;
  }
  return table.front().first;
}

// The value must already be known to be a JSON string, since get throws on another type; the
// callers test is_string first.
QString textOf(const Json& v) {
  return QString::fromStdString(v.get<std::string>());
}

// A non-blank JSON text, trimmed; anything else is absent.
std::optional<QString> nonBlankText(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  QString text = trimUnicode(textOf(*v));
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// A given version text counts only when it is non-blank (then trimmed).
std::optional<QString> nonBlank(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  QString trimmed = trimUnicode(*text);
  if (trimmed.isEmpty()) return std::nullopt;
  return trimmed;
}

// A decimal integer with an optional sign, without overflow; none otherwise.
std::optional<std::int64_t> parseDecimal(const QString& text) {
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Empty text and a lone sign stop here; without this check they would read as 0 instead of as no
  // number.
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (!isAsciiDigit(c)) return std::nullopt;
    const int digit = c - u'0';
    // Accumulate on the negative side, which holds one more value.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    // The check above keeps this step in range. With value at -922337203685477580 a digit of 8 has
    // exactly that bound, passes and lands on the 64-bit minimum; a digit of 9 has the bound
    // -922337203685477579, so the text is refused.
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so negating it would overflow: "-9223372036854775808"
  // is read, the same digits without the minus are not.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// A JSON integer as it is, a text holding a decimal integer, else 0.
std::int64_t integerOf(const Json* v) {
  if (!v) return 0;
  if (const auto i = jsonInteger(*v)) return *i;
  // Text such as " 42 " gives 42; text with other characters or out of range gives 0, the same as
  // a missing member.
  if (v->is_string()) return parseDecimal(trimUnicode(textOf(*v))).value_or(0);
  return 0;
}

// Above 0, else absent.
std::optional<std::int64_t> positiveOf(const Json* v) {
  // Since 0 also stands for unreadable input, a stored 0 and a broken value both end up absent
  // here.
  const std::int64_t value = integerOf(v);
  if (value < 1) return std::nullopt;
  return value;
}

// No conversion is tried: the text "true" or the number 1 is not a boolean and gives the fallback.
bool flagOf(const Json* v, bool otherwise) {
  return v && v->is_boolean() ? v->get<bool>() : otherwise;
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

}  // namespace

QString wireName(DesktopUpdaterPhase phase) {
  return nameIn(kPhases, phase);
}

QString wireName(DesktopUpdaterErrorKind kind) {
  return nameIn(kKinds, kind);
}

DesktopUpdaterPhase desktopUpdaterPhaseFromWire(const QString& text) {
  return valueIn(kPhases, text);
}

DesktopUpdaterErrorKind desktopUpdaterErrorKindFromWire(const QString& text) {
  return valueIn(kKinds, text);
}

DesktopUpdaterPreferences DesktopUpdaterPreferences::fromJson(const Json& object) {
  // The stored check_interval_hours is not looked at, as the interval is a constant of the type.
  DesktopUpdaterPreferences p;
  p.autoCheck = flagOf(member(object, "auto_check"), true);
  p.autoInstall = flagOf(member(object, "auto_install"), true);
  p.remindOnUpdate = flagOf(member(object, "remind_on_update"), true);
  p.skippedVersion = nonBlankText(member(object, "skipped_version"));
  return p;
}

Json DesktopUpdaterPreferences::toJson() const {
  Json j = Json::object();
  j["auto_check"] = autoCheck;
  j["check_interval_hours"] = checkIntervalHours;
  j["auto_install"] = autoInstall;
  j["remind_on_update"] = remindOnUpdate;
  // Checked again on writing because the field is public and may have been set to blank text
  // directly; such a value is left out.
  if (const auto skipped = nonBlank(skippedVersion)) j["skipped_version"] = utf8(*skipped);
  return j;
}

DesktopUpdaterPreferences DesktopUpdaterPreferences::copyWith(
    std::optional<bool> newAutoCheck, std::optional<bool> newAutoInstall,
    std::optional<bool> newRemindOnUpdate, std::optional<QString> newSkippedVersion) const {
  DesktopUpdaterPreferences p = *this;
  if (newAutoCheck) p.autoCheck = *newAutoCheck;
  if (newAutoInstall) p.autoInstall = *newAutoInstall;
  if (newRemindOnUpdate) p.remindOnUpdate = *newRemindOnUpdate;
  // A skipped version can be replaced here but not removed, because an empty argument means no
  // change.
  if (auto skipped = nonBlank(newSkippedVersion)) p.skippedVersion = std::move(skipped);
  return p;
}

std::size_t DesktopUpdaterPreferences::hash() const noexcept {
  return hashAll(autoCheck, autoInstall, remindOnUpdate, skippedVersion, checkIntervalHours);
}

std::optional<DesktopUpdaterPendingReleaseNotes> DesktopUpdaterPendingReleaseNotes::fromJson(
    const Json& object) {
  // The version comes first because notes that belong to no version are dropped whole. Missing or
  // non-text notes, by contrast, just become empty.
  auto version = nonBlankText(member(object, "version"));
  if (!version) return std::nullopt;
  DesktopUpdaterPendingReleaseNotes notes;
  notes.version = std::move(*version);
  const Json* text = member(object, "release_notes");
  notes.releaseNotes = text && text->is_string() ? trimUnicode(textOf(*text)) : QString();
  notes.localizedReleaseNotes = nonBlankText(member(object, "localized_release_notes"));
  return notes;
}

Json DesktopUpdaterPendingReleaseNotes::toJson() const {
  Json j = Json::object();
  j["version"] = utf8(trimUnicode(version));
  j["release_notes"] = utf8(trimUnicode(releaseNotes));
  if (localizedReleaseNotes) {
    j["localized_release_notes"] = utf8(trimUnicode(*localizedReleaseNotes));
  }
  return j;
}

std::size_t DesktopUpdaterPendingReleaseNotes::hash() const noexcept {
  return hashAll(version, releaseNotes, localizedReleaseNotes);
}

DesktopUpdaterUxState DesktopUpdaterUxState::fromJson(const Json& object) {
  DesktopUpdaterUxState s;
  if (const Json* phase = member(object, "phase"); phase && phase->is_string()) {
    s.phase = desktopUpdaterPhaseFromWire(textOf(*phase));
  }
  s.lastRunVersion = nonBlankText(member(object, "last_run_version"));
  s.targetVersion = nonBlankText(member(object, "target_version"));
  // In other phases stored notes are ignored, even well-formed ones.
  if (s.phase == DesktopUpdaterPhase::pendingReleaseNotes ||
      s.phase == DesktopUpdaterPhase::restartReady || s.phase == DesktopUpdaterPhase::installed) {
    if (const Json* notes = member(object, "pending_release_notes"); notes && notes->is_object()) {
      s.pendingReleaseNotes = DesktopUpdaterPendingReleaseNotes::fromJson(*notes);
    }
  }
  s.restartReadyVersion = nonBlankText(member(object, "restart_ready_version"));
  s.installedVersion = nonBlankText(member(object, "installed_version"));
  // Outside the error phase these fields keep their defaults, so a leftover message or retry time
  // in the stored object does not come back. The writer does not make this distinction and stores
  // whatever is set.
  if (s.phase == DesktopUpdaterPhase::error) {
    s.errorMessage = nonBlankText(member(object, "error_message"));
    if (const Json* kind = member(object, "error_kind"); kind && kind->is_string()) {
      s.errorKind = desktopUpdaterErrorKindFromWire(textOf(*kind));
    }
    // A negative count, as a number or as text like "-3", becomes 0.
    s.retryAttempt = std::max<std::int64_t>(0, integerOf(member(object, "retry_attempt")));
    s.retryDelayMs = positiveOf(member(object, "retry_delay_ms"));
    if (const auto at = nonBlankText(member(object, "next_retry_at"))) {
      // A time that does not parse leaves the retry time absent; the rest of the error is kept.
      if (const auto parsed = parseIso8601(*at)) s.nextRetryAt = *parsed;
    }
  }
  // Progress values below 1 read as absent, so a stored 0 is not restored as 0.
  s.downloadedBytes = positiveOf(member(object, "downloaded_bytes"));
  s.totalBytes = positiveOf(member(object, "total_bytes"));
  s.progressPercent = positiveOf(member(object, "progress_percent"));
  s.isDeltaUpdate = flagOf(member(object, "is_delta_update"), false);
  s.reconnectAfterUpdate = flagOf(member(object, "reconnect_after_update"), false);
  return s;
}

Json DesktopUpdaterUxState::toJson() const {
  Json j = Json::object();
  j["phase"] = utf8(wireName(phase));
  if (lastRunVersion) j["last_run_version"] = utf8(*lastRunVersion);
  if (targetVersion) j["target_version"] = utf8(*targetVersion);
  if (pendingReleaseNotes) j["pending_release_notes"] = pendingReleaseNotes->toJson();
  if (restartReadyVersion) j["restart_ready_version"] = utf8(*restartReadyVersion);
  if (installedVersion) j["installed_version"] = utf8(*installedVersion);
  if (errorMessage) j["error_message"] = utf8(*errorMessage);
  // The unknown kind is left out, as are the false flags below: the reader gives the same defaults
  // when the member is missing.
  if (errorKind != DesktopUpdaterErrorKind::unknown) j["error_kind"] = utf8(wireName(errorKind));
  j["retry_attempt"] = retryAttempt;
  if (retryDelayMs) j["retry_delay_ms"] = *retryDelayMs;
  if (nextRetryAt) j["next_retry_at"] = utf8(formatIso8601Utc(*nextRetryAt));
  if (downloadedBytes) j["downloaded_bytes"] = *downloadedBytes;
  if (totalBytes) j["total_bytes"] = *totalBytes;
  if (progressPercent) j["progress_percent"] = *progressPercent;
  if (isDeltaUpdate) j["is_delta_update"] = true;
  if (reconnectAfterUpdate) j["reconnect_after_update"] = true;
  return j;
}

// The changes carry no new error message, error kind, retry delay, retry time or release notes, so
// this method can only keep or clear those.
DesktopUpdaterUxState DesktopUpdaterUxState::copyWith(const DesktopUpdaterUxStateChanges& c) const {
  DesktopUpdaterUxState s = *this;
  s.phase = c.phase.value_or(phase);
  // Compares the old phase, still held by this object, with the new one already set in the copy,
  // so the phase must be assigned first.
  const bool leavingError =
      phase == DesktopUpdaterPhase::error && s.phase != DesktopUpdaterPhase::error;
  // Clearing wins over a given retry count: going from error to checking with a retryAttempt of 4
  // still ends at 0.
  if (c.clearErrorMessage || leavingError) {
    s.errorMessage.reset();
    s.errorKind = DesktopUpdaterErrorKind::unknown;
    s.retryAttempt = 0;
    s.retryDelayMs.reset();
    s.nextRetryAt.reset();
  } else {
    if (c.retryAttempt) s.retryAttempt = std::max<std::int64_t>(0, *c.retryAttempt);
    if (c.clearRetryDelayMs) s.retryDelayMs.reset();
    if (c.clearNextRetryAt) s.nextRetryAt.reset();
  }
  // Clear beats a given value, and a given blank counts as not given: "  " over "1.4.0" keeps
  // "1.4.0".
  const auto version = [](bool clear, const std::optional<QString>& given,
                          const std::optional<QString>& old) -> std::optional<QString> {
    if (clear) return std::nullopt;
    if (auto v = nonBlank(given)) return v;
    return old;
  };
  // The last run version has no clear switch, so once set it can only be replaced here.
  s.lastRunVersion = version(false, c.lastRunVersion, lastRunVersion);
  s.targetVersion = version(c.clearTargetVersion, c.targetVersion, targetVersion);
  s.restartReadyVersion =
      version(c.clearRestartReadyVersion, c.restartReadyVersion, restartReadyVersion);
  s.installedVersion = version(c.clearInstalledVersion, c.installedVersion, installedVersion);
  if (c.clearPendingReleaseNotes) s.pendingReleaseNotes.reset();
  // Unlike the reader, this takes a given 0 as it is, so progress can go from 45 back to 0.
  const auto progress = [](bool clear, const std::optional<std::int64_t>& given,
                           const std::optional<std::int64_t>& old) -> std::optional<std::int64_t> {
    if (clear) return std::nullopt;
    return given ? given : old;
  };
  s.downloadedBytes = progress(c.clearDownloadedBytes, c.downloadedBytes, downloadedBytes);
  s.totalBytes = progress(c.clearTotalBytes, c.totalBytes, totalBytes);
  s.progressPercent = progress(c.clearProgressPercent, c.progressPercent, progressPercent);
  // The optional tells a given false, which turns the flag off, from no change.
  s.isDeltaUpdate = c.isDeltaUpdate.value_or(isDeltaUpdate);
  s.reconnectAfterUpdate = c.reconnectAfterUpdate.value_or(reconnectAfterUpdate);
  return s;
}

// The order sets the priority: with 2.1 installed and 2.2 as target the answer is 2.1. The text is
// returned as held, without trimming.
std::optional<QString> DesktopUpdaterUxState::effectiveTargetVersion() const {
  for (const auto* v : {&installedVersion, &targetVersion, &restartReadyVersion}) {
    if (*v && !isBlankUnicode(**v)) return **v;
  }
  if (pendingReleaseNotes) return pendingReleaseNotes->version;
  return std::nullopt;
}

// Takes in the same fields that the defaulted equality compares. A field left out of that
// comparison must stay out of here too, or equal states could hash differently.
std::size_t DesktopUpdaterUxState::hash() const noexcept {
  return hashAll(phase, lastRunVersion, targetVersion, pendingReleaseNotes, restartReadyVersion,
                 installedVersion, errorMessage, errorKind, retryAttempt, retryDelayMs, nextRetryAt,
                 downloadedBytes, totalBytes, progressPercent, isDeltaUpdate, reconnectAfterUpdate);
}

}  // namespace qm::client::settings
