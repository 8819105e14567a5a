#pragma once
// The recovery diagnosis reporter: tells the backend which class of problem
// the person has to recover from (an update, a device limit, a permission,
// an incident, no network, a degraded or failed tunnel), once per episode.
// The home page hands it every canonical customer state and never waits for
// it; it never fails its caller.

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::diagnostics {

class ManagedRecoveryDiagnosisReporter {
 public:
  virtual ~ManagedRecoveryDiagnosisReporter() = default;
  // Completes normally whatever happens.
  virtual QCoro::Task<void> recordState(product_truth::CanonicalCustomerState state) = 0;
};

// The class a state reports, none for a healthy state.
std::optional<product_truth::ManagedRecoveryDiagnosisClass> reportableRecoveryDiagnosisClass(
    const product_truth::CanonicalCustomerState& state);

// A failed report of a class may be repeated this long after the failure.
inline constexpr std::chrono::seconds kRecoveryDiagnosisRetryDelay{30};

class DefaultManagedRecoveryDiagnosisReporter final
    : public ManagedRecoveryDiagnosisReporter,
      public std::enable_shared_from_this<DefaultManagedRecoveryDiagnosisReporter> {
 public:
  struct Dependencies {
    // Posts the class (its wire text) and the time.
    std::function<QCoro::Task<void>(QString accessToken, QString diagnosisClass,
                                    UtcMicros occurredAt)>
        post;
    // The signed-in session's access token, or none.
    std::function<QCoro::Task<std::optional<QString>>()> readAccessToken;
    Scheduler* scheduler = nullptr;
    // One debug line; the process's throttled console when empty.
    std::function<void(const QString&)> log;
  };

  explicit DefaultManagedRecoveryDiagnosisReporter(Dependencies deps);

  QCoro::Task<void> recordState(product_truth::CanonicalCustomerState state) override;

 private:
  QCoro::Task<void> send(product_truth::ManagedRecoveryDiagnosisClass cls);
  bool stillCurrent(std::uint64_t generation,
                    product_truth::ManagedRecoveryDiagnosisClass cls) const;

  Dependencies deps_;
  // Reported, or in flight, for the current episode.
  std::optional<product_truth::ManagedRecoveryDiagnosisClass> lastClass_;
  // The earliest time each class may be sent again after a failure.
  std::map<product_truth::ManagedRecoveryDiagnosisClass, UtcMicros> retryAfter_;
  std::uint64_t generation_ = 0;
};

// Keeps every state in call order and sends nothing: the test double of
// the home page.
class RecordingManagedRecoveryDiagnosisReporter final : public ManagedRecoveryDiagnosisReporter {
 public:
  QCoro::Task<void> recordState(product_truth::CanonicalCustomerState state) override;
  const std::vector<product_truth::CanonicalCustomerState>& recorded() const { return recorded_; }

 private:
  std::vector<product_truth::CanonicalCustomerState> recorded_;
};

extern const Provider<std::shared_ptr<ManagedRecoveryDiagnosisReporter>>
    managedRecoveryDiagnosisReporterProvider;

}  // namespace qm::client::diagnostics
