/*
 * Works out whether this client must, may or need not update, and publishes the answer as a State.
 * Evaluations meet in evaluateShared, which joins a run with the same key or starts one; runQueued
 * passes it through queue_ to evaluateProper, and the result comes back to every waiter through a
 * SharedResult. Each waiter then adds its own timing and reason, and evaluate stores and announces
 * the outcome. Coroutines capture generation_ before suspending and compare it afterwards, so work
 * that outlives dispose cannot set a value. runtimeFloor_ lies over all of this: while it is set,
 * an evaluation that finds no required update is turned into one that does.
 */
#include "client/app/features/updates/application/client_update_requirement_controller.hpp"

#include <utility>

#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {

namespace {

using settings::UpdateEscalationStage;
using State = settings::UpdateRequirementState;
using namespace std::chrono_literals;

const QString kStableChannel = QStringLiteral("stable");
// Six hours. The initial and foreground evaluations accept a manifest this old, while evaluateNow
// keeps the 900 second default of UpdateEvaluationOptions.
constexpr std::chrono::seconds kForegroundTtl{21600};

// The version as the backend publishes it: none when blank or only zeros
// and dots (its way of saying nothing is published).
std::optional<QString> publishedVersion(const QString& text) {
  const QString trimmed = trimUnicode(text);
  if (trimmed.isEmpty()) return std::nullopt;
  // The first character other than a zero or a dot settles it: "0.1" comes back whole at the 1,
  // while "0.0.0" runs through the loop and gives none.
  for (const QChar c : trimmed) {
    if (c != QLatin1Char('0') && c != QLatin1Char('.')) return trimmed;
  }
  return std::nullopt;
}

// The type behind an exception_ptr can only be examined by rethrowing it.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const settings::UpdateEvaluationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

UpdateEscalationStage resolveUpdateEscalationStage(std::optional<UtcMicros> firstDetectedAt,
                                                   UtcMicros now) {
  if (!firstDetectedAt || now < *firstDetectedAt) return UpdateEscalationStage::passive;
  // Part days are floored away: 13 days and 23 hours count as 13 and give banner, a full 14 give
  // modal, and a full 21 give required. The thresholds must stay in descending order, as the first
  // match wins.
  const auto days = std::chrono::floor<std::chrono::days>(now - *firstDetectedAt).count();
  if (days > 20) return UpdateEscalationStage::required;
  if (days > 13) return UpdateEscalationStage::modal;
  if (days > 6) return UpdateEscalationStage::banner;
  return UpdateEscalationStage::passive;
}

ClientUpdateRequirementController::ClientUpdateRequirementController(Dependencies dependencies)
    : deps_(std::move(dependencies)) {
  // The build: a new generation, no floor, nothing in flight.
  ++generation_;
}

// Clearing inFlight_ does not stop the runs, since each holds the controller and its own result
// handle. They end at their next checkCurrent, which sees the new generation.
void ClientUpdateRequirementController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  runtimeFloor_ = false;
  inFlight_.clear();
}

void ClientUpdateRequirementController::print(const QString& line) const {
  if (deps_.print) {
    deps_.print(line);
  } else {
    debugPrintThrottled(line);
  }
}

// Call this after each co_await and before using the controller's state, because dispose may have
// run during the suspension.
void ClientUpdateRequirementController::checkCurrent(std::uint64_t generation) const {
  if (disposed_ || generation != generation_) throw settings::UpdateEvaluationCancelled();
}

void ClientUpdateRequirementController::setValue(const State& state, bool announce) {
  // The value is stored before it is announced, so a listener that reads state() during publish
  // gets the new one. The serial moves even when an equal state is set again.
  value_ = state;
  ++valueSerial_;
  if (announce) publish(state);
}

QCoro::Task<State> ClientUpdateRequirementController::initialState() {
  auto self = shared_from_this();
  // initial_ is never reset, so the first run serves every later call as well.
  if (!initial_) initial_ = SharedResult<State>::fromTask(runInitial(self, generation_));
  const auto initial = *initial_;
  co_return co_await initial.get();
}

QCoro::Task<State> ClientUpdateRequirementController::runInitial(
    std::shared_ptr<ClientUpdateRequirementController> self, std::uint64_t generation) {
  self->checkCurrent(generation);
  const UpdateEvaluationOptions options{.ttl = kForegroundTtl};
  // This has the same key as an unforced evaluateForeground, so the two share one run when they
  // overlap.
  const State state = co_await self->evaluateShared(QStringLiteral("initial"), options);
  self->checkCurrent(generation);
  // The provider's own value; a later evaluation may already have published
  // a newer one.
  if (!self->value_) self->setValue(state, false);
  co_return state;
}

