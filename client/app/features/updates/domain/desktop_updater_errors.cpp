#include "client/app/features/updates/domain/desktop_updater_errors.hpp"

#include <QRegularExpression>

#include <initializer_list>

#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

using settings::DesktopUpdaterErrorKind;

// What the patterns mean by white space, to be used inside a character
// class: the script-language \s (the line terminators and the Unicode space
// separators, but not U+0085); PCRE's own \s is ASCII only. The rest of every
// pattern stays ASCII: \b and \d without Unicode properties, and \z where a
// pattern means the very end (PCRE's $ also matches before a final line break).
#define QM_SPACE \
  R"(\t-\r \x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}\x{FEFF})"

// Longer input is cut before sanitising: only the first 220 characters
// survive anyway, and on far longer lines the matcher runs out of its
// backtracking room and would silently leave a path in place.
constexpr qsizetype kInputLimit = 65536;

QRegularExpression pattern(const char* source, bool caseless = false) {
  return QRegularExpression(
      QString::fromLatin1(source),
      caseless ? QRegularExpression::CaseInsensitiveOption : QRegularExpression::NoPatternOption);
}

const QRegularExpression& exceptionPrefix() {
  static const QRegularExpression p = pattern(R"(^Exception:[)" QM_SPACE R"(]*)");
  return p;
}

const QRegularExpression& url() {
  static const QRegularExpression p = pattern(R"((?:https?|file)://[^)" QM_SPACE R"()]+)");
  return p;
}

const QRegularExpression& credential() {
  static const QRegularExpression p =
      pattern(R"(\b(Bearer|Basic)[)" QM_SPACE R"(]+[A-Za-z0-9._~+/=-]+)", true);
  return p;
}

// A drive-letter or UNC path, up to a joining word, closing punctuation or
// the end of its line: the path cannot run past a line break, so a path that
// ends a line (not the text) would otherwise stay in the message.
const QRegularExpression& windowsPath() {
  static const QRegularExpression p =
      pattern(R"((?:(?:[A-Za-z]:\\)|(?:\\\\))[^\r\n]*?(?=(?:[)" QM_SPACE
              R"(](?:and|with|from|at|in|on)\b)|[)\],;:]|[\r\n\x{2028}\x{2029}]|\z))");
  return p;
}

// A slash-rooted path at the start, after white space or "(".
const QRegularExpression& rootedPath() {
  static const QRegularExpression p =
      pattern(R"((^|[)" QM_SPACE R"(\(])(/(?:[^\r\n/]+/)*[^\r\n/)" QM_SPACE R"()]*)(?=[)" QM_SPACE
              R"(]|[)\],;:]|\z))");
  return p;
}

const QRegularExpression& spaceRun() {
  static const QRegularExpression p = pattern(R"([)" QM_SPACE R"(]+)");
  return p;
}

const QRegularExpression& statusCode() {
  static const QRegularExpression p = pattern(
      R"(\b(?:http|status(?: code)?)[)" QM_SPACE R"(]*[:=]?[)" QM_SPACE R"(]*(\d{3})\b)", true);
  return p;
}

#undef QM_SPACE

// Half a surrogate pair becomes U+FFFD: the matcher refuses text that is
// not well-formed UTF-16 as a whole, so one such character would otherwise
// leave every address and path in place.
void replaceLoneSurrogates(QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
      ++i;
    } else if (c.isSurrogate()) {
      text[i] = QChar::ReplacementCharacter;
    }
  }
}

bool containsAny(const QString& text, std::initializer_list<const char*> phrases) {
  for (const char* phrase : phrases) {
    if (text.contains(QLatin1String(phrase))) return true;
  }
  return false;
}

bool hasRetryableStatus(const QString& text) {
  const QRegularExpressionMatch m = statusCode().match(text);
  if (!m.hasMatch()) return false;
  const int code = m.captured(1).toInt();
  return code == 408 || code == 429 || code >= 500;
}

