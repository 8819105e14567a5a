/*
 * Turns a requested location into a page: resolve asks the redirect until it settles and then
 * matches the route table, and show records the outcome, updates the branch's stack, swaps the
 * page and announces the change. Each way of navigating runs through those two steps. The gate's
 * status acts on the router from two sides, through the redirect during a navigation and through
 * the refresh listener when the status changes. appRouterProvider wires this up, and the page
 * factory must be in place before the first go. The rest supplies the development sign-ins and the
 * account and subscription streams.
 */
#include "client/app/app/app_router.hpp"

#include <QUrl>

#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_guards.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::app {

using account::AccountCacheEntry;
using bootstrap::appEnvironmentProvider;
using subscription::SubscriptionCacheEntry;

namespace {

// Paths are matched whole, and names are the keys into kRouteBuilders, so a route with a page
// needs the same name in both tables. kAppRouteCount fixes the size: a larger count without a new
// row would leave an entry with null strings. Resolutions keep pointers into this table.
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

// An exact comparison without prefixes or parameters: "/settings" does not match
// "/settings/diagnostics", and "/home/" matches nothing. Null means that no route has the path.
const RouteDefinition* matchRoute(const QString& path) {
  for (const RouteDefinition& route : kRoutes) {
    if (path == QLatin1String(route.path)) return &route;
  }
  return nullptr;
}

// Drops the query and fragment, so "/home?x=1" is matched as "/home" while the router's location
// keeps the full text.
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

// Deletes the current page while the router's members still exist; as a mere child it would go
// only in QObject's destructor, after them. The QPointer is null if the page is already gone, and
// deleting null does nothing.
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

// Changes nothing in the router, so refresh can compare the outcome before it shows anything. An
// empty request counts as "/". A failure comes back as a null route with an error text.
AppRouter::Resolution AppRouter::resolve(const QString& requested) const {
  QString location = requested.isEmpty() ? QStringLiteral("/") : requested;
  int redirects = 0;
  for (;;) {
    std::optional<QString> next = redirect_ ? redirect_(location) : std::nullopt;
    const RouteDefinition* route = nullptr;
    // The table is consulted only once the redirect has nowhere else to go, so an unknown path is
    // no error while the redirect still moves it. For "/diagnostics" the route matches, next
    // becomes "/settings/diagnostics", and the loop asks the redirect again about that address.
    if (!next || *next == location) {
      route = matchRoute(pathOf(location));
      if (!route) return {location, nullptr, QStringLiteral("Page not found: ") + location};
      // The old diagnostics address lives on only as a redirect.
      if (QLatin1String(route->name) == u"diagnostics")
        next = QStringLiteral("/settings/diagnostics");
    }
    if (!next || *next == location) return {location, route, {}};
    // Five moves are allowed. At the sixth the count is 6, above kRedirectLimit, and the loop ends
    // with an error naming the location the fifth move reached. Without the count, two redirects
    // pointing at each other would loop for ever.
    if (++redirects > kRedirectLimit) {
      return {location, nullptr, QStringLiteral("Too many redirects at ") + location};
    }
    location = *next;
  }
}

// Location and route are set before the page factory runs, so the factory sees the new location
// while page() still gives the old page. The signal comes last, when location, route, error and
// page agree; the home page's slot compares page() with its own page to notice that it was left.
void AppRouter::show(const Resolution& resolution, bool pushOnBranch) {
  location_ = resolution.location;
  route_ = resolution.route;
  errorText_ = resolution.error;
  if (route_ && route_->branch >= 0) {
    QStringList& stack = branches_.at(static_cast<std::size_t>(route_->branch));
    const bool sameBranch = !stack.isEmpty() && branchIndex() == route_->branch;
    if (pushOnBranch && sameBranch) {
      // Pushing what is already on top adds nothing. pop and goBranch rely on this when they show
      // a branch's top entry again.
      if (stack.constLast() != location_) stack << location_;
    } else if (!(pushOnBranch && !stack.isEmpty() && stack.constLast() == location_)) {
      // A go, or a push onto an empty stack, starts afresh with the parent below the route:
      // "/settings/diagnostics" gives {"/settings", "/settings/diagnostics"}, so there is
      // something to pop even when the person came straight there.
      stack.clear();
      if (route_->parentPath) stack << QLatin1String(route_->parentPath);
      stack << location_;
    }
  }
  RoutePage* old = page_.data();
  // An error or a route without a builder leaves the page null. A page without a parent becomes
  // the router's child, so it still goes with the router if its deferred deletion has not run by
  // then.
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

// The last entry of a branch cannot be popped. Outside the tab shell the branch is -1, which must
// be ruled out before it is used as an index.
bool AppRouter::canPop() const {
  const int branch = branchIndex();
  return branch >= 0 && branches_.at(static_cast<std::size_t>(branch)).size() > 1;
}

void AppRouter::pop() {
  if (!canPop()) return;
  QStringList& stack = branches_.at(static_cast<std::size_t>(branchIndex()));
  // The new top is resolved again because the redirect may answer differently than when the entry
  // was stacked. Showing it as a push finds it already on top and keeps the entries below; a go
  // would rebuild the stack.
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
  // The copy is needed because show may change the list that `stack` refers to. It is put back
  // only if the redirect left the location alone; otherwise the branch would hold entries that do
  // not lead to what is shown.
  if (location_ == kept.constLast()) branches_.at(static_cast<std::size_t>(branch)) = kept;
}

void AppRouter::refresh() {
  // Routes can be compared by address because they point into kRoutes. If nothing moved, show is
  // skipped, since it would replace the current page with a new one. If the redirect does move,
  // the stack is rebuilt as by go.
  const Resolution resolution = resolve(location_);
  if (resolution.location != location_ || resolution.route != route_) show(resolution, false);
}

// ---------------------------------------------------------------------------
// Development sign-in

SharedResult<void> QuickDevSignInCoordinator::run(const Action& action, bool automatic) {
  // A caller that arrives during a sign-in shares its result, and its own action is not called.
  // This comes before the automatic check, so joining does not use up the one automatic attempt.
  if (running_) return *running_;
  if (automatic && automaticAttempted_) {
    SharedResult<void> done;
    done.setValue();
    return done;
  }
  // Marked before the action starts, so a failed automatic attempt counts too. Later automatic
  // calls get a completed success without signing in, while manual ones still run.
  if (automatic) automaticAttempted_ = true;
  const std::uint64_t generation = ++generation_;
  auto result = SharedResult<void>::fromTask(action());
  // A sign-in that has already ended has nothing left to share, so it is not kept as running.
  if (result.isCompleted()) return result;
  running_ = result;
  // Clears the running sign-in once it ends, if it is still the kept one.
  auto clear = [](QuickDevSignInCoordinator* self, std::weak_ptr<bool> alive,
                  SharedResult<void> watched, std::uint64_t generation) -> QCoro::Task<void> {
    // The error is dropped only for this clean-up; callers still get it from the result they hold.
    try {
      co_await watched.get();
    } catch (...) {
    }
    // The coordinator may be gone when the wait ends. alive_ goes with it, so the weak pointer is
    // tested before `self` is touched. The lambda takes parameters and captures nothing, because
    // the coroutine's frame keeps parameters but not the closure's captures.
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

// Takes what it needs from the container before the first wait and does not use the reference
// after that. The start line shows the device id redacted, or "<vault>" when it is empty, and
// leaves out the login code.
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
    // Rethrown so that the waiting caller gets the failure; without it the OK line would follow
    // the FAILED one.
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
    // Blanks around the reference are cut only for the call; the log line above redacts the value
    // as configured.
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

// A repository's watch stream as a provider's broadcast. Listening starts
// on `scheduler`'s next turn: the stream's first entry may be ready at once,
// before the provider has attached to the broadcast. Errors leave the last
// entry standing (the account page then shows what it had); with
// `closeWhenDone`, the stream's end closes the broadcast.
template <typename Entry, typename EntryStream>
BroadcastStream<std::optional<Entry>> broadcastFromNextTurn(const Ref& ref, Scheduler& scheduler,
                                                            EntryStream stream,
                                                            bool closeWhenDone) {
  BroadcastStream<std::optional<Entry>> out;
  // Shared between the posted start and the dispose handler: the listening begins only on the
  // later turn, yet dispose must be able to reach it.
  auto listening = std::make_shared<typename EntryStream::Listening>();
  auto stopped = std::make_shared<bool>(false);
  const auto start =
      scheduler.post([out, listening, stopped, closeWhenDone, stream = std::move(stream)] {
        // Checked again here so that a start which still runs after dispose does not attach a
        // listener that nothing would cancel.
        if (*stopped) return;
        typename EntryStream::OnDone onDone;
        if (closeWhenDone) onDone = [out]() mutable { out.close(); };
        *listening = stream.listen([out](const Entry& entry) mutable { out.add(entry); },
                                   [](std::exception_ptr) {}, std::move(onDone));
      });
  // Covers both moments: before the turn, the flag and start.cancel() keep the listening from
  // beginning; after it, listening->cancel() ends it.
  ref.onDispose([listening, stopped, start] {
    *stopped = true;
    start.cancel();
    listening->cancel();
  });
  return out;
}

// The account repository's watch on the app's clock; its stream ends after
// the fresh entry, and the broadcast stays open.
BroadcastStream<std::optional<AccountCacheEntry>> watchAccountEntries(
    Ref ref, const AuthenticatedCacheKey& key) {
  auto repository = ref.read(account::accountRepositoryProvider);
  // Without a clock from the provider, the system scheduler supplies the next turn.
  Scheduler* clock = ref.read(clockProvider);
  return broadcastFromNextTurn<AccountCacheEntry>(ref, clock ? *clock : Scheduler::system(),
                                                  repository->watch(key.accessToken, key.sessionId),
                                                  false);
}

// The subscription repository's watch on the repository's clock, closed
// when the repository ends it.
BroadcastStream<std::optional<SubscriptionCacheEntry>> watchSubscriptionEntries(
    Ref ref, const AuthenticatedCacheKey& key) {
  auto repository = ref.read(subscription::subscriptionRepositoryProvider);
  return broadcastFromNextTurn<SubscriptionCacheEntry>(
      ref, repository->clock(), repository->watch(key.accessToken, key.sessionId), true);
}

}  // namespace

const Family<StreamProvider<std::optional<AccountCacheEntry>>, AuthenticatedCacheKey>
    accountSnapshotProvider{
        "accountSnapshotProvider",
        [](Ref ref, const AuthenticatedCacheKey& key) { return watchAccountEntries(ref, key); }};

const Family<StreamProvider<std::optional<SubscriptionCacheEntry>>, AuthenticatedCacheKey>
    subscriptionSnapshotProvider{"subscriptionSnapshotProvider",
                                 [](Ref ref, const AuthenticatedCacheKey& key) {
                                   return watchSubscriptionEntries(ref, key);
                                 }};

SessionRouterRefreshListenable::SessionRouterRefreshListenable(ProviderContainer& container)
    : listeners_(std::make_shared<std::vector<std::weak_ptr<std::function<void()>>>>()) {
  // The callback captures the shared list and not `this`, so it does not depend on the object's
  // address.
  routeGateSubscription_ = container.listen(
      clientRouteGateStatusProvider, [listeners = listeners_](const ClientRouteGateStatus* previous,
                                                              const ClientRouteGateStatus& next) {
        // A null `previous` means there is nothing to compare with, so the listeners are called;
        // an equal status is passed over.
        if (previous && *previous == next) return;
        // Runs over a copy because a listener may add another, which could reallocate the list.
        // lock() keeps a function alive while it runs, even if it releases its own registration,
        // and skips those already released.
        const auto current = *listeners;
        for (const auto& weak : current) {
          if (auto listener = weak.lock()) (*listener)();
        }
      });
}

SessionRouterRefreshListenable::~SessionRouterRefreshListenable() {
  routeGateSubscription_.close();
}

// The list keeps only a weak pointer, so the returned one is the sole owner: a caller that drops
// it at once gets no calls.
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

RoutePage* buildStartupFramePage(const RouteBuild& build) {
  return build.newPage(QStringLiteral("BrandedStartupFrame"));
}

namespace {

// The builder of each route's page, by the route's name. The old
// diagnostics address has none: it lives on only as a redirect.
struct RouteBuilderEntry {
  const char* name;
  RoutePage* (*build)(const RouteBuild&);
};

const RouteBuilderEntry kRouteBuilders[] = {
    {"session-gate", buildStartupFramePage},
    {"auth-loading", buildStartupFramePage},
    {"onboarding", buildOnboardingPage},
    {"home", buildHomePage},
    {"private-servers", buildPrivateServersPage},
    {"account", buildAccountPage},
    {"settings", buildSettingsPage},
    {"settings-diagnostics", buildSettingsDiagnosticsPage},
};

// Gives null for a name without a builder, and show then has no page. The locale is read at this
// moment, so a page is built with the language in force when it is opened.
RoutePage* buildPage(ProviderContainer& container, AppRouter* router,
                     const std::optional<product_truth::CompiledClientProductContract>& contract,
                     const RouteDefinition& route, const QString& location) {
  const QString name = QLatin1String(route.name);
  const QString locale = container.read(l10n::appLocaleProvider);
  for (const RouteBuilderEntry& entry : kRouteBuilders) {
    if (name == QLatin1String(entry.name)) {
      return entry.build(RouteBuild{container, router, contract, route, location, name, locale});
    }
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
        // Read on each call, so the redirect judges by the present status and not by the one at
        // the router's creation.
        const ClientRouteGateStatus status = container.read(clientRouteGateStatusProvider);
        // The session gate comes first and sees only the path. The product contract is asked only
        // if the gate has no destination, and it gets the whole location.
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
      // Set after construction because the pages need a pointer to the router itself. The pointer
      // is weak: a shared one kept in the router's own factory would keep the router alive for
      // ever.
      router->setPageFactory(
          [&container, contract, weak](const RouteDefinition& route, const QString& location) {
            return buildPage(container, weak.data(), contract, route, location);
          });

      // Every gate change evaluates the redirect again and moves the person to
      // where the gate sends them.
      auto registration = refresh->addListener([&container, weak] {
        if (!weak) return;
        // refresh follows the redirect from the current address first. The gate's destination is
        // then asked for the place reached, and go runs only if that differs, so the same page is
        // not built twice.
        weak->refresh();
        const auto status = container.read(clientRouteGateStatusProvider);
        const auto destination = clientRouteGateDestination(pathOf(weak->location()), status);
        if (destination && *destination != weak->location()) weak->go(*destination);
      });
      // The router itself goes later (above); the home page's logic stops
      // with the container, so that no life-cycle change or timer reaches a
      // container that is gone.
      ref.onDispose([registration, weak]() mutable {
        // This handler owns the registration and so keeps the listener alive until now. Releasing
        // it first stops gate changes from moving a router that is on its way out.
        registration.reset();
        // Ends in null unless the page on show has the home page's logic as its model, so other
        // pages are left alone.
        auto* page = weak ? qobject_cast<RoutePage*>(weak->page()) : nullptr;
        if (auto* home = page ? qobject_cast<vpn::HomeRoutePageObject*>(page->model()) : nullptr) {
          home->controller().dispose();
        }
      });
      // Comes last because it already runs the redirect and the page factory. "/" is the session
      // gate, from which the redirect may lead on.
      router->go(QStringLiteral("/"));
      return router;
    }};

}  // namespace qm::client::app