QCoro::Task<State> ClientUpdateRequirementController::evaluateForeground(QString reason,
                                                                         bool forceRefresh) {
  return evaluate(std::move(reason),
                  UpdateEvaluationOptions{.forceRefresh = forceRefresh, .ttl = kForegroundTtl});
}

QCoro::Task<State> ClientUpdateRequirementController::evaluateNow(QString reason,
                                                                  bool requireFreshPositive) {
  return evaluate(std::move(reason),
                  UpdateEvaluationOptions{.requireFreshPositive = requireFreshPositive});
}

// Callers that joined the same run each publish their own copy, with their own reason and elapsed
// time.
QCoro::Task<State> ClientUpdateRequirementController::evaluate(QString reason,
                                                               UpdateEvaluationOptions options) {
  auto self = shared_from_this();
  const std::uint64_t generation = generation_;
  checkCurrent(generation);
  const State state = co_await evaluateShared(std::move(reason), options);
  checkCurrent(generation);
  setValue(state, true);
  co_return state;
}

QCoro::Task<State> ClientUpdateRequirementController::evaluateShared(
    QString reason, UpdateEvaluationOptions options) {
  auto self = shared_from_this();
  Stopwatch stopwatch(*deps_.clock);
  stopwatch.start();
  // All three options change what a run may return, so all three belong in the key. A new option
  // that affects the result must be added here, or callers would share answers meant for others.
  const Key key{options.forceRefresh, options.requireFreshPositive, options.ttl.count()};
  SharedResult<State> shared;
  if (const auto it = inFlight_.find(key); it != inFlight_.end()) {
    shared = it->second.result;
  } else {
    const std::uint64_t id = ++nextRunId_;
    // The entry has to be in the map before the run starts. A run that finished at once would
    // otherwise find nothing to erase, and the entry added afterwards would hand its old result to
    // every later caller.
    inFlight_[key] = InFlight{id, shared};
    detach(runQueued(self, key, id, generation_, options, shared));
  }
  State state = co_await shared.get();
  // The time covers waiting in the queue too, and for a caller that joined it starts at the moment
  // of joining.
  state = state.withEvaluationMetadata(stopwatch.elapsedMilliseconds().count(), std::move(reason));
  // Tested after the wait, so a requireRuntimeUpdate call made during the run still counts. A
  // state the manifest already marks as required keeps its own message and reason.
  if (runtimeFloor_ && !state.required) state = runtimeRequiredState(state);
  co_return state;
}

// The task is detached, so failures go into the shared result for the waiters to receive. self is
// taken by value and keeps the controller alive until the run ends.
QCoro::Task<void> ClientUpdateRequirementController::runQueued(
    std::shared_ptr<ClientUpdateRequirementController> self, Key key, std::uint64_t id,
    std::uint64_t generation, UpdateEvaluationOptions options, SharedResult<State> result) {
  try {
    // The job is a named, plain callable whose task holds the controller
    // itself: g++ 12 destroys twice an object built inside a co_await
    // expression (see .ci/check-coroutine-shapes).
    auto job = [self, generation, options] { return evaluateProper(self, generation, options); };
    State state = co_await self->queue_.run(std::move(job));
    result.setValue(std::move(state));
  } catch (...) {
    result.setException(std::current_exception());
  }
  // The id makes sure a run removes only its own entry, not a later one under the same key. After
  // dispose the entry may already be gone.
  if (const auto it = self->inFlight_.find(key);
      it != self->inFlight_.end() && it->second.id == id) {
    self->inFlight_.erase(it);
  }
}

// Runs the policy first, so nothing is recorded when the client is already allowed. Without a
// published version there is nothing to date, and the missing detection later resolves to the
// passive stage.
QCoro::Task<std::optional<UtcMicros>> ClientUpdateRequirementController::resolveFirstDetectedAt(
    std::shared_ptr<ClientUpdateRequirementController> self, ClientUpdateManifestCacheEntry entry,
    std::uint64_t generation) {
  const auto verdict =
      evaluateUpdateEnforcement(kStableChannel, self->deps_.platform, entry.manifest,
                                self->deps_.repository->clientVersion());
  if (verdict.kind == UpdatePolicyDecisionKind::allowed) co_return std::nullopt;
  const auto version =
      publishedVersion(verdict.latestVersion.value_or(entry.manifest.latestVersion));
  if (!version) co_return std::nullopt;
  const auto detected = co_await self->deps_.repository->readOrRecordFirstDetectedAt(*version);
  self->checkCurrent(generation);
  co_return detected;
}

