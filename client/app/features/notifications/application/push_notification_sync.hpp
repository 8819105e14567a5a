#pragma once
// Push synchronisation keeps the device's push registration in step with the
// signed-in session and the notification setting. This desktop build has no
// push token source (the gateway never yields a token), so a pass reads the
// session and the settings and registers nothing: no backend call is made.
// The controller still runs its passes, folds calls made during a pass into
// one rerun, and keeps the news and inbox refresh controller alive.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <vector>

#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::notifications {

// What one pass synchronised; all absent without a session. `enabled` is
// always absent here, as no token is registered.
struct PushSyncPass {
  std::optional<QString> accessToken;
  std::optional<QString> sessionId;
  std::optional<bool> enabled;
  bool operator==(const PushSyncPass&) const = default;
};

class PushNotificationSync final : public shell::PushNotificationSyncController,
                                   public std::enable_shared_from_this<PushNotificationSync> {
 public:
  explicit PushNotificationSync(Ref ref) : ref_(std::move(ref)) {}

  void start();
  QCoro::Task<void> syncNow() override;
  void dispose();

  // Every pass run so far, in order.
  const std::vector<PushSyncPass>& passes() const { return passes_; }

 private:
  static QCoro::Task<void> passLoop(std::shared_ptr<PushNotificationSync> self);
  static QCoro::Task<PushSyncPass> runPass(std::shared_ptr<PushNotificationSync> self);

  Ref ref_;
  ProviderSubscription sessionSubscription_;
  bool started_ = false;
  bool disposed_ = false;
  bool rerunRequested_ = false;
  std::optional<SharedResult<void>> running_;
  std::vector<PushSyncPass> passes_;
};

// The body of shell::pushNotificationSyncControllerProvider in the running
// client: keeps the news and inbox refresh controller alive, starts the
// controller, disposes it with the provider.
std::shared_ptr<shell::PushNotificationSyncController> makePushNotificationSync(Ref ref);

// The overrides that put the notification feature's parts in place of the
// shell's stand-ins.
std::vector<ProviderOverride> notificationOverrides();

}  // namespace qm::client::notifications
