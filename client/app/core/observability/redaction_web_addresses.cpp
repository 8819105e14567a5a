// The scrubber's web address pass: an http(s) address that carries
// credentials, a subscription path or a sensitive query keeps only what is
// safe to show.

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/observability/redaction_rules.hpp"

#include <QStringList>

#include <algorithm>
#include <optional>

#include "qm/build_settings.hpp"

namespace qm::client::diagnostics::redaction {
namespace {

struct ParsedUrl {
  QString host;
  bool hasUserInfo = false;
  QStringList pathSegments;
  std::optional<QString> query;
};

int hexValue(QChar c) {
  const char16_t u = c.unicode();
  if (u >= u'0' && u <= u'9') return u - u'0';
  if (u >= u'a' && u <= u'f') return u - u'a' + 10;
  if (u >= u'A' && u <= u'F') return u - u'A' + 10;
  return -1;
}

bool hasBadPercentEscape(QStringView text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
      return true;
    }
  }
  return false;
}

// Percent-decoded as UTF-8; nothing when the bytes are not UTF-8.
std::optional<QString> percentDecoded(QStringView text, bool plusIsSpace) {
  // Plain ASCII with nothing to decode comes back as it is.
  const bool plain = std::all_of(text.begin(), text.end(), [&](QChar c) {
    const char16_t u = c.unicode();
    return u < 0x80 && u != u'%' && !(plusIsSpace && u == u'+');
  });
  if (plain) return text.toString();
  QByteArray bytes;
  const QByteArray raw = text.toUtf8();
  for (qsizetype i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hexValue(QLatin1Char(raw[i + 1]));
      const int lo = hexValue(QLatin1Char(raw[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      bytes.append(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '%') {
      return std::nullopt;
    } else if (c == '+' && plusIsSpace) {
      bytes.append(' ');
    } else {
      bytes.append(c);
    }
  }
  QString out = QString::fromUtf8(bytes);
  if (out.toUtf8() != bytes) return std::nullopt;
  return out;
}

bool isHostCharacter(QChar c) {
  const char16_t u = c.unicode();
  if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) {
    return true;
  }
  return QStringView(u"-._~!$&'()*+,;=%").contains(c) || u > 0x7F;
}

// The parts of an absolute http(s) address that the rules read; nothing
// when it is not a well-formed address.
std::optional<ParsedUrl> parseHttpUrl(QStringView url) {
  const qsizetype schemeEnd = url.indexOf(u"://");
  if (schemeEnd <= 0) return std::nullopt;
  QStringView rest = url.mid(schemeEnd + 3);
  qsizetype authorityEnd = rest.size();
  for (const char16_t stop : {u'/', u'?', u'#'}) {
    const qsizetype at = rest.indexOf(QChar(stop));
    if (at >= 0 && at < authorityEnd) authorityEnd = at;
  }
  QStringView authority = rest.left(authorityEnd);
  QStringView tail = rest.mid(authorityEnd);
  ParsedUrl out;
  const qsizetype at = authority.lastIndexOf(u'@');
  if (at >= 0) {
    out.hasUserInfo = true;
    authority = authority.mid(at + 1);
  }
  QStringView host = authority;
  if (authority.startsWith(u'[')) {
    const qsizetype close = authority.indexOf(u']');
    if (close < 0) return std::nullopt;
    host = authority.left(close + 1);
    const QStringView after = authority.mid(close + 1);
    if (!after.isEmpty() && !after.startsWith(u':')) return std::nullopt;
    for (const QChar c : after.mid(1)) {
      if (!c.isDigit() || c.unicode() > u'9') return std::nullopt;
    }
  } else {
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon >= 0) {
      host = authority.left(colon);
      for (const QChar c : authority.mid(colon + 1)) {
        if (c.unicode() < u'0' || c.unicode() > u'9') return std::nullopt;
      }
    }
    for (const QChar c : host) {
      if (!isHostCharacter(c)) return std::nullopt;
    }
  }
  if (host.isEmpty()) return std::nullopt;
  out.host = host.toString();
  const qsizetype hash = tail.indexOf(u'#');
  if (hash >= 0) tail = tail.left(hash);
  const qsizetype question = tail.indexOf(u'?');
  QStringView path = tail;
  if (question >= 0) {
    out.query = tail.mid(question + 1).toString();
    path = tail.left(question);
  }
  if (path.startsWith(u'/')) path = path.mid(1);
  if (!path.isEmpty()) {
    for (const QStringView segment : path.split(u'/')) {
      const auto decoded = percentDecoded(segment, false);
      if (!decoded) return std::nullopt;
      out.pathSegments.append(*decoded);
    }
  }
  return out;
}

bool isSubscriptionAccessUrl(const ParsedUrl& url) {
  const Patterns& p = patterns();
  const QStringList& segments = url.pathSegments;
  for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
    const QString lower = segments[i].toLower();
    if ((lower == u"sub" || lower == u"subscription") &&
        p.shortIdSegment.match(segments[i + 1]).hasMatch()) {
      return true;
    }
  }
  if (segments.size() != 1 || !p.shortIdSegment.match(segments[0]).hasMatch()) return false;
  for (const QStringView label : QStringView(url.host).split(u'.')) {
    const QString lower = label.toString().toLower();
    if (lower == u"sub" || lower == u"subscribe" || lower == u"subscription") return true;
  }
  return false;
}

