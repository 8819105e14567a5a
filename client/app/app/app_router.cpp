#include "client/app/app/app_router.hpp"

#include <QQuickItem>
#include <QTimeZone>
#include <QUrl>

#include "client/app/app/route_guards.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/app/settings_route.hpp"
#include "client/app/bootstrap/app_environment.hpp"
#include "client/app/bootstrap/diag_log.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/client_recovery_links.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/file_picker.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/account/application/account_links.hpp"
#include "client/app/features/account/application/account_view_model.hpp"
#include "client/app/features/account/application/account_view_model_object.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/data/client_referral_provider.hpp"
#include "client/app/features/account/presentation/account_route_actions.hpp"
#include "client/app/features/account/presentation/account_route_object.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/notifications/application/news_feeds.hpp"
#include "client/app/features/notifications/presentation/news_sheet.hpp"
#include "client/app/features/onboarding/application/onboarding_route_flow.hpp"
#include "client/app/features/onboarding/presentation/email_trial_sheet_model.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"
#include "client/app/features/plans/presentation/plan_checkout_screen.hpp"
#include "client/app/features/private_servers/presentation/native_configs_sheet.hpp"
#include "client/app/features/private_servers/presentation/private_server_import_sheet.hpp"
#include "client/app/features/private_servers/presentation/private_servers_page_model.hpp"
#include "client/app/features/private_servers/private_server_repository.hpp"
#include "client/app/features/product_truth/customer_state_providers.hpp"
#include "client/app/features/product_truth/product_contract_provider.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/client_onboarding_state.hpp"
#include "client/app/features/session/session_services.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/app/features/settings/network_trust_settings.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/subscription/subscription_repository.hpp"
#include "client/app/features/subscription/subscription_wire_records.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connect_policy.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/features/vpn/presentation/home_recovery_operations.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/app/features/vpn/presentation/pause_sheet.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::app {

using account::AccountCacheEntry;
using bootstrap::appEnvironmentProvider;
using subscription::SubscriptionCacheEntry;

