/*
 * Carries out requests the host holds for the client: a change of routing mode and an intent to
 * open a connection. A host message reaches the receiver, which starts a drain; the drain runs
 * passes one at a time, each looking at the routing mode first and at the connect intent only if
 * no mode was applied. Both need a signed-in session, and connecting also needs a tunnel that is
 * neither active, paused nor disconnecting. The flags that guard the drain are plain members
 * shared by all calls, so a call arriving during a pass only asks for another one.
 */
#include "client/app/features/vpn/application/quick_connect_intent_coordinator.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/provider_reads.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_door.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/other_apis.hpp"

namespace qm::client::vpn {
namespace {

using namespace provider_reads;

using session::SessionState;
using tunnel::TunnelSnapshot;

const QString kQuickTag = QStringLiteral("[QUICK-CONNECT] ");

// Errors that mean a fault in the program rather than a failed exchange:
// they are not turned into "nothing consumed" but passed on.
bool isProgrammingError(const std::exception_ptr& error) {
  // Rethrows the stored error so that the handlers can sort it by type. They are tried from top to
  // bottom, so the named faults must stay ahead of the general ClientException, and anything
  // unknown counts as a fault.
  try {
    std::rethrow_exception(error);
  } catch (const StateError&) {
    return true;
  } catch (const ArgumentError&) {
    return true;
  } catch (const TypeMismatchError&) {
    return true;
  } catch (const UnsupportedOperationError&) {
    return true;
  } catch (const UnimplementedError&) {
    return true;
  } catch (const ClientException&) {
    return false;
  } catch (...) {
    return true;
  }
}

// A snapshot blocks an open-connect intent while paused, active or disconnecting.
bool blocksOpenConnect(const TunnelSnapshot& s) {
  // A pause shows as the idle phase with a pause deadline, so the idle phase alone does not mean
  // that the tunnel is free.
  return (s.phase() == TunnelPhase::idle && s.pauseUntilEpochMs()) || s.isActive() ||
         s.phase() == TunnelPhase::disconnecting;
}

// Asks the host itself instead of the controller's cached state. A host that does not answer
// within the bound makes this throw, and both callers catch that.
QCoro::Task<TunnelSnapshot> readHostSnapshot(ProviderContainer& container) {
  Scheduler& scheduler = *container.read(clockProvider);
  const std::shared_ptr<tunnel::TunnelHostBridge> bridge =
      container.read(tunnel::tunnelHostBridgeProvider);
  co_return co_await withTimeout(scheduler, bridge->getSnapshot(), kHostSnapshotTimeout);
}

// The generated host API over a messenger. `keepAlive` holds what owns the
// messenger, or the messenger itself.
class ChannelQuickConnectHost final : public QuickConnectHost {
 public:
  ChannelQuickConnectHost(tunnel_api::BinaryMessenger& messenger, std::shared_ptr<void> keepAlive)
      : messenger_(&messenger), keepAlive_(std::move(keepAlive)), api_(messenger) {}

  QCoro::Task<bool> consumeOpenConnectIntent() override { return api_.consumeOpenConnectIntent(); }
  QCoro::Task<std::optional<QString>> peekPendingRoutingModeIntent() override {
    return api_.peekPendingRoutingModeIntent();
  }
  QCoro::Task<void> clearPendingRoutingModeIntent() override {
    return api_.clearPendingRoutingModeIntent();
  }
  void setUpReceiver(tunnel_api::QuickConnectClientApiHandler* receiver) override {
    tunnel_api::setUpQuickConnectClientApi(*messenger_, receiver);
  }