QCoro::Task<State> ClientUpdateRequirementController::evaluateProper(
    std::shared_ptr<ClientUpdateRequirementController> self, std::uint64_t generation,
    UpdateEvaluationOptions options) {
  self->checkCurrent(generation);
  auto& repository = *self->deps_.repository;
  const QString platform = self->deps_.platform;
  if (!settings::isClientUpdateEnforcedPlatform(platform)) co_return State{};
  // A handler may not contain co_await, so the exception is kept here and the fallback to the
  // stored manifest runs after the try block.
  std::exception_ptr failure;
  try {
    ClientUpdateManifestCacheEntry entry;
    if (options.forceRefresh) {
      entry = co_await repository.fetchAndCache(kStableChannel, platform);
    } else {
      entry = co_await repository.getOrRefresh(kStableChannel, platform, options.ttl);
    }
    self->checkCurrent(generation);
    auto skipped = co_await repository.readIgnoredVersion();
    self->checkCurrent(generation);
    auto firstDetected = co_await resolveFirstDetectedAt(self, entry, generation);
    UtcMicros now = self->deps_.clock->nowUtc();
    State state =
        self->stateFromManifestEntry(entry, skipped, firstDetected, now, options.ttl, false);
    if (state.required && entry.fromCache) {
      // A block read from storage is confirmed against the backend before it
      // is enforced; unreachable, the stored verdict stands.
      try {
        ClientUpdateManifestCacheEntry fresh =
            co_await repository.fetchAndCache(kStableChannel, platform);
        self->checkCurrent(generation);
        firstDetected = co_await resolveFirstDetectedAt(self, fresh, generation);
        now = self->deps_.clock->nowUtc();
        // The cached entry and state are replaced only once the fetch and the detection lookup
        // have both succeeded. If either throws, the stored verdict is still intact.
        entry = std::move(fresh);
        state =
            self->stateFromManifestEntry(entry, skipped, firstDetected, now, options.ttl, false);
      } catch (...) {
        const auto error = std::current_exception();
        // Cancellation has to leave this handler, or a disposed controller's run would go on with
        // the cached verdict.
        if (isCancellation(error)) throw;
        self->print(QStringLiteral("[CLIENT-UPDATE] re-check of cached block failed: ") +
                    errorTypeName(error));
      }
    }
    // Too old a manifest cannot show that no update is needed, so such an answer becomes
    // "unavailable". A required verdict is kept whatever its age.
    if (options.requireFreshPositive && !state.required && entry.isStale(now, options.ttl)) {
      co_return self->metadataUnavailableState();
    }
    co_return state;
  } catch (...) {
    failure = std::current_exception();
  }
  if (isCancellation(failure)) std::rethrow_exception(failure);
  self->checkCurrent(generation);
  // Last resort after a failed load: the stored manifest, regardless of age. It is marked as
  // forced stale below.
  const auto stored = co_await repository.readCacheFor(kStableChannel, platform);
  self->checkCurrent(generation);
  if (!stored) co_return self->metadataUnavailableState();
  const auto skipped = co_await repository.readIgnoredVersion();
  const auto firstDetected = co_await resolveFirstDetectedAt(self, *stored, generation);
  const UtcMicros now = self->deps_.clock->nowUtc();
  const State state =
      self->stateFromManifestEntry(*stored, skipped, firstDetected, now, options.ttl, true);
  // A caller that needs a fresh all-clear does not get one from this fallback, though a stored
  // block still counts.
  if (!options.requireFreshPositive || state.required) co_return state;
  co_return self->metadataUnavailableState();
}

// Suspends nowhere and changes no member, so it can be run again on a fresh entry, as
// evaluateProper does after confirming a cached block.
State ClientUpdateRequirementController::stateFromManifestEntry(
    const ClientUpdateManifestCacheEntry& entry, const std::optional<QString>& skippedVersion,
    std::optional<UtcMicros> firstDetectedAt, UtcMicros now, std::chrono::seconds ttl,
    bool forceStale) const {
  const auto verdict = evaluateUpdateEnforcement(kStableChannel, deps_.platform, entry.manifest,
                                                 deps_.repository->clientVersion());
  State state;
  state.fetchedAt = entry.fetchedAt;
  state.fromCache = entry.fromCache;
  state.stale = forceStale || entry.isStale(now, ttl);
  state.forceStale = forceStale;
  // Wrapped in a lambda so the link is resolved only in the branches that offer one.
  const auto cta = [&] {
    return resolvePlatformUpdateCta(resolveAndroidDistributionChannel(deps_.distributionChannel),
                                    deps_.webBaseUrl, entry.manifest, deps_.platform);
  };
  switch (verdict.kind) {
    case UpdatePolicyDecisionKind::required:
      // A skipped version is not consulted here: the user cannot hide an update the policy
      // requires.
      state.required = true;
      state.message = verdict.message.value_or(QStringLiteral("Нужно обновление"));
      state.cta = cta();
      state.latestVersion = publishedVersion(entry.manifest.latestVersion);
      state.firstDetectedAt = firstDetectedAt;
      state.escalationStage = UpdateEscalationStage::required;
      return state;
    case UpdatePolicyDecisionKind::available: {
      const QString version = verdict.latestVersion.value_or(entry.manifest.latestVersion);
      const auto stage = resolveUpdateEscalationStage(firstDetectedAt, now);
      state.latestVersion = version;
      state.firstDetectedAt = firstDetectedAt;
      // Skipping works only until the stage reaches required. A version skipped on day 2 stays
      // hidden through day 20 and is offered again from day 21. Even then state.required stays
      // unset, because age raises the stage but not the verdict.
      if (skippedVersion == version && stage != UpdateEscalationStage::required) {
        state.message = QStringLiteral("Доступное обновление Quellmark ") + version +
                        QStringLiteral(" скрыто.");
        state.ignored = true;
        state.escalationStage = UpdateEscalationStage::none;
        return state;
      }
      state.available = true;
      state.message = verdict.message.value_or(QStringLiteral("Доступно обновление Quellmark ") +
                                               entry.manifest.latestVersion + QStringLiteral("."));
      state.cta = cta();
      state.escalationStage = stage;
      return state;
    }
    case UpdatePolicyDecisionKind::allowed:
      return state;
  }
  return state;
}