DesktopUpdaterRetryDecision decide(QString message, const Scheduler& clock) {
  DesktopUpdaterRetryDecision d;
  d.kind = classifyDesktopUpdaterErrorKind(message);
  d.message = std::move(message);
  if (d.kind == DesktopUpdaterErrorKind::transientNetwork) {
    d.retryDelayMs = kDesktopUpdaterRetryDelayMs;
    d.nextRetryAt = clock.nowUtc() + std::chrono::milliseconds{kDesktopUpdaterRetryDelayMs};
  }
  return d;
}

}  // namespace

QString sanitizeDesktopUpdaterErrorMessage(const QString& text) {
  QString s = text.left(kInputLimit);
  // Never end on half a surrogate pair.
  if (s.size() < text.size() && s.back().isHighSurrogate()) s.chop(1);
  replaceLoneSurrogates(s);
  s.replace(url(), QStringLiteral("[URL]"));
  s.replace(credential(), QStringLiteral("\\1 [REDACTED]"));
  s.replace(windowsPath(), QStringLiteral("[PATH]"));
  s.replace(rootedPath(), QStringLiteral("\\1[PATH]"));
  s.replace(spaceRun(), QStringLiteral(" "));
  s = trimUnicode(s);
  if (s.isEmpty()) return QStringLiteral("Unknown updater error.");
  if (s.size() > kDesktopUpdaterMessageLimit) {
    return s.left(kDesktopUpdaterMessageLimit) + QStringLiteral("...");
  }
  return s;
}

QString sanitizeDesktopUpdaterErrorMessage(const std::exception_ptr& error) {
  QString text = errorText(error);
  // Only an error of no kind of ours prints as "Exception: ...".
  if (errorTypeName(error) == QLatin1String("Exception")) text.remove(exceptionPrefix());
  return sanitizeDesktopUpdaterErrorMessage(text);
}

DesktopUpdaterErrorKind classifyDesktopUpdaterErrorKind(const QString& text) {
  const QString t = text.toLower();
  if (containsAny(t, {"publisher", "certificate", "notarization", "gatekeeper", "signed feed",
                      "eddsa", "developer id"})) {
    return DesktopUpdaterErrorKind::trust;
  }
  if (containsAny(t, {"signature", "checksum", "sha256", "hash mismatch", "tamper"})) {
    return DesktopUpdaterErrorKind::integrity;
  }
  if (containsAny(t, {"permission denied", "access denied", "administrator", "admin approval",
                      "elevation", "not permitted"})) {
    return DesktopUpdaterErrorKind::permission;
  }
  if (containsAny(t, {"disk full", "no space left", "insufficient space", "out of disk"})) {
    return DesktopUpdaterErrorKind::disk;
  }
  if (hasRetryableStatus(t) ||
      containsAny(
          t, {"timeout", "timed out", "network", "dns", "tls", "ssl", "connection reset",
              "connection refused", "connection aborted", "broken pipe", "unexpected eof",
              "temporarily unavailable", "temporary failure", "no route to host", "unreachable"})) {
    return DesktopUpdaterErrorKind::transientNetwork;
  }
  if (containsAny(t, {"[path]", "cache directory", "failed to move", "failed to copy",
                      "failed to rename"})) {
    return DesktopUpdaterErrorKind::localEnvironment;
  }
  return DesktopUpdaterErrorKind::unknown;
}

DesktopUpdaterRetryDecision classifyDesktopUpdaterRetry(const std::exception_ptr& error,
                                                        const Scheduler& clock) {
  return decide(sanitizeDesktopUpdaterErrorMessage(error), clock);
}

DesktopUpdaterRetryDecision classifyDesktopUpdaterRetry(const QString& text,
                                                        const Scheduler& clock) {
  return decide(sanitizeDesktopUpdaterErrorMessage(text), clock);
}

}  // namespace qm::client::vpn
