// The pending e-mail trial: the request that mails the link, the pending
// record kept in the vault meanwhile, and its redemption. Its operations run
// one at a time, in call order.

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/data/session_repository_impl.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

using namespace repository_detail;

namespace {

// Used twice: it sets a new record's expiry and caps the expiry that a stored record may claim.
constexpr auto kEmailTrialLifetime = std::chrono::seconds{900};

}  // namespace

// Returns the record only if it belongs to this device, is complete and has not expired; a stored
// record that fails a check is deleted on the way. Callers may therefore read "verifier",
// "idempotencyKey" and "expiresAt" without testing for them again.
QCoro::Task<std::optional<Json>> SessionRepository::Impl::readPendingEmailTrial(QString deviceId) {
  auto self = shared_from_this();
  auto vault = self->vault;
  const auto text = co_await vault->read(key(kEmailTrialPendingKey));
  if (!text) co_return std::nullopt;
  // Parsing without exceptions turns damaged text into a value that is not an object, so it is
  // dropped like any other invalid record.
  Json object = Json::parse(text->toStdString(), nullptr, false);
  bool valid = object.is_object() && stringMember(object, "deviceId") == deviceId;
  if (valid) {
    const auto verifier = stringMember(object, "verifier");
    const auto expiresText = stringMember(object, "expiresAt");
    const auto expiresAt = expiresText ? parseStoredInstant(*expiresText) : std::nullopt;
    const UtcInstant now = self->clock->nowUtc();
    // The upper bound catches a clock that was set back: a record written at 12:00 expires at
    // 12:15, but read at 11:00 it may reach 11:15 at most, so it is dropped instead of living over
    // an hour longer.
    valid = verifier && isVerifier(*verifier) && stringMember(object, "idempotencyKey") &&
            expiresAt && *expiresAt > now && *expiresAt <= now + kEmailTrialLifetime;
  }
  if (valid) co_return object;
  co_await vault->deleteKey(key(kEmailTrialPendingKey));
  co_return std::nullopt;
}

QCoro::Task<void> SessionRepository::Impl::requestTrialEmail(QString email) {
  auto self = shared_from_this();
  auto vault = self->vault;
  // Taken before the first suspension, so a session change during the waits below is noticed
  // against the state at the call.
  const auto g = self->owner->generation;
  const auto info = co_await self->buildDeviceInfo();
  self->assertCurrent(g);
  const QString deviceId = info.deviceId.value_or(QString());
  const QString digest = computeCodeChallenge(email.trimmed().toLower());
  // Read before readPendingEmailTrial, which may delete the entry; the exact text is needed to put
  // it back after a failure.
  const auto previousText = co_await vault->read(key(kEmailTrialPendingKey));
  const auto previous = co_await self->readPendingEmailTrial(deviceId);
  // Asking again for the same address keeps the verifier and the idempotency key, so the new
  // request carries the same challenge. Another address gets fresh ones.
  const bool reuse = previous && stringMember(*previous, "emailDigest") == digest;
  const QString verifier = reuse ? *stringMember(*previous, "verifier") : generatePkceVerifier();
  const QString idempotencyKey =
      reuse ? *stringMember(*previous, "idempotencyKey") : generatePkceVerifier();
  bool confirmed = false;
  if (reuse) {
    const auto it = previous->find("confirmed");
    // Only an explicit false counts as unconfirmed; a record with no such member, or one of
    // another type, is taken as confirmed.
    confirmed = !(it != previous->end() && it->is_boolean() && !it->get<bool>());
  }
  Json record = Json::object();
  record["deviceId"] = utf8(deviceId);
  record["emailDigest"] = utf8(digest);
  record["verifier"] = utf8(verifier);
  record["idempotencyKey"] = utf8(idempotencyKey);
  record["expiresAt"] = utf8(storedInstantText(self->clock->nowUtc() + kEmailTrialLifetime));
  record["confirmed"] = confirmed;
  // Stored before the request goes out, so the verifier is already in the vault if the process
  // ends while the mail is on its way. The expiry starts anew even for a reused record.
  co_await vault->write(key(kEmailTrialPendingKey), storedJson(record));

  std::exception_ptr failure;
  try {
    auto call = self->backend->requestTrialEmail(computeCodeChallenge(verifier), info, email);
    co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
    record["confirmed"] = true;
    co_await vault->write(key(kEmailTrialPendingKey), storedJson(record));
  } catch (...) {
    // The failure is kept for later because a coroutine cannot co_await inside a catch handler,
    // and the clean-up below has to.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // What was pending before this request stays as it was.
  if (previous && previousText) {
    co_await vault->write(key(kEmailTrialPendingKey), *previousText);
  } else {
    co_await vault->deleteKey(key(kEmailTrialPendingKey));
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<UtcInstant>> SessionRepository::Impl::pendingEmailTrialExpiresAt() {
  auto self = shared_from_this();
  const auto info = co_await self->buildDeviceInfo();
  const auto pending = co_await self->readPendingEmailTrial(info.deviceId.value_or(QString()));
  if (!pending) co_return std::nullopt;
  const auto it = pending->find("confirmed");
  // A request whose answer has not been recorded is not reported as pending.
  if (it != pending->end() && it->is_boolean() && !it->get<bool>()) co_return std::nullopt;
  co_return parseStoredInstant(*stringMember(*pending, "expiresAt"));
}

// Does not look at "confirmed", so a token can be redeemed even if the answer to its request was
// never recorded.
QCoro::Task<SessionRecord> SessionRepository::Impl::activateEmailTrial(QString token) {
  auto self = shared_from_this();
  const auto g = self->owner->generation;
  const auto info = co_await self->buildDeviceInfo();
  self->assertCurrent(g);
  const auto pending = co_await self->readPendingEmailTrial(info.deviceId.value_or(QString()));
  if (!pending) throw EmailTrialPendingMissingException();
  auto call = self->backend->activateEmailTrial(*stringMember(*pending, "verifier"), info,
                                                *stringMember(*pending, "idempotencyKey"), token);
  const QString code = co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
  const std::optional<QString> noReplacement;
  // The backend trades the token for an activation code, which then takes the ordinary activation
  // path with the same device id.
  const SessionRecord record = co_await self->activate(code, info.deviceId, noReplacement);
  // Deleted only once the session is stored. If an earlier step throws, the record stays with its
  // verifier and idempotency key, and another try can use them until it expires.
  co_await self->vault->deleteKey(key(kEmailTrialPendingKey));
  co_return record;
}

QCoro::Task<void> SessionRepository::requestTrialEmail(QString email) {
  auto impl = impl_;
  // The job holds its own copies of impl and the argument, since it may have to wait for earlier
  // jobs before it runs.
  auto job = [impl, email = std::move(email)]() { return impl->requestTrialEmail(email); };
  return owner_->emailTrialTail.run(std::move(job));
}

QCoro::Task<std::optional<UtcInstant>> SessionRepository::pendingEmailTrialExpiresAt() {
  auto impl = impl_;
  auto job = [impl]() { return impl->pendingEmailTrialExpiresAt(); };
  return owner_->emailTrialTail.run(std::move(job));
}

QCoro::Task<SessionRecord> SessionRepository::activateEmailTrial(QString token) {
  auto impl = impl_;
  auto job = [impl, token = std::move(token)]() { return impl->activateEmailTrial(token); };
  return owner_->emailTrialTail.run(std::move(job));
}

}  // namespace qm::client::session
