/*
 * Sends one report for a problem class and drops repeats of it until the class changes or a
 * healthy state arrives. A state is first reduced to a class; a healthy one wipes the shared
 * fields, a changed one goes on to be sent. The sender claims the class before its first wait, so
 * the same state arriving mid-post is ignored. A missing token or a failed post gives the claim
 * back, and a generation counter keeps a send that has been overtaken from touching newer fields.
 */
#include "client/app/features/vpn/application/managed_recovery_diagnosis_reporter.hpp"

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::diagnostics {

using product_truth::CanonicalCustomerState;
using product_truth::CustomerAccessState;
using product_truth::CustomerNetworkState;
using product_truth::CustomerPermissionState;
using product_truth::CustomerServiceState;
using product_truth::CustomerTunnelState;
using product_truth::CustomerUpdateState;
using product_truth::ManagedRecoveryDiagnosisClass;

// Health is judged by exclusion for update, access, permission and tunnel, but service and network
// must hold exactly their good value.
std::optional<ManagedRecoveryDiagnosisClass> reportableRecoveryDiagnosisClass(
    const CanonicalCustomerState& state) {
  const bool healthy = state.update != CustomerUpdateState::required &&
                       state.update != CustomerUpdateState::unsupported &&
                       state.access != CustomerAccessState::deviceLimit &&
                       state.permission != CustomerPermissionState::required &&
                       state.permission != CustomerPermissionState::denied &&
                       state.permission != CustomerPermissionState::damaged &&
                       state.service == CustomerServiceState::normal &&
                       state.network == CustomerNetworkState::online &&
                       state.tunnel != CustomerTunnelState::degraded &&
                       state.tunnel != CustomerTunnelState::blocked &&
                       state.tunnel != CustomerTunnelState::error;
  if (healthy) return std::nullopt;
  const ManagedRecoveryDiagnosisClass cls =
      product_truth::managedRecoveryDiagnosisClassForState(state);
  // The fallback applies only where the shared mapping found no class, so a more specific class
  // wins over the network state.
  if (cls == ManagedRecoveryDiagnosisClass::unknown &&
      (state.network == CustomerNetworkState::offline ||
       state.network == CustomerNetworkState::constrained)) {
    return ManagedRecoveryDiagnosisClass::transport;
  }
  return cls;
}

DefaultManagedRecoveryDiagnosisReporter::DefaultManagedRecoveryDiagnosisReporter(Dependencies deps)
    : deps_(std::move(deps)) {
  // `post` gets no default, so the caller has to supply it.
  if (!deps_.scheduler) deps_.scheduler = &Scheduler::system();
  if (!deps_.log) deps_.log = [](const QString& line) { debugPrintThrottled(line); };
}

QCoro::Task<void> DefaultManagedRecoveryDiagnosisReporter::recordState(
    CanonicalCustomerState state) {
  // Keeps the reporter alive while the coroutine is suspended; the object must therefore be owned
  // by a shared_ptr.
  auto self = shared_from_this();
  const auto cls = reportableRecoveryDiagnosisClass(state);
  if (!cls) {
    // Healthy: the episode ends, and the next problem is reported afresh.
    ++self->generation_;
    self->lastClass_.reset();
    self->retryAfter_.clear();
    co_return;
  }
  if (self->lastClass_ == cls) co_return;
  co_await self->send(*cls);
}

bool DefaultManagedRecoveryDiagnosisReporter::stillCurrent(
    std::uint64_t generation, ManagedRecoveryDiagnosisClass cls) const {
  return generation_ == generation && lastClass_ == cls;
}

QCoro::Task<void> DefaultManagedRecoveryDiagnosisReporter::send(ManagedRecoveryDiagnosisClass cls) {
  auto self = shared_from_this();
  // The report carries whole milliseconds.
  const UtcMicros now =
      std::chrono::floor<std::chrono::milliseconds>(self->deps_.scheduler->nowUtc());
  // Returning here leaves `lastClass_` alone and schedules nothing; a later state has to trigger
  // the retry. As `now` is rounded down, a retry time of 30.0004 s still blocks at 30.0009 s,
  // which reads as 30.000 s.
  if (const auto it = self->retryAfter_.find(cls);
      it != self->retryAfter_.end() && now < it->second) {
    co_return;
  }
  const std::uint64_t generation = ++self->generation_;
  self->lastClass_ = cls;
  try {
    std::optional<QString> token;
    if (self->deps_.readAccessToken) token = co_await self->deps_.readAccessToken();
    if (!token || token->trimmed().isEmpty()) {
      // Not remembered: the next state change tries again.
      if (self->stillCurrent(generation, cls)) self->lastClass_.reset();
      co_return;
    }
    // The time sent is the one read before the token wait, not the moment of posting.
    co_await self->deps_.post(token->trimmed(), product_truth::wireName(cls), now);
    if (self->stillCurrent(generation, cls)) self->retryAfter_.erase(cls);
  } catch (...) {
    if (self->stillCurrent(generation, cls)) {
      self->lastClass_.reset();
      self->retryAfter_[cls] = self->deps_.scheduler->nowUtc() + kRecoveryDiagnosisRetryDelay;
    }
    // Logged for overtaken sends too, with the error's type name and not its message.
    self->deps_.log(QStringLiteral("[RECOVERY] Sanitized diagnosis report skipped: ") +
                    errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> RecordingManagedRecoveryDiagnosisReporter::recordState(
    CanonicalCustomerState state) {
  recorded_.push_back(std::move(state));
  co_return;
}

}  // namespace qm::client::diagnostics
