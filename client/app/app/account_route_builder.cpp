// The "/account" page: the account, subscription and referral in step
// with the session, the web pages of the account, the devices sheet,
// renewal and the hand-off, and the two sign-outs.
#include <QDateTime>
#include <QPointer>
#include <QQuickItem>
#include <QTimeZone>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/account/application/account_links.hpp"
#include "client/app/features/account/application/account_view_model.hpp"
#include "client/app/features/account/application/account_view_model_object.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/data/client_referral_provider.hpp"
#include "client/app/features/account/data/device_capacity.hpp"
#include "client/app/features/account/presentation/account_route_actions.hpp"
#include "client/app/features/account/presentation/account_route_object.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/app/features/notifications/presentation/news_sheet.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::app {

using account::AccountCacheEntry;
using subscription::SubscriptionCacheEntry;

namespace {

// What the page shows of one entry: the value read; while a read of the
// session the page already shows is loading, what it showed; else none.
template <typename T>
std::optional<T> keptWhileLoading(const AsyncValue<std::optional<T>>& read,
                                  const std::optional<T>& shown, bool sameSession) {
  if (const auto* v = read.valueOrNull()) return *v;
  if (read.isLoading() && sameSession) return shown;
  return std::nullopt;
}

// Keeps the account page in step with the session, its account and
// subscription entries and the referral, while the page lives.
class AccountRouteContainer final : public QObject {
 public:
  AccountRouteContainer(ProviderContainer& container, RoutePage* page,
                        account::AccountAsyncCallback onLogout,
                        account::AccountAsyncCallback onLogoutAllDevices)
      : QObject(page), container_(&container), page_(page) {
    // One view model per page: created from the route's first inputs and
    // kept in step with them by rebuild().
    Scheduler* clock = container.read(clockProvider);
    account::AccountViewModelInputs inputs;
    inputs.onLogout = std::move(onLogout);
    inputs.onLogoutAllDevices = std::move(onLogoutAllDevices);
    viewModel_ = std::make_shared<account::AccountViewModel>(std::move(inputs),
                                                             clock ? *clock : Scheduler::system());
    page->setModel(new account::AccountViewModelObject(
        viewModel_, container.read(platform::clipboardProvider), page));
    sessionSubscription_ =
        container.listen(session::sessionControllerProvider,
                         [this](const AsyncValue<session::SessionState>*,
                                const AsyncValue<session::SessionState>&) { rekey(); });
    referralSubscription_ = container.listen(
        account::clientReferralProvider,
        [this](const AsyncValue<std::optional<subscription::ClientReferral>>*,
               const AsyncValue<std::optional<subscription::ClientReferral>>&) { rebuild(); });
    rekey();
  }
  ~AccountRouteContainer() override {
    viewModel_->dispose();
    sessionSubscription_.close();
    referralSubscription_.close();
    entrySubscriptions_[0].close();
    entrySubscriptions_[1].close();
  }

  const std::optional<AuthenticatedCacheKey>& key() const { return key_; }
  const std::shared_ptr<account::AccountViewModel>& viewModel() const { return viewModel_; }
  bool isRefreshing() const { return refreshing_; }
  void setRefreshing(bool refreshing) {
    refreshing_ = refreshing;
    rebuild();
  }
  // The page's commerce flags and hand-off texts, computed after the view
  // model took the route's inputs.
  void setCommerceDetails(std::function<QVariantMap()> commerce) {
    commerceDetails_ = std::move(commerce);
    rebuild();
  }
  void setRouteObject(QObject* route) {
    routeObject_ = route;
    rebuild();
  }

 private:
  void rekey() {
    std::optional<AuthenticatedCacheKey> key;
    const auto state = container_->read(session::sessionControllerProvider);
    if (const auto* session = state.valueOrNull(); session && session->isAuthenticated()) {
      const QString sessionId = session->sessionId.value_or(QString()).trimmed();
      if (session->accessToken && !sessionId.isEmpty()) {
        key = AuthenticatedCacheKey{*session->accessToken, sessionId};
      }
    }
    if (key != key_) {
      key_ = key;
      entrySubscriptions_[0].close();
      entrySubscriptions_[1].close();
      if (key_) {
        entrySubscriptions_[0] = container_->listen(
            accountSnapshotProvider(*key_),
            [this](const AsyncValue<std::optional<AccountCacheEntry>>*,
                   const AsyncValue<std::optional<AccountCacheEntry>>&) { rebuild(); });
        entrySubscriptions_[1] = container_->listen(
            subscriptionSnapshotProvider(*key_),
            [this](const AsyncValue<std::optional<SubscriptionCacheEntry>>*,
                   const AsyncValue<std::optional<SubscriptionCacheEntry>>&) { rebuild(); });
      }
    }
    rebuild();
  }

