#pragma once
// The home page's recovery operations that leave the screen: the maker's
// support and service-status pages, any first-party page in the browser
// (copied, with a brief message, when the browser does not open), the
// captive-portal probe page, the Windows service repair, the managed
// profile repair, and plans and renewal (the trial, the checkout, the
// web site's hand-off, else the account page). Each takes what
// it needs from the page as plain functions, so the route page object plugs
// them into its recovery dispatcher.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"

namespace qm::client {
class ProviderContainer;
class Scheduler;
}  // namespace qm::client
namespace qm::client::platform {
class Clipboard;
class UrlLauncher;
}  // namespace qm::client::platform
namespace qm::client::tunnel {
class TunnelHostBridge;
}

namespace qm::client::vpn {

// The devices sheet opened for a recovery step shows the device limit when
// the person's access stops at it.
bool devicesSheetDeviceLimitMode(const product_truth::CanonicalCustomerState* state);

// What the person asked for since a recovery started the tunnel service
// that the connect it then makes gives way to.
enum class ConnectOvertakenBy { nothing, disconnect, connect };

struct HomeRecoveryRunnerInputs {
  // The environment's web base address (may fail: an environment without
  // one gives the maker's own pages).
  std::function<QString()> webBase;
  // The current locale's language code ("en", "ru").
  std::function<QString()> languageCode;
  // Whether the Russian texts are shown.
  std::function<bool()> russian;
  // The client platform ("windows").
  std::function<QString()> platform;
  // The outside-link allow-list; empty: the build's.
  std::function<bool(const QString&)> isUrlApproved;
  std::shared_ptr<platform::UrlLauncher> launcher;
  std::shared_ptr<platform::Clipboard> clipboard;
  // Whether the page is still shown.
  std::function<bool()> attached;
  // A brief message for a duration; empty: the page has no place for one.
  std::function<void(const QString&, std::chrono::milliseconds)> showTransientMessage;
  // Diagnostic lines ("[HOME] ...").
  std::function<void(const QString&)> log;
  // Navigates to "/settings/diagnostics".
  std::function<void()> openDiagnostics;
  // Starts the tunnel service: true when it runs (else the services console
  // was offered).
  std::function<QCoro::Task<bool>()> repairService;
  // Once the service runs: reads the host's state again until it no longer
  // shows the stopped service (refreshUntilServiceAnswers), or until the
  // given check says the connect after it no longer stands; null: none.
  std::function<QCoro::Task<void>(std::function<bool()> overtaken)> refreshHostSnapshot;
  // Notes the connection commands from now on: the returned check names
  // the first kind of command made since then that the connect after the
  // service start gives way to (a disconnect, another connect). Null:
  // nothing is noted.
  std::function<std::function<ConnectOvertakenBy()>()> noteCommands;
  // The view model's retryConnection.
  std::function<QCoro::Task<void>()> retryConnection;
  // Marks the retry after a service start as a reconnect the person asked
  // for, until the returned holder goes: a started service may already have
  // resumed the tunnel, and rebuilding it then is no news. Null: no mark.
  std::function<std::shared_ptr<void>()> markRequestedReconnect;
  // Asked to repair the managed profile; null: no repair, the diagnostics.
  std::shared_ptr<tunnel::TunnelHostBridge> tunnelBridge;