 private:
  tunnel_api::BinaryMessenger* messenger_;
  // Declared before the API object, so it is released after it and the messenger outlives its
  // user.
  std::shared_ptr<void> keepAlive_;
  tunnel_api::QuickConnectHostApi api_;
};

}  // namespace

// Holds its owner weakly because the coordinator owns the receiver; a strong pointer would form a
// cycle and neither would be freed.
class QuickConnectIntentCoordinator::Receiver final
    : public tunnel_api::QuickConnectClientApiHandler {
 public:
  explicit Receiver(std::weak_ptr<QuickConnectIntentCoordinator> owner)
      : owner_(std::move(owner)) {}

  // Answers the host at once; the drain runs on its own.
  void onQuickConnectIntentAvailable() override {
    if (auto coordinator = owner_.lock()) detach(drain(std::move(coordinator)));
  }

 private:
  // Static and given the coordinator by value, so the coroutine's own frame keeps it alive and
  // does not depend on the receiver, which may be destroyed while the drain is suspended.
  static QCoro::Task<void> drain(std::shared_ptr<QuickConnectIntentCoordinator> coordinator) {
    co_await coordinator->consumePendingActions();
  }

  std::weak_ptr<QuickConnectIntentCoordinator> owner_;
};

QuickConnectIntentCoordinator::QuickConnectIntentCoordinator(Ref ref,
                                                             std::shared_ptr<QuickConnectHost> host)
    : ref_(std::move(ref)), host_(std::move(host)) {}

QuickConnectIntentCoordinator::~QuickConnectIntentCoordinator() {
  // The messenger must never call a receiver that is gone.
  if (receiver_) host_->setUpReceiver(nullptr);
}

void QuickConnectIntentCoordinator::print(const QString& line) const {
  try {
    ref_.container().read(coordinationConsoleProvider)(line);
  } catch (...) {
    debugPrintThrottled(line);  // the container is gone; the line is not lost
  }
}

// Must be called on an object already owned by a shared pointer, or the receiver would get an
// empty owner and ignore each message. Repeated calls do nothing, and neither does a call after
// dispose() once this has run, since the flag is not reset.
void QuickConnectIntentCoordinator::initAutoConsume() {
  if (initialised_) return;
  initialised_ = true;
  // Without a system action source (none in this build) the host's
  // availability message is the only trigger.
  receiver_ = std::make_unique<Receiver>(weak_from_this());
  host_->setUpReceiver(receiver_.get());
}

// A pass already running is not interrupted; the flag only stops the drain from starting another.
// The host is detached before the receiver is freed, and the destructor then finds nothing left to
// undo.
void QuickConnectIntentCoordinator::dispose() {
  disposed_ = true;
  if (receiver_) {
    host_->setUpReceiver(nullptr);
    receiver_.reset();
  }
}

// Tells whether at least one pass of this drain acted on an intent. False from a call made during
// a running drain only means that the work was passed on to that drain.
QCoro::Task<bool> QuickConnectIntentCoordinator::consumePendingActions() {
  auto self = shared_from_this();
  if (draining_) {
    drainAgain_ = true;
    co_return false;
  }
  draining_ = true;
  bool result = false;
  try {
    for (;;) {
      // Cleared before the pass, not after, so a message arriving while the pass is suspended is
      // kept. Three messages during one pass lead to a single further pass.
      drainAgain_ = false;
      const bool consumed = co_await consumeOnce();
      if (consumed) result = true;
      if (!drainAgain_ || disposed_) break;
    }
  } catch (...) {
    // Without this reset a thrown error would leave the drain marked as running, and later calls
    // would only set the repeat flag.
    draining_ = false;
    throw;
  }
  draining_ = false;
  co_return result;
}

QCoro::Task<bool> QuickConnectIntentCoordinator::consumeOnce() {
  auto self = shared_from_this();
  try {
    const bool routingChanged = co_await consumePendingRoutingModeIntent();
    // An applied routing change ends the pass here, before the connect intent is taken from the
    // host.
    if (routingChanged) co_return true;
    const bool taken = co_await host_->consumeOpenConnectIntent();
    if (!taken) co_return false;
    // The intent is already taken from the host: a signed-out or busy client drops it.
    const SessionState session = co_await awaitSession(ref_.container());
    if (!session.isAuthenticated()) co_return false;
    // Checked after the session wait, which may take long enough for the tunnel's state to change.
    const bool busy = co_await hasActiveOrDisconnectingTunnel();
    if (busy) co_return false;
    const VpnConnectionDoor door = ref_.container().read(vpnConnectionDoorProvider);
    co_await door.connect();
    co_return true;
  } catch (...) {
    // Faults in the program leave through the drain to its caller; failed exchanges are logged and
    // count as nothing consumed.
    if (isProgrammingError(std::current_exception())) throw;
    print(kQuickTag + QStringLiteral("launch intent failed: ") +
          errorTypeName(std::current_exception()));
  }
  co_return false;
}

// Returns true once the mode is stored, even if the running tunnel could not be moved to it.
QCoro::Task<bool> QuickConnectIntentCoordinator::consumePendingRoutingModeIntent() {
  auto self = shared_from_this();
  const std::optional<QString> intent = co_await host_->peekPendingRoutingModeIntent();
  if (!intent || intent->isEmpty()) co_return false;
  std::optional<runtime::RoutingMode> mode;
  if (*intent == u"smart_tunnel") mode = runtime::RoutingMode::smartTunnel;
  if (*intent == u"full_tunnel") mode = runtime::RoutingMode::fullTunnel;
  if (!mode) {
    print(kQuickTag + QStringLiteral("ignoring unsupported routing mode intent"));
    // Cleared because the intent was only peeked at; otherwise each later pass would meet the same
    // unsupported value again.
    co_await host_->clearPendingRoutingModeIntent();
    co_return false;
  }
  // Signed out: the intent stays pending for after sign-in.
  const SessionState session = co_await awaitSession(ref_.container());
  if (!session.isAuthenticated()) co_return false;
  const auto settings = ref_.container().read(settings::settingsRepositoryProvider);
  // Stored before the intent is cleared: if saving throws, the intent is still pending at the host
  // and a later pass can try again.
  co_await settings->setRoutingMode(*mode);
  co_await host_->clearPendingRoutingModeIntent();
  try {
    // Reconnects only if the controller and then the host both report an active tunnel. The second
    // look catches a tunnel that has stopped without the controller knowing yet; otherwise a mere
    // change of preference could start a connection.
    const std::optional<TunnelSnapshot> current = controllerSnapshot(ref_.container());
    if (current && current->isActive()) {
      const TunnelSnapshot host = co_await readHostSnapshot(ref_.container());
      if (host.isActive()) {
        const VpnConnectionDoor door = ref_.container().read(vpnConnectionDoorProvider);
        co_await door.reconnect(*mode);
      }
    }
  } catch (...) {
    // The stored routing mode stays; the next connect picks it up.
    print(kQuickTag +
          QStringLiteral("routing preference saved; host reconfiguration unavailable: ") +
          errorTypeName(std::current_exception()));
  }
  co_return true;
}

QCoro::Task<bool> QuickConnectIntentCoordinator::hasActiveOrDisconnectingTunnel() {
  auto self = shared_from_this();
  const std::optional<TunnelSnapshot> current = controllerSnapshot(ref_.container());
  // The controller's answer is enough to say busy but not to say free: if it has no snapshot or
  // sees no obstacle, the host is asked as well.
  if (current && blocksOpenConnect(*current)) co_return true;
  try {
    const TunnelSnapshot host = co_await readHostSnapshot(ref_.container());
    co_return blocksOpenConnect(host);
  } catch (...) {
    print(kQuickTag + QStringLiteral("host snapshot preflight failed: ") +
          errorTypeName(std::current_exception()));
  }
  // A host that cannot be read counts as busy, so no connect is started on an unknown state.
  co_return true;
}

const Provider<std::shared_ptr<QuickConnectHost>> quickConnectHostApiProvider{
    "quickConnectHostApiProvider", [](Ref ref) -> std::shared_ptr<QuickConnectHost> {
      const std::shared_ptr<tunnel::TunnelHostBridge> bridge =
          ref.read(tunnel::tunnelHostBridgeProvider);
      // The messenger belongs to the bridge, so the bridge itself is passed along as the owner to
      // keep alive.
      if (auto channel = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(bridge)) {
        return std::make_shared<ChannelQuickConnectHost>(channel->messenger(), channel);
      }
      // No host answers a messenger of our own: every call fails as on a
      // host that does not implement the API.
      auto messenger = std::make_shared<tunnel_api::LocalBinaryMessenger>();
      return std::make_shared<ChannelQuickConnectHost>(*messenger, messenger);
    }};

const Provider<std::shared_ptr<QuickConnectIntentCoordinator>>
    quickConnectIntentCoordinatorProvider{
        "quickConnectIntentCoordinatorProvider", [](Ref ref) {
          auto coordinator = std::make_shared<QuickConnectIntentCoordinator>(
              ref, ref.read(quickConnectHostApiProvider));
          // Held weakly so that the disposal callback does not keep the coordinator alive.
          // Building it here does not register the receiver; that takes a call to
          // initAutoConsume().
          std::weak_ptr<QuickConnectIntentCoordinator> weak = coordinator;
          ref.onDispose([weak] {
            if (auto c = weak.lock()) c->dispose();
          });
          return coordinator;
        }};

}  // namespace qm::client::vpn