  void rebuild() {
    std::optional<AccountCacheEntry> account;
    std::optional<SubscriptionCacheEntry> subscriptionEntry;
    // A refreshed token of the same session keys new entries and fetches the
    // referral again, each of which starts out loading: until they arrive
    // the page keeps what it showed rather than emptying (and losing its
    // scroll position) for a moment.
    const bool sameSession = key_ && shownSessionId_ == key_->sessionId;
    if (key_) {
      account = keptWhileLoading(container_->read(accountSnapshotProvider(*key_)), shownAccount_,
                                 sameSession);
      subscriptionEntry = keptWhileLoading(container_->read(subscriptionSnapshotProvider(*key_)),
                                           shownSubscription_, sameSession);
    }
    const std::optional<subscription::ClientReferral> referralShown = keptWhileLoading(
        container_->read(account::clientReferralProvider), shownReferral_, sameSession);
    shownSessionId_ = key_ ? std::optional(key_->sessionId) : std::nullopt;
    shownAccount_ = account;
    shownSubscription_ = subscriptionEntry;
    shownReferral_ = referralShown;
    followDeviceTerms(subscriptionEntry);
    const auto state = container_->read(session::sessionControllerProvider);
    const auto* session = state.valueOrNull();
    QVariantMap details;
    details[QStringLiteral("hasAccount")] = account.has_value();
    details[QStringLiteral("hasSubscription")] = subscriptionEntry.has_value();
    details[QStringLiteral("cached")] =
        account ? account->isStale : (subscriptionEntry ? subscriptionEntry->isStale : false);
    const bool hasReferral = referralShown.has_value();
    details[QStringLiteral("referralCode")] = hasReferral ? referralShown->code : QString();
    details[QStringLiteral("referralLink")] = hasReferral ? referralShown->webLink : QString();
    details[QStringLiteral("authMethod")] =
        session ? session::authMethodName(session->authMethod) : QStringLiteral("unknown");
    details[QStringLiteral("subscriptionAt")] =
        subscriptionEntry && subscriptionEntry->fetchedAt
            ? QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 subscriptionEntry->fetchedAt->time_since_epoch())
                                                 .count(),
                                             QTimeZone::utc())
            : QDateTime();
    details[QStringLiteral("durationSeconds")] = 900;
    details[QStringLiteral("canRefresh")] = key_.has_value();
    details[QStringLiteral("isRefreshing")] = refreshing_;
    forward(account, subscriptionEntry,
            hasReferral ? std::optional(referralShown->code) : std::nullopt,
            hasReferral ? std::optional(referralShown->webLink) : std::nullopt,
            details[QStringLiteral("authMethod")].toString());
    if (commerceDetails_) details.insert(commerceDetails_());
    details[QStringLiteral("route")] = QVariant::fromValue<QObject*>(routeObject_.data());
    page_->setDetails(details);
  }

  // A new plan, device limit (a plan change or a bought place) or count of
  // devices makes the cached device list stale: it is loaded again, so that
  // the devices sheet does not show the old places.
  void followDeviceTerms(const std::optional<SubscriptionCacheEntry>& entry) {
    if (!entry) return;
    DeviceTerms terms{entry->snapshot.planCode, entry->snapshot.deviceLimit,
                      entry->snapshot.activeDeviceCount};
    const bool changed = deviceTerms_ && *deviceTerms_ != terms;
    deviceTerms_ = std::move(terms);
    if (changed) container_->invalidate(account::devicesProvider);
  }

  // Hands the view model only what changed since the last build.
  void forward(const std::optional<AccountCacheEntry>& accountEntry,
               const std::optional<SubscriptionCacheEntry>& subscriptionEntry,
               std::optional<QString> referralCode, std::optional<QString> referralLink,
               const QString& authMethod) {
    if (viewModel_->disposed()) return;
    const bool isStale = accountEntry ? accountEntry->isStale
                                      : (subscriptionEntry ? subscriptionEntry->isStale : false);
    std::optional<account::AccountSnapshot> account;
    if (accountEntry) account = accountEntry->snapshot;
    std::optional<subscription::SubscriptionSnapshot> subscription;
    if (subscriptionEntry) subscription = subscriptionEntry->snapshot;
    const bool staleChanged = isStale != viewModel_->isStale();
    if (staleChanged || account != viewModel_->account()) {
      viewModel_->updateAccount(std::move(account), isStale);
    }
    if (staleChanged || subscription != viewModel_->subscription()) {
      viewModel_->updateSubscription(std::move(subscription), isStale);
    }
    if (referralCode != viewModel_->referralCode() ||
        referralLink != viewModel_->referralWebLink()) {
      viewModel_->updateReferralCode(std::move(referralCode), std::move(referralLink));
    }
    if (authMethod != authMethod_) {
      authMethod_ = authMethod;
      viewModel_->updateAuthMethod();
    }
  }

  ProviderContainer* container_;
  RoutePage* page_;
  std::optional<AuthenticatedCacheKey> key_;
  ProviderSubscription sessionSubscription_;
  ProviderSubscription referralSubscription_;
  ProviderSubscription entrySubscriptions_[2];
  std::shared_ptr<account::AccountViewModel> viewModel_;
  QString authMethod_;
  std::function<QVariantMap()> commerceDetails_;
  QPointer<QObject> routeObject_;
  bool refreshing_ = false;
  struct DeviceTerms {
    std::optional<QString> planCode;
    std::optional<std::int64_t> deviceLimit;
    std::optional<std::int64_t> deviceCount;
    bool operator==(const DeviceTerms&) const = default;
  };
  std::optional<DeviceTerms> deviceTerms_;
  // What the page showed last, and for which session.
  std::optional<QString> shownSessionId_;
  std::optional<AccountCacheEntry> shownAccount_;
  std::optional<SubscriptionCacheEntry> shownSubscription_;
  std::optional<subscription::ClientReferral> shownReferral_;
};

