#pragma once
// The browser side of signing in with PKCE: makes the verifier, challenge
// and state, keeps the sign-in in progress (the pending state) in the secure
// vault and in "$HOME/.quellmark/browser_auth_pending.json" (state and time,
// never the verifier) so it survives a restart, opens the web sign-in page,
// and matches the callback link against the pending state. It never talks to
// the backend: the code exchange is the session repository's.
//
// It also watches every deep link the client receives from its first frame
// on: the last one is kept for a sign-in that resumes after a restart, and
// e-mail trial links go to the e-mail trial handler.

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/session/browser_auth/browser_auth_link_source.hpp"
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::tunnel_api {
class BinaryMessenger;
}

namespace qm::client::session {

inline constexpr char kPendingStateKey[] = "qm_mobile_auth_pending_state";
inline constexpr char kPendingVerifierKey[] = "qm_mobile_auth_pending_code_verifier";

struct BrowserAuthBrokerOptions {
  std::shared_ptr<secure_storage::SecureVault> vault;
  QString webBaseUrl;
  bool isProd = true;
  Scheduler* clock = nullptr;
  // Opens the address in the external browser; true when it opened.
  std::function<bool(const QUrl&)> openUrl;
  // Takes an e-mail trial link; answers whether it was handled.
  std::function<QCoro::Task<bool>(QUrl)> onEmailTrialLink;
  std::shared_ptr<AppLinksBrowserAuthLinkSource> linkSource;
  // The pending file's path; empty: the home directory's (HOME, else
  // USERPROFILE, else the current directory) + "/.quellmark/browser_auth_pending.json".
  QString pendingFilePath;
  // Writes the pending file's bytes (throwing on failure); null: the file
  // system, the folder made 0700 and the file 0600.
  std::function<void(const QString& path, const QByteArray& bytes)> writeFile;
  // Diagnostic lines; null: the diagnostic log.
  std::function<void(const QString&)> log;
};

class BrowserAuthBroker {
 public:
  explicit BrowserAuthBroker(BrowserAuthBrokerOptions options);
  ~BrowserAuthBroker();
  BrowserAuthBroker(const BrowserAuthBroker&) = delete;
  BrowserAuthBroker& operator=(const BrowserAuthBroker&) = delete;

  // New PKCE values stored as the pending state, then the browser opened on
  // the sign-in page. BrowserAuthLaunchException when the web base is refused
  // (nothing stored) or the browser does not open (pending state cleared).
  QCoro::Task<BrowserAuthPendingState> start();
  // The stored pending state when valid and not expired; invalid ones are removed.
  QCoro::Task<std::optional<BrowserAuthPendingState>> readPendingState();
  QCoro::Task<void> clearPendingState();
  // The payload of a callback link already received for the pending state.
  QCoro::Task<std::optional<BrowserAuthExchangePayload>> tryReadInitialExchangePayload();
  // Waits up to 120 s for the pending state's callback; `cancel` completing
  // ends the wait with BrowserAuthCancelledException.
  QCoro::Task<BrowserAuthExchangePayload> awaitExchangePayload(
      std::optional<SharedResult<void>> cancel);
  QCoro::Task<BrowserAuthExchangePayload> awaitExchangePayload();
  void dispose();

  std::optional<QUrl> lastObservedLink() const;
  QString pendingFilePath() const;

  // The state behind the broker, shared with its running operations.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The pending file's default path: the home directory, then
// "/.quellmark/browser_auth_pending.json".
QString defaultBrowserAuthPendingFilePath();

// One broker made at start-up, over the vault, the environment, the URL
// launcher and the deep links; disposed with the provider.
extern const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider;

// The messenger the link source installs its "quellmark/deep_link_events"
// handler on; null (the default): no channel.
extern const Provider<tunnel_api::BinaryMessenger*> deepLinkEventsMessengerProvider;

// Takes e-mail trial links for the broker. Its own body answers handled
// without acting; the program wires in the e-mail trial controller's
// handleLink (the shell's feature overrides), and the broker reads it first
// so that the controller exists from start-up on.
using EmailTrialLinkHandler = std::function<QCoro::Task<bool>(QUrl)>;
extern const Provider<EmailTrialLinkHandler> emailTrialLinkHandlerProvider;

}  // namespace qm::client::session
