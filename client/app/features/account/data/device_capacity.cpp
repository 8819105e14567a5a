/*
 * Runs device and place requests on behalf of the session that began them. Beginning an action
 * records a fresh key, the session and device ids and the principal generation; the steps that
 * follow compare this record with the present state before and after they suspend, and cancel on a
 * difference. List reads repair one rejected token, while quotes, releases and purchases send a
 * single call. Releases and purchases take their action from the caller, so a retry can repeat its
 * key. The providers at the end connect this to the session controller and repository.
 */
#include "client/app/features/account/data/device_capacity.hpp"

#include <QUuid>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/errors.hpp"

namespace qm::client::account {

namespace {

// Rethrowing is the way to look at the type inside an exception_ptr. The pointer must not be null,
// which holds for the one caller, where a catch block has just filled it.
bool isUnauthorized(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const network::ControlPlaneException& e) {
    return e.statusCode() == 401;
  } catch (...) {
    return false;
  }
}

// Tasks are made in a statement of their own and awaited in the next: a
// failure thrown out of a co_await whose full expression still holds
// temporaries (the call's arguments) is mishandled by the compiler.

// A call made with the action's token; on a 401, one access refresh and one
// more call with the new token, whose failure reaches the caller.
template <typename T, typename Call>
QCoro::Task<T> withOneRepair(const DeviceCapacitySession& session, DeviceCapacityAction action,
                             Call call) {
  // `session` is a reference used across several awaits, so the caller must keep the object alive
  // until this task ends; load and packages do so with a local shared_ptr. A failure to get this
  // first token lies outside the try and is not repaired.
  auto resolving = session.accessToken(action);
  const QString token = co_await std::move(resolving);
  std::exception_ptr first;
  try {
    auto reply = call(token);
    co_return co_await std::move(reply);
  } catch (...) {
    // Saved for later because C++ does not allow co_await inside a catch handler, and the repair
    // has to await.
    first = std::current_exception();
  }
  if (!isUnauthorized(first)) std::rethrow_exception(first);
  auto promotion = session.promote(action);
  co_await std::move(promotion);
  auto renewing = session.accessToken(action);
  auto reply = call(co_await std::move(renewing));
  co_return co_await std::move(reply);
}

}  // namespace

// The functions are called without a check for empty ones, so `current`, `resolve`, `generation`
// and `refreshAccess` must be set.
DeviceCapacitySession::DeviceCapacitySession(Functions functions) : f_(std::move(functions)) {}

DeviceCapacityAction DeviceCapacitySession::beginAction() const {
  const auto state = f_.current();
  if (!state || !state->isAuthenticated() || !state->sessionId || !state->clientDeviceId) {
    throw session::SessionExpiredException(QStringLiteral("No signed-in capacity session"));
  }
  // The random key identifies this one attempt. Ids and generation are read without a suspension
  // in between, so they describe the same moment.
  return DeviceCapacityAction{QUuid::createUuid().toString(QUuid::WithoutBraces), *state->sessionId,
                              *state->clientDeviceId, f_.generation()};
}

// The generation comes first: if it moved on, the action is cancelled even when both ids still
// match. A missing id also counts as different, because an empty optional does not equal a value.
void DeviceCapacitySession::checkCurrent(const DeviceCapacityAction& action) const {
  if (f_.generation() != action.generation) throw session::SessionOperationCancelled();
  const auto state = f_.current();
  if (!state || !state->isAuthenticated() || state->sessionId != action.sessionId ||
      state->clientDeviceId != action.clientDeviceId) {
    throw session::SessionOperationCancelled();
  }
}

QCoro::Task<QString> DeviceCapacitySession::accessToken(DeviceCapacityAction action) const {
  checkCurrent(action);
  auto resolving = f_.resolve();
  const auto resolved = co_await std::move(resolving);
  // Resolving may suspend for a refresh, and the account can change meanwhile. Without this second
  // check a token of the new session could be used for the old action.
  checkCurrent(action);
  // A session that is still the same but yields no token is reported as expired, unlike a changed
  // one, which is cancelled.
  if (!resolved || !resolved->accessToken || resolved->accessToken->isEmpty()) {
    throw session::SessionExpiredException(QStringLiteral("No access token"));
  }
  co_return QString(*resolved->accessToken);
}