// Hands the account page the inbox's unread count while the page lives.
class UnreadNewsFollower final : public QObject {
 public:
  UnreadNewsFollower(ProviderContainer& container, account::AccountRouteObject* route)
      : QObject(route), route_(route) {
    subscription_ = container.listen(
        notifications::inboxUnreadCountProvider,
        [this](const int*, const int& count) { route_->setUnreadNewsCount(count); }, true);
  }
  ~UnreadNewsFollower() override { subscription_.close(); }

 private:
  account::AccountRouteObject* route_;
  ProviderSubscription subscription_;
};

QCoro::Task<void> revokeThenLeave(ProviderContainer& c, QPointer<AppRouter> r,
                                  QPointer<RoutePage> p, bool all) {
  co_await c.read(session::sessionControllerNotifierProvider)->revoke(all);
  if (routerShows(r, p)) r->go(QStringLiteral("/onboarding"));
}

// A sign-out that leaves for "/onboarding" if the account page still shows.
std::function<void()> signOutAction(ProviderContainer& container, QPointer<AppRouter> router,
                                    QPointer<RoutePage> page, bool allDevices) {
  return [&container, router, page, allDevices] {
    detach(revokeThenLeave(container, router, page, allDevices));
  };
}

// Sign-out from the page's view model: the session ends at the backend
// too, for this device or for all of them (the backend's answer does not
// hold up the local sign-out), then the onboarding. The view model turns a
// failure into its error text.
QCoro::Task<void> leaveAccountPage(ProviderContainer& c, QPointer<AppRouter> rr,
                                   QPointer<RoutePage> p, bool all) {
  const auto controller = c.read(session::sessionControllerNotifierProvider);
  co_await controller->revoke(all);
  if (routerShows(rr, p)) rr->go(QStringLiteral("/onboarding"));
}

// A failed refresh keeps what the page shows and says so: without a word
// the person cannot tell a refresh that found nothing new from one that
// never reached the backend. The page has handled it then, so the log
// notes it once, as such, rather than as an error nobody caught.
QCoro::Task<void> refreshAccountPage(std::shared_ptr<session::SessionController> c,
                                     QPointer<AccountRouteContainer> holder,
                                     std::function<void()> onFailure,
                                     std::function<void(const QString&)> log) {
  holder->setRefreshing(true);
  try {
    co_await c->refresh();
  } catch (...) {
    log(QStringLiteral("[ACCOUNT] Refresh failed: ") + errorTypeName(std::current_exception()));
    if (holder) {
      holder->setRefreshing(false);
      onFailure();
    }
    co_return;
  }
  if (holder) holder->setRefreshing(false);
}

