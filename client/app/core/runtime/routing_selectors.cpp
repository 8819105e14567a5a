/*
 * Decides whether one text may serve as a routing selector, and gives the normal form of those
 * that may. The host and suffix checks normalise a copy and pass it to the shared label check,
 * while the route checks split at "/" and leave the address to the IP parsers. Validators and
 * canonicalizers are independent: a validator returns no cleaned text and a canonicalizer tests
 * nothing, so a caller needs both.
 */
#include "client/app/core/runtime/routing_selectors.hpp"

#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {

bool isValidRoutingLabels(QStringView value, bool allowSingleLabel) {
  if (value.isEmpty() || value.contains(u'*') || value.contains(u'_') || value.contains(u"..")) {
    return false;
  }
  int count = 0;
  for (QStringView label : value.tokenize(u'.')) {
    ++count;
    if (label.isEmpty() || label.size() > 63) return false;
    if (label.front() == u'-' || label.back() == u'-') return false;
    // Only ASCII passes, so an internationalised name has to arrive in its "xn--" form.
    for (QChar c : label) {
      if (!isAsciiLower(c.unicode()) && !isAsciiDigit(c.unicode()) && c != u'-') return false;
    }
  }
  return count >= 2 || allowSingleLabel;
}

bool isValidAllowedIpRoute(QStringView value) {
  const qsizetype slash = value.indexOf(u'/');
  const QStringView address = slash < 0 ? value : value.left(slash);
  if (address.isEmpty()) return false;
  const bool v6 = address.contains(u':');
  if (slash >= 0) {
    const QStringView prefixText = value.mid(slash + 1);
    if (prefixText.contains(u'/')) return false;
    const auto prefix = parseLooseInteger(prefixText);
    if (!prefix || *prefix < 0 || *prefix > (v6 ? 128 : 32)) return false;
  }
  return v6 ? parseIpv6(address).has_value() : parseIpv4(address).has_value();
}

bool isValidIpCidrRoute(QStringView value) {
  return value.contains(u'/') && isValidAllowedIpRoute(value);
}

bool isValidRoutingExactHost(QStringView value) {
  // Measured before trimming, so surrounding spaces count towards the 253 units allowed.
  if (value.size() >= 254) return false;
  const QString v = trimUnicode(value).toLower();
  if (v.isEmpty() || v.contains(QLatin1Char('*')) || v.startsWith(QLatin1Char('.')) ||
      v.endsWith(QLatin1Char('.')) || v.contains(QStringLiteral("..")) ||
      isValidAllowedIpRoute(v) || v.contains(QLatin1Char(':'))) {
    return false;
  }
  return isValidRoutingLabels(v, false);
}

QString canonicalizeRoutingExactHost(QStringView value) {
  return trimUnicode(value).toLower();
}

bool isValidRoutingDomainSuffixPattern(QStringView value) {
  if (value.size() >= 254) return false;
  QString v = trimUnicode(value).toLower();
  if (v.isEmpty() || v == QLatin1String("*") || v == QLatin1String("*.") ||
      v == QLatin1String(".*") || v == QLatin1String(".")) {
    return false;
  }
  // "*.example.com" and ".example.com" both reach the label check as "example.com"; a "*" left
  // anywhere else is refused.
  if (v.startsWith(QLatin1String("*."))) v.remove(0, 2);
  if (v.contains(QLatin1Char('*'))) return false;
  if (v.startsWith(QLatin1Char('.'))) v.remove(0, 1);
  if (v.isEmpty() || v.endsWith(QLatin1Char('.')) || v.contains(QStringLiteral(".."))) {
    return false;
  }
  return isValidRoutingLabels(v, true);
}

QString canonicalizeRoutingDomainSuffix(QStringView value) {
  QString v = trimUnicode(value).toLower();
  if (v.startsWith(QLatin1String("*."))) return v;
  if (v.startsWith(QLatin1Char('.'))) v.remove(0, 1);
  return v;
}

bool isSafeRoutingToken(QStringView value) {
  const QString v = trimUnicode(value);
  return allOf(v, [](char16_t c) {
    return isAsciiAlnum(c) || c == u'.' || c == u'_' || c == u':' || c == u'-';
  });
}

}  // namespace qm::client::runtime