// Refreshes access for an action that must still be current on both sides of the await. It returns
// no token; withOneRepair asks for the new one separately.
QCoro::Task<void> DeviceCapacitySession::promote(DeviceCapacityAction action) const {
  checkCurrent(action);
  auto refresh = f_.refreshAccess();
  co_await std::move(refresh);
  checkCurrent(action);
}

DevicesRepository::DevicesRepository(std::shared_ptr<network::ControlPlaneClient> client,
                                     std::shared_ptr<const DeviceCapacitySession> session)
    : client_(std::move(client)), session_(std::move(session)) {}

QCoro::Task<DevicesSnapshot> DevicesRepository::load() const {
  // The members are copied into the frame before the first suspension. Nothing after that touches
  // `this`, so the repository may go away while the request is pending.
  auto client = client_;
  auto session = session_;
  const DeviceCapacityAction action = session->beginAction();
  auto call = withOneRepair<DevicesSnapshot>(
      *session, action, [client](QString token) { return client->fetchDevices(token); });
  DevicesSnapshot reply = co_await std::move(call);
  // Drops a list that arrives after the session changed, so one account's devices are not returned
  // to another.
  session->checkCurrent(action);
  co_return reply;
}

// The key is made here and not in release, so the caller can keep the action and send the same key
// again after a failure.
DeviceReleaseAction DevicesRepository::beginRelease(const QString& deviceRef) const {
  return DeviceReleaseAction{deviceRef, session_->beginAction()};
}

// Makes one call without the 401 repair; the caller decides whether to repeat it with the same
// action.
QCoro::Task<DeviceReleaseResult> DevicesRepository::release(DeviceReleaseAction action) const {
  auto client = client_;
  auto session = session_;
  auto resolving = session->accessToken(action.capacityAction);
  const QString token = co_await std::move(resolving);
  auto call = client->releaseDevice(token, action.deviceRef, action.capacityAction.id);
  const DeviceReleaseResult reply = co_await std::move(call);
  session->checkCurrent(action.capacityAction);
  // This device's admission is evaluated again once a place came free.
  if (reply.released) {
    // A failure of this refresh reaches the caller although the device was released, whereas
    // purchase logs such a failure and returns its reply.
    auto promotion = session->promote(action.capacityAction);
    co_await std::move(promotion);
  }
  co_return reply;
}

// Sends no request to claim a place: the access refresh does the work, under a new action that
// ties it to the current session.
QCoro::Task<void> DevicesRepository::claimFreePlace() const {
  auto session = session_;
  auto promotion = session->promote(session->beginAction());
  co_await std::move(promotion);
}

DeviceAddonRepository::DeviceAddonRepository(std::shared_ptr<network::ControlPlaneClient> client,
                                             std::shared_ptr<const DeviceCapacitySession> session,
                                             Log log)
    : client_(std::move(client)), session_(std::move(session)), log_(std::move(log)) {
  if (!log_) log_ = [](const QString& line) { bootstrap::diagLog(line); };
}

QCoro::Task<QList<DeviceAddonPackage>> DeviceAddonRepository::packages() const {
  auto client = client_;
  auto session = session_;
  const DeviceCapacityAction action = session->beginAction();
  auto call = withOneRepair<QList<DeviceAddonPackage>>(*session, action, [client](QString token) {
    return client->fetchDeviceAddonPackages(token);
  });
  QList<DeviceAddonPackage> reply = co_await std::move(call);
  session->checkCurrent(action);
  co_return reply;
}

// Begins an action for the session checks alone; its key is not sent with the quote. A 401 goes
// straight to the caller.
QCoro::Task<DeviceAddonQuote> DeviceAddonRepository::quote(QString currencyCode,
                                                           QString packageCode) const {
  auto client = client_;
  auto session = session_;
  const DeviceCapacityAction action = session->beginAction();
  auto resolving = session->accessToken(action);
  const QString token = co_await std::move(resolving);
  auto call = client->quoteDeviceAddon(token, currencyCode, packageCode);
  DeviceAddonQuote reply = co_await std::move(call);
  session->checkCurrent(action);
  co_return reply;
}

DeviceAddonPurchaseAction DeviceAddonRepository::beginPurchase(const QString& currencyCode,
                                                               const QString& packageCode) const {
  return DeviceAddonPurchaseAction{packageCode, currencyCode, session_->beginAction()};
}

