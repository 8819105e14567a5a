#pragma once
// The update requirement controller: asks the manifest repository for a
// manifest young enough for the caller, runs the policy, attaches the call
// to action, the first detection and the escalation stage, and honours a
// skipped version. It fails closed where connecting is at stake: a connect
// the backend refused as too old reads as a required update, and a connect
// pre-flight without a fresh manifest is told the manifest is unavailable
// (`metadataUnavailable`). A backend that cannot be read is never taken for
// one that requires an update.
//
// Evaluations with one key (forced refresh, fresh-positive requirement, age
// limit) share one run; runs go one after another in queue order. A
// disposed controller (its provider rebuilt or thrown away) ends every run
// still going with UpdateEvaluationCancelled and publishes nothing.

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/core/async.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::vpn {

class ClientUpdateManifestRepository;
struct ClientUpdateManifestCacheEntry;

// Whole days since the first detection: more than 20 required, more than
// 13 modal, more than 6 banner, else passive (also without a detection or
// when it lies ahead).
settings::UpdateEscalationStage resolveUpdateEscalationStage(
    std::optional<UtcMicros> firstDetectedAt, UtcMicros now);

struct UpdateEvaluationOptions {
  bool forceRefresh = false;
  bool requireFreshPositive = false;
  std::chrono::seconds ttl{900};
};

class ClientUpdateRequirementController final
    : public settings::UpdateRequirementController,
      public std::enable_shared_from_this<ClientUpdateRequirementController> {
 public:
  using State = settings::UpdateRequirementState;

  struct Dependencies {
    std::shared_ptr<ClientUpdateManifestRepository> repository;
    Scheduler* clock = nullptr;
    QString platform;
    // The environment's effective web base URL and distribution channel.
    QString webBaseUrl;
    QString distributionChannel;
    std::function<void(const QString&)> print;  // null: the throttled console print
  };

  explicit ClientUpdateRequirementController(Dependencies dependencies);

  QCoro::Task<State> initialState() override;
  QCoro::Task<State> evaluateForeground(QString reason, bool forceRefresh = false) override;
  QCoro::Task<State> evaluateNow(QString reason, bool requireFreshPositive) override;
  // The full form of evaluateNow.
  QCoro::Task<State> evaluate(QString reason, UpdateEvaluationOptions options);
  QCoro::Task<void> ignoreAvailableUpdate() override;
  void requireRuntimeUpdate() override;
  State state() const override { return value_.value_or(State{}); }
  // The present value; none while the first evaluation runs.
  const std::optional<State>& value() const { return value_; }

  // Moves the generation on: every run still going ends cancelled.
  void dispose();

 private:
  using Key = std::tuple<bool, bool, std::int64_t>;
  struct InFlight {
    std::uint64_t id = 0;
    SharedResult<State> result;
  };

  void checkCurrent(std::uint64_t generation) const;
  void setValue(const State& state, bool announce);
  QCoro::Task<State> evaluateShared(QString reason, UpdateEvaluationOptions options);
  static QCoro::Task<State> runInitial(std::shared_ptr<ClientUpdateRequirementController> self,
                                       std::uint64_t generation);
  static QCoro::Task<void> runQueued(std::shared_ptr<ClientUpdateRequirementController> self,
                                     Key key, std::uint64_t id, std::uint64_t generation,
                                     UpdateEvaluationOptions options, SharedResult<State> result);
  static QCoro::Task<State> evaluateProper(std::shared_ptr<ClientUpdateRequirementController> self,
                                           std::uint64_t generation,
                                           UpdateEvaluationOptions options);
  static QCoro::Task<std::optional<UtcMicros>> resolveFirstDetectedAt(
      std::shared_ptr<ClientUpdateRequirementController> self, ClientUpdateManifestCacheEntry entry,
      std::uint64_t generation);
  State stateFromManifestEntry(const ClientUpdateManifestCacheEntry& entry,
                               const std::optional<QString>& skippedVersion,
                               std::optional<UtcMicros> firstDetectedAt, UtcMicros now,
                               std::chrono::seconds ttl, bool forceStale) const;
  State metadataUnavailableState() const;
  State runtimeRequiredState(const std::optional<State>& base) const;
  void print(const QString& line) const;

  Dependencies deps_;
  std::uint64_t generation_ = 0;
  bool disposed_ = false;
  bool runtimeFloor_ = false;
  std::map<Key, InFlight> inFlight_;
  std::uint64_t nextRunId_ = 0;
  SerialQueue queue_;
  std::optional<State> value_;
  // Counts values set, so a skip can tell whether the value it hid is still
  // the very one shown.
  std::uint64_t valueSerial_ = 0;
  std::optional<SharedResult<State>> initial_;
};

}  // namespace qm::client::vpn
