/*
 * Works out which money actions are open and filters links and destinations by the result.
 * resolveClientCommerceAuthority() grants a right when the compiled contract and the backend
 * record both allow it; a missing input or a mismatch leaves the three rights false. The two
 * allows methods then work from those rights without going back to the record. Unless external
 * management is allowed, support links pass through linkText() and holdsBillingWord(), which look
 * for whole billing words in the decoded text.
 */
#include "client/app/core/product/commerce_authority.hpp"

#include <array>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/core/product/enum_text.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::product_truth {
namespace {

// Same order as the values of ClientCommerceIntent; keep the two in step.
constexpr std::array<const char*, 3> kIntentNames = {"none", "restore", "purchase"};

// Words that mark a link as a way to pay; a support link holding one is
// refused unless external management is allowed.
constexpr std::array<const char*, 13> kBillingWords = {
    "billing", "checkout", "invoice", "manage",    "pay",    "payment", "payments",
    "pricing", "purchase", "renew",   "subscribe", "tariff", "upgrade"};

// A query component as a URI's query parameters read it: "+" is a blank.
QString decodeQueryComponent(QStringView component) {
  QString text = component.toString();
  // Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a+b%2Bc"
  // becomes "a b+c".
  text.replace(QLatin1Char('+'), QLatin1Char(' '));
  return percentDecode(text);
}

// The decoded host, the decoded path segments and every decoded query name
// and value of `uri`, joined with blanks. The host is decoded too: the URI
// keeps escapes of characters a host may not hold (a back slash, "!"), while
// a browser decodes them, so a word written with one would pass unseen.
QString linkText(const Uri& uri) {
  QStringList parts{percentDecode(uri.host)};
  QStringView path(uri.path);
  // Without this the split would yield an empty first segment.
  if (path.startsWith(QLatin1Char('/'))) path = path.mid(1);
  if (!path.isEmpty()) {
    for (const QStringView segment : path.split(QLatin1Char('/'))) {
      parts << percentDecode(segment);
    }
  }
  if (uri.query) {
    for (const QStringView pair : QStringView(*uri.query).split(QLatin1Char('&'))) {
      // Doubled or trailing "&" signs leave empty pairs.
      if (pair.isEmpty()) continue;
      // The first "=" divides the pair: "a=b=c" gives the name "a" and the value "b=c". A pair
      // without one counts as a name.
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      parts << decodeQueryComponent(eq < 0 ? pair : pair.left(eq));
      if (eq >= 0) parts << decodeQueryComponent(pair.mid(eq + 1));
    }
  }
  // The blank keeps neighbouring parts from fusing: the segments "check" and "out" do not read as
  // "checkout".
  return parts.join(QLatin1Char(' '));
}

// Expects lower-cased text and compares whole runs of a-z and 0-9. Other characters end a word, so
// "pay-now" and "pay_now" hold "pay", but "repay" and "pay2" do not.
bool holdsBillingWord(const QString& lowered) {
  const auto isWordChar = [](QChar c) {
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
  };
  qsizetype i = 0;
  while (i < lowered.size()) {
    if (!isWordChar(lowered.at(i))) {
      ++i;
      continue;
    }
    const qsizetype start = i;
    while (i < lowered.size() && isWordChar(lowered.at(i))) ++i;
    const QStringView word = QStringView(lowered).mid(start, i - start);
    for (const char* billing : kBillingWords) {
      if (word == QLatin1String(billing)) return true;
    }
  }
  return false;
}

// Compares from the end: with three segments and a tail of two the offset is 1, so {"app",
// "account", "activation"} matches {"account", "activation"}.
bool endsWith(const QStringList& segments, const QStringList& tail) {
  if (segments.size() < tail.size()) return false;
  const qsizetype offset = segments.size() - tail.size();
  for (qsizetype i = 0; i < tail.size(); ++i) {
    if (segments.at(offset + i) != tail.at(i)) return false;
  }
  return true;
}

}  // namespace

QString toString(ClientCommerceIntent intent) {
  return detail::dottedName("ClientCommerceIntent", kIntentNames, intent);
}

QString territoryLabel(ClientProductMarket market) {
  switch (market) {
    case ClientProductMarket::ru:
      return QStringLiteral("RU");
    case ClientProductMarket::by:
      return QStringLiteral("BY");
    // The global market shares the return below with values outside the enum.
    case ClientProductMarket::global:
      break;
  }
  return QStringLiteral("GLOBAL");
}