QCoro::Task<DeviceAddonPurchaseResult> DeviceAddonRepository::purchase(
    DeviceAddonPurchaseAction action) const {
  auto client = client_;
  auto session = session_;
  auto log = log_;
  auto resolving = session->accessToken(action.capacityAction);
  const QString token = co_await std::move(resolving);
  // The action's id travels with the request, so a repeated purchase carries the key of the first
  // attempt.
  auto call = client->purchaseDeviceAddon(token, action.currencyCode, action.capacityAction.id,
                                          action.packageCode);
  const DeviceAddonPurchaseResult reply = co_await std::move(call);
  session->checkCurrent(action.capacityAction);
  // Nothing was bought, so admission cannot have changed and the access refresh is skipped.
  if (!reply.purchased) co_return reply;
  // Holds the failure of the refresh. The task inside the try has the same name but its scope ends
  // there, so the catch block assigns this outer variable.
  std::exception_ptr promotion;
  try {
    auto promotion = session->promote(action.capacityAction);
    co_await std::move(promotion);
  } catch (...) {
    promotion = std::current_exception();
  }
  if (promotion) {
    // A changed session still cancels; otherwise the purchase stands.
    session->checkCurrent(action.capacityAction);
    log(QStringLiteral("[DEVICE-ADDON] Purchase confirmed; admission refresh pending: ") +
        errorTypeName(promotion));
  }
  co_return reply;
}

// ---- Providers ----------------------------------------------------------------

namespace {

// hasValue comes first because valueOrNull is dereferenced right after it.
bool isSignedIn(const AsyncValue<session::SessionState>& state) {
  return state.hasValue() && state.valueOrNull()->isAuthenticated();
}

}  // namespace

const Provider<std::shared_ptr<const DeviceCapacitySession>> deviceCapacitySessionProvider{
    "deviceCapacitySessionProvider", [](Ref ref) -> std::shared_ptr<const DeviceCapacitySession> {
      auto controller = ref.watch(session::sessionControllerNotifierProvider);
      auto repository = ref.watch(session::sessionRepositoryProvider);
      // The functions keep this raw pointer, so they must not be called after the container is
      // gone.
      ProviderContainer* container = &ref.container();
      DeviceCapacitySession::Functions f;
      // Reads the state anew at each call. A copy taken when the provider was built would make
      // checkCurrent compare against an outdated session.
      f.current = [container]() -> std::optional<session::SessionState> {
        const auto state = container->read(session::sessionControllerProvider);
        if (const session::SessionState* s = state.valueOrNull()) return *s;
        return std::nullopt;
      };
      f.resolve = [controller] { return controller->currentOrRefreshingSession(); };
      f.generation = [repository] { return repository->principalGeneration(); };
      f.refreshAccess = [controller] { return controller->refreshAccess(); };
      return std::make_shared<const DeviceCapacitySession>(std::move(f));
    }};

const Provider<std::shared_ptr<DevicesRepository>> devicesRepositoryProvider{
    "devicesRepositoryProvider", [](Ref ref) {
      return std::make_shared<DevicesRepository>(ref.watch(network::controlPlaneClientProvider),
                                                 ref.watch(deviceCapacitySessionProvider));
    }};

const Provider<std::shared_ptr<DeviceAddonRepository>> deviceAddonRepositoryProvider{
    "deviceAddonRepositoryProvider", [](Ref ref) {
      return std::make_shared<DeviceAddonRepository>(ref.watch(network::controlPlaneClientProvider),
                                                     ref.watch(deviceCapacitySessionProvider));
    }};

const AsyncProvider<std::optional<DevicesSnapshot>> devicesProvider{
    "devicesProvider", [](Ref ref) -> QCoro::Task<std::optional<DevicesSnapshot>> {
      // Signed out gives no snapshot at all, which differs from a loaded one without devices.
      // Watching the controller runs this again when the session state changes.
      if (!isSignedIn(ref.watch(session::sessionControllerProvider))) co_return std::nullopt;
      auto repository = ref.read(devicesRepositoryProvider);
      auto load = repository->load();
      co_return co_await std::move(load);
    }};

const AsyncProvider<QList<DeviceAddonPackage>> deviceAddonPackagesProvider{
    "deviceAddonPackagesProvider", [](Ref ref) -> QCoro::Task<QList<DeviceAddonPackage>> {
      // Signed out gives an empty list, the same value as a backend that offers no packages, and
      // sends no request.
      if (!isSignedIn(ref.watch(session::sessionControllerProvider))) co_return {};
      auto repository = ref.read(deviceAddonRepositoryProvider);
      auto packages = repository->packages();
      co_return co_await std::move(packages);
    }};

}  // namespace qm::client::account