  // Plans and renewal: the view model's view of the person, its connect
  // and the page's subscription reload.
  std::function<bool()> isNeverSubscribed;
  std::function<int()> freeTrialDays;
  std::function<bool()> canConnect;
  std::function<QCoro::Task<void>()> connect;
  std::function<QCoro::Task<void>()> reloadSubscription;
  // The trial's activation: true when it started.
  std::function<QCoro::Task<bool>()> startFreeTrial;
  // The session's cached records (none: none usable).
  std::function<QCoro::Task<std::optional<account::AccountSnapshot>>()> readAccountCache;
  std::function<QCoro::Task<std::optional<subscription::SubscriptionSnapshot>>()>
      readSubscriptionCache;
  // The commerce authority for the cached account's (none: no account).
  std::function<product_truth::ResolvedClientCommerceAuthority(
      const std::optional<network::ClientCommerceAuthority>&)>
      resolveAuthority;
  // The checkout: true when it reached an end the page need not handle.
  std::function<QCoro::Task<bool>(product_truth::ResolvedClientCommerceAuthority,
                                  std::optional<QString> currency,
                                  std::optional<QString> currentPlanCode)>
      openPlanCheckout;
  // The web site's address for activating a plan; none: there is none.
  std::function<std::optional<QString>(const product_truth::ResolvedClientCommerceAuthority&)>
      noSubscriptionHandoff;
  // Navigates to "/account".
  std::function<void()> openAccount;
};

// The operations as the dispatcher's and the page's handlers.
struct HomeRecoveryRunnerHandlers {
  std::function<QCoro::Task<void>()> openSupport;
  std::function<QCoro::Task<void>()> openServiceStatus;
  std::function<QCoro::Task<void>()> openCaptivePortal;
  std::function<QCoro::Task<void>()> openSystemVpnSettings;
  std::function<QCoro::Task<void>()> repairManagedProfile;
  std::function<QCoro::Task<void>()> openPlans;
};

class HomeRecoveryRunner : public std::enable_shared_from_this<HomeRecoveryRunner> {
 public:
  explicit HomeRecoveryRunner(HomeRecoveryRunnerInputs inputs);

  QCoro::Task<void> openSupport();
  QCoro::Task<void> openServiceStatus();
  // Opens an approved https address in the browser; when the browser does
  // not take it, copies it and says so for 3 s. Anything else is not opened
  // (platform::openFirstPartyRecoveryUrl, shared with the diagnostics page).
  QCoro::Task<void> openFirstPartyRecoveryUrl(QString url);
  // The probe page; when it does not open, the diagnostics page.
  QCoro::Task<void> openCaptivePortal();
  // On Windows: starts the tunnel service and, when it runs, reads the
  // host's state again and retries the connection, unless the person
  // disconnected or asked for another connect meanwhile. Never fails.
  QCoro::Task<void> openSystemVpnSettings();
  // Asks the host to repair the managed profile; a proven repair retries
  // the connection, anything else opens the diagnostics.
  QCoro::Task<void> repairManagedProfile();
  // A person who never subscribed and is offered a trial starts it (and
  // connects when then allowed); otherwise the checkout, else the web
  // site's hand-off, else the account page.
  QCoro::Task<void> openPlans();

  // Handlers that keep this runner alive while they run. The runner is held
  // by a shared_ptr: the operations that wait hold it for their whole run.
  HomeRecoveryRunnerHandlers handlers();

 private:
  bool attached() const;
  void log(const QString& line) const;

  HomeRecoveryRunnerInputs inputs_;
};

// Starts the stopped tunnel service and waits for its answer, noting the
// connection commands from the start on (`repairService`,
// `refreshHostSnapshot`, `noteCommands`, `attached`). Yields whether the
// connect that follows still stands: not when the service does not run or
// the page went, nor when the person disconnected or asked for another
// connect meanwhile, which the log says once. What home's "Fix it" and the
// tray's Connect on a stopped service do before they connect.
QCoro::Task<bool> startServiceBeforeConnect(HomeRecoveryRunnerInputs inputs);

// Reads the host's state through `refresh` until it no longer shows a
// stopped or unreachable tunnel service, every `interval`, for at most
// `limit`; sooner when `stop` (if any) says so before a read. A service the
// manager has just started may take a moment to open its pipe, and a read
// made meanwhile still answers with the stopped service's error. Yields
// whether the service answered.
QCoro::Task<bool> refreshUntilServiceAnswers(
    std::function<QCoro::Task<tunnel::TunnelSnapshot>()> refresh, Scheduler& clock,
    std::chrono::milliseconds interval, std::chrono::milliseconds limit,
    std::function<bool()> stop);

// The inputs from the container: the environment, the platform, the
// launcher, the clipboard, the messenger, the Windows service bridge, the
// tunnel controller's host refresh, the connection coordinator's commands,
// the tunnel host bridge, the cached records, the commerce authority and the
// hand-off. The page supplies `attached`, `russian`, `languageCode`,
// `openDiagnostics`, `retryConnection`, `log`, the view model's parts, the
// subscription reload, the checkout, the trial and `openAccount` itself.
HomeRecoveryRunnerInputs homeRecoveryRunnerInputsFrom(ProviderContainer& container);

}  // namespace qm::client::vpn
