// The account's reads: the account snapshot (one read in flight per access
// token), the devices and their release, the referral.
#include "client/app/core/network/control_plane_client.hpp"

#include "client/app/core/network/control_plane_calls.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/core/async.hpp"

namespace qm::client::network {

QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::readMe(QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/me"), accessToken);
  options.headers = commerceHeaders();
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<ClientMeSnapshot>(*this, std::move(options));
}

// Runs one shared read and removes its own entry from meRequests_ on success and on failure alike,
// so the next fetchMe after it ends asks the server again.
QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::meFlight(QString accessToken,
                                                               std::uint64_t serial) {
  const std::weak_ptr<const int> life = life_;
  const auto forget = [this, &life, &accessToken, serial] {
    // The client may have been destroyed during the wait; the map would then be freed memory, so
    // this check comes before any member is touched.
    if (life.expired()) return;
    const auto it = meRequests_.find(accessToken);
    // The serial keeps a flight from erasing an entry that a newer flight stored under the same
    // token.
    if (it != meRequests_.end() && it->second.first == serial) meRequests_.erase(it);
  };
  std::exception_ptr error;
  try {
    ClientMeSnapshot snapshot = co_await readMe(accessToken);
    forget();
    co_return snapshot;
  } catch (...) {
    error = std::current_exception();
  }
  forget();
  std::rethrow_exception(error);
}

QCoro::Task<ClientMeSnapshot> HttpControlPlaneClient::fetchMe(QString accessToken) {
  if (const auto it = meRequests_.find(accessToken); it != meRequests_.end()) {
    // Copied out of the map because the flight erases its entry when it ends, while this caller
    // may still be waiting on the result.
    const SharedResult<ClientMeSnapshot> inFlight = it->second.second;
    co_return co_await inFlight.get();
  }
  const std::uint64_t serial = ++meSerial_;
  const auto result = SharedResult<ClientMeSnapshot>::fromTask(meFlight(accessToken, serial));
  // A flight that ended before fromTask returned has already run its forget() and found nothing to
  // erase. Storing it now would leave an entry nobody removes, and later calls would keep getting
  // that old snapshot.
  if (!result.isCompleted())
    meRequests_.insert_or_assign(accessToken, std::make_pair(serial, result));
  co_return co_await result.get();
}

QCoro::Task<subscription::DevicesSnapshot> HttpControlPlaneClient::fetchDevices(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/devices"), accessToken);
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::DevicesSnapshot>(*this, std::move(options));
}

QCoro::Task<subscription::DeviceReleaseResult> HttpControlPlaneClient::releaseDevice(
    QString accessToken, QString deviceRef, QString idempotencyKey) {
  // Unlike the reads, this call does not switch on retries; the caller supplies the key that
  // identifies the release.
  RequestOptions options = request("POST", QStringLiteral("/client/devices/release"), accessToken);
  Json body = Json::object();
  body["device_ref"] = utf8(deviceRef);
  body["idempotency_key"] = utf8(idempotencyKey);
  options.body = std::move(body);
  co_return co_await sendForRecord<subscription::DeviceReleaseResult>(*this, std::move(options));
}

QCoro::Task<subscription::ClientReferral> HttpControlPlaneClient::fetchReferral(
    QString accessToken) {
  RequestOptions options = request("GET", QStringLiteral("/client/referral"), accessToken);
  options.retryTransientFailures = true;
  co_return co_await sendForRecord<subscription::ClientReferral>(*this, std::move(options));
}

}  // namespace qm::client::network
