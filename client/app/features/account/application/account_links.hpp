#pragma once
// The account page's ways out to the maker's web site: the management,
// support and account deletion pages. Every address passes the URL
// allow-list (and, for support, the commerce authority's check) before it is
// opened; a refused one gives the action-unavailable notice (nothing visible
// for deletion). When the browser cannot be opened, the full address goes to
// the clipboard with a notice; the "[ACCOUNT-URL] " log line never carries
// the query.

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/product/commerce_authority.hpp"

namespace qm::client::platform {
class Clipboard;
class UrlLauncher;
}  // namespace qm::client::platform

namespace qm::client::account {

enum class AccountUrlKind { manage, support };

struct AccountLinksPorts {
  std::shared_ptr<platform::UrlLauncher> launcher;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Shows a brief notice while the page is shown and has a messenger;
  // empty: none.
  std::function<void(const QString& text, std::chrono::milliseconds duration)> notify;
  std::function<void(const QString& line)> log;
  // The cached account of the session (none: nothing cached); may throw.
  std::function<QCoro::Task<std::optional<AccountSnapshot>>()> readCache;
  // A fresh account; empty without an access token and a session id.
  std::function<QCoro::Task<AccountSnapshot>()> refresh;
  // The environment's web base address and the screen's language.
  QString webBase;
  std::optional<QString> languageCode;
  bool russian = false;
};

// Made with make_shared: a running action holds the links itself.
class AccountLinks : public std::enable_shared_from_this<AccountLinks> {
 public:
  explicit AccountLinks(AccountLinksPorts ports);

  QCoro::Task<void> openAccountUrl(AccountUrlKind kind,
                                   product_truth::ResolvedClientCommerceAuthority authority);
  // Management only when the authority allows it externally.
  QCoro::Task<void> openManageUrl(product_truth::ResolvedClientCommerceAuthority authority);
  void openDeletionContinuation();
  // Opens `url`; when the browser cannot, copies it and says so.
  void openUri(const QUrl& url);
  void showActionUnavailable();
  // A diagnostic line of the account page's links.
  void log(const QString& line) const;

 private:
  static QCoro::Task<void> openAccountUrlIn(
      std::shared_ptr<AccountLinks> self, AccountUrlKind kind,
      product_truth::ResolvedClientCommerceAuthority authority);
  QString text(const char16_t* en, const char16_t* ru) const;

  AccountLinksPorts ports_;
};

}  // namespace qm::client::account