// The page's refresh: one at a time; the page shows it running.
std::function<void()> accountRefreshAction(ProviderContainer& container, QPointer<AppRouter> r,
                                           QPointer<RoutePage> pagePointer,
                                           QPointer<AccountRouteContainer> h,
                                           const QString& locale) {
  const QString failed = titleOf(locale, "Couldn’t refresh. Check your internet and try again.",
                                 "Не удалось обновить. Проверьте интернет и попробуйте снова.");
  return [&container, r, pagePointer, h, failed] {
    if (!h || !h->key() || h->isRefreshing()) return;
    std::function<void()> onFailure = [&container, r, pagePointer, failed] {
      if (routerShows(r, pagePointer)) {
        container.read(platform::transientMessengerProvider)->show(failed);
      }
    };
    detach(refreshAccountPage(container.read(session::sessionControllerNotifierProvider), h,
                              std::move(onFailure),
                              container.read(account::accountDiagLogProvider)));
  };
}

// What the page's actions build on, each read when the action runs.
struct AccountPageReads {
  // The web pages' links over the page's current session and account, so
  // that a stale account opens nothing billed.
  std::function<std::shared_ptr<account::AccountLinks>()> links;
  // Who sells here, over the contract and the page's fresh account.
  std::function<product_truth::ResolvedClientCommerceAuthority()> authority;
  // The page's commerce flags (the page must still live).
  std::function<account::AccountCommerceFlags()> flags;
  // The subscription's currency, when there is one.
  std::function<std::optional<QString>()> currency;
};

AccountPageReads accountPageReads(ProviderContainer& container, QPointer<AppRouter> r,
                                  QPointer<RoutePage> pagePointer,
                                  QPointer<AccountRouteContainer> h, const QString& locale) {
  AccountPageReads reads;
  reads.links = [&container, r, pagePointer, h, locale] {
    account::AccountLinksPorts ports;
    ports.launcher = container.read(platform::urlLauncherProvider);
    ports.clipboard = container.read(platform::clipboardProvider);
    ports.notify = [&container, r, pagePointer](const QString& text,
                                                std::chrono::milliseconds duration) {
      if (routerShows(r, pagePointer)) {
        container.read(platform::transientMessengerProvider)->show(text, duration);
      }
    };
    ports.log = container.read(account::accountDiagLogProvider);
    if (h && h->key()) {
      const AuthenticatedCacheKey key = *h->key();
      const auto accounts = container.read(account::accountRepositoryProvider);
      ports.readCache = [accounts, key] { return accounts->readCache(key.sessionId); };
      ports.refresh = [accounts, key] { return accounts->refresh(key.accessToken, key.sessionId); };
    }
    ports.webBase = webBaseOrEmpty(container);
    ports.languageCode = locale;
    ports.russian = locale == u"ru";
    return std::make_shared<account::AccountLinks>(std::move(ports));
  };
  reads.authority = [&container, h] {
    const auto contract = container.read(product_truth::compiledClientProductContractProvider);
    const network::ClientCommerceAuthority* record = nullptr;
    if (h && !h->viewModel()->isStale() && h->viewModel()->account() &&
        h->viewModel()->account()->commerceAuthority) {
      record = &*h->viewModel()->account()->commerceAuthority;
    }
    return product_truth::resolveClientCommerceAuthority(contract, record);
  };
  reads.flags = [&container, h, authorityOf = reads.authority] {
    const auto& vm = h->viewModel();
    return account::accountCommerceFlags(
        authorityOf(), container.read(product_truth::compiledClientProductContractProvider),
        vm->isStale(), vm->account(), vm->hasManageUrl());
  };
  reads.currency = [h]() -> std::optional<QString> {
    if (!h || !h->viewModel()->subscription()) return std::nullopt;
    return h->viewModel()->subscription()->currency;
  };
  return reads;
}

// Opens the management page under the current authority.
std::function<void()> openManageAction(const AccountPageReads& reads) {
  return [makeLinks = reads.links, authorityOf = reads.authority] {
    detach(makeLinks()->openManageUrl(authorityOf()));
  };
}

// The page's web actions: management, support and the account's deletion.
void addAccountLinkActions(RoutePage* page, const AccountPageReads& reads) {
  page->addAction(QStringLiteral("manage"), openManageAction(reads));
  page->addAction(
      QStringLiteral("support"), [makeLinks = reads.links, authorityOf = reads.authority] {
        detach(makeLinks()->openAccountUrl(account::AccountUrlKind::support, authorityOf()));
      });
  page->addAction(QStringLiteral("deleteAccount"),
                  [makeLinks = reads.links] { makeLinks()->openDeletionContinuation(); });
}

