/*
 * Normalizes site selectors and builds rule sets from them, either from strict JSON or from looser
 * text with one selector per line. Both readers collect selectors into rules through buildRule,
 * then pass the rules to LocalSiteRules::create, which applies the limits and drops repeats across
 * rules. Inside, a refusal travels as a SiteRulesError that holds just a code. The public
 * functions that return a Result end it in catchSiteRules as a qm::Error with the code as payload,
 * and buildRule and buildRules raise it again from there.
 */
#include "client/app/core/runtime/local_site_rules.hpp"

#include <QChar>
#include <QSet>

#include "client/app/core/runtime/routing_selectors.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/punycode.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::runtime {
namespace {

using Code = LocalSiteRulesErrorCode;

constexpr int kMaxRules = 64;
// Counts the selectors of all rules together, before repeats are dropped.
constexpr int kMaxSelectors = 2000;
const QString kContract = QStringLiteral("quellmark.local-site-rules.v1");

// Not derived from FormatError, so catchFormat would let it pass; catchSiteRules is what ends it.
class SiteRulesError : public std::exception {
 public:
  explicit SiteRulesError(Code code) : code_(code) {}
  Code code() const noexcept { return code_; }
  const char* what() const noexcept override { return "local site rules"; }

 private:
  Code code_;
};

[[noreturn]] void siteRulesError(Code code) {
  throw SiteRulesError(code);
}

// All refusals share one error code. The enum in the payload is what tells them apart, and
// localSiteRulesErrorCode reads it back.
qm::Error toError(Code code) {
  const QString text = QStringLiteral("local_site_rules_") + codeName(code);
  return qm::Error(text.toStdString()).withCode("local_site_rules").withPayload(code);
}

template <class F>
auto catchSiteRules(F&& f) -> qm::Result<std::invoke_result_t<F>> {
  try {
    return std::forward<F>(f)();
  } catch (const SiteRulesError& e) {
    return qm::fail(toError(e.code()));
  }
}

// The host a selector names: an address or route as written, or the host of
// the text read as a URL (https:// assumed), percent-decoded, lower-cased.
QString siteHost(const QString& text) {
  const QString t = trimUnicode(text).toLower();
  if (t.isEmpty() || t.contains(QLatin1Char('*')) || hasSpaceOrControl(t)) {
    siteRulesError(Code::invalidSelector);
  }
  // Must come before the URL step, which would read the slash of a route as the start of a path
  // and lose the prefix length.
  if (isValidAllowedIpRoute(t)) return t;
  // With a scheme assumed, a bare host and a host followed by a path parse alike, and the path is
  // discarded.
  const QString url = t.contains(QLatin1String("://")) ? t : QStringLiteral("https://") + t;
  const auto uri = Uri::parse(url);
  if (!uri || uri->host.isEmpty() || uri->userInfo ||
      (uri->port && (*uri->port < 1 || *uri->port > 65535))) {
    siteRulesError(Code::invalidSelector);
  }
  QString host = percentDecode(uri->host).toLower();
  // An IPv6 host may carry URL brackets; they are removed so that the address checks see the plain
  // address.
  if (host.startsWith(QLatin1Char('['))) host.remove(0, 1);
  if (host.endsWith(QLatin1Char(']'))) host.chop(1);
  return host;
}

// Letters, marks, numbers and "-", at least one code point.
bool isUnicodeLabel(QStringView label) {
  if (label.isEmpty()) return false;
  // Works on whole code points: a letter outside the basic plane is stored as two surrogates, and
  // either half alone would fall into the default case and be refused.
  for (char32_t c : label.toUcs4()) {
    if (c == U'-') continue;
    switch (QChar::category(c)) {
      case QChar::Letter_Uppercase:
      case QChar::Letter_Lowercase:
      case QChar::Letter_Titlecase:
      case QChar::Letter_Modifier:
      case QChar::Letter_Other:
      case QChar::Mark_NonSpacing:
      case QChar::Mark_SpacingCombining:
      case QChar::Mark_Enclosing:
      case QChar::Number_DecimalDigit:
      case QChar::Number_Letter:
      case QChar::Number_Other:
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Brings a host to its ASCII form label by label, so the host bücher.example becomes
// xn--bcher-kva.example. ASCII labels, including those that already start with xn--, are copied
// unchanged.
QString siteDomain(const QString& text) {
  QString host = siteHost(text);
  // These are the ideographic, fullwidth and halfwidth full stops, which internationalized names
  // treat as label separators. They have to become "." before the split, or the labels on both
  // sides would be taken as one.
  host.replace(QChar(0x3002), QLatin1Char('.'));
  host.replace(QChar(0xFF0E), QLatin1Char('.'));
  host.replace(QChar(0xFF61), QLatin1Char('.'));
  // Addresses are refused here because they belong in the CIDR list.
  if (host.size() >= 254 || isValidAllowedIpRoute(host)) siteRulesError(Code::invalidSelector);
  QStringList labels;
  for (QStringView label : QStringView(host).tokenize(u'.')) {
    // An empty label, from two dots in a row or a trailing dot, is refused here too.
    if (!isUnicodeLabel(label)) siteRulesError(Code::invalidSelector);
    bool ascii = true;
    for (QChar c : label) ascii = ascii && c.unicode() < 0x80;
    if (ascii) {
      labels.append(label.toString());
      continue;
    }
    const auto encoded = punycodeEncode(label);
    if (!encoded) siteRulesError(Code::invalidSelector);
    labels.append(QStringLiteral("xn--") + *encoded);
  }
  const QString joined = labels.join(QLatin1Char('.'));
  // The length is tested again because encoding can lengthen a label: bücher has 6 characters, its
  // encoded form 13.
  if (joined.size() >= 254 || !isValidRoutingLabels(joined, true)) {
    siteRulesError(Code::invalidSelector);
  }
  return joined;
}

bool isValidSiteCidr(QStringView text) {
  if (!isValidAllowedIpRoute(text)) return false;
  const qsizetype slash = text.indexOf(u'/');
  // Digits alone after the slash rule out a sign or blanks, so siteCidr can convert the prefix
  // length directly.
  return slash < 0 || allOf(text.mid(slash + 1), isAsciiDigit);
}

// A loose test of shape, not of validity: four octets of 999 also look like an address.
bool looksLikeAddress(QStringView s) {
  return s.contains(u':') || allOf(s, [](char16_t c) { return isAsciiDigit(c) || c == u'.'; });
}

QString siteCidr(const QString& text) {
  QString t = trimUnicode(text).toLower();
  const qsizetype slash = t.indexOf(QLatin1Char('/'));
  // Catches an address with a bad prefix before siteHost can take the prefix for a path. Otherwise
  // an IPv4 address followed by /99 would lose its ending and come out as a single address with
  // /32.
  if (!t.contains(QLatin1String("://")) && slash >= 0 &&
      looksLikeAddress(QStringView(t).left(slash)) && !isValidAllowedIpRoute(t)) {
    siteRulesError(Code::invalidSelector);
  }
  // What is left may be a URL whose host is an address; its host is used.
  if (!isValidAllowedIpRoute(t)) t = siteHost(t);
  if (!isValidSiteCidr(t)) siteRulesError(Code::invalidSelector);
  const qsizetype cut = t.indexOf(QLatin1Char('/'));
  const QString address = cut < 0 ? t : t.left(cut);
  const bool v6 = address.contains(QLatin1Char(':'));
  // Without a slash the text names one address, so the prefix covers all of its bits.
  const int prefix = cut < 0 ? (v6 ? 128 : 32) : QStringView(t).mid(cut + 1).toInt();
  const auto mask = [prefix](auto bytes) {
    for (int i = 0; i < static_cast<int>(bytes.size()); ++i) {
      // Number of leading bits byte i keeps. For prefix 20, bytes 0 and 1 keep 8, byte 2 keeps 4
      // (mask F0), and byte 3 gets -4, clamped to 0, which gives mask 00.
      const int keep = std::clamp(prefix - i * 8, 0, 8);
      bytes[i] &= static_cast<std::uint8_t>(0xFF << (8 - keep));
    }
    return bytes;
  };
  const QString network =
      v6 ? formatIpv6(mask(*parseIpv6(address))) : formatIpv4(mask(*parseIpv4(address)));
  // The host bits are cleared and the prefix is always written, so different spellings of one
  // network give the same string and dedupe can match them.
  return network + QLatin1Char('/') + QString::number(prefix);
}

// Compares normalized forms and keeps the order of first appearance. The first entry that cannot
// be normalized ends the whole call by exception.
QList<QString> dedupe(const QList<QString>& in, QString (*normalize)(const QString&)) {
  QList<QString> out;
  for (const QString& s : in) {
    QString n = normalize(s);
    if (!out.contains(n)) out.append(std::move(n));
  }
  return out;
}

LocalSiteRule buildRule(LocalSiteRuleAction action, const QList<QString>& domain,
                        const QList<QString>& suffix, const QList<QString>& cidr) {
  auto r = LocalSiteRule::create(action, domain, suffix, cidr);
  // Dereferencing is valid because create fails only through catchSiteRules, which always attaches
  // the code as payload.
  if (!r) siteRulesError(*localSiteRulesErrorCode(r.error()));
  return *r;
}

LocalSiteRules buildRules(LocalSiteRulesMode mode, const QList<LocalSiteRule>& rules) {
  auto r = LocalSiteRules::create(mode, rules);
  if (!r) siteRulesError(*localSiteRulesErrorCode(r.error()));
  return *r;
}

QString actionKind(LocalSiteRuleAction a) {
  return wireName(a);
}

}  // namespace

// LocalSiteRules::fromJson compares with its own copies of these words, so a change here needs the
// same change there, or saved rules no longer read back.
QString wireName(LocalSiteRulesMode mode) {
  return mode == LocalSiteRulesMode::exceptions ? QStringLiteral("exceptions")
                                                : QStringLiteral("only_selected");
}

QString wireName(LocalSiteRuleAction action) {
  return action == LocalSiteRuleAction::vpn ? QStringLiteral("vpn") : QStringLiteral("direct");
}

QString codeName(LocalSiteRulesErrorCode code) {
  switch (code) {
    case Code::invalidContract:
      return QStringLiteral("invalidContract");
    case Code::invalidMode:
      return QStringLiteral("invalidMode");
    case Code::invalidRule:
      return QStringLiteral("invalidRule");
    case Code::invalidSelector:
      return QStringLiteral("invalidSelector");
    case Code::tooManyRules:
      return QStringLiteral("tooManyRules");
    case Code::tooManySelectors:
      return QStringLiteral("tooManySelectors");
    case Code::unknownField:
      return QStringLiteral("unknownField");
  }
  return {};
}

std::optional<LocalSiteRulesErrorCode> localSiteRulesErrorCode(const qm::Error& error) {
  if (const auto* code = qm::as<LocalSiteRulesErrorCode>(error)) return *code;
  return std::nullopt;
}

qm::Result<QString> normalizeSiteDomain(const QString& text) {
  return catchSiteRules([&] { return siteDomain(text); });
}

qm::Result<QString> normalizeSiteCidr(const QString& text) {
  return catchSiteRules([&] { return siteCidr(text); });
}

// ---- One rule ------------------------------------------------------------------

// A suffix is written back to the text form as a bare line, and a bare line
// of digits and dots reads as an address; such a suffix (no domain name
// anyway) is refused so that what is saved can always be read again.
QString siteDomainSuffix(const QString& text) {
  QString host = siteDomain(text);
  if (allOf(QStringView(host), [](char16_t c) { return isAsciiDigit(c) || c == u'.'; })) {
    siteRulesError(Code::invalidSelector);
  }
  return host;
}

qm::Result<LocalSiteRule> LocalSiteRule::create(LocalSiteRuleAction action,
                                                const QList<QString>& domain,
                                                const QList<QString>& domainSuffix,
                                                const QList<QString>& ipCidr) {
  return catchSiteRules([&] {
    LocalSiteRule r;
    r.action_ = action;
    // Only suffixes get the extra digits-and-dots test: toText writes a domain behind "domain:",
    // so it cannot be mistaken for an address when read again.
    r.domain_ = dedupe(domain, siteDomain);
    r.domainSuffix_ = dedupe(domainSuffix, siteDomainSuffix);
    r.ipCidr_ = dedupe(ipCidr, siteCidr);
    // An empty rule is an error here, whereas LocalSiteRules::create silently drops a rule that
    // its own removal of repeats has emptied.
    if (r.selectorCount() == 0) siteRulesError(Code::invalidRule);
    return r;
  });
}

Json LocalSiteRule::toJson() const {
  Json out = Json::object();
  out["action"] = utf8(wireName(action_));
  if (!domain_.isEmpty()) out["domain"] = textList(domain_);
  if (!domainSuffix_.isEmpty()) out["domain_suffix"] = textList(domainSuffix_);
  if (!ipCidr_.isEmpty()) out["ip_cidr"] = textList(ipCidr_);
  return out;
}

std::size_t LocalSiteRule::hash() const noexcept {
  return hashAll(action_, domain_, domainSuffix_, ipCidr_);
}

// ---- The rule set --------------------------------------------------------------

qm::Result<LocalSiteRules> LocalSiteRules::create(LocalSiteRulesMode mode,
                                                  const QList<LocalSiteRule>& rules) {
  return catchSiteRules([&] {
    // Both limits apply to the rules as given, so a set that would shrink below them once repeats
    // are gone is still refused.
    if (rules.size() > kMaxRules) siteRulesError(Code::tooManyRules);
    qsizetype selectors = 0;
    for (const LocalSiteRule& r : rules) selectors += r.selectorCount();
    if (selectors > kMaxSelectors) siteRulesError(Code::tooManySelectors);
    LocalSiteRules out;
    out.mode_ = mode;
    QSet<QString> seen;
    for (const LocalSiteRule& r : rules) {
      // With only_selected, direct rules have no place and refuse the whole set.
      if (mode == LocalSiteRulesMode::onlySelected && r.action() != LocalSiteRuleAction::vpn) {
        siteRulesError(Code::invalidRule);
      }
      const QString action = actionKind(r.action()) + QLatin1Char(':');
      const auto keep = [&](const QList<QString>& list, const char* kind) {
        QList<QString> kept;
        for (const QString& s : list) {
          // The key joins action, kind and selector, as in "vpn:domain_suffix:example.com". The
          // same host under another action or another kind is therefore not a repeat, and the
          // earliest rule keeps the selector.
          const QString key = action + QLatin1String(kind) + QLatin1Char(':') + s;
          if (seen.contains(key)) continue;
          seen.insert(key);
          kept.append(s);
        }
        return kept;
      };
      // Filled field by field instead of through create, which would refuse a rule left with no
      // selectors. The selectors were already normalized when r was made.
      LocalSiteRule shortened;
      shortened.action_ = r.action();
      shortened.domain_ = keep(r.domain(), "domain");
      shortened.domainSuffix_ = keep(r.domainSuffix(), "domain_suffix");
      shortened.ipCidr_ = keep(r.ipCidr(), "ip_cidr");
      if (shortened.selectorCount() > 0) out.rules_.append(std::move(shortened));
    }
    return out;
  });
}

qm::Result<LocalSiteRules> LocalSiteRules::fromJson(const Json& value) {
  return catchSiteRules([&] {
    if (!value.is_object()) siteRulesError(Code::invalidRule);
    for (const auto& [key, _] : value.items()) {
      if (key != "contract" && key != "mode" && key != "rules") siteRulesError(Code::unknownField);
    }
    // textValue gives nothing for a missing or non-text contract, which also compares unequal and
    // is refused.
    if (textValue(member(value, "contract")) != kContract) siteRulesError(Code::invalidContract);
    const auto modeText = textValue(member(value, "mode"));
    LocalSiteRulesMode mode = LocalSiteRulesMode::exceptions;
    if (modeText == QStringLiteral("only_selected")) {
      mode = LocalSiteRulesMode::onlySelected;
    } else if (modeText != QStringLiteral("exceptions")) {
      siteRulesError(Code::invalidMode);
    }
    const Json* rules = member(value, "rules");
    if (rules == nullptr || !rules->is_array()) siteRulesError(Code::invalidRule);
    // Repeats the limit of create so that an oversized array is refused before its rules are
    // parsed.
    if (rules->size() > static_cast<std::size_t>(kMaxRules)) siteRulesError(Code::tooManyRules);

    QList<LocalSiteRule> built;
    std::size_t total = 0;
    for (const Json& rule : *rules) {
      if (!rule.is_object()) siteRulesError(Code::invalidRule);
      for (const auto& [key, _] : rule.items()) {
        if (key != "action" && key != "domain" && key != "domain_suffix" && key != "ip_cidr") {
          siteRulesError(Code::unknownField);
        }
      }
      const auto actionText = textValue(member(rule, "action"));
      LocalSiteRuleAction action = LocalSiteRuleAction::vpn;
      if (actionText == QStringLiteral("direct")) {
        action = LocalSiteRuleAction::direct;
      } else if (actionText != QStringLiteral("vpn")) {
        siteRulesError(Code::invalidRule);
      }
      const auto readList = [&](const char* key, bool isCidr) {
        QList<QString> out;
        const Json* list = member(rule, key);
        if (list == nullptr) return out;
        if (!list->is_array()) siteRulesError(Code::invalidSelector);
        // Added up over all lists of all rules, and before the entries are read, so an oversized
        // list is refused without checking each of them.
        total += list->size();
        if (total > static_cast<std::size_t>(kMaxSelectors)) siteRulesError(Code::tooManySelectors);
        for (const Json& entry : *list) {
          const auto s = textValue(&entry);
          // JSON must already hold lower-case domains and trimmed routes; "Example.com" is refused
          // here although fromText accepts it. A route may still have host bits set, which
          // buildRule clears afterwards.
          const bool ok =
              s &&
              (isCidr ? (trimUnicode(*s) == *s && isValidSiteCidr(*s))
                      : (s->size() <= 253 && s->toLower() == *s && isValidRoutingLabels(*s, true)));
          if (!ok) siteRulesError(Code::invalidSelector);
          out.append(*s);
        }
        return out;
      };
      const QList<QString> domain = readList("domain", false);
      const QList<QString> suffix = readList("domain_suffix", false);
      const QList<QString> cidr = readList("ip_cidr", true);
      built.append(buildRule(action, domain, suffix, cidr));
    }
    return buildRules(mode, built);
  });
}

Json LocalSiteRules::toJson() const {
  Json out = Json::object();
  out["contract"] = utf8(kContract);
  out["mode"] = utf8(wireName(mode_));
  Json rules = Json::array();
  for (const LocalSiteRule& r : rules_) rules.push_back(r.toJson());
  out["rules"] = std::move(rules);
  return out;
}

QString LocalSiteRules::toText() const {
  QStringList lines;
  // Rule boundaries are not written, so neighbouring rules with the same action come back from
  // fromText as a single rule.
  for (const LocalSiteRule& r : rules_) {
    const QString prefix =
        r.action() == LocalSiteRuleAction::direct ? QStringLiteral("!") : QString();
    for (const QString& d : r.domain()) lines.append(prefix + QStringLiteral("domain:") + d);
    for (const QString& s : r.domainSuffix()) lines.append(prefix + s);
    for (const QString& c : r.ipCidr()) lines.append(prefix + c);
  }
  return lines.join(QLatin1Char('\n'));
}

qm::Result<LocalSiteRules> LocalSiteRules::fromText(const QString& text, LocalSiteRulesMode mode) {
  return catchSiteRules([&] {
    QString normalized = text;
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    normalized.replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QList<LocalSiteRule> rules;
    std::optional<LocalSiteRuleAction> runAction;
    QList<QString> domains;
    QList<QString> suffixes;
    QList<QString> cidrs;
    // Closes the current run of lines with equal action. It does nothing before the first run. A
    // started run holds at least one selector, because the line that starts it is either stored or
    // refused, so buildRule does not get an empty rule here.
    const auto flush = [&] {
      if (!runAction) return;
      rules.append(buildRule(*runAction, domains, suffixes, cidrs));
      domains.clear();
      suffixes.clear();
      cidrs.clear();
    };

    int count = 0;
    for (QStringView raw : QStringView(normalized).tokenize(u'\n')) {
      QString line = trimUnicode(raw);
      if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
      // Blank and comment lines are not counted, but repeats are; the 2001st selector line is
      // refused.
      if (++count > kMaxSelectors) siteRulesError(Code::tooManySelectors);
      LocalSiteRuleAction action = LocalSiteRuleAction::vpn;
      if (line.startsWith(QLatin1Char('!'))) {
        action = LocalSiteRuleAction::direct;
        // A "!" with nothing after it leaves an empty line, which siteHost refuses below.
        line = trimUnicode(QStringView(line).mid(1));
      }
      // The first line always differs from the empty runAction and opens a run. Lines with the
      // actions vpn, vpn, direct, vpn give three rules, so the order in the text is kept.
      if (runAction != action) {
        flush();
        // Tested after the flush, when 64 finished rules mean that the new run would be the 65th.
        if (rules.size() >= kMaxRules) siteRulesError(Code::tooManyRules);
        runAction = action;
      }
      if (line.startsWith(QLatin1String("domain:"))) {
        // Skips the 7 characters of "domain:". The rest is not checked until the run is flushed
        // and buildRule normalizes it.
        domains.append(line.mid(7));
        continue;
      }
      // The host only decides which list the line joins and refuses malformed lines at once. The
      // whole line is stored, so siteCidr still sees the prefix length.
      const QString host = siteHost(line);
      const bool addressLine =
          isValidAllowedIpRoute(host) || host.contains(QLatin1Char(':')) || [&] {
            // Text of digits and dots that is no valid address, such as three octets, is sent to
            // the CIDR list, where siteCidr refuses it instead of it passing as a suffix.
            const qsizetype slash = line.indexOf(QLatin1Char('/'));
            const QStringView head = slash < 0 ? QStringView(line) : QStringView(line).left(slash);
            return allOf(head, [](char16_t c) { return isAsciiDigit(c) || c == u'.'; });
          }();
      (addressLine ? cidrs : suffixes).append(line);
    }
    // No change of action follows the last run, so it has to be closed here.
    flush();
    return buildRules(mode, rules);
  });
}

std::size_t LocalSiteRules::hash() const noexcept {
  return hashAll(mode_, rules_);
}

}  // namespace qm::client::runtime
