/*
 * Finds the web address of an account page, checks it, and hands it to the browser or, failing
 * that, to the clipboard. For management and support the account comes from the cache first, and
 * from a refresh when the cache answers with nothing. A failed read ends a management request,
 * whose address exists in the account alone, while a support request goes on with the recovery
 * links. The deletion address is built from the web base without reading the account.
 */
#include "client/app/features/account/application/account_links.hpp"

#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/platform/url_safety.hpp"
#include "client/core/errors.hpp"

namespace qm::client::account {
namespace {

// Scheme, host and path: the query may hold personal tokens.
QString withoutQuery(const QUrl& url) {
  // Port, user info and fragment are left out as well.
  return url.scheme() + QStringLiteral("://") + url.host() + url.path();
}

}  // namespace

AccountLinks::AccountLinks(AccountLinksPorts ports) : ports_(std::move(ports)) {}

QString AccountLinks::text(const char16_t* en, const char16_t* ru) const {
  return QString::fromUtf16(ports_.russian ? ru : en);
}

void AccountLinks::log(const QString& line) const {
  if (ports_.log) ports_.log(line);
}

void AccountLinks::showActionUnavailable() {
  if (ports_.notify) {
    ports_.notify(text(u"Not available here. Contact support.",
                       u"Здесь это недоступно. Напишите в поддержку."),
                  std::chrono::milliseconds{4000});
  }
}

QCoro::Task<void> AccountLinks::openManageUrl(
    product_truth::ResolvedClientCommerceAuthority authority) {
  // Refuses before any account data is read. This method is not a coroutine itself, so it returns
  // an already finished task made by an empty one.
  if (!authority.externalManagementAllowed) {
    log(QStringLiteral("[ACCOUNT-URL] Blocked external subscription management"));
    showActionUnavailable();
    return []() -> QCoro::Task<void> { co_return; }();
  }
  return openAccountUrlIn(shared_from_this(), AccountUrlKind::manage, authority);
}

QCoro::Task<void> AccountLinks::openAccountUrl(
    AccountUrlKind kind, product_truth::ResolvedClientCommerceAuthority authority) {
  return openAccountUrlIn(shared_from_this(), kind, authority);
}

// Static, with the owner passed by value: the coroutine frame then keeps the links alive across
// the awaits, which a plain `this` would not do.
QCoro::Task<void> AccountLinks::openAccountUrlIn(
    std::shared_ptr<AccountLinks> self, AccountUrlKind kind,
    product_truth::ResolvedClientCommerceAuthority authority) {
  const bool manage = kind == AccountUrlKind::manage;
  const auto links =
      platform::ClientRecoveryLinks::fromWebBase(self->ports_.webBase, self->ports_.languageCode);
  std::optional<AccountSnapshot> snapshot;
  bool cacheFailed = false;
  try {
    if (self->ports_.readCache) snapshot = co_await self->ports_.readCache();
  } catch (...) {
    self->log(QStringLiteral("[ACCOUNT-URL] Cache unavailable: ") +
              errorTypeName(std::current_exception()));
    cacheFailed = true;
  }
  if (cacheFailed && manage) {
    self->showActionUnavailable();
    co_return;
  }
  // A cache that threw is not followed by a refresh; a refresh is for a cache that worked but held
  // no account.
  if (!snapshot && !cacheFailed && self->ports_.refresh) {
    bool refreshFailed = false;
    try {
      snapshot = co_await self->ports_.refresh();
    } catch (...) {
      self->log(QStringLiteral("[ACCOUNT-URL] Snapshot refresh failed: ") +
                errorTypeName(std::current_exception()));
      refreshFailed = true;
    }
    if (refreshFailed && manage) {
      self->showActionUnavailable();
      co_return;
    }
  }
  std::optional<QString> address;
  if (manage) {
    if (snapshot) address = snapshot->manageUrl;
  } else {
    address = links.resolveSupportUrl(snapshot ? snapshot->helpUrl : std::nullopt);
    // The check runs on the resolved address, so a fallback link is judged like one from the
    // account.
    if (!authority.allowsSupportUrl(address)) {
      self->log(QStringLiteral("[ACCOUNT-URL] Blocked payment-adjacent support URL"));
      address.reset();
    }
  }
  if (address) {
    // The same trimmed text is checked against the allow-list and parsed, so the address opened is
    // the one approved.
    const QString trimmed = address->trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!trimmed.isEmpty() && platform::isUrlApproved(trimmed) && url.isValid()) {
      self->openUri(url);
      co_return;
    }
  }
  self->showActionUnavailable();
}

void AccountLinks::openDeletionContinuation() {
  QUrl url(ports_.webBase.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != u"https" || url.host().isEmpty()) {
    log(QStringLiteral("[ACCOUNT-URL] Blocked invalid account deletion base URL"));
    return;
  }
  // Replaces the whole path of the base: "/app/" becomes "/delete-account", not
  // "/app/delete-account".
  url.setPath(QStringLiteral("/delete-account"));
  const QString address = url.toString(QUrl::FullyEncoded);
  if (!platform::isUrlApproved(address)) {
    log(QStringLiteral("[ACCOUNT-URL] Blocked unsafe account deletion URL"));
    return;
  }
  openUri(url);
}

void AccountLinks::openUri(const QUrl& url) {
  try {
    // A missing launcher takes the same way as a launch that returns false: a log line, then the
    // clipboard.
    if (ports_.launcher && ports_.launcher->launch(url)) return;
    log(QStringLiteral("[ACCOUNT-URL] launchUrl returned false for ") + withoutQuery(url));
  } catch (...) {
    log(QStringLiteral("[ACCOUNT-URL] Failed to launch ") + withoutQuery(url) +
        QStringLiteral(": ") + errorTypeName(std::current_exception()));
  }
  // The person asked to open it: the whole address, query included.
  try {
    // Without a clipboard, or when copying throws, no notice is shown, because its text says that
    // the link was copied.
    if (!ports_.clipboard) return;
    ports_.clipboard->setText(url.toString(QUrl::FullyEncoded));
  } catch (...) {
    return;
  }
  if (ports_.notify) {
    ports_.notify(text(u"Couldn’t open the browser. Link copied.",
                       u"Не удалось открыть браузер. Ссылка скопирована."),
                  std::chrono::seconds{3});
  }
}

}  // namespace qm::client::account