// The page's commerce flags and hand-off texts, while the page lives.
std::function<QVariantMap()> accountCommerceDetailsOf(ProviderContainer& container,
                                                      QPointer<AccountRouteContainer> h,
                                                      const AccountPageReads& reads,
                                                      const QString& locale) {
  return [&container, h, authorityOf = reads.authority, flagsOf = reads.flags, locale] {
    if (!h) return QVariantMap();
    const auto handoff = account::resolveNoSubscriptionHandoff(
        container.read(platform::clientPlatformProvider), authorityOf(),
        container.read(bootstrap::appEnvironmentProvider), &l10n::lookupAppLocalizations(locale),
        container.read(product_truth::compiledClientProductContractProvider));
    return account::accountCommerceDetails(flagsOf(), handoff);
  };
}

// What needs a place in the window: the devices sheet, the plan checkout of
// renewal and the hand-off, the other sheets, and the page's notices.
account::AccountRouteObject::Operations accountRouteOperations(ProviderContainer& container,
                                                               QPointer<AppRouter> r,
                                                               QPointer<RoutePage> pagePointer,
                                                               QPointer<AccountRouteContainer> h,
                                                               const AccountPageReads& reads) {
  account::AccountRouteObject::Operations routeOps;
  routeOps.openDevices = [&container, h, flagsOf = reads.flags,
                          openManage = openManageAction(reads)](QQuickItem* context,
                                                                bool deviceLimitMode) {
    std::function<void()> changePlan;
    if (h && flagsOf().canManage) changePlan = openManage;
    detach(account::showDevicesSheet(context, container, deviceLimitMode, std::move(changePlan)));
  };
  routeOps.renew = [&container, h, makeLinks = reads.links, authorityOf = reads.authority,
                    currencyOf = reads.currency](QQuickItem* context) {
    if (!h) return;
    const auto& subscription = h->viewModel()->subscription();
    detach(account::openAccountRenewal(context, container, makeLinks(), authorityOf(), currencyOf(),
                                       subscription ? subscription->planCode : std::nullopt));
  };
  routeOps.noSubscriptionHandoff = [&container, makeLinks = reads.links,
                                    authorityOf = reads.authority,
                                    currencyOf = reads.currency](QQuickItem* context) {
    detach(account::openAccountNoSubscriptionHandoff(context, container, makeLinks(), authorityOf(),
                                                     currencyOf()));
  };
  routeOps.openNativeConfigs = [&container](QQuickItem* context) {
    detach(private_servers::showNativeConfigsSheet(container, context));
  };
  routeOps.openNews = [&container](QQuickItem* context) {
    detach(notifications::showNewsSheet(container, context));
  };
  routeOps.showNotice = [&container, r, pagePointer](const QString& text) {
    if (routerShows(r, pagePointer)) {
      container.read(platform::transientMessengerProvider)->show(text);
    }
  };
  return routeOps;
}

}  // namespace

RoutePage* buildAccountPage(const RouteBuild& build) {
  ProviderContainer& container = build.container;
  QPointer<AppRouter> r = build.router;
  auto* page = build.newPage(QStringLiteral("AccountRoutePage"));
  QPointer<RoutePage> pagePointer = page;
  auto* holder = new AccountRouteContainer(
      container, page,
      [&container, r, pagePointer] { return leaveAccountPage(container, r, pagePointer, false); },
      [&container, r, pagePointer] { return leaveAccountPage(container, r, pagePointer, true); });
  QPointer<AccountRouteContainer> h = holder;
  page->addAction(QStringLiteral("refresh"),
                  accountRefreshAction(container, r, pagePointer, h, build.locale));
  const AccountPageReads reads = accountPageReads(container, r, pagePointer, h, build.locale);
  addAccountLinkActions(page, reads);
  holder->setCommerceDetails(accountCommerceDetailsOf(container, h, reads, build.locale));
  auto* routeObject = new account::AccountRouteObject(
      accountRouteOperations(container, r, pagePointer, h, reads), page);
  new UnreadNewsFollower(container, routeObject);
  holder->setRouteObject(routeObject);
  page->addAction(QStringLiteral("signOut"), signOutAction(container, r, page, false));
  page->addAction(QStringLiteral("signOutEverywhere"), signOutAction(container, r, page, true));
  auto fields = scaffoldFields(build.router, titleOf(build.locale, "Account", "Аккаунт"), 1);
  fields.subtitle =
      titleOf(build.locale, "Plan, devices and support", "Подписка, устройства и поддержка");
  fields.maxContentWidth = 1000;
  page->setScaffold(new shell::DesktopShellScaffoldModel(std::move(fields)));
  return page;
}

}  // namespace qm::client::app
