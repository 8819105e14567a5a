#pragma once
// The client's router: the route table, the redirect that enforces the gate
// and the product contract (at most five redirects in a row), the three
// branches of the tab shell with their own stacks, and the pages it hands to
// the QML views. appRouterProvider builds it with the development sign-in
// shortcuts and the account screen's container, and moves it whenever the
// gate's status changes.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::subscription {
struct SubscriptionCacheEntry;
}  // namespace qm::client::subscription
namespace qm::client::account {
struct AccountCacheEntry;
}  // namespace qm::client::account

namespace qm::client::app {

class RoutePage;

struct RouteDefinition {
  const char* path;
  const char* name;
  int branch;              // 0 home, 1 account, 2 settings; -1 outside the tab shell
  const char* parentPath;  // the route this one is a child of, or null
};

// The route table, in order.
inline constexpr std::size_t kAppRouteCount = 9;
const std::array<RouteDefinition, kAppRouteCount>& appRouteTable();

class AppRouter final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString location READ location NOTIFY locationChanged)
  Q_PROPERTY(QString routeName READ routeName NOTIFY locationChanged)
  Q_PROPERTY(int branchIndex READ branchIndex NOTIFY locationChanged)
  Q_PROPERTY(QObject* page READ page NOTIFY locationChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY locationChanged)

 public:
  // The redirect asked on every navigation: a new location, or none to stay.
  using Redirect = std::function<std::optional<QString>(const QString& location)>;
  // Builds the page of a matched route at a location.
  using PageFactory =
      std::function<RoutePage*(const RouteDefinition& route, const QString& location)>;

  static constexpr int kRedirectLimit = 5;

  AppRouter(Redirect redirect, PageFactory pages, QObject* parent = nullptr);
  ~AppRouter() override;

  const QString& location() const { return location_; }
  // The matched route's name; "error" when nothing matched.
  QString routeName() const;
  int branchIndex() const;
  QObject* page() const;
  const QString& errorText() const { return errorText_; }
  const QStringList& branchStack(int branch) const { return branches_.at(branch); }

  // Goes to `location` (after the redirect): a branch location replaces that
  // branch's stack with the route and its parents.
  void setPageFactory(PageFactory pages);
  Q_INVOKABLE void go(const QString& location);
  // Adds `location` on top of the current branch's stack when it belongs to
  // it; otherwise as go.
  Q_INVOKABLE void push(const QString& location);
  Q_INVOKABLE bool canPop() const;
  Q_INVOKABLE void pop();
  // Shows a branch where it was left (its root the first time).
  Q_INVOKABLE void goBranch(int branch);
  // Evaluates the redirect again for the current location.
  void refresh();

 signals:
  void locationChanged();

 private:
  struct Resolution {
    QString location;
    const RouteDefinition* route = nullptr;
    QString error;
  };
  Resolution resolve(const QString& requested) const;
  void show(const Resolution& resolution, bool pushOnBranch);

  Redirect redirect_;
  PageFactory pages_;
  QString location_;
  const RouteDefinition* route_ = nullptr;
  QString errorText_;
  std::array<QStringList, 3> branches_;
  QPointer<RoutePage> page_;
};

// Runs development sign-ins one at a time; an automatic one once per process.
class QuickDevSignInCoordinator {
 public:
  using Action = std::function<QCoro::Task<void>()>;
  SharedResult<void> run(const Action& action, bool automatic);
  bool automaticAttempted() const { return automaticAttempted_; }
  bool running() const { return running_.has_value(); }

 private:
  std::optional<SharedResult<void>> running_;
  std::uint64_t generation_ = 0;
  bool automaticAttempted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

extern const Provider<std::shared_ptr<QuickDevSignInCoordinator>> quickDevSignInCoordinatorProvider;

// Where the router's diagnostic lines go (the diagnostic log, unless overridden).
extern const Provider<std::function<void(const QString&)>> routerDiagLogProvider;

// The development sign-ins; each logs its start and outcome and fails with
// the sign-in's error.
QCoro::Task<void> runActivationDevSignIn(ProviderContainer& container, bool automatic = true);
QCoro::Task<void> runTestFixtureSignIn(ProviderContainer& container, bool automatic = true);

// The account screen's session key: equal when both parts are equal.
struct AuthenticatedCacheKey {
  QString accessToken;
  QString sessionId;
  bool operator<(const AuthenticatedCacheKey& other) const {
    return std::tie(accessToken, sessionId) < std::tie(other.accessToken, other.sessionId);
  }
  bool operator==(const AuthenticatedCacheKey&) const = default;
};

extern const Family<StreamProvider<std::optional<account::AccountCacheEntry>>,
                    AuthenticatedCacheKey>
    accountSnapshotProvider;
extern const Family<StreamProvider<std::optional<subscription::SubscriptionCacheEntry>>,
                    AuthenticatedCacheKey>
    subscriptionSnapshotProvider;

// Notifies on every change of the gate's status.
class SessionRouterRefreshListenable {
 public:
  explicit SessionRouterRefreshListenable(ProviderContainer& container);
  ~SessionRouterRefreshListenable();
  // Calls `listener` after each change until the registration is released.
  std::shared_ptr<void> addListener(std::function<void()> listener);

 private:
  ProviderSubscription routeGateSubscription_;
  std::shared_ptr<std::vector<std::weak_ptr<std::function<void()>>>> listeners_;
};

extern const Provider<std::shared_ptr<SessionRouterRefreshListenable>>
    sessionRouterRefreshListenableProvider;

extern const Provider<std::shared_ptr<AppRouter>> appRouterProvider;

}  // namespace qm::client::app