namespace {

const std::array<RouteDefinition, kAppRouteCount> kRoutes{{
    {"/", "session-gate", -1, nullptr},
    {"/onboarding", "onboarding", -1, nullptr},
    {"/auth-loading", "auth-loading", -1, nullptr},
    {"/home", "home", 0, nullptr},
    {"/private-servers", "private-servers", 0, "/home"},
    {"/account", "account", 1, nullptr},
    {"/settings", "settings", 2, nullptr},
    {"/settings/diagnostics", "settings-diagnostics", 2, "/settings"},
    {"/diagnostics", "diagnostics", -1, nullptr},
}};

const RouteDefinition* matchRoute(const QString& path) {
  for (const RouteDefinition& route : kRoutes) {
    if (path == QLatin1String(route.path)) return &route;
  }
  return nullptr;
}

QString pathOf(const QString& location) {
  return QUrl(location).path();
}

QString flag(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// The first location of each branch.
const char* const kBranchRoots[3] = {"/home", "/account", "/settings"};

}  // namespace

const std::array<RouteDefinition, kAppRouteCount>& appRouteTable() {
  return kRoutes;
}

// ---------------------------------------------------------------------------
// AppRouter

AppRouter::AppRouter(Redirect redirect, PageFactory pages, QObject* parent)
    : QObject(parent), redirect_(std::move(redirect)), pages_(std::move(pages)) {}

AppRouter::~AppRouter() {
  delete page_.data();
}

QString AppRouter::routeName() const {
  return route_ ? QLatin1String(route_->name) : QStringLiteral("error");
}

int AppRouter::branchIndex() const {
  return route_ ? route_->branch : -1;
}

QObject* AppRouter::page() const {
  return page_.data();
}

AppRouter::Resolution AppRouter::resolve(const QString& requested) const {
  QString location = requested.isEmpty() ? QStringLiteral("/") : requested;
  int redirects = 0;
  for (;;) {
    std::optional<QString> next = redirect_ ? redirect_(location) : std::nullopt;
    const RouteDefinition* route = nullptr;
    if (!next || *next == location) {
      route = matchRoute(pathOf(location));
      if (!route) return {location, nullptr, QStringLiteral("Page not found: ") + location};
      // The old diagnostics address lives on only as a redirect.
      if (QLatin1String(route->name) == u"diagnostics")
        next = QStringLiteral("/settings/diagnostics");
    }
    if (!next || *next == location) return {location, route, {}};
    if (++redirects > kRedirectLimit) {
      return {location, nullptr, QStringLiteral("Too many redirects at ") + location};
    }
    location = *next;
  }
}

void AppRouter::show(const Resolution& resolution, bool pushOnBranch) {
  location_ = resolution.location;
  route_ = resolution.route;
  errorText_ = resolution.error;
  if (route_ && route_->branch >= 0) {
    QStringList& stack = branches_.at(static_cast<std::size_t>(route_->branch));
    const bool sameBranch = !stack.isEmpty() && branchIndex() == route_->branch;
    if (pushOnBranch && sameBranch) {
      if (stack.constLast() != location_) stack << location_;
    } else if (!(pushOnBranch && !stack.isEmpty() && stack.constLast() == location_)) {
      stack.clear();
      if (route_->parentPath) stack << QLatin1String(route_->parentPath);
      stack << location_;
    }
  }
  RoutePage* old = page_.data();
  page_ = route_ && pages_ ? pages_(*route_, location_) : nullptr;
  if (page_ && !page_->parent()) page_->setParent(this);
  // Later: the old page may be running the action that navigated here.
  if (old) old->deleteLater();
  emit locationChanged();
}

void AppRouter::setPageFactory(PageFactory pages) {
  pages_ = std::move(pages);
}

void AppRouter::go(const QString& location) {
  show(resolve(location), false);
}

void AppRouter::push(const QString& location) {
  show(resolve(location), true);
}

bool AppRouter::canPop() const {
  const int branch = branchIndex();
  return branch >= 0 && branches_.at(static_cast<std::size_t>(branch)).size() > 1;
}

void AppRouter::pop() {
  if (!canPop()) return;
  QStringList& stack = branches_.at(static_cast<std::size_t>(branchIndex()));
  stack.removeLast();
  show(resolve(stack.constLast()), true);
}

void AppRouter::goBranch(int branch) {
  if (branch < 0 || branch > 2) return;
  const QStringList& stack = branches_.at(static_cast<std::size_t>(branch));
  if (stack.isEmpty()) {
    go(QLatin1String(kBranchRoots[branch]));
    return;
  }
  // The branch comes back with its stack as it was left.
  const QStringList kept = stack;
  show(resolve(kept.constLast()), true);
  if (location_ == kept.constLast()) branches_.at(static_cast<std::size_t>(branch)) = kept;
}

void AppRouter::refresh() {
  const Resolution resolution = resolve(location_);
  if (resolution.location != location_ || resolution.route != route_) show(resolution, false);
}

// ---------------------------------------------------------------------------
// Development sign-in

SharedResult<void> QuickDevSignInCoordinator::run(const Action& action, bool automatic) {
  if (running_) return *running_;
  if (automatic && automaticAttempted_) {
    SharedResult<void> done;
    done.setValue();
    return done;
  }
  if (automatic) automaticAttempted_ = true;
  const std::uint64_t generation = ++generation_;
  auto result = SharedResult<void>::fromTask(action());
  if (result.isCompleted()) return result;
  running_ = result;
  // Clears the running sign-in once it ends, if it is still the kept one.
  auto clear = [](QuickDevSignInCoordinator* self, std::weak_ptr<bool> alive,
                  SharedResult<void> watched, std::uint64_t generation) -> QCoro::Task<void> {
    try {
      co_await watched.get();
    } catch (...) {
    }
    if (alive.expired()) co_return;
    if (self->generation_ == generation) self->running_.reset();
  };
  detach(clear(this, alive_, result, generation));
  return result;
}

const Provider<std::shared_ptr<QuickDevSignInCoordinator>> quickDevSignInCoordinatorProvider{
    "quickDevSignInCoordinatorProvider",
    [](Ref) { return std::make_shared<QuickDevSignInCoordinator>(); }};

const Provider<std::function<void(const QString&)>> routerDiagLogProvider{
    "routerDiagLogProvider",
    [](Ref) -> std::function<void(const QString&)> { return bootstrap::diagLog; }};

QCoro::Task<void> runActivationDevSignIn(ProviderContainer& container, bool automatic) {
  const auto env = container.read(appEnvironmentProvider);
  const auto log = container.read(routerDiagLogProvider);
  const auto controller = container.read(session::sessionControllerNotifierProvider);
  const QString deviceId = env.effectiveDevDeviceId();
  log(QStringLiteral("DevLogin: mode=activation auto=") + flag(automatic) +
      QStringLiteral(" deviceId=") +
      (deviceId.isEmpty() ? QStringLiteral("<vault>") : redactedDevLoginValue(deviceId)));
  try {
    co_await controller->activate(env.effectiveDevLoginCode());
  } catch (...) {
    log(QStringLiteral("DevLogin: mode=activation FAILED ") + errorText(std::current_exception()));
    throw;
  }
  log(QStringLiteral("DevLogin: mode=activation OK"));
}

QCoro::Task<void> runTestFixtureSignIn(ProviderContainer& container, bool automatic) {
  const auto env = container.read(appEnvironmentProvider);
  const auto log = container.read(routerDiagLogProvider);
  const auto controller = container.read(session::sessionControllerNotifierProvider);
  log(QStringLiteral("DevLogin: mode=test-login auto=") + flag(automatic) +
      QStringLiteral(" externalRef=") + redactedDevLoginValue(env.devTestExternalRef()) +
      QStringLiteral(" deviceId=") + redactedDevLoginValue(env.effectiveDevDeviceId()));
  try {
    co_await controller->testLogin(env.effectiveDevDeviceId(), env.devTestExternalRef().trimmed(),
                                   env.effectiveDevTestFixtureTag());
  } catch (...) {
    log(QStringLiteral("DevLogin: mode=test-login FAILED ") + errorText(std::current_exception()));
    throw;
  }
  log(QStringLiteral("DevLogin: mode=test-login OK"));
}

// ---------------------------------------------------------------------------
// Account snapshots and the gate's refresh notifier

namespace {

// The account repository's watch run as the provider's broadcast, started on
// the next turn for the same reason as the subscription's below. Errors leave
// the last entry standing.
BroadcastStream<std::optional<AccountCacheEntry>> watchAccountEntries(
    Ref ref, const AuthenticatedCacheKey& key) {
  BroadcastStream<std::optional<AccountCacheEntry>> out;
  auto repository = ref.read(account::accountRepositoryProvider);
  Scheduler* clock = ref.read(clockProvider);
  auto listening = std::make_shared<account::AccountEntryStream::Listening>();
  auto stopped = std::make_shared<bool>(false);
  const auto start = (clock ? *clock : Scheduler::system())
                         .post([out, listening, stopped,
                                stream = repository->watch(key.accessToken, key.sessionId)] {
                           if (*stopped) return;
                           *listening = stream.listen(
                               [out](const AccountCacheEntry& entry) mutable { out.add(entry); },
                               [](std::exception_ptr) {});
                         });
  ref.onDispose([listening, stopped, start] {
    *stopped = true;
    start.cancel();
    listening->cancel();
  });
  return out;
}

}  // namespace

const Family<StreamProvider<std::optional<AccountCacheEntry>>, AuthenticatedCacheKey>
    accountSnapshotProvider{
        "accountSnapshotProvider",
        [](Ref ref, const AuthenticatedCacheKey& key) { return watchAccountEntries(ref, key); }};

namespace {

// The repository's watch stream as the provider's broadcast. Listening
// starts on the next turn: the stream's first entry may be ready at once,
// before the provider has attached to the broadcast. Errors leave the last
// entry standing (the account page then shows what it had).
BroadcastStream<std::optional<SubscriptionCacheEntry>> watchSubscriptionEntries(
    Ref ref, const AuthenticatedCacheKey& key) {
  BroadcastStream<std::optional<SubscriptionCacheEntry>> out;
  auto repository = ref.read(subscription::subscriptionRepositoryProvider);
  auto listening = std::make_shared<subscription::SubscriptionEntryStream::Listening>();
  auto stopped = std::make_shared<bool>(false);
  const auto start = repository->clock().post(
      [out, listening, stopped, stream = repository->watch(key.accessToken, key.sessionId)] {
        if (*stopped) return;
        *listening =
            stream.listen([out](const SubscriptionCacheEntry& entry) mutable { out.add(entry); },
                          [](std::exception_ptr) {}, [out]() mutable { out.close(); });
      });
  ref.onDispose([listening, stopped, start] {
    *stopped = true;
    start.cancel();
    listening->cancel();
  });
  return out;
}

}  // namespace

const Family<StreamProvider<std::optional<SubscriptionCacheEntry>>, AuthenticatedCacheKey>
    subscriptionSnapshotProvider{"subscriptionSnapshotProvider",
                                 [](Ref ref, const AuthenticatedCacheKey& key) {
                                   return watchSubscriptionEntries(ref, key);
                                 }};

SessionRouterRefreshListenable::SessionRouterRefreshListenable(ProviderContainer& container)
    : listeners_(std::make_shared<std::vector<std::weak_ptr<std::function<void()>>>>()) {
  routeGateSubscription_ = container.listen(
      clientRouteGateStatusProvider, [listeners = listeners_](const ClientRouteGateStatus* previous,
                                                              const ClientRouteGateStatus& next) {
        if (previous && *previous == next) return;
        const auto current = *listeners;
        for (const auto& weak : current) {
          if (auto listener = weak.lock()) (*listener)();
        }
      });
}

SessionRouterRefreshListenable::~SessionRouterRefreshListenable() {
  routeGateSubscription_.close();
}

std::shared_ptr<void> SessionRouterRefreshListenable::addListener(std::function<void()> listener) {
  auto shared = std::make_shared<std::function<void()>>(std::move(listener));
  listeners_->push_back(shared);
  return shared;
}

const Provider<std::shared_ptr<SessionRouterRefreshListenable>>
    sessionRouterRefreshListenableProvider{
        "sessionRouterRefreshListenableProvider",
        [](Ref ref) { return std::make_shared<SessionRouterRefreshListenable>(ref.container()); }};

// ---------------------------------------------------------------------------
// Pages

namespace {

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
    if (key_) {
      // Held by name: valueOrNull points into the value read.
      const auto accountValue = container_->read(accountSnapshotProvider(*key_));
      if (const auto* v = accountValue.valueOrNull()) account = *v;
      const auto subscriptionValue = container_->read(subscriptionSnapshotProvider(*key_));
      if (const auto* v = subscriptionValue.valueOrNull()) subscriptionEntry = *v;
    }
    const auto referral = container_->read(account::clientReferralProvider);
    const auto state = container_->read(session::sessionControllerProvider);
    const auto* session = state.valueOrNull();
    QVariantMap details;
    details[QStringLiteral("hasAccount")] = account.has_value();
    details[QStringLiteral("hasSubscription")] = subscriptionEntry.has_value();
    details[QStringLiteral("cached")] =
        account ? account->isStale : (subscriptionEntry ? subscriptionEntry->isStale : false);
    const auto* referralValue = referral.valueOrNull();
    const bool hasReferral = referralValue && referralValue->has_value();
    details[QStringLiteral("referralCode")] = hasReferral ? (*referralValue)->code : QString();
    details[QStringLiteral("referralLink")] = hasReferral ? (*referralValue)->webLink : QString();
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
            hasReferral ? std::optional((*referralValue)->code) : std::nullopt,
            hasReferral ? std::optional((*referralValue)->webLink) : std::nullopt,
            details[QStringLiteral("authMethod")].toString());
    if (commerceDetails_) details.insert(commerceDetails_());
    details[QStringLiteral("route")] = QVariant::fromValue<QObject*>(routeObject_.data());
    page_->setDetails(details);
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
};

