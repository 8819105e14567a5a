#pragma once
// The in-client plan change: load the backend's signed quotes, and submit a
// confirmed quote with its idempotency key to execute it now or schedule it
// for the end of the period. The controller authorises every run through the
// commerce authority, accepts only quotes that arrived from the backend in
// this session, keeps each key's first action so that a retry repeats it
// verbatim, requotes when the backend says the price moved, follows a
// top-up continuation, and drops every run that a sign-out, another session,
// a newer run or its disposal superseded. No failure escapes it: each run
// ends in a state.
//
// Single UI thread; each run checks after every wait that it is still the
// current one, so only the latest run publishes.

#include <QHash>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/plan_change_records.hpp"
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/provider.hpp"
#include "client/core/uri.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneClient;
class ClientCommerceAuthority;
}  // namespace qm::client::network

namespace qm::client::plans {

enum class ClientPlanChangePhase {
  idle,
  loading,
  options,
  requote,
  executed,
  scheduled,
  topup,
  refused,
  discarded,
};

// The snake_case name ("requote").
QString toString(ClientPlanChangePhase phase);

struct ClientPlanChangeState {
  ClientPlanChangePhase phase = ClientPlanChangePhase::idle;
  std::optional<ClientPlanChangeOptions> options;        // options, requote
  std::optional<ClientPlanChangeExecution> execution;    // executed
  std::optional<ClientPendingPlanChange> pendingChange;  // scheduled
  std::optional<ClientPlanChangeRefusal> refusal;        // refused, requote, topup
  std::optional<ClientPlanChangeTopup> topup;            // topup
  std::optional<Uri> topupUri;                           // topup

  static ClientPlanChangeState of(ClientPlanChangePhase phase) { return {.phase = phase}; }
  static ClientPlanChangeState refused(ClientPlanChangeRefusal refusal) {
    return {.phase = ClientPlanChangePhase::refused, .refusal = refusal};
  }
};

// A fresh idempotency key: 24 bytes of the secure random source as 48
// lower-case hexadecimal characters.
QString newPlanChangeIdempotencyKey();

class ClientPlanChangeController : public std::enable_shared_from_this<ClientPlanChangeController> {
 public:
  struct Functions {
    // The session controller's current state, or none (synchronous).
    std::function<std::optional<session::SessionState>()> session;
    // The compiled product contract, or none.
    std::function<std::optional<product_truth::CompiledClientProductContract>()> contract;
    // The backend's commerce authority for an access token (none when the
    // backend names none).
    std::function<QCoro::Task<std::optional<network::ClientCommerceAuthority>>(QString)>
        commerceAuthority;
    // The web address of a top-up, or none when no approved one exists.
    std::function<std::optional<Uri>(const ClientPlanChangeTopup&,
                                     const product_truth::ResolvedClientCommerceAuthority&)>
        topupUri;
    std::function<void(const ClientPlanChangeState&)> publish;
  };

  ClientPlanChangeController(std::shared_ptr<network::ControlPlaneClient> client,
                             Functions functions, Scheduler* clock);

  // Authorises, fetches the options for the currency and remembers each
  // quote by its signature; `options` with them.
  QCoro::Task<ClientPlanChangeState> loadOptions(QString currencyCode);
  // The quote with a fresh key.
  ClientPlanChangeAction createAction(ClientPlanChangeQuoteRef quote) const;
  QCoro::Task<ClientPlanChangeState> submit(ClientPlanChangeAction action);
  // Forgets every quote and key and publishes `idle`; running work ends
  // `discarded`.
  void sessionChanged();
  void dispose();

  const ClientPlanChangeState& state() const { return state_; }
  const QHash<QString, ClientPlanChangeQuoteRef>& quotesBySignature() const {
    return quotesBySignature_;
  }
  const QHash<QString, ClientPlanChangeAction>& actionsByKey() const { return actionsByKey_; }

 private:
  struct Run {
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    QString sessionId;
    QString accessToken;
  };
  using Steps = std::function<QCoro::Task<ClientPlanChangeState>(Run)>;

  QCoro::Task<ClientPlanChangeState> run(Steps steps);
  bool isCurrent(const Run& run) const;
  void checkCurrent(const Run& run) const;
  void publish(const ClientPlanChangeState& state);
  void forget();
  QCoro::Task<product_truth::ResolvedClientCommerceAuthority> authorise(Run run);
  QCoro::Task<ClientPlanChangeState> loadSteps(Run run, QString currencyCode);
  QCoro::Task<ClientPlanChangeState> submitSteps(Run run, ClientPlanChangeAction action);
  QCoro::Task<ClientPlanChangeState> requote(Run run, ClientPlanChangeQuoteRef quote,
                                             ClientPlanChangeRefusal refusal);
  void remember(const ClientPlanChangeOptions& options);

  std::shared_ptr<network::ControlPlaneClient> client_;
  Functions f_;
  Scheduler* clock_;
  ClientPlanChangeState state_;
  bool alive_ = true;
  QHash<QString, ClientPlanChangeQuoteRef> quotesBySignature_;
  QHash<QString, ClientPlanChangeAction> actionsByKey_;
  std::uint64_t generation_ = 0;
  std::uint64_t runCounter_ = 0;
};

// Owns one controller while a screen watches it and publishes its state;
// tells the controller when the session id or status changes.
class ClientPlanChangeNotifier {
 public:
  explicit ClientPlanChangeNotifier(std::shared_ptr<ClientPlanChangeController> controller)
      : controller_(std::move(controller)) {}

  const ClientPlanChangeState& state() const { return controller_->state(); }
  QCoro::Task<ClientPlanChangeState> loadOptions(QString currencyCode) {
    return controller_->loadOptions(std::move(currencyCode));
  }
  ClientPlanChangeAction createAction(ClientPlanChangeQuoteRef quote) const {
    return controller_->createAction(std::move(quote));
  }
  QCoro::Task<ClientPlanChangeState> submit(ClientPlanChangeAction action) {
    return controller_->submit(std::move(action));
  }
  // Listeners of published states (the screen's model).
  std::function<void(const ClientPlanChangeState&)> onState;

  ClientPlanChangeController& controller() { return *controller_; }

 private:
  std::shared_ptr<ClientPlanChangeController> controller_;
};

// Made anew for each screen that watches it and disposed with it.
extern const Provider<std::shared_ptr<ClientPlanChangeNotifier>> clientPlanChangeControllerProvider;

}  // namespace qm::client::plans
