#include "client/app/core/platform/url_safety.hpp"

#include <QByteArray>
#include <QStringDecoder>
#include <QStringList>

#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::platform {
namespace {

QString fromBuild(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A run of "%XX" triplets starting at `start`; its byte count is 0 when the
// text there is no triplet.
QByteArray tripletRun(QStringView text, qsizetype start) {
  QByteArray bytes;
  qsizetype i = start;
  while (i + 2 < text.size() && text[i] == u'%') {
    const int hi = hexDigitValue(text[i + 1].unicode());
    const int lo = hexDigitValue(text[i + 2].unicode());
    if (hi < 0 || lo < 0) break;
    bytes += static_cast<char>(hi * 16 + lo);
    i += 3;
  }
  return bytes;
}

bool strictUtf8(const QByteArray& bytes, QString& out) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  out = decoder.decode(bytes);
  return !decoder.hasError();
}

}  // namespace

QString toString(UrlSafetyResult result) {
  switch (result) {
    case UrlSafetyResult::approved:
      return QStringLiteral("UrlSafetyResult.approved");
    case UrlSafetyResult::malformed:
      return QStringLiteral("UrlSafetyResult.malformed");
    case UrlSafetyResult::disallowedScheme:
      return QStringLiteral("UrlSafetyResult.disallowedScheme");
    case UrlSafetyResult::disallowedDestination:
      return QStringLiteral("UrlSafetyResult.disallowedDestination");
  }
  return {};
}

QString decodeLinkParameter(QStringView text) {
  QString out;
  out.reserve(text.size());
  qsizetype i = 0;
  while (i < text.size()) {
    const QChar c = text[i];
    if (c == u'+') {
      out += QLatin1Char(' ');
      ++i;
      continue;
    }
    // "%" followed by at least two characters may start a run of triplets.
    if (c == u'%' && text.size() - i >= 3) {
      const QByteArray run = tripletRun(text, i);
      QString decoded;
      if (!run.isEmpty() && strictUtf8(run, decoded)) {
        out += decoded;
        i += run.size() * 3;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

// Only letters, digits, hyphens and dots reach the domain check: the parser
// keeps a back slash or a percent sign in the host in escaped form, while a
// browser reads a back slash in an https link as the start of the path, so
// "evil.example\x.<domain>" would open evil.example.
static bool isPlainHostName(QStringView host) {
  for (const QChar c : host) {
    if (c.unicode() >= 0x80) continue;
    if (!c.isLetterOrNumber() && c != u'-' && c != u'.') return false;
  }
  return true;
}

bool isHostUnderDomain(QStringView lowerHost, QStringView domain) {
  if (domain.isEmpty()) return false;
  const QString lowerDomain = domain.toString().toLower();
  if (lowerHost == lowerDomain) return true;
  return lowerHost.endsWith(QString(QLatin1Char('.') + lowerDomain));
}

UrlSafetyResult validateUrlFor(const std::optional<QString>& text, QStringView webDomain,
                               QStringView botHandle) {
  if (!text || text->isEmpty()) return UrlSafetyResult::malformed;
  const auto uri = Uri::parse(*text);
  if (!uri) return UrlSafetyResult::malformed;
  const QString rawQuery = rawQueryOf(*text);
  const QString scheme = uri->scheme.toLower();
  if (scheme != u"https" && scheme != u"tg") return UrlSafetyResult::disallowedScheme;

  const bool hasUserInfo = uri->userInfo && !uri->userInfo->isEmpty();
  const bool hasFragment = uri->fragment && !uri->fragment->isEmpty();
  if (hasUserInfo || hasFragment) return UrlSafetyResult::disallowedDestination;

  if (scheme == u"https") {
    if (uri->port && *uri->port != 443) return UrlSafetyResult::disallowedDestination;
    if (!isPlainHostName(uri->host) || !isHostUnderDomain(uri->host.toLower(), webDomain)) {
      return UrlSafetyResult::disallowedDestination;
    }
    return UrlSafetyResult::approved;
  }

  // The messenger's link: tg://resolve?domain=<bot>, nothing else.
  if (!uri->path.isEmpty()) return UrlSafetyResult::disallowedDestination;
  const QStringList items = rawQuery.split(QLatin1Char('&'));
  int domainItems = 0;
  std::optional<QString> firstDomainValue;
  for (const QString& item : items) {
    const bool isDomainItem = item == u"domain" || item.startsWith(u"domain=");
    if (isDomainItem) {
      ++domainItems;
      if (!firstDomainValue && item.startsWith(u"domain=")) firstDomainValue = item.mid(7);
      continue;
    }
    const qsizetype eq = item.indexOf(QLatin1Char('='));
    const QString key = eq < 0 ? item : item.left(eq);
    // A disguised second "domain" key could make another reader pick a
    // different destination than the one checked here.
    if (key.contains(QLatin1Char('%')) && trimUnicode(decodeLinkParameter(key)) == u"domain") {
      return UrlSafetyResult::disallowedDestination;
    }
  }
  if (domainItems != 1) return UrlSafetyResult::disallowedDestination;
  if (uri->host.toLower() != u"resolve") return UrlSafetyResult::disallowedDestination;
  if (!firstDomainValue) return UrlSafetyResult::disallowedDestination;
  const QString bot = trimUnicode(decodeLinkParameter(*firstDomainValue)).toLower();
  if (botHandle.isEmpty() || bot != botHandle.toString().toLower()) {
    return UrlSafetyResult::disallowedDestination;
  }
  return UrlSafetyResult::approved;
}

UrlSafetyResult validateUrl(const std::optional<QString>& text) {
  return validateUrlFor(text, fromBuild(build::kClientWebDomain),
                        fromBuild(build::kClientBotHandle));
}

bool isUrlApproved(const QString& text) {
  return validateUrl(text) == UrlSafetyResult::approved;
}

}  // namespace qm::client::platform
