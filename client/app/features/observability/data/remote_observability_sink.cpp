/*
 * Keeps a small queue of diagnostic events in the secure vault and sends it to the control plane,
 * only with the user's consent. Recording checks consent, validates the event, adds it to the
 * stored queue, writes the queue back and then tries to send it; what is not sent stays for a
 * later flush or record. Public calls put their work on one chain and turn errors into false or
 * silence, so diagnostics cannot break the caller. The provider at the end connects the sink to
 * the session, settings and transport, behind a flag that is cleared on disposal.
 */
#include "client/app/features/observability/data/remote_observability_sink.hpp"

#include <QUuid>

#include <set>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::diagnostics {

using Json = nlohmann::ordered_json;

QCoro::Task<void> RemoteObservabilitySink::flush() {
  co_return;
}

// The base sink keeps nothing, so it answers false: no event was recorded.
QCoro::Task<bool> RemoteObservabilitySink::record(ClientObservabilityFailureClass,
                                                  ClientObservabilityEventKind,
                                                  ClientObservabilityPhase) {
  co_return false;
}

QCoro::Task<void> RemoteObservabilitySink::clearPending() {
  co_return;
}

// All or nothing: text that is not a JSON array, or a single element that does not decode, gives
// nullopt. An empty array is valid and gives an empty list, which callers must tell apart from
// nullopt.
std::optional<std::vector<ClientObservabilityEvent>> decodeObservabilityQueue(const QString& text) {
  // With exceptions turned off, a syntax error comes back as a discarded value, hence the check
  // below.
  const Json parsed = Json::parse(text.toStdString(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<ClientObservabilityEvent> events;
  events.reserve(parsed.size());
  for (const Json& element : parsed) {
    if (!element.is_object()) return std::nullopt;
    try {
      events.push_back(ClientObservabilityEvent::fromJson(element));
    } catch (...) {
      return std::nullopt;
    }
  }
  return events;
}

// Id128 writes the id as 32 hex digits without braces or hyphens.
QString newObservabilityEventId() {
  return QUuid::createUuid().toString(QUuid::Id128).toLower();
}

// Only the scheduler and the id source have defaults. A missing consent reader counts as no
// consent and a missing token source as no session, but vault and send are used unchecked and must
// be supplied.
DefaultRemoteObservabilitySink::DefaultRemoteObservabilitySink(Dependencies deps)
    : deps_(std::move(deps)) {
  if (!deps_.scheduler) deps_.scheduler = &Scheduler::system();
  if (!deps_.newEventId) deps_.newEventId = newObservabilityEventId;
}

QCoro::Task<bool> DefaultRemoteObservabilitySink::record(
    ClientObservabilityFailureClass failureClass, ClientObservabilityEventKind kind,
    ClientObservabilityPhase phase) {
  // Held for the whole coroutine, so the sink outlives every suspension even if its owner lets go;
  // the other coroutines of this class do the same.
  auto self = shared_from_this();
  try {
    // Jobs are named before the await:
    // g++ 12 destroys twice an object built inside a co_await expression (see
    // .ci/check-coroutine-shapes).
    auto job = [self, failureClass, kind, phase] {
      return self->recordNow(failureClass, kind, phase);
    };
    co_return co_await self->chain_.run(std::move(job));
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<void> DefaultRemoteObservabilitySink::flush() {
  auto self = shared_from_this();
  try {
    // Jobs call the ...Now methods directly and not the public ones, which would put new work on
    // the chain that the job itself is occupying.
    auto job = [self] { return self->flushNow(); };
    co_await self->chain_.run(std::move(job));
  } catch (...) {
    // Whatever could not be sent stays queued for the next flush.
  }
}

QCoro::Task<void> DefaultRemoteObservabilitySink::clearPending() {
  auto self = shared_from_this();
  try {
    auto job = [self] { return self->clearNow(); };
    co_await self->chain_.run(std::move(job));
  } catch (...) {
    // A vault that cannot delete now is cleared by the next record without
    // consent.
  }
}

// Anything but a clear yes is a no: a missing reader or a failed read also answers false.
QCoro::Task<bool> DefaultRemoteObservabilitySink::hasConsent() {
  auto self = shared_from_this();
  if (!self->deps_.readConsent) co_return false;
  try {
    co_return co_await self->deps_.readConsent();
  } catch (...) {
    co_return false;
  }
}

// True means the event was stored, not that it was sent: sendQueue() absorbs a failed send. An
// error while building, loading or storing gives false.
QCoro::Task<bool> DefaultRemoteObservabilitySink::recordNow(
    ClientObservabilityFailureClass failureClass, ClientObservabilityEventKind kind,
    ClientObservabilityPhase phase) {
  auto self = shared_from_this();
  const bool consented = co_await self->hasConsent();
  // Withdrawn consent also covers events stored earlier, so they are deleted here; a failed delete
  // is ignored and tried again by the next record.
  if (!consented) {
    try {
      co_await self->clearNow();
    } catch (...) {
    }
    co_return false;
  }
  try {
    ClientObservabilityEvent made;
    made.eventId = self->deps_.newEventId();
    made.eventKind = kind;
    made.occurredAt = self->deps_.scheduler->nowUtc();
    made.phase = phase;
    made.failureClass = failureClass;
    // The queued event is the one its own validation reads back.
    ClientObservabilityEvent event = ClientObservabilityEvent::fromJson(made.toJson());
    std::vector<ClientObservabilityEvent> queue = co_await self->loadQueue();
    queue.push_back(std::move(event));
    // The oldest events are at the front, so they go first: one event over the limit removes
    // exactly one.
    if (queue.size() > kObservabilityQueueLimit) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(
                                                     queue.size() - kObservabilityQueueLimit));
    }
    // Stored before sending, so the new event survives if the app ends during the send.
    co_await self->persistQueue(queue);
    // Consent was just read and the queue just loaded: send it as it stands.
    co_await self->sendQueue(std::move(queue));
  } catch (...) {
    co_return false;
  }
  co_return true;
}

QCoro::Task<void> DefaultRemoteObservabilitySink::flushNow() {
  auto self = shared_from_this();
  co_await self->flushQueue();
}

QCoro::Task<void> DefaultRemoteObservabilitySink::clearNow() {
  auto self = shared_from_this();
  co_await self->deps_.vault->deleteKey(QString::fromLatin1(kObservabilityQueueKey));
}

// Returns the events still worth sending, in stored order. Stale and repeated ones are only left
// out of the result; the vault keeps them until the caller stores the queue again.
QCoro::Task<std::vector<ClientObservabilityEvent>> DefaultRemoteObservabilitySink::loadQueue() {
  auto self = shared_from_this();
  const QString key = QString::fromLatin1(kObservabilityQueueKey);
  const std::optional<QString> stored = co_await self->deps_.vault->read(key);
  if (!stored) co_return std::vector<ClientObservabilityEvent>{};
  std::optional<std::vector<ClientObservabilityEvent>> events = decodeObservabilityQueue(*stored);
  if (!events) {
    // A queue that cannot be trusted is dropped whole.
    co_await self->deps_.vault->deleteKey(key);
    co_return std::vector<ClientObservabilityEvent>{};
  }
  const UtcMicros oldest = self->deps_.scheduler->nowUtc() - kObservabilityEventMaxAge;
  std::set<QString> seen;
  std::vector<ClientObservabilityEvent> kept;
  for (auto& e : *events) {
    // Strictly older than the limit is dropped; an event exactly at the limit stays.
    if (e.occurredAt < oldest) continue;
    // insert() reports false for an id seen before, so the first copy of an event wins.
    if (!seen.insert(e.eventId).second) continue;
    kept.push_back(std::move(e));
  }
  co_return kept;
}

QCoro::Task<void> DefaultRemoteObservabilitySink::persistQueue(
    std::vector<ClientObservabilityEvent> events) {
  auto self = shared_from_this();
  const QString key = QString::fromLatin1(kObservabilityQueueKey);
  // An empty queue is stored as no key at all, which loadQueue() reads back as empty.
  if (events.empty()) {
    co_await self->deps_.vault->deleteKey(key);
    co_return;
  }
  Json array = Json::array();
  for (const auto& e : events) array.push_back(e.toJson());
  co_await self->deps_.vault->write(key, QString::fromStdString(array.dump()));
}

// Consent is read again at each flush, since it may have been withdrawn after the events were
// queued. Unlike in recordNow(), an error from the delete goes up to flush(), which absorbs it.
QCoro::Task<void> DefaultRemoteObservabilitySink::flushQueue() {
  auto self = shared_from_this();
  const bool consented = co_await self->hasConsent();
  if (!consented) {
    co_await self->clearNow();
    co_return;
  }
  std::vector<ClientObservabilityEvent> queue = co_await self->loadQueue();
  co_await self->sendQueue(std::move(queue));
}

// Takes the queue as already loaded and with consent already checked; both callers do that first.
// However it ends, the vault is left holding just what is still unsent, unless the vault itself
// fails.
QCoro::Task<void> DefaultRemoteObservabilitySink::sendQueue(
    std::vector<ClientObservabilityEvent> queue) {
  auto self = shared_from_this();
  if (queue.empty()) {
    co_await self->clearNow();
    co_return;
  }
  std::optional<QString> token;
  if (self->deps_.authenticatedAccessToken) {
    try {
      token = co_await self->deps_.authenticatedAccessToken();
    } catch (...) {
      // A failed token lookup is treated like having no session: the events wait.
      token.reset();
    }
  }
  if (!token || token->trimmed().isEmpty()) {
    // Kept, without the stale or repeated events, until a session exists.
    co_await self->persistQueue(std::move(queue));
    co_return;
  }
  std::size_t sent = 0;
  // Sends in order and stops at the first failure, so the order is kept for the next try. With
  // five events and a failure on the third, sent is 2, the first two are erased and three are
  // stored again.
  for (; sent < queue.size(); ++sent) {
    try {
      co_await self->deps_.send(*token, queue[sent]);
    } catch (...) {
      break;
    }
  }
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(sent));
  // When everything was sent the queue is empty here, and storing it deletes the key.
  co_await self->persistQueue(std::move(queue));
}

namespace {

QCoro::Task<void> sendEvent(ProviderContainer* container, std::shared_ptr<bool> alive,
                            QString token, ClientObservabilityEvent event) {
  // Checked before the container is touched, as the raw pointer may no longer be valid after
  // disposal. Throwing makes sendQueue() stop and keep the event.
  if (!*alive) throw StateError(QStringLiteral("The sink was disposed"));
  auto transport = container->read(clientObservabilityTransportProvider);
  co_await transport->sendClientObservabilityEvent(std::move(token), std::move(event));
}

// The stored session, refreshed (and stored again) when it needs it; none
// without one, when its refresh token ran out, or on any failure.
QCoro::Task<std::optional<QString>> storedSessionToken(ProviderContainer* container,
                                                       std::shared_ptr<bool> alive) {
  if (!*alive) co_return std::nullopt;
  try {
    auto repository = container->read(session::sessionRepositoryProvider);
    std::optional<session::SessionRecord> record = co_await repository->restore();
    // An expired refresh token cannot be renewed, so this counts as no session and no request is
    // made.
    if (!record || repository->refreshExpired(*record)) co_return std::nullopt;
    if (repository->refreshNeeded(*record)) {
      auto reply = co_await repository->refresh();
      // The refreshed session is stored before its token is used, so the next restore() finds the
      // new tokens and not the replaced ones.
      record = co_await repository->persistRefreshedSession(std::move(reply));
    }
    const QString token = record->accessToken().trimmed();
    if (token.isEmpty()) co_return std::nullopt;
    co_return token;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace

// May throw when the settings cannot be read; hasConsent() turns that into a no.
QCoro::Task<bool> readDiagnosticsConsent(ProviderContainer* container,
                                         std::shared_ptr<bool> alive) {
  if (!*alive) co_return false;
  auto settings = container->read(settings::settingsRepositoryProvider);
  co_return co_await settings->readDiagnosticsConsent();
}

// Hands out the control plane client under a provider of its own, so the transport for diagnostics
// can be overridden without replacing the client everywhere.
const Provider<std::shared_ptr<network::ControlPlaneClient>> clientObservabilityTransportProvider{
    "clientObservabilityTransportProvider",
    [](Ref ref) { return ref.watch(network::controlPlaneClientProvider); }};

const Provider<std::shared_ptr<RemoteObservabilitySink>> remoteObservabilitySinkProvider{
    "remoteObservabilitySinkProvider", [](Ref ref) -> std::shared_ptr<RemoteObservabilitySink> {
      // The callbacks below can run after this provider is disposed, so each takes the shared flag
      // along with the raw container pointer and checks the flag first.
      ProviderContainer* container = &ref.container();
      auto alive = std::make_shared<bool>(true);
      ref.onDispose([alive] { *alive = false; });
      DefaultRemoteObservabilitySink::Dependencies deps;
      deps.send = [container, alive](QString token, ClientObservabilityEvent event) {
        return sendEvent(container, alive, std::move(token), std::move(event));
      };
      // The token comes from the stored session, looked up at each send, so the sink holds no
      // token between sends.
      deps.authenticatedAccessToken = [container, alive] {
        return storedSessionToken(container, alive);
      };
      deps.readConsent = [container, alive] { return readDiagnosticsConsent(container, alive); };
      deps.vault = ref.read(secure_storage::secureVaultProvider);
      deps.scheduler = ref.read(clockProvider);
      return std::make_shared<DefaultRemoteObservabilitySink>(std::move(deps));
    }};

}  // namespace qm::client::diagnostics
