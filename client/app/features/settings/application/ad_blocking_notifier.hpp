#pragma once
// The account's DNS filtering for the signed-in session, loaded from the
// backend and toggled optimistically. Toggles run one after another; one
// overtaken by a newer toggle before its turn is never sent, only the newest
// publishes its outcome, and a failure shows the last state the backend
// confirmed. A new session, or a rebuild, makes running toggles stale: they
// neither publish nor roll back.

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "client/app/core/network/ad_blocking_state.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::settings {

// Made once per container by adBlockingNotifierProvider; it outlives the
// builds of adBlockingProvider, whose generations it counts.
class AdBlockingNotifier : public std::enable_shared_from_this<AdBlockingNotifier> {
 public:
  explicit AdBlockingNotifier(Ref ref) : ref_(std::move(ref)) {}

  // The body of adBlockingProvider: none while signed out; a failed fetch
  // fails the value.
  static QCoro::Task<std::optional<AdBlockingState>> build(std::shared_ptr<AdBlockingNotifier> self,
                                                           Ref ref);
  // Completes once the backend answered; fails with its error, or with
  // SessionOperationCancelled while the first load runs or once the toggle
  // went stale. Does nothing without a value or an access token.
  QCoro::Task<void> setEnabled(bool enabled);

 private:
  static QCoro::Task<void> toggleStep(std::shared_ptr<AdBlockingNotifier> self, bool enabled,
                                      std::uint64_t generation, QString sessionId,
                                      std::uint64_t serial, QString accessToken);
  bool isCurrent(std::uint64_t generation, const std::optional<QString>& sessionId) const;
  void checkCurrent(std::uint64_t generation, const std::optional<QString>& sessionId) const;
  std::optional<QString> currentSessionId() const;
  void publish(const AdBlockingState& state);

  Ref ref_;
  std::uint64_t buildGeneration_ = 0;
  std::uint64_t operationSerial_ = 0;
  std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>();
  std::optional<AdBlockingState> lastConfirmed_;
};

extern const Provider<std::shared_ptr<AdBlockingNotifier>> adBlockingNotifierProvider;
extern const AsyncProvider<std::optional<AdBlockingState>> adBlockingProvider;

}  // namespace qm::client::settings