State ClientUpdateRequirementController::metadataUnavailableState() const {
  // No manifest could be had: the backend was out of reach or its answer was
  // unusable. That says nothing about this client's version, so it is no
  // required update (the home screen would offer a download page for a
  // backend that is merely down, and keep it once the backend is back). The
  // connect pre-flight still reads `metadataUnavailable` and refuses to
  // connect without a fresh manifest.
  State state;
  state.message = QStringLiteral("Не удалось проверить обязательное обновление приложения.");
  state.metadataUnavailable = true;
  return state;
}

// Builds a new state, so an available or ignored flag on the base does not carry over. The base's
// reason is replaced too, while its message, version and timing are kept.
State ClientUpdateRequirementController::runtimeRequiredState(
    const std::optional<State>& base) const {
  State state;
  state.required = true;
  if (base) {
    state.message = base->message;
    state.latestVersion = base->latestVersion;
    state.fetchedAt = base->fetchedAt;
    state.firstDetectedAt = base->firstDetectedAt;
    state.elapsedMs = base->elapsedMs;
    state.fromCache = base->fromCache;
    state.stale = base->stale;
    state.forceStale = base->forceStale;
  }
  // An allowed state, for example, carries no call to action. The fallback is then built without a
  // manifest, and metadataUnavailable records that.
  const bool hadCta = base && base->cta;
  state.cta = hadCta ? base->cta
                     : std::optional(resolvePlatformFallbackUpdateCta(
                           resolveAndroidDistributionChannel(deps_.distributionChannel),
                           deps_.webBaseUrl, deps_.platform));
  state.metadataUnavailable = !hadCta;
  state.reason = QStringLiteral("runtime_update_required");
  state.escalationStage = UpdateEscalationStage::required;
  return state;
}

// Takes effect at once, without waiting for a manifest. The flag is set as well as the value,
// because the next evaluation would otherwise overwrite the block; it holds until dispose.
void ClientUpdateRequirementController::requireRuntimeUpdate() {
  runtimeFloor_ = true;
  setValue(runtimeRequiredState(value_), true);
}

QCoro::Task<void> ClientUpdateRequirementController::ignoreAvailableUpdate() {
  auto self = shared_from_this();
  if (disposed_ || !value_ || !value_->available || !value_->latestVersion ||
      trimUnicode(*value_->latestVersion).isEmpty()) {
    co_return;
  }
  const std::uint64_t generation = generation_;
  // Copied because value_ may be replaced while the skip is being written.
  const State present = *value_;
  const std::uint64_t serial = valueSerial_;
  const QString version = trimUnicode(*present.latestVersion);
  const bool stored = co_await deps_.repository->ignoreVersion(version);
  // If the serial was 4 at the start and an evaluation set a fifth value during the write, that
  // newer value stays on show. A failed write also leaves the offer visible.
  if (!stored || disposed_ || generation != generation_ || serial != valueSerial_) co_return;
  // Starts from an empty state, so the offer flag and call to action are gone, in line with the
  // hidden result of stateFromManifestEntry.
  State hidden;
  hidden.message =
      QStringLiteral("Доступное обновление Quellmark ") + version + QStringLiteral(" скрыто.");
  hidden.latestVersion = version;
  hidden.fetchedAt = present.fetchedAt;
  hidden.firstDetectedAt = present.firstDetectedAt;
  hidden.fromCache = present.fromCache;
  hidden.stale = present.stale;
  hidden.forceStale = present.forceStale;
  hidden.ignored = true;
  hidden.reason = QStringLiteral("dismiss_update");
  hidden.elapsedMs = 0;
  hidden.escalationStage = UpdateEscalationStage::none;
  setValue(hidden, true);
}

}  // namespace qm::client::vpn
