/*
 * Builds the web address and the texts offered to a user without a plan, from the commerce
 * authority, the compiled contract and the environment. resolveNoSubscriptionHandoff picks an
 * intent, words the texts in Russian or English and has buildHandoffUri make the address.
 * approvedNoSubscriptionHandoffUri takes the same path but returns the address only after the URL
 * approval and the authority's own destination check. A missing contract or an unusable base
 * address leaves the address empty, and the action label then says that the action is unavailable.
 */
#include "client/app/features/plans/application/no_subscription_handoff.hpp"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::account {

namespace {

using product_truth::ClientCommerceIntent;
using product_truth::ClientDistributionChannel;
using product_truth::CompiledClientProductContract;

// The whole text must match: a "$" would also match before a final line
// break, and "m3\n" is no plan token.
bool matchesWhole(const QString& text, const char* pattern) {
  const QRegularExpression re(QRegularExpression::anchoredPattern(QString::fromLatin1(pattern)));
  return re.match(text).hasMatch();
}

QString channelQueryValue(ClientDistributionChannel channel) {
  switch (channel) {
    case ClientDistributionChannel::googlePlay:
      return QStringLiteral("google_play");
    case ClientDistributionChannel::appStore:
      return QStringLiteral("app_store");
    // Each channel without a store name of its own is reported as "direct".
    default:
      return QStringLiteral("direct");
  }
}

// Only the value is encoded, so a key must already be plain. "a&b" becomes "a%26b" and cannot
// start another pair, while the commas of the fallback list stay readable.
QString queryPair(const char* key, const QString& value) {
  return QString::fromLatin1(key) + QLatin1Char('=') +
         QString::fromLatin1(QUrl::toPercentEncoding(value, ",_-"));
}

// The base's non-empty path segments, decoded.
QStringList pathSegmentsOf(const Uri& uri) {
  QStringList segments;
  // Splits before decoding, so that an encoded slash stays inside its segment: "a%2Fb/c" gives
  // "a/b" and "c", not three segments.
  for (const QString& s : uri.path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    segments << percentDecode(s);
  }
  return segments;
}

// Appends the account page to the base's path and writes a new query. With the base path "/app/",
// a purchase leads to "/app/account/subscription" and any other intent word to
// "/app/account/activation".
std::optional<Uri> buildHandoffUri(const std::optional<QString>& currency,
                                   const bootstrap::AppEnvironment& environment,
                                   const QString& intentWord, const std::optional<QString>& planId,
                                   const std::optional<CompiledClientProductContract>& contract) {
  // The contract supplies the platform and channel of the query, so there is no address without
  // it.
  if (!contract) return std::nullopt;
  QString base;
  try {
    base = environment.effectiveWebBaseUrl();
  } catch (...) {
    return std::nullopt;
  }
  auto uri = Uri::parse(base);
  // A base without a scheme or host cannot be opened in a browser.
  if (!uri || uri->scheme.isEmpty() || uri->host.isEmpty()) return std::nullopt;
  QStringList path;
  // Segments stay encoded as they were, so nothing is encoded twice, and dropping empty ones keeps
  // a trailing slash of the base from producing "//".
  for (const QString& s : uri->path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) path << s;
  const bool purchase = intentWord == u"purchase";
  path << QStringLiteral("account")
       << (purchase ? QStringLiteral("subscription") : QStringLiteral("activation"));
  uri->path = QLatin1Char('/') + path.join(QLatin1Char('/'));
  QStringList query{
      queryPair("intent", intentWord),
      queryPair("clientPlatform", product_truth::valueName(contract->platform())),
      queryPair("channel", channelQueryValue(contract->channel())),
      queryPair("source", QStringLiteral("quellmark_client")),
      queryPair("fallback", QStringLiteral("clipboard,qr,subscription_refresh")),
  };
  // A plan token has 1 to 64 characters and starts with a letter or digit: "m3" passes, "M3" and
  // "-m3" do not. A token that fails is left out and the address is still built, so the page opens
  // without a chosen plan.
  if (purchase && planId && matchesWhole(*planId, "[a-z0-9][a-z0-9_-]{0,63}")) {
    query << queryPair("plan", *planId);
  }
  // Three capital letters are required: "USD" is passed on, "usd" is left out.
  if (purchase && currency && matchesWhole(*currency, "[A-Z]{3}")) {
    query << queryPair("currencyCode", *currency);
  }
  // Replaces whatever query the base had; its fragment goes too.
  uri->query = query.join(QLatin1Char('&'));
  uri->fragment.reset();
  return uri;
}

// The platform is compared trimmed and in lower case, so " iOS " counts as "ios". Android gets the
// Google Play text only when the contract names that channel; with another channel or no contract
// it falls through to the general text.
QString storeManagedBody(const QString& clientPlatform,
                         const std::optional<CompiledClientProductContract>& contract,
                         bool russian) {
  const QString platform = clientPlatform.trimmed().toLower();
  if (platform == u"ios") {
    return russian ? QStringLiteral(
                         "Уже есть доступ? Активируйте его в браузере. Покупка на этой "
                         "странице недоступна.")
                   : QStringLiteral(
                         "Already have access? Activate it in your browser. Purchases "
                         "aren’t available on that page.");
  }
  if (platform == u"android" && contract &&
      contract->channel() == ClientDistributionChannel::googlePlay) {
    return russian ? QStringLiteral(
                         "Купили на сайте или в боте? Активируйте доступ в браузере. "
                         "Покупки Google Play восстанавливаются в магазине.")
                   : QStringLiteral(
                         "Bought on the website or in the bot? Activate it in your "
                         "browser. Google Play purchases are restored in the store.");
  }
  return russian ? QStringLiteral(
                       "Уже есть доступ? Активируйте его в браузере. Новая покупка там "
                       "для этой версии недоступна.")
                 : QStringLiteral(
                       "Already have access? Activate it in your browser. New purchases "
                       "aren’t available there for this version.");
}

}  // namespace

