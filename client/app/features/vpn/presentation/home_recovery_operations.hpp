#pragma once
// The home page's recovery operations that leave the screen: the maker's
// support and service-status pages, any first-party page in the browser
// (copied, with a brief message, when the browser does not open), the
// captive-portal probe page, and the Windows service repair. Each takes what
// it needs from the page as plain functions, so the route page object plugs
// them into its recovery dispatcher.

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace qm::client {
class ProviderContainer;
}
namespace qm::client::platform {
class Clipboard;
class UrlLauncher;
}  // namespace qm::client::platform

namespace qm::client::vpn {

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
  // The view model's retryConnection.
  std::function<QCoro::Task<void>()> retryConnection;
};

// The four operations as the dispatcher's and the page's handlers.
struct HomeRecoveryRunnerHandlers {
  std::function<QCoro::Task<void>()> openSupport;
  std::function<QCoro::Task<void>()> openServiceStatus;
  std::function<QCoro::Task<void>()> openCaptivePortal;
  std::function<QCoro::Task<void>()> openSystemVpnSettings;
};

class HomeRecoveryRunner : public std::enable_shared_from_this<HomeRecoveryRunner> {
 public:
  static constexpr std::chrono::milliseconds kCopiedMessageDuration{3000};

  explicit HomeRecoveryRunner(HomeRecoveryRunnerInputs inputs);

  QCoro::Task<void> openSupport();
  QCoro::Task<void> openServiceStatus();
  // Opens an approved https address in the browser; when the browser does
  // not take it, copies it and says so for 3 s. Anything else is not opened.
  QCoro::Task<void> openFirstPartyRecoveryUrl(QString url);
  // The probe page; when it does not open, the diagnostics page.
  QCoro::Task<void> openCaptivePortal();
  // On Windows: starts the tunnel service and, when it runs, retries the
  // connection. Never fails.
  QCoro::Task<void> openSystemVpnSettings();

  // Handlers that keep this runner alive while they run. The runner is held
  // by a shared_ptr: the operations that wait hold it for their whole run.
  HomeRecoveryRunnerHandlers handlers();

 private:
  bool attached() const;
  void log(const QString& line) const;

  HomeRecoveryRunnerInputs inputs_;
};

// The inputs from the container: the environment, the platform, the
// launcher, the clipboard, the messenger and the Windows service bridge. The
// page supplies `attached`, `russian`, `languageCode`, `openDiagnostics`,
// `retryConnection` and `log` itself.
HomeRecoveryRunnerInputs homeRecoveryRunnerInputsFrom(ProviderContainer& container);

}  // namespace qm::client::vpn