// Hands the private servers page what it follows of the tunnel: the own
// server it is connected to and whether it is between states.
class PrivateServersTunnelFollower final : public QObject {
 public:
  PrivateServersTunnelFollower(ProviderContainer& container,
                               private_servers::PrivateServersPageModel* model)
      : QObject(model), model_(model) {
    subscription_ = container.listen(
        vpn::tunnelControllerProvider,
        [this](const AsyncValue<tunnel::TunnelSnapshot>*,
               const AsyncValue<tunnel::TunnelSnapshot>& next) { follow(next); },
        true);
  }
  ~PrivateServersTunnelFollower() override { subscription_.close(); }

 private:
  void follow(const AsyncValue<tunnel::TunnelSnapshot>& value) {
    const tunnel::TunnelSnapshot* snapshot = value.valueOrNull();
    model_->setTunnel(vpn::privateServersConnectedProfileId(snapshot),
                      vpn::privateServersBusy(snapshot));
  }

  private_servers::PrivateServersPageModel* model_;
  ProviderSubscription subscription_;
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

// A sign-out that leaves for "/onboarding" if the account page still shows.
std::function<void()> signOutAction(ProviderContainer& container, QPointer<AppRouter> router,
                                    QPointer<RoutePage> page, bool allDevices) {
  return [&container, router, page, allDevices] {
    auto run = [](ProviderContainer& c, QPointer<AppRouter> r, QPointer<RoutePage> p,
                  bool all) -> QCoro::Task<void> {
      co_await c.read(session::sessionControllerNotifierProvider)->revoke(all);
      if (r && p && r->page() == p.data()) r->go(QStringLiteral("/onboarding"));
    };
    detach(run(container, router, page, allDevices));
  };
}

QString titleOf(const QString& locale, const char* english, const char* russian) {
  return locale == u"ru" ? QString::fromUtf8(russian) : QString::fromUtf8(english);
}

struct DevSignInActions {
  std::function<SharedResult<void>()> manual;
  std::function<SharedResult<void>()> automatic;
  bool runAutomaticAtOnce = false;
};

DevSignInActions prepareDevSignIn(ProviderContainer& container,
                                  const bootstrap::AppEnvironment& env,
                                  const std::shared_ptr<QuickDevSignInCoordinator>& coordinator) {
  DevSignInActions actions;
  auto activation = [&container, coordinator](bool automatic) {
    return coordinator->run(
        [&container, automatic] { return runActivationDevSignIn(container, automatic); },
        automatic);
  };
  auto fixture = [&container, coordinator](bool automatic) {
    return coordinator->run(
        [&container, automatic] { return runTestFixtureSignIn(container, automatic); }, automatic);
  };
  if (env.hasTestFixtureLogin()) {
    actions.manual = [fixture] { return fixture(false); };
    actions.automatic = [fixture] { return fixture(true); };
  } else if (!env.hasPartialTestFixtureLogin() && env.hasDevLoginShortcut()) {
    actions.manual = [activation] { return activation(false); };
    if (env.devAutoLogin()) actions.automatic = [activation] { return activation(true); };
  }
  actions.runAutomaticAtOnce =
      !env.hasPartialTestFixtureLogin() &&
      (env.hasTestFixtureLogin() || (env.hasDevLoginShortcut() && env.devAutoLogin())) &&
      !coordinator->automaticAttempted() && static_cast<bool>(actions.automatic);
  return actions;
}

// Runs a development sign-in from the page; its failure is shown on the page.
std::function<void()> devSignInPageAction(std::function<SharedResult<void>()> start,
                                          QPointer<RoutePage> page) {
  return [start = std::move(start), page] {
    auto run = [](SharedResult<void> result, QPointer<RoutePage> p) -> QCoro::Task<void> {
      try {
        co_await result.get();
      } catch (...) {
        if (!p) co_return;
        QVariantMap details = p->details();
        details[QStringLiteral("devSignInError")] = errorTypeName(std::current_exception());
        p->setDetails(details);
      }
    };
    detach(run(start(), page));
  };
}

QCoro::Task<void> awaitSignIn(SharedResult<void> running) {
  co_await running.get();
}

// A development sign-in of the coordinator as an action the screen awaits.
onboarding::OnboardingAction awaitDevSignIn(std::function<SharedResult<void>()> start) {
  return [start = std::move(start)] { return awaitSignIn(start()); };
}

// The home route's operations that await. Each is a coroutine over what it
// needs as parameters, which live for its whole run: a lambda coroutine's
// captures die with its closure.
QCoro::Task<void> refreshHostSnapshotOf(std::shared_ptr<vpn::TunnelController> tunnel,
                                        QString reason) {
  co_await tunnel->refreshHostSnapshot(std::move(reason));
}

QCoro::Task<session::ClientVpnPermissionStatus> tunnelPermissionStatus(ProviderContainer& c) {
  const auto value = c.read(vpn::tunnelControllerProvider);
  const auto* snapshot = value.valueOrNull();
  co_return snapshot ? session::permissionStatusFromTunnelSnapshot(*snapshot)
                     : session::ClientVpnPermissionStatus::notDetermined;
}

// The tunnel's state after the host refresh says what became of the VPN
// permission; the onboarding preflight stores it.
QCoro::Task<void> refreshPermissionPreflight(ProviderContainer& c) {
  auto preflight = c.read(session::clientOnboardingPreflightControllerProvider);
  auto currentStatus = [&c] { return tunnelPermissionStatus(c); };
  co_await preflight->refreshAfterAppActive(std::move(currentStatus));
}

QCoro::Task<void> retryConnectionOn(QPointer<vpn::HomeRoutePageObject> home) {
  if (home) co_await home->controller().viewModel().retryConnection();
}

QCoro::Task<void> nothingOnHome() {
  co_return;
}

QCoro::Task<bool> noTrialOnHome() {
  co_return false;
}

// Plans and renewal from the home page: the view model's view of the
// person, the page's subscription reload, and the checkout and trial on a
// screen over the page's item.
void addHomePlansInputs(vpn::HomeRecoveryRunnerInputs& in, ProviderContainer& container,
                        QPointer<vpn::HomeRoutePageObject> home, QPointer<AppRouter> r,
                        QString locale) {
  auto model = [home]() -> vpn::HomeViewModel* {
    return home ? &home->controller().viewModel() : nullptr;
  };
  in.isNeverSubscribed = [model] { return model() && model()->isNeverSubscribed(); };
  in.freeTrialDays = [model] { return model() ? model()->freeTrialDays() : 0; };
  in.canConnect = [model] { return model() && model()->canConnect(); };
  in.connect = [model] { return model() ? model()->connect() : nothingOnHome(); };
  in.reloadSubscription = [home] {
    return home ? home->controller().loadSubscriptionState() : nothingOnHome();
  };
  auto screen = [&container, home, locale]() -> std::shared_ptr<plans::PlanCheckoutScreen> {
    return std::make_shared<plans::QuickPlanCheckoutScreen>(
        home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr, container,
        l10n::lookupAppLocalizations(locale), QLocale(locale));
  };
  in.startFreeTrial = [&container, home, screen] {
    return home ? plans::startFreeTrial(screen(), container) : noTrialOnHome();
  };
  in.openPlanCheckout = [&container, screen](
                            product_truth::ResolvedClientCommerceAuthority authority,
                            std::optional<QString> currency, std::optional<QString> plan) {
    return plans::openPlanCheckout(std::move(currency), authority, screen(), container,
                                   std::move(plan));
  };
  in.openAccount = [r] {
    if (r) r->go(QStringLiteral("/account"));
  };
}

// The devices sheet over the home page; no page item yet: nothing shown.
QCoro::Task<void> showDevicesSheetOn(ProviderContainer& c, QPointer<vpn::HomeRoutePageObject> home,
                                     std::function<QCoro::Task<void>()> openPlans) {
  auto* item = home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr;
  if (!item) co_return;
  const auto state = c.read(product_truth::canonicalCustomerStateProvider);
  std::function<void()> changePlan = [openPlans] {
    if (openPlans) detach(openPlans());
  };
  co_await account::showDevicesSheet(item, c, vpn::devicesSheetDeviceLimitMode(&state),
                                     std::move(changePlan));
}

// The pause sheet over the page's window; no page item yet: no choice.
QCoro::Task<std::optional<int>> showPauseSheetOn(ProviderContainer& c,
                                                 QPointer<vpn::HomeRoutePageObject> home) {
  auto presenter = c.read(platform::modalPresenterProvider);
  auto* item = home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr;
  if (!presenter || !item) co_return std::nullopt;
  co_return co_await vpn::showPauseSheet(*presenter, item);
}

shell::DesktopShellScaffoldModel* scaffoldFor(AppRouter* router, const QString& title, int tabIndex,
                                              bool withBack, std::function<void()> back = {}) {
  QPointer<AppRouter> r = router;
  shell::DesktopShellScaffoldModel::Fields fields;
  fields.title = title;
  fields.currentTabIndex = tabIndex;
  fields.navigation.onHome = [r] {
    if (r) r->go(QStringLiteral("/home"));
  };
  fields.navigation.onAccount = [r] {
    if (r) r->go(QStringLiteral("/account"));
  };
  fields.navigation.onSettings = [r] {
    if (r) r->go(QStringLiteral("/settings"));
  };
  if (withBack) fields.navigation.onBack = back ? std::move(back) : fields.navigation.onSettings;
  return new shell::DesktopShellScaffoldModel(std::move(fields));
}

RoutePage* buildPage(ProviderContainer& container, AppRouter* router,
                     const std::optional<product_truth::CompiledClientProductContract>& contract,
                     const RouteDefinition& route, const QString& location) {
  const QString name = QLatin1String(route.name);
  const QString locale = container.read(l10n::appLocaleProvider);
  QPointer<AppRouter> r = router;
  if (name == u"session-gate" || name == u"auth-loading") {
    return new RoutePage(name, QStringLiteral("BrandedStartupFrame"), location);
  }
  if (name == u"onboarding") {
    auto* page = new RoutePage(name, QStringLiteral("OnboardingRoutePage"), location);
    QPointer<RoutePage> p = page;
    const auto env = container.read(appEnvironmentProvider);
    const auto actions =
        prepareDevSignIn(container, env, container.read(quickDevSignInCoordinatorProvider));
    auto browser = container.read(session::browserSignInCallbackProvider);
    page->addAction(QStringLiteral("browserSignIn"), [browser] { detach(browser()); });
    if (actions.manual)
      page->addAction(QStringLiteral("devSignIn"), devSignInPageAction(actions.manual, p));
    if (actions.automatic) {
      page->addAction(QStringLiteral("devAutoSignIn"), devSignInPageAction(actions.automatic, p));
    }
    QVariantMap details;
    details[QStringLiteral("devSignInCaption")] = env.effectiveDevLoginLabel();
    details[QStringLiteral("runAutomaticDevSignIn")] = actions.runAutomaticAtOnce;
    details[QStringLiteral("flowMode")] = QStringLiteral("activation");
    page->setDetails(details);

    // The page's flow: the screen runs the development sign-ins through the
    // same coordinator, the automatic one on its own timer.
    onboarding::OnboardingRouteFlow::Inputs inputs;
    inputs.onBrowserSignIn = browser;
    if (actions.manual) inputs.onQuickDevSignIn = awaitDevSignIn(actions.manual);
    if (actions.automatic) inputs.onShortcutSignIn = awaitDevSignIn(actions.automatic);
    inputs.devSignInLabel = env.effectiveDevLoginLabel();
    inputs.autoDevSignIn = actions.runAutomaticAtOnce;
    // The gate may have opened "/home" already (a completed first run moves
    // it at once, this flow a turn later): going there again would build
    // a second home page over the one shown.
    inputs.goHome = [r] {
      if (r && r->location() != u"/home") r->go(QStringLiteral("/home"));
    };
    inputs.openEmailTrial = [&container](QObject* host) {
      detach(onboarding::showEmailTrialSheet(qobject_cast<QQuickItem*>(host), container));
    };
    QString webBase;
    try {
      webBase = env.effectiveWebBaseUrl();
    } catch (const std::exception&) {
      // The start-up checks refuse an environment without one.
    }
    inputs.tvPairingPanel = onboarding::makeTvPairingPanelModel(container, webBase).release();
    page->setModel(new onboarding::OnboardingRouteFlow(container, std::move(inputs)));
    return page;
  }
  if (name == u"home") {
    auto* page = new RoutePage(name, QStringLiteral("HomeRoutePage"), location);
    auto coordinator = [&container] {
      return container.read(shell::connectionCoordinatorProvider);
    };
    page->addAction(QStringLiteral("connect"),
                    [coordinator] { detach(coordinator()->connect(std::nullopt)); });
    page->addAction(QStringLiteral("disconnect"), [coordinator] {
      auto run = [](std::shared_ptr<shell::ConnectionCoordinator> c) -> QCoro::Task<void> {
        try {
          co_await c->disconnect();
        } catch (...) {
          debugPrintThrottled(QStringLiteral("[HOME] Disconnect failed at UI boundary: ") +
                              errorTypeName(std::current_exception()));
        }
      };
      detach(run(coordinator()));
    });
    page->addAction(QStringLiteral("reconnect"),
                    [coordinator] { detach(coordinator()->reconnect(std::nullopt)); });
    auto browser = container.read(session::browserSignInCallbackProvider);
    page->addAction(QStringLiteral("browserSignIn"), [browser] { detach(browser()); });

    // The page's logic: the coordinator's operations, the tunnel controller's
    // pause and host refresh, and the shell's proof of a shown home page.
    vpn::HomeRouteInputs inputs;
    auto modeName = [](std::optional<vpn::VpnTransportMode> mode) -> std::optional<QString> {
      if (!mode) return std::nullopt;
      return vpn::wireName(*mode);
    };
    inputs.onConnect = [coordinator, modeName](std::optional<vpn::VpnTransportMode> mode) {
      return coordinator()->connect(modeName(mode));
    };
    inputs.onDisconnect = [coordinator] { return coordinator()->disconnect(); };
    inputs.onReconnect = [coordinator, modeName](std::optional<vpn::VpnTransportMode> mode) {
      return coordinator()->reconnect(modeName(mode));
    };
    inputs.onSignIn = [browser] { return browser(); };
    auto tunnel = [&container] { return container.read(vpn::tunnelControllerNotifierProvider); };
    inputs.pause = [tunnel](int minutes) { return tunnel()->pause(minutes); };
    inputs.resumePause = [tunnel] { return tunnel()->resumePause(); };
    inputs.refreshHostSnapshot = [tunnel](QString reason) {
      return refreshHostSnapshotOf(tunnel(), std::move(reason));
    };
    inputs.recordShellProof = [](const QString& event) {
      shell::recordWindowsShellProof(event, {});
    };
    inputs.refreshPermissionPreflight = [&container] {
      return refreshPermissionPreflight(container);
    };
    inputs.showTransientMessage = [&container](const QString& text,
                                               std::chrono::milliseconds duration) {
      container.read(platform::transientMessengerProvider)->show(text, duration);
    };
    inputs.lifecycle = container.read(settings::appLifecycleProvider);
    auto* home = new vpn::HomeRoutePageObject(container, std::move(inputs));
    home->controller().dependenciesChanged(l10n::lookupAppLocalizations(locale));
    // The page's logic lives while the page is shown: a page the router has
    // left is only deleted later, and must not react to the life cycle or
    // its timers meanwhile.
    if (router) {
      QPointer<RoutePage> shown = page;
      QObject::connect(router, &AppRouter::locationChanged, home, [r, shown, home] {
        if (!r || r->page() != shown.data()) home->controller().dispose();
      });
    }

    // The recovery operations that leave the page: the support and status
    // pages, the captive-portal probe and the service repair.
    QPointer<vpn::HomeRoutePageObject> homeObject = home;
    auto recoveryInputs = vpn::homeRecoveryRunnerInputsFrom(container);
    recoveryInputs.languageCode = [locale] { return locale; };
    recoveryInputs.russian = [locale] { return locale == u"ru"; };
    recoveryInputs.attached = [homeObject] {
      return homeObject && homeObject->controller().attached();
    };
    recoveryInputs.openDiagnostics = [r] {
      if (r) r->go(QStringLiteral("/settings/diagnostics"));
    };
    recoveryInputs.retryConnection = [homeObject] { return retryConnectionOn(homeObject); };
    addHomePlansInputs(recoveryInputs, container, homeObject, r, locale);
    const auto runner =
        std::make_shared<vpn::HomeRecoveryRunner>(std::move(recoveryInputs))->handlers();
    home->setNavigator([r](const QString& location) {
      if (r) r->go(location);
    });
    vpn::HomeRecoveryOperations recovery;
    recovery.contactSupport = runner.openSupport;
    recovery.openStatus = runner.openServiceStatus;
    recovery.openCaptivePortal = runner.openCaptivePortal;
    recovery.openSystemSettings = runner.openSystemVpnSettings;
    recovery.renewAccess = runner.openPlans;
    // The devices sheet over this page, in device-limit mode when access
    // stops there; its plan change runs the same plans road as renewal.
    recovery.manageDevices = [&container, homeObject, openPlans = runner.openPlans] {
      return showDevicesSheetOn(container, homeObject, openPlans);
    };
    recovery.repairProfile = runner.repairManagedProfile;
    home->setRecoveryOperations(std::move(recovery));
    home->setShowPauseSheet(
        [&container, homeObject] { return showPauseSheetOn(container, homeObject); });
    home->setOpenPrivateServers([r] {
      if (r) r->push(QStringLiteral("/private-servers"));
    });
    page->setModel(home);
    page->setScaffold(scaffoldFor(router, titleOf(locale, "Home", "Главная"), 0, false));
    return page;
  }
  if (name == u"private-servers") {
    auto* page = new RoutePage(name, QStringLiteral("PrivateServersPage"), location);
    private_servers::PrivateServersPageInputs in;
    in.listProfiles = [&container] {
      return container.read(private_servers::privateServerRepositoryProvider)->list();
    };
    // Another own server replaces an active connection.
    in.connectProfile = [&container](private_servers::PrivateServerProfile profile) {
      vpn::VpnConnectOptions options;
      options.allowWhileActive = true;
      options.privateProfile =
          std::make_shared<const private_servers::PrivateServerProfile>(std::move(profile));
      return container.read(vpn::vpnConnectionCoordinatorProvider)->connect(std::move(options));
    };
    in.disconnect = [&container] {
      return container.read(vpn::vpnConnectionCoordinatorProvider)->disconnect();
    };
    in.deleteProfile = [&container](private_servers::PrivateServerProfile profile) {
      return container.read(vpn::vpnConnectionCoordinatorProvider)
          ->deletePrivateProfile(std::move(profile));
    };
    in.saveProfile = [&container](private_servers::PrivateServerProfile profile) {
      return container.read(private_servers::privateServerRepositoryProvider)
          ->save(std::move(profile));
    };
    in.renameProfile = [&container](QString id, QString name) {
      return container.read(private_servers::privateServerRepositoryProvider)
          ->rename(std::move(id), std::move(name));
    };
    in.importProfile = [&container, russian = locale == u"ru"](QQuickItem* context) {
      private_servers::PrivateServerImportSheetInputs sheet;
      auto clipboard = container.read(platform::clipboardProvider);
      sheet.clipboardText = [clipboard] { return clipboard->text(); };
      auto picker = container.read(platform::filePickerProvider);
      const QString label = russian ? QStringLiteral("Выбрать файл конфигурации")
                                    : QStringLiteral("Choose configuration file");
      sheet.chooseFile = [picker, label](QQuickItem* at) {
        return picker->chooseFile(
            at, {label,
                 {QStringLiteral("conf"), QStringLiteral("txt")},
                 {QStringLiteral("text/plain"), QStringLiteral("application/octet-stream")}});
      };
      sheet.russian = russian;
      return private_servers::showPrivateServerImportSheet(
          *container.read(platform::modalPresenterProvider), context, std::move(sheet));
    };
    in.showMessage = [&container](const QString& text) {
      container.read(platform::transientMessengerProvider)->show(text);
    };
    in.russian = locale == u"ru";
    auto* model = new private_servers::PrivateServersPageModel(std::move(in));
    new PrivateServersTunnelFollower(container, model);
    page->setModel(model);
    model->reload();
    // Back on the home screen, the selection is read again: a connect or a
    // delete here may have changed it.
    auto back = [&container, r] {
      container.invalidate(private_servers::selectedPrivateServerProvider);
      if (r) r->go(QStringLiteral("/home"));
    };
    page->addAction(QStringLiteral("back"), back);
    page->setScaffold(
        scaffoldFor(router, titleOf(locale, "My servers", "Мои серверы"), 0, true, back));
    return page;
  }
  if (name == u"account") {
    auto* page = new RoutePage(name, QStringLiteral("AccountRoutePage"), location);
    // Sign-out from the page's view model: here or everywhere, then the
    // onboarding. The view model turns a failure into its error text.
    auto leave = [](ProviderContainer& c, QPointer<AppRouter> rr, QPointer<RoutePage> p,
                    bool all) -> QCoro::Task<void> {
      const auto controller = c.read(session::sessionControllerNotifierProvider);
      if (all) {
        co_await controller->revoke(true);
      } else {
        co_await controller->logout();
      }
      if (rr && p && rr->page() == p.data()) rr->go(QStringLiteral("/onboarding"));
    };
    QPointer<RoutePage> pagePointer = page;
    auto* holder = new AccountRouteContainer(
        container, page,
        [&container, r, pagePointer, leave] { return leave(container, r, pagePointer, false); },
        [&container, r, pagePointer, leave] { return leave(container, r, pagePointer, true); });
    QPointer<AccountRouteContainer> h = holder;
    page->addAction(QStringLiteral("refresh"), [&container, h] {
      // One refresh at a time; the page shows it running.
      if (!h || !h->key() || h->isRefreshing()) return;
      auto run = [](std::shared_ptr<session::SessionController> c,
                    QPointer<AccountRouteContainer> holder) -> QCoro::Task<void> {
        holder->setRefreshing(true);
        try {
          co_await c->refresh();
        } catch (...) {
          if (holder) holder->setRefreshing(false);
          throw;
        }
        if (holder) holder->setRefreshing(false);
      };
      detach(run(container.read(session::sessionControllerNotifierProvider), h));
    });
    // The web pages: each action builds its links over the page's current
    // session and account, so that a stale account opens nothing billed.
    auto makeLinks = [&container, r, pagePointer, h, locale] {
      account::AccountLinksPorts ports;
      ports.launcher = container.read(platform::urlLauncherProvider);
      ports.clipboard = container.read(platform::clipboardProvider);
      ports.notify = [&container, r, pagePointer](const QString& text,
                                                  std::chrono::milliseconds duration) {
        if (r && pagePointer && r->page() == pagePointer.data()) {
          container.read(platform::transientMessengerProvider)->show(text, duration);
        }
      };
      ports.log = container.read(account::accountDiagLogProvider);
      if (h && h->key()) {
        const AuthenticatedCacheKey key = *h->key();
        const auto accounts = container.read(account::accountRepositoryProvider);
        ports.readCache = [accounts, key] { return accounts->readCache(key.sessionId); };
        ports.refresh = [accounts, key] {
          return accounts->refresh(key.accessToken, key.sessionId);
        };
      }
      try {
        ports.webBase = container.read(appEnvironmentProvider).effectiveWebBaseUrl();
      } catch (const std::exception&) {
        // The start-up checks refuse an environment without one.
      }
      ports.languageCode = locale;
      ports.russian = locale == u"ru";
      return std::make_shared<account::AccountLinks>(std::move(ports));
    };
    auto authorityOf = [&container, h] {
      const auto contract = container.read(product_truth::compiledClientProductContractProvider);
      const network::ClientCommerceAuthority* record = nullptr;
      if (h && !h->viewModel()->isStale() && h->viewModel()->account() &&
          h->viewModel()->account()->commerceAuthority) {
        record = &*h->viewModel()->account()->commerceAuthority;
      }
      return product_truth::resolveClientCommerceAuthority(contract, record);
    };
    page->addAction(QStringLiteral("manage"), [makeLinks, authorityOf] {
      detach(makeLinks()->openManageUrl(authorityOf()));
    });
    page->addAction(QStringLiteral("support"), [makeLinks, authorityOf] {
      detach(makeLinks()->openAccountUrl(account::AccountUrlKind::support, authorityOf()));
    });
    page->addAction(QStringLiteral("deleteAccount"),
                    [makeLinks] { makeLinks()->openDeletionContinuation(); });
    auto flagsOf = [&container, h, authorityOf] {
      const auto& vm = h->viewModel();
      return account::accountCommerceFlags(
          authorityOf(), container.read(product_truth::compiledClientProductContractProvider),
          vm->isStale(), vm->account(), vm->hasManageUrl());
    };
    holder->setCommerceDetails([&container, h, authorityOf, flagsOf, locale] {
      if (!h) return QVariantMap();
      const auto handoff = account::resolveNoSubscriptionHandoff(
          container.read(platform::clientPlatformProvider), authorityOf(),
          container.read(appEnvironmentProvider), &l10n::lookupAppLocalizations(locale),
          container.read(product_truth::compiledClientProductContractProvider));
      return account::accountCommerceDetails(flagsOf(), handoff);
    });
    // What needs a place in the window: the devices sheet, the plan
    // checkout of renewal and the hand-off, and the page's notices.
    auto openManage = [makeLinks, authorityOf] {
      detach(makeLinks()->openManageUrl(authorityOf()));
    };
    auto currencyOf = [h]() -> std::optional<QString> {
      if (!h || !h->viewModel()->subscription()) return std::nullopt;
      return h->viewModel()->subscription()->currency;
    };
    account::AccountRouteObject::Operations routeOps;
    routeOps.openDevices = [&container, h, flagsOf, openManage](QQuickItem* context,
                                                                bool deviceLimitMode) {
      std::function<void()> changePlan;
      if (h && flagsOf().canManage) changePlan = openManage;
      detach(account::showDevicesSheet(context, container, deviceLimitMode, std::move(changePlan)));
    };
    routeOps.renew = [&container, h, makeLinks, authorityOf, currencyOf](QQuickItem* context) {
      if (!h) return;
      const auto& subscription = h->viewModel()->subscription();
      detach(account::openAccountRenewal(context, container, makeLinks(), authorityOf(),
                                         currencyOf(),
                                         subscription ? subscription->planCode : std::nullopt));
    };
    routeOps.noSubscriptionHandoff = [&container, makeLinks, authorityOf,
                                      currencyOf](QQuickItem* context) {
      detach(account::openAccountNoSubscriptionHandoff(context, container, makeLinks(),
                                                       authorityOf(), currencyOf()));
    };
    routeOps.openNativeConfigs = [&container](QQuickItem* context) {
      detach(private_servers::showNativeConfigsSheet(container, context));
    };
    routeOps.openNews = [&container](QQuickItem* context) {
      detach(notifications::showNewsSheet(container, context));
    };
    routeOps.showNotice = [&container, r, pagePointer](const QString& text) {
      if (r && pagePointer && r->page() == pagePointer.data()) {
        container.read(platform::transientMessengerProvider)->show(text);
      }
    };
    auto* routeObject = new account::AccountRouteObject(std::move(routeOps), page);
    new UnreadNewsFollower(container, routeObject);
    holder->setRouteObject(routeObject);
    page->addAction(QStringLiteral("signOut"), signOutAction(container, r, page, false));
    page->addAction(QStringLiteral("signOutEverywhere"), signOutAction(container, r, page, true));
    page->setScaffold(scaffoldFor(router, titleOf(locale, "Account", "Аккаунт"), 1, false));
    return page;
  }
  if (name == u"settings") {
    auto* page = buildSettingsRoutePage(container, router, location);
    QVariantMap details;
    details[QStringLiteral("hasProductContract")] = contract.has_value();
    page->setDetails(details);
    page->setScaffold(scaffoldFor(router, titleOf(locale, "Settings", "Настройки"), 2, false));
    return page;
  }
  if (name == u"settings-diagnostics") {
    auto* page = new RoutePage(name, QStringLiteral("DiagnosticsScreen"), location);
    page->addAction(QStringLiteral("home"), [r] {
      if (r) r->go(QStringLiteral("/home"));
    });
    page->addAction(QStringLiteral("account"), [r] {
      if (r) r->go(QStringLiteral("/account"));
    });
    page->addAction(QStringLiteral("settings"), [r] {
      if (r) r->go(QStringLiteral("/settings"));
    });
    QString webBase;
    try {
      webBase = container.read(appEnvironmentProvider).effectiveWebBaseUrl();
    } catch (const std::exception&) {
      // The start-up checks refuse an environment without one.
    }
    const auto links = platform::ClientRecoveryLinks::fromWebBase(webBase, locale);
    QVariantMap details;
    details[QStringLiteral("supportUrl")] = links.supportUrl;
    details[QStringLiteral("statusUrl")] = links.statusUrl;
    page->setDetails(details);
    page->setModel(
        new diagnostics::DiagnosticsScreenModel(container, links.supportUrl, links.statusUrl));
    shell::DesktopShellScaffoldModel::Fields fields;
    fields.title = titleOf(locale, "Diagnostics", "Диагностика");
    fields.subtitle = titleOf(locale, "Help and problem report", "Помощь и отчёт о проблеме");
    fields.currentTabIndex = 2;
    fields.maxContentWidth = 680;
    fields.backLabel = titleOf(locale, "Settings", "Настройки");
    fields.navigation.onHome = [r] {
      if (r) r->go(QStringLiteral("/home"));
    };
    fields.navigation.onAccount = [r] {
      if (r) r->go(QStringLiteral("/account"));
    };
    fields.navigation.onSettings = [r] {
      if (r) r->go(QStringLiteral("/settings"));
    };
    fields.navigation.onBack = fields.navigation.onSettings;
    page->setScaffold(new shell::DesktopShellScaffoldModel(std::move(fields)));
    return page;
  }
  return nullptr;
}

}  // namespace