bool hasCredentialLikeQuery(const ParsedUrl& url) {
  if (!url.query || url.query->isEmpty()) return false;
  for (const QStringView pair : QStringView(*url.query).split(u'&')) {
    if (pair.isEmpty()) continue;
    const qsizetype eq = pair.indexOf(u'=');
    const QStringView key = eq >= 0 ? pair.left(eq) : pair;
    const auto decoded = percentDecoded(key, true);
    if (!decoded) return true;
    if (eq >= 0 && !percentDecoded(pair.mid(eq + 1), true)) return true;
    if (credentialQueryKeys().contains(normalizedFieldName(*decoded))) return true;
  }
  return false;
}

bool isPublicPage(const ParsedUrl& url) {
  static const QString domain =
      QString::fromUtf8(build::kClientWebDomain.data(),
                        static_cast<qsizetype>(build::kClientWebDomain.size()))
          .toLower();
  if (url.host.toLower() != domain) return false;
  static const QSet<QString> pages = setOf({"help", "docs", "status", "privacy", "terms"});
  return pages.contains(url.pathSegments[0]);
}

// How long the marker that starts at `at` is ("[REDACTED", capitals and
// underscores, "]", or the activation code's "QM-[REDACTED]"); 0 when none.
qsizetype markerLengthAt(QStringView text, qsizetype at) {
  QStringView rest = text.mid(at);
  qsizetype prefix = 0;
  if (rest.startsWith(QLatin1String("QM-"))) prefix = 3;
  if (!rest.mid(prefix).startsWith(QLatin1String("[REDACTED"))) return 0;
  qsizetype p = prefix + 9;
  while (p < rest.size()) {
    const char16_t u = rest[p].unicode();
    if (!((u >= u'A' && u <= u'Z') || u == u'_')) break;
    ++p;
  }
  if (p == rest.size() || rest[p] != u']') return 0;
  return p + 1;
}

// Whether `text` ends with a whole marker.
bool endsWithMarker(QStringView text) {
  const qsizetype at = text.lastIndexOf(QLatin1String("[REDACTED"));
  return at >= 0 && markerLengthAt(text, at) == text.size() - at;
}

// Whether the field pass, which runs after this step, would mask part of
// the address's host and port (http://session:8080/..., where "session"
// reads as a sensitive name and the port as its value). The address it
// leaves no longer parses, so a second pass would mask it whole and the
// clean proof would refuse the scrubber's own output: it is masked whole at
// once instead.
bool authorityHoldsSensitivePair(QStringView url) {
  const qsizetype start = url.indexOf(u"://") + 3;
  qsizetype end = start;
  while (end < url.size() && !QStringView(u"/?#").contains(url[end])) ++end;
  const QString authority = url.mid(start, end - start).toString();
  return redactFieldValues(authority, nullptr) != authority;
}