// Purchase wins when both are allowed; restore is offered only where buying is not.
ClientCommerceIntent noSubscriptionCommerceIntent(
    const product_truth::ResolvedClientCommerceAuthority& authority) {
  if (authority.purchaseAllowed) return ClientCommerceIntent::purchase;
  if (authority.restoreAllowed) return ClientCommerceIntent::restore;
  return ClientCommerceIntent::none;
}

AccountActivationHandoff resolveNoSubscriptionHandoff(
    const QString& clientPlatform, const product_truth::ResolvedClientCommerceAuthority& authority,
    const bootstrap::AppEnvironment& environment, const l10n::AppLocalizations* localization,
    const std::optional<CompiledClientProductContract>& contract,
    const std::optional<QString>& planId, const std::optional<QString>& currencyCode) {
  // Without a localization the texts are Russian.
  const bool russian = localization == nullptr || localization->isRussian();
  const auto intent = noSubscriptionCommerceIntent(authority);
  AccountActivationHandoff handoff;
  handoff.title = russian ? QStringLiteral("Подписка не оформлена") : QStringLiteral("No plan yet");
  switch (intent) {
    case ClientCommerceIntent::purchase:
      handoff.uri =
          buildHandoffUri(currencyCode, environment, QStringLiteral("purchase"), planId, contract);
      handoff.body = russian ? QStringLiteral("Выберите тариф — защита включится сразу.")
                             : QStringLiteral("Choose a plan and protection turns on right away.");
      handoff.actionLabel =
          russian ? QStringLiteral("Выбрать тариф") : QStringLiteral("Choose a plan");
      break;
    case ClientCommerceIntent::restore:
      // An activation never names a plan or a currency.
      handoff.uri = buildHandoffUri(std::nullopt, environment, QStringLiteral("activate"),
                                    std::nullopt, contract);
      handoff.body = storeManagedBody(clientPlatform, contract, russian);
      handoff.actionLabel =
          russian ? QStringLiteral("Активировать доступ") : QStringLiteral("Activate access");
      break;
    case ClientCommerceIntent::none:
      handoff.body = russian ? QStringLiteral(
                                   "Оформить подписку в этой версии приложения нельзя. "
                                   "Напишите в поддержку.")
                             : QStringLiteral(
                                   "You can’t get a plan in this version of the app. "
                                   "Contact support.");
      break;
  }
  // Covers both the `none` intent, which never asks for an address, and an address that could not
  // be built. The title and body chosen above stay as they are.
  if (!handoff.uri) {
    handoff.actionLabel =
        russian ? QStringLiteral("Действие недоступно") : QStringLiteral("Action unavailable");
  }
  return handoff;
}

// Returns an address only if it passes both checks below, so a caller can tell "nothing to open"
// from the empty result and needs no check of the handoff itself.
std::optional<Uri> approvedNoSubscriptionHandoffUri(
    const QString& clientPlatform, const product_truth::ResolvedClientCommerceAuthority& authority,
    const bootstrap::AppEnvironment& environment,
    const std::optional<CompiledClientProductContract>& contract,
    const l10n::AppLocalizations* localization, const std::optional<QString>& planId,
    const std::optional<QString>& currencyCode) {
  const auto handoff = resolveNoSubscriptionHandoff(clientPlatform, authority, environment,
                                                    localization, contract, planId, currencyCode);
  if (!handoff.uri) return std::nullopt;
  const Uri& uri = *handoff.uri;
  if (!platform::isUrlApproved(uri.toString())) return std::nullopt;
  QString intent;
  // Reads the intent back from the finished query, so the check judges the word that is really
  // sent. The 7 skipped characters are "intent=".
  for (const QString& pair : uri.query.value_or(QString()).split(QLatin1Char('&'))) {
    if (pair.startsWith(QLatin1String("intent="))) {
      intent = percentDecode(QStringView(pair).mid(7));
      break;
    }
  }
  // The authority sees the intent together with the decoded path, for example "purchase" with
  // "account" and "subscription", and can refuse a pair that does not fit what it allows.
  if (!authority.allowsNoSubscriptionHandoffDestination(intent, pathSegmentsOf(uri))) {
    return std::nullopt;
  }
  return uri;
}

}  // namespace qm::client::account
