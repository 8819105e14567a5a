#pragma once
// The parts the scrubber's passes share: the compiled patterns, the lists of
// sensitive names, the match-and-replace loops and the character classes of
// the ECMAScript rules the patterns follow. Internal to the scrubber; its
// public face is redaction.hpp.

#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringView>

#include <initializer_list>

#include "client/core/ecma_pattern.hpp"

namespace qm::client::diagnostics::redaction {

// Every entry point refuses text with an unpaired surrogate first, so the
// matcher's own check of the whole text, which it would repeat on every call
// with an offset, is left out.
inline constexpr QRegularExpression::MatchOptions kSubjectAlreadyChecked =
    QRegularExpression::DontCheckSubjectStringMatchOption;

struct Patterns {
  QRegularExpression continuityObject = compileEcmaPattern(
      uR"([\x22\x27]?continuity[\x22\x27]?\s*[:=]\s*\{[^{}\r\n]*\})", EcmaCase::engineFolded);
  QRegularExpression signedPayload = compileEcmaPattern(
      uR"(((?:\x22|\b)signed[_-]?payload[\x22\x27]?\s*[:=]\s*[\x22\x27]?)[A-Za-z0-9_+/=-]+)",
      EcmaCase::engineFolded);
  QRegularExpression bearer =
      compileEcmaPattern(uR"(Bearer\s+[A-Za-z0-9\-_.+/=]+)", EcmaCase::engineFolded);
  // A value already masked (the field pass masks the scheme word after
  // "Bearer [REDACTED]") is left as it is, so a second pass changes nothing.
  QRegularExpression authorizationHeader = compileEcmaPattern(
      uR"((\b(?:authorization|proxy-authorization)\s*[:=]\s*)(?!\s*(?:Bearer\b|\[REDACTED))[^\r\n,;}]+)",
      EcmaCase::engineFolded);
  QRegularExpression externalReference = compileEcmaPattern(
      uR"((\b(?:external[_-]?ref|remnawave[_-]?user[_-]?(?:uuid|id))\s*[:=]\s*)[^\s,\x22\x27}\]\[]+)",
      EcmaCase::engineFolded);
  // A Cookie or Set-Cookie header at the start of a line; the line start
  // itself is checked by hand (see redactCookieHeaders).
  QRegularExpression cookieHeader =
      compileEcmaPattern(uR"(((?:cookie|set-cookie)(?>\s*):\s*)[^\r\n]+)", EcmaCase::engineFolded);
  // Base64url of an opening brace and a double quote is "eyJ".
  QRegularExpression jwt = compileEcmaPattern(
      uR"(eyJ[A-Za-z0-9_-]*\.eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+)", EcmaCase::exact);
  QRegularExpression wireGuardSecretKey = compileEcmaPattern(
      uR"(((?:\x22|\b)(?:private[_-]?key|preshared[_-]?key|header[_-]?protection[_-]?key)[\x22\x27]?\s*[:=]\s*[\x22\x27]?)[A-Za-z0-9+/=]{20,})",
      EcmaCase::engineFolded);
  QRegularExpression vpnUri = compileEcmaPattern(
      uR"(\b(?:vless|vmess|trojan|ss|ssr|socks|hysteria2?|hy2|tuic|wireguard|wg|amneziawg)://[^\s\x22\x27<>()]+)",
      EcmaCase::engineFolded);
  QRegularExpression homeDirectory =
      compileEcmaPattern(uR"((/Users/|/home/|[A-Za-z]:\\Users\\)[^/\\\s\x22]+)", EcmaCase::exact);
  QRegularExpression httpUrl =
      compileEcmaPattern(uR"(\bhttps?://[^\s\x22\x27<>()]+)", EcmaCase::engineFolded);
  // The labels are taken possessively: giving one back can never let the
  // top-level label and port match (a label is followed by "." and holds
  // no ":"), and kept backtrack points would exhaust the matcher's stack
  // on a long run of labels, which it reports as no match.
  QRegularExpression hostPort = compileEcmaPattern(
      uR"((^|[^A-Za-z0-9./@_-])((?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\.)++[A-Za-z]{2,63}:\d{1,5})(?![A-Za-z0-9]))",
      EcmaCase::engineFolded);
  QRegularExpression activationCode =
      compileEcmaPattern(uR"(QM-[A-Z0-9]{4}(?:-[A-Z0-9]{4}){1,3})", EcmaCase::exact);
  QRegularExpression uuid = compileEcmaPattern(
      uR"(\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b)",
      EcmaCase::engineFolded);
  QRegularExpression email =
      compileEcmaPattern(uR"(\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)", EcmaCase::engineFolded);
  QRegularExpression cardNumber =
      compileEcmaPattern(uR"((?<!\d)\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4}(?!\d))", EcmaCase::exact);
  QRegularExpression macAddress = compileEcmaPattern(
      uR"((?<![0-9A-Fa-f:-])(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}(?![0-9A-Fa-f:-]))",
      EcmaCase::exact);
  // The digit check before the look-ahead keeps a text full of "+" signs
  // from being rescanned to its end once per sign.
  QRegularExpression phone = compileEcmaPattern(
      uR"((?<![A-Za-z0-9])\+(?=[0-9])(?=(?:[^\d]*+\d){8,15}(?!\d))[0-9][0-9\s().-]*[0-9])",
      EcmaCase::exact);
  QRegularExpression ipv4 = compileEcmaPattern(
      uR"((^|[^A-Za-z0-9.])((?:25[0-5]|2[0-4]\d|1?\d?\d)(?:\.(?:25[0-5]|2[0-4]\d|1?\d?\d)){3})(?![A-Za-z0-9.]))",
      EcmaCase::exact);
  QRegularExpression ipv6 = compileEcmaPattern(
      uR"((^|[^A-Za-z0-9:])([0-9A-Fa-f:]{3,}(?:%[A-Za-z0-9_.-]+)?)(?![A-Za-z0-9:]))",
      EcmaCase::exact);
  QRegularExpression shortIdSegment = compileEcmaPattern(uR"(^[A-Za-z0-9._~-]+$)", EcmaCase::exact);
  // The key (bare, or in double or single quotes) and separator of a field
  // whose value is a bracketed list; the list itself is scanned by hand (see
  // ListEnds). A quoted key may close with escaped quotes (\"key\"), as JSON
  // written into a log line as a string reads: the match starts at the
  // opening quote, so the backslashes before it need no matching.
  QRegularExpression arrayFieldHead = compileEcmaPattern(
      uR"((?:([\x22\x27])([A-Za-z0-9_.-]+)\\*+\1|([A-Za-z0-9_.-]+))\s*[:=]\s*\[)", EcmaCase::exact);
  // The key (bare, or in double or single quotes, escaped or not), the
  // separator and either the quote that opens a quoted value, with the
  // backslashes that escape it (group 4; the value is scanned by hand, see
  // quotedValueEnd) or a bare value (group 5).
  QRegularExpression scalarField = compileEcmaPattern(
      uR"((?:([\x22\x27])([A-Za-z0-9_.-]+)\\*+\1|([A-Za-z0-9_.-]+))\s*[:=]\s*(?:(\\*+[\x22\x27])|([^\s,\x22\x27}\]\[]+)))",
      EcmaCase::exact);
  QRegularExpression sensitiveFilenameToken = compileEcmaPattern(
      uR"((?:^|[._\-\s])(?:access[_-]?token|refresh[_-]?token|auth[_-]?token|api[_-]?(?:key|token)|session[_-]?id|client[_-]?secret|device[_-]?id|subscription[_-]?url|hwid|password|uuid|token)[._=\-][^/\\\s]+)",
      EcmaCase::engineFolded);
};

const Patterns& patterns();

// --- sensitive names -----------------------------------------------------

// Lower-cased, everything but a-z and 0-9 dropped.
QString normalizedFieldName(QStringView name);
QSet<QString> setOf(std::initializer_list<const char*> names);
// The normalised names whose values are masked wherever they appear.
const QSet<QString>& normalizedRedactedFieldNames();
// The device-continuity names among them.
const QSet<QString>& deviceContinuityNames();
// The normalised query keys that make a web address carry a credential.
const QSet<QString>& credentialQueryKeys();
// The keys of a support packet's privacy flags, which name raw values only
// to say they are left out.
bool isPrivacyFlagKey(QStringView key);

// --- text ------------------------------------------------------------------

// Text the matcher cannot read whole: an unpaired UTF-16 surrogate.
bool hasUnpairedSurrogate(QStringView text);
bool isEcmaWhiteSpace(QChar c);
bool isLineTerminator(QChar c);
// Where the line holding `from` ends: its line terminator, or the text's end.
qsizetype lineEnd(QStringView text, qsizetype from);
bool isWordCharacter(QChar c);

// Every match, left to right and not overlapping, replaced by what `f` gives.
template <typename F>
QString replaceEachGlobally(const QString& text, const QRegularExpression& re, F&& f) {
  QRegularExpressionMatchIterator it = re.globalMatch(text);
  if (!it.hasNext()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += QStringView(text).mid(copied, m.capturedStart(0) - copied);
    out += f(m);
    copied = m.capturedEnd(0);
  }
  out += QStringView(text).mid(copied);
  return out;
}

// Every match, left to right and not overlapping, replaced by what `f` gives.
// Each search goes on where the last match ended, as a global match does;
// the text was checked for unpaired surrogates on the way in, so no search
// checks it again. A rule that matched empty text would need a global
// match's care for empty matches: such a text takes the global match.
template <typename F>
QString replaceEach(const QString& text, const QRegularExpression& re, F&& f) {
  const auto search = [&](qsizetype from) {
    return re.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
  };
  QRegularExpressionMatch m = search(0);
  if (!m.hasMatch()) return text;
  QString out;
  out.reserve(text.size());
  qsizetype copied = 0;
  while (m.hasMatch()) {
    if (m.capturedLength(0) == 0) return replaceEachGlobally(text, re, f);
    out += QStringView(text).mid(copied, m.capturedStart(0) - copied);
    out += f(m);
    copied = m.capturedEnd(0);
    m = search(copied);
  }
  out += QStringView(text).mid(copied);
  return out;
}

QString replaceAllWith(const QString& text, const QRegularExpression& re, const QString& with);
// Group 1 stays, the rest of the match becomes `with`.
QString keepPrefix(const QString& text, const QRegularExpression& re, const QString& with);

// --- the passes ------------------------------------------------------------

// The field-value pass: masks the values of the sensitive names, or of only
// those in `onlyFields` (the device-continuity names) when it is given.
QString redactFieldValues(const QString& text, const QSet<QString>* onlyFields);
// The device-continuity objects, then the field-value pass over their names.
QString deviceContinuityPass(const QString& text);
// Every http(s) address that carries a credential, masked whole.
QString redactCredentialBearingHttpUrls(const QString& text);
// The password in the user information of an address (scheme://user:
// password@host). The user name runs from "://" to the first colon and
// holds no "/", "?", "#" or "@"; the password runs from there to the last
// "@" before the address ends (white space, a quote, "<" or ">"), so a
// password holding a raw "@" or "/" is masked whole. For web addresses
// (`web`) this runs right before the web address step, which then masks
// each such address whole, as it would on a second pass; for every other
// scheme (not `web`) it runs last in the log-line pass, so that every mask
// of an earlier step keeps its marker.
QString redactAddressPasswords(const QString& text, bool web);
// The log-line pass over text already checked for unpaired surrogates.
QString logLinePass(const QString& input);

}  // namespace qm::client::diagnostics::redaction
