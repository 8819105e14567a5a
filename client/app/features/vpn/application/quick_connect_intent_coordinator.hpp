#pragma once
// Quick-connect intents: a host that lets the user act on the VPN from
// outside the client's window (a shortcut, a system quick setting) leaves a
// pending open-and-connect intent or routing-mode intent with the host and
// tells the client module one is available. The coordinator takes them from
// the host and turns them into a routing-mode change, a reconnect or a
// connect.
//
// No Windows host implements the quick-connect host API or sends the
// availability message: the receiver is registered all the same and stays
// idle. A drain started anyway fails at its first host call ("channel-error"),
// prints the failure and consumes nothing.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"

namespace qm::tunnel_api {
class QuickConnectClientApiHandler;
}

namespace qm::client::vpn {

// The host's side of quick-connect intents.
class QuickConnectHost {
 public:
  virtual ~QuickConnectHost() = default;
  // True when a pending open-and-connect intent was taken.
  virtual QCoro::Task<bool> consumeOpenConnectIntent() = 0;
  // The pending routing-mode intent's wire name, if any.
  virtual QCoro::Task<std::optional<QString>> peekPendingRoutingModeIntent() = 0;
  virtual QCoro::Task<void> clearPendingRoutingModeIntent() = 0;
  // Registers the receiver of the host's availability message; null removes it.
  virtual void setUpReceiver(tunnel_api::QuickConnectClientApiHandler* receiver) = 0;
};

// The generated quick-connect host API with the empty channel suffix, on the
// tunnel host bridge's messenger (on a messenger of its own, which no host
// answers, when the bridge is not the channel bridge).
extern const Provider<std::shared_ptr<QuickConnectHost>> quickConnectHostApiProvider;

class QuickConnectIntentCoordinator
    : public std::enable_shared_from_this<QuickConnectIntentCoordinator> {
 public:
  QuickConnectIntentCoordinator(Ref ref, std::shared_ptr<QuickConnectHost> host);
  ~QuickConnectIntentCoordinator();
  QuickConnectIntentCoordinator(const QuickConnectIntentCoordinator&) = delete;
  QuickConnectIntentCoordinator& operator=(const QuickConnectIntentCoordinator&) = delete;

  // Registers the receiver of the host's availability message, once; each
  // message starts a drain without waiting for it.
  void initAutoConsume();
  // Drains pending intents; true when a step consumed one. A drain asked for
  // while one runs only marks one more step. Step failures print a line and
  // count as nothing consumed; programming errors pass on.
  QCoro::Task<bool> consumePendingActions();
  // Stops draining after the current step and removes the receiver.
  void dispose();

  // The root state's retry of an intent that waited for sign-in: intents do
  // not reach a Windows client, so there is nothing to retry.
  void retryPendingAfterSignIn() {}

  bool isInitialised() const { return initialised_; }

 private:
  class Receiver;

  QCoro::Task<bool> consumeOnce();
  QCoro::Task<bool> consumePendingRoutingModeIntent();
  QCoro::Task<bool> hasActiveOrDisconnectingTunnel();
  void print(const QString& line) const;

  Ref ref_;
  std::shared_ptr<QuickConnectHost> host_;
  bool draining_ = false;
  bool drainAgain_ = false;
  bool disposed_ = false;
  bool initialised_ = false;
  std::unique_ptr<Receiver> receiver_;
};

// Builds the coordinator; the container's disposal disposes it.
extern const Provider<std::shared_ptr<QuickConnectIntentCoordinator>>
    quickConnectIntentCoordinatorProvider;

}  // namespace qm::client::vpn