const Provider<std::shared_ptr<AppRouter>> appRouterProvider{
    "appRouterProvider", [](Ref ref) {
      auto refresh = ref.watch(sessionRouterRefreshListenableProvider);
      const auto contract = ref.watch(product_truth::compiledClientProductContractProvider);
      ProviderContainer& container = ref.container();

      auto redirect = [&container, contract](const QString& location) -> std::optional<QString> {
        const ClientRouteGateStatus status = container.read(clientRouteGateStatusProvider);
        if (auto destination = sessionRedirect(RouteGateFlags::of(status), pathOf(location))) {
          return destination;
        }
        return productContractRedirect(contract, isSignedInGate(status), location);
      };
      // Deleted later: a page of this router may be running the action that
      // disposed it.
      auto router = std::shared_ptr<AppRouter>(new AppRouter(std::move(redirect), {}),
                                               [](AppRouter* r) { r->deleteLater(); });
      QPointer<AppRouter> weak = router.get();
      router->setPageFactory(
          [&container, contract, weak](const RouteDefinition& route, const QString& location) {
            return buildPage(container, weak.data(), contract, route, location);
          });

      // Every gate change evaluates the redirect again and moves the person to
      // where the gate sends them.
      auto registration = refresh->addListener([&container, weak] {
        if (!weak) return;
        weak->refresh();
        const auto status = container.read(clientRouteGateStatusProvider);
        const auto destination = clientRouteGateDestination(pathOf(weak->location()), status);
        if (destination && *destination != weak->location()) weak->go(*destination);
      });
      // The router itself goes later (above); the home page's logic stops
      // with the container, so that no life-cycle change or timer reaches a
      // container that is gone.
      ref.onDispose([registration, weak]() mutable {
        registration.reset();
        auto* page = weak ? qobject_cast<RoutePage*>(weak->page()) : nullptr;
        if (auto* home = page ? qobject_cast<vpn::HomeRoutePageObject*>(page->model()) : nullptr) {
          home->controller().dispose();
        }
      });
      router->go(QStringLiteral("/"));
      return router;
    }};

}  // namespace qm::client::app