// resolveClientCommerceAuthority() compares these spellings exactly, so changing one here makes
// records that carry the old spelling grant nothing.
QString channelWireName(ClientDistributionChannel channel) {
  constexpr std::array<const char*, 6> kWireNames = {"android_direct", "google_play",
                                                     "app_store",      "macos_direct",
                                                     "windows_direct", "linux_direct"};
  return detail::valueName(kWireNames, channel);
}

bool ResolvedClientCommerceAuthority::allowsSupportUrl(const std::optional<QString>& url) const {
  // Decided before the text is looked at, so even an absent or unparsable link passes.
  if (externalManagementAllowed) return true;
  if (!url) return false;
  const QString text = trimUnicode(*url);
  if (text.isEmpty()) return false;
  const auto uri = Uri::parse(text);
  if (!uri) return false;
  // Lower-casing comes after decoding because an escape can stand for a capital letter. A path of
  // /faq with the query topic=Pay+now yields the words faq, topic, pay and now, and is refused for
  // "pay".
  return !holdsBillingWord(linkText(*uri).toLower());
}

bool ResolvedClientCommerceAuthority::allowsNoSubscriptionHandoffDestination(
    const QString& intent, const QStringList& pathSegments) const {
  const QString normalisedIntent = trimUnicode(intent).toLower();
  QStringList path;
  for (const QString& segment : pathSegments) {
    // Blank segments are dropped, so a trailing slash or a doubled one in the path does not spoil
    // the match on its ending.
    const QString s = trimUnicode(segment).toLower();
    if (!s.isEmpty()) path << s;
  }
  // Activation hangs on the restore right, not on the purchase right: a build that may not sell
  // can still open it.
  if (normalisedIntent == u"activate") {
    return restoreAllowed &&
           endsWith(path, {QStringLiteral("account"), QStringLiteral("activation")});
  }
  if (normalisedIntent == u"purchase") {
    return purchaseAllowed &&
           endsWith(path, {QStringLiteral("account"), QStringLiteral("subscription")});
  }
  // Other intents are refused, "restore" and "none" among them.
  return false;
}

ResolvedClientCommerceAuthority resolveClientCommerceAuthority(
    const std::optional<CompiledClientProductContract>& contract,
    const network::ClientCommerceAuthority* authority) {
  if (!contract || !authority) return ResolvedClientCommerceAuthority::allowNothing();
  // The record must speak of this very build, byte for byte.
  if (authority->territory() != territoryLabel(contract->market())) return {};
  if (authority->compiledChannel() != channelWireName(contract->channel())) return {};
  if (!network::isValidClientCommerceAuthority(*authority)) return {};
  ResolvedClientCommerceAuthority resolved;
  // Both sides must agree: a contract that offers purchases with a record that forbids them gives
  // false, and so does the reverse.
  resolved.purchaseAllowed =
      contract->allows(ClientCapability::purchase) && authority->purchase().allowed();
  resolved.restoreAllowed =
      contract->allows(ClientCapability::restore) && authority->restore().allowed();
  // Needs a third condition, the external-account-only posture, because this right also lifts the
  // billing-word check in allowsSupportUrl().
  resolved.externalManagementAllowed =
      contract->commercePosture() == ClientCommercePosture::externalAccountOnly &&
      contract->allows(ClientCapability::accountManagement) &&
      authority->externalManagement().allowed();
  return resolved;
}

QString resolveClientSupportDestination(const ResolvedClientCommerceAuthority& authority,
                                        const std::optional<QString>& candidate,
                                        const QString& fallback) {
  const QString trimmed = candidate ? trimUnicode(*candidate) : QString();
  // The emptiness test is not redundant: with external management allowed, allowsSupportUrl()
  // accepts blank text, and the caller would get an empty destination instead of the fallback.
  if (!trimmed.isEmpty() && authority.allowsSupportUrl(trimmed)) return trimmed;
  return fallback;
}

ClientPublicClaim resolveClientPublicClaim(const QString& text, const QString& /*platformLabel*/) {
  return ClientPublicClaim{text};
}

}  // namespace qm::client::product_truth