QString redactUrl(const QString& match) {
  qsizetype end = match.size();
  // The closing bracket of a marker an earlier step wrote into the address
  // stays with it: trimmed off, it would leave an address that a second
  // pass reads differently from the first, and the clean proof would refuse
  // the scrubber's own output.
  while (end > 0 && QStringView(u".,;:!?]}").contains(match[end - 1]) &&
         !(match[end - 1] == u']' && endsWithMarker(QStringView(match).left(end)))) {
    --end;
  }
  const QStringView url = QStringView(match).left(end);
  const QStringView suffix = QStringView(match).mid(end);
  const auto replaced = [&](const char16_t* with) {
    return QString::fromUtf16(with) + suffix.toString();
  };
  if (hasBadPercentEscape(url)) return replaced(u"[REDACTED_URL]");
  const auto parsed = parseHttpUrl(url);
  if (!parsed || parsed->hasUserInfo) return replaced(u"[REDACTED_URL]");
  if (isSubscriptionAccessUrl(*parsed)) return replaced(u"[REDACTED_SUBSCRIPTION_URL]");
  if (hasCredentialLikeQuery(*parsed)) return replaced(u"[REDACTED_URL]");
  // The trailing punctuation too: the field pass reads it as a value.
  if (authorityHoldsSensitivePair(match)) return replaced(u"[REDACTED_URL]");
  if (parsed->pathSegments.size() != 1) return match;
  if (isPublicPage(*parsed)) return match;
  return replaced(u"[REDACTED_URL]");
}

bool endsAddress(QChar c) {
  return isEcmaWhiteSpace(c) || c == u'"' || c == u'\'' || c == u'<' || c == u'>';
}

// `span` with each run of text outside the markers an earlier step wrote
// replaced by "[REDACTED]"; the markers stay as they are.
QString maskOutsideMarkers(QStringView span) {
  QString out;
  bool inRun = false;
  for (qsizetype i = 0; i < span.size();) {
    const qsizetype marker = markerLengthAt(span, i);
    if (marker > 0) {
      out += span.mid(i, marker);
      i += marker;
      inRun = false;
      continue;
    }
    if (!inRun) out += QString::fromUtf16(kRedacted);
    inRun = true;
    ++i;
  }
  return out;
}

// Whether the "://" at `at` follows the scheme http or https as the web
// address step finds it (a word boundary before it).
bool isWebScheme(QStringView text, qsizetype at) {
  for (const qsizetype length : {4, 5}) {
    if (at < length) continue;
    const QStringView scheme = text.mid(at - length, length);
    if (scheme.compare(length == 4 ? u"http" : u"https", Qt::CaseInsensitive) != 0) continue;
    if (at == length || !isWordCharacter(text[at - length - 1])) return true;
  }
  return false;
}

}  // namespace

QString redactCredentialBearingHttpUrls(const QString& text) {
  if (!text.contains(u"http://", Qt::CaseInsensitive) &&
      !text.contains(u"https://", Qt::CaseInsensitive)) {
    return text;
  }
  return replaceEach(text, patterns().httpUrl,
                     [](const QRegularExpressionMatch& m) { return redactUrl(m.captured(0)); });
}

QString redactAddressPasswords(const QString& text, bool web) {
  const QLatin1String separator("://");
  qsizetype at = text.indexOf(separator);
  if (at < 0) return text;
  QString out;
  qsizetype copied = 0;
  const qsizetype n = text.size();
  while (at >= 0) {
    if (isWebScheme(text, at) != web) {
      at = text.indexOf(separator, at + 1);
      continue;
    }
    qsizetype p = at + separator.size();
    while (p < n && !endsAddress(text[p]) && !QStringView(u"/?#@:").contains(text[p])) ++p;
    if (p == n || text[p] != u':') {
      at = text.indexOf(separator, std::max(p, at + 1));
      continue;
    }
    const qsizetype passwordStart = p + 1;
    qsizetype lastAt = -1;
    qsizetype q = passwordStart;
    for (; q < n && !endsAddress(text[q]); ++q) {
      if (text[q] == u'@') lastAt = q;
    }
    // No later address before `q` can have a password either: its
    // password would have to end at an "@" before `q`.
    if (lastAt < 0) {
      at = text.indexOf(separator, q);
      continue;
    }
    const QStringView password = QStringView(text).mid(passwordStart, lastAt - passwordStart);
    const QString masked = maskOutsideMarkers(password);
    if (masked != password) {
      out += QStringView(text).mid(copied, passwordStart - copied);
      out += masked;
      copied = lastAt;
    }
    at = text.indexOf(separator, lastAt);
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}
}  // namespace qm::client::diagnostics::redaction
