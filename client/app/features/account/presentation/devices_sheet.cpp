/*
 * Shows the devices sheet and ties together the model that runs its actions, the object that QML
 * reads and the providers that feed the model. Provider values go into the model, whose listener
 * makes the object emit changed. Calls from QML go the other way, through the object to tasks of
 * the model, and a confirmation waits in ask until answerDialog brings the reply. showDevicesSheet
 * sets the order: object, model, subscriptions, presentation, then the subscriptions are closed
 * before the object.
 */
#include "client/app/features/account/presentation/devices_sheet.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QVariantMap>

#include "client/app/core/network/plan_catalog.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/canonical_subscription_snapshot.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/provider.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::account {
namespace {

QLocale localeOf(bool russian) {
  return QLocale(russian ? QLocale::Russian : QLocale::English);
}

// A fresh device list: the provider made again, and its new value.
QCoro::Task<std::optional<DevicesSnapshot>> reloadDevicesIn(ProviderContainer* container) {
  // Without this the future could complete with the list that is already loaded.
  container->invalidate(devicesProvider);
  co_return co_await container->future(devicesProvider);
}

}  // namespace

QString deviceIconName(const Device& device) {
  // Trimmed and upper-cased first, so " iPad " matches IPAD; an empty or unlisted class ends at
  // devicesOther.
  const QString kind = device.deviceClass.trimmed().toUpper();
  if (kind == u"ANDROID" || kind == u"IOS" || kind == u"IPADOS" || kind == u"IPHONE" ||
      kind == u"IPAD") {
    return QStringLiteral("phone");
  }
  if (kind == u"WINDOWS") return QStringLiteral("desktop");
  if (kind == u"MACOS" || kind == u"MAC") return QStringLiteral("laptop");
  if (kind == u"LINUX") return QStringLiteral("computer");
  if (kind == u"ROUTER" || kind == u"TV") return QStringLiteral("router");
  return QStringLiteral("devicesOther");
}

DevicesSheetObject::DevicesSheetObject(bool deviceLimitMode, bool russian, bool canChangePlan,
                                       std::function<UtcMicros()> now, QObject* parent)
    : QObject(parent),
      deviceLimitMode_(deviceLimitMode),
      russian_(russian),
      canChangePlan_(canChangePlan),
      now_(std::move(now)) {}

// Closing here answers a dialog that is still open with no, so no coroutine is left waiting in ask
// for an object that is gone.
DevicesSheetObject::~DevicesSheetObject() {
  close();
}

QString DevicesSheetObject::text(const char16_t* en, const char16_t* ru) const {
  return QString::fromUtf16(russian_ ? ru : en);
}

DevicesSheetOperations DevicesSheetObject::withDialogs(DevicesSheetOperations operations) {
  // The lambdas hold a QPointer instead of this because the model keeps them and may outlive the
  // object. A confirmation asked for after that gets an empty body, and ask answers no.
  QPointer<DevicesSheetObject> self = this;
  operations.confirmRelease = [self](QStringList otherApps) {
    QString body;
    if (self && !otherApps.isEmpty()) {
      body = self->text(u"These apps on the device will stop working: ",
                        u"На том устройстве перестанут работать: ") +
             otherApps.join(QStringLiteral(", ")) + QStringLiteral(".");
    } else if (self) {
      body = self->text(u"You’ll need to sign in again on that device.",
                        u"На том устройстве придётся войти заново.");
    }
    return ask(self, QStringLiteral("release"), body);
  };
  operations.confirmAddon = [self](QString price) {
    const QString body =
        self ? price + self->text(u" until your plan renews. Paid from your balance.",
                                  u" до конца подписки. Спишем с баланса.")
             : QString();
    return ask(self, QStringLiteral("addon"), body);
  };
  return operations;
}

// The model must not be null here, though the getters allow for none, since they can be read
// before this call. The listener captures this unguarded, so the model must not call it after the
// object is gone; close shuts the model down before that, from the destructor at the latest.
void DevicesSheetObject::setModel(std::shared_ptr<DevicesSheetModel> model) {
  model_ = std::move(model);
  model_->setListener([this] { emit changed(); });
  emit changed();
}

void DevicesSheetObject::setLoading(bool loading) {
  // The session and device listeners both report through here, often with the same value, so an
  // unchanged flag emits nothing.
  if (loading_ == loading) return;
  loading_ = loading;
  emit changed();
}

bool DevicesSheetObject::busy() const {
  return model_ && model_->busy();
}

bool DevicesSheetObject::hasSnapshot() const {
  return model_ && model_->devices().has_value();
}

QString DevicesSheetObject::message() const {
  return model_ ? model_->message().value_or(QString()) : QString();
}

QString DevicesSheetObject::countLabel() const {
  if (!hasSnapshot()) return {};
  const DevicesSnapshot& snapshot = *model_->devices();
  // A missing or non-positive limit gives no label; 2 occupied places with a limit of 5 give "2 of
  // 5".
  if (!snapshot.deviceLimit || *snapshot.deviceLimit <= 0) return {};
  return QString::number(snapshot.occupied) + text(u" of ", u" из ") +
         QString::number(*snapshot.deviceLimit);
}

// Needs no snapshot, unlike showConnectHere. The two ask hasPlace for opposite answers, so they do
// not show together.
bool DevicesSheetObject::showHint() const {
  return deviceLimitMode_ && model_ && !model_->hasPlace();
}

bool DevicesSheetObject::showConnectHere() const {
  return deviceLimitMode_ && hasSnapshot() && model_->hasPlace();
}

QVariantList DevicesSheetObject::devices() const {
  QVariantList out;
  if (!hasSnapshot()) return out;
  const QLocale locale = localeOf(russian_);
  // One reading serves the whole list, so the subtitles are all measured against the same moment.
  const UtcMicros now = now_();
  const std::optional<QString>& releasing = model_->releasingDeviceRef();
  for (const Device& device : model_->devices()->devices) {
    QVariantMap row;
    row[QStringLiteral("ref")] = device.deviceRef;
    row[QStringLiteral("name")] = deviceDisplayName(russian_, device);
    row[QStringLiteral("subtitle")] = deviceSubtitle(russian_, locale, device, now);
    row[QStringLiteral("icon")] = deviceIconName(device);
    row[QStringLiteral("current")] = device.isCurrent;
    row[QStringLiteral("canRelease")] = device.canRelease;
    // Marks the row whose ref the model is releasing, while releaseEnabled turns false on every
    // row as long as the model is busy.
    row[QStringLiteral("releasing")] = releasing && *releasing == device.deviceRef;
    row[QStringLiteral("releaseEnabled")] = device.canRelease && !model_->busy();
    out.append(row);
  }
  return out;
}

QString DevicesSheetObject::addonPrice() const {
  if (!model_) return {};
  const auto offer = model_->cheapestOffer();
  if (!offer) return {};
  return plans::formatPlanMoney(localeOf(russian_), offer->price.currencyCode,
                                offer->price.amountMinor.value_or(0));
}

// QML cannot await a coroutine, so this call and the ones below hand their tasks to detach. The
// closed_ check keeps new actions from starting once the sheet has shut.
void DevicesSheetObject::retry() {
  if (model_ && !closed_) detach(model_->retryLoad());
}

void DevicesSheetObject::connectHere() {
  if (model_ && !closed_) detach(model_->connectHere());
}

// QML passes only the ref, so the device is looked up in the current snapshot; a ref that has left
// the list since its row was drawn matches nothing. Returning right after the first match also
// ends the loop over a list that the started action may replace.
void DevicesSheetObject::release(const QString& deviceRef) {
  if (!model_ || closed_ || !model_->devices()) return;
  for (const Device& device : model_->devices()->devices) {
    if (device.deviceRef == deviceRef) {
      detach(model_->release(device));
      return;
    }
  }
}

void DevicesSheetObject::addPlace() {
  if (!model_ || closed_) return;
  // Asked for again instead of kept from addonPrice, so a package list or currency that changed in
  // between counts.
  if (auto offer = model_->cheapestOffer()) {
    detach(model_->addPlace(std::move(offer->package), std::move(offer->price)));
  }
}

// Takes the object as a QPointer and does not touch it after the wait, since it may be destroyed
// while the dialog is open.
QCoro::Task<bool> DevicesSheetObject::ask(QPointer<DevicesSheetObject> self, QString kind,
                                          QString body) {
  if (!self || self->closed_) co_return false;
  // One action at a time: a dialog still open is answered no first.
  if (self->answer_) self->answerDialog(false);
  // Two handles to one result: answer_ lets answerDialog set it, and the local one keeps it alive
  // in this frame even if the object goes first.
  SharedResult<bool> answer;
  self->answer_ = answer;
  self->dialog_ = std::move(kind);
  self->dialogBody_ = std::move(body);
  emit self->changed();
  const bool yes = co_await answer.get();
  co_return yes;
}

void DevicesSheetObject::answerDialog(bool yes) {
  if (!answer_) return;
  // The handle is copied out and the dialog state cleared before setValue, which may resume the
  // waiting action at once. That action may ask again, and clearing afterwards would wipe the new
  // dialog and leave its answer waiting.
  SharedResult<bool> answer = *answer_;
  answer_.reset();
  dialog_.clear();
  dialogBody_.clear();
  // close sets closed_ before calling this, so nothing is emitted while the sheet is shutting down
  // or being destroyed.
  if (!closed_) emit changed();
  answer.setValue(yes);
}

void DevicesSheetObject::changePlan() {
  if (closed_ || busy() || !canChangePlan_) return;
  // showDevicesSheet compares the presenter's result with this same string, so the two must stay
  // equal.
  emit closeRequested(QStringLiteral("changePlan"));
}

void DevicesSheetObject::close(const QVariant& result) {
  if (closed_) return;
  // Set first, so a second call, such as the destructor's after showDevicesSheet's, does nothing,
  // and ask refuses new dialogs from here on. The model is closed before the dialog is answered,
  // so an action resumed by that no finds it closed already.
  closed_ = true;
  if (model_) model_->close();
  answerDialog(false);
  if (result.isValid()) emit closeRequested(result);
}

namespace {

// The sheet's operations over the container's devices and add-on
// repositories. The repositories are taken once: every kept action then runs
// against the same ones, which end it when the session changes under it.
DevicesSheetOperations devicesSheetOperations(ProviderContainer& container) {
  auto devicesRepository = container.read(devicesRepositoryProvider);
  auto addonRepository = container.read(deviceAddonRepositoryProvider);
  // The lambdas keep this raw pointer, so the container must outlive the model and its running
  // tasks.
  ProviderContainer* c = &container;
  DevicesSheetOperations ops;
  // The provider operations go through the container on each call, and so reach the provider as it
  // is then, unlike the repositories captured below.
  ops.reloadDevices = [c] { return reloadDevicesIn(c); };
  ops.invalidateDevices = [c] { c->invalidate(devicesProvider); };
  ops.invalidatePackages = [c] { c->invalidate(deviceAddonPackagesProvider); };
  ops.claimFreePlace = [devicesRepository] { return devicesRepository->claimFreePlace(); };
  ops.beginRelease = [devicesRepository](const QString& ref) {
    return devicesRepository->beginRelease(ref);
  };
  ops.release = [devicesRepository](DeviceReleaseAction action) {
    return devicesRepository->release(std::move(action));
  };
  ops.quote = [addonRepository](QString currencyCode, QString packageCode) {
    return addonRepository->quote(std::move(currencyCode), std::move(packageCode));
  };
  ops.beginPurchase = [addonRepository](const QString& currencyCode, const QString& packageCode) {
    return addonRepository->beginPurchase(currencyCode, packageCode);
  };
  ops.purchase = [addonRepository](DeviceAddonPurchaseAction action) {
    return addonRepository->purchase(std::move(action));
  };
  return ops;
}

// The providers the sheet follows, as they change, until the subscriptions
// close. A device list being loaded again keeps the rows it had until the
// new value arrives.
std::vector<ProviderSubscription> watchDevicesSheetProviders(
    ProviderContainer& container, const std::shared_ptr<DevicesSheetModel>& model,
    DevicesSheetObject* object, bool deviceLimitMode) {
  ProviderContainer* c = &container;
  QPointer<DevicesSheetObject> watched = object;
  // Reads both providers instead of the value that just arrived, because either one keeps the flag
  // on: a loaded session with devices still loading gives true.
  auto refreshLoading = [c, watched] {
    if (!watched) return;
    const bool sessionLoading = c->read(session::sessionControllerProvider).isLoading();
    const bool devicesLoading = c->read(devicesProvider).isLoading();
    watched->setLoading(sessionLoading || devicesLoading);
  };
  // Each listener also fires once while it is being added, so the model has its first values
  // before the page is presented. The object must therefore already have its model.
  std::vector<ProviderSubscription> subscriptions;
  subscriptions.push_back(container.listen(
      devicesProvider,
      [model, refreshLoading](const AsyncValue<std::optional<DevicesSnapshot>>*,
                              const AsyncValue<std::optional<DevicesSnapshot>>& next) {
        // A value goes to the model even when it is an inner none, as for a session that is not
        // signed in. An error without a value clears the list, and a load without one leaves the
        // model as it was.
        if (const auto* value = next.valueOrNull()) {
          model->setDevices(*value);
        } else if (next.hasError()) {
          model->setDevices(std::nullopt);
        }
        // Comes after the rows are set, so the loading flag does not fall while the old rows are
        // still in place.
        refreshLoading();
      },
      /*fireImmediately=*/true));
  subscriptions.push_back(container.listen(
      deviceAddonPackagesProvider,
      [model](const AsyncValue<QList<DeviceAddonPackage>>*,
              const AsyncValue<QList<DeviceAddonPackage>>& next) {
        // Unlike the devices, packages are emptied whenever there is no value, also during a load,
        // so no outdated offer stays on sale.
        const auto* value = next.valueOrNull();
        model->setPackages(value ? *value : QList<DeviceAddonPackage>());
      },
      /*fireImmediately=*/true));
  subscriptions.push_back(container.listen(
      session::sessionControllerProvider,
      [refreshLoading](const AsyncValue<session::SessionState>*,
                       const AsyncValue<session::SessionState>&) { refreshLoading(); },
      /*fireImmediately=*/true));
  // The subscription gives the preferred currency; in device-limit mode a
  // subscription that can connect again closes the sheet, even while an
  // action runs.
  subscriptions.push_back(container.listen(
      subscription::canonicalSubscriptionSnapshotProvider,
      [model, watched, deviceLimitMode](
          const AsyncValue<std::optional<subscription::SubscriptionSnapshot>>* previous,
          const AsyncValue<std::optional<subscription::SubscriptionSnapshot>>& next) {
        const auto* value = next.valueOrNull();
        // There are two ways to have no snapshot, no loaded value or a loaded none, and both clear
        // the preferred currency.
        const auto* snapshot = value && value->has_value() ? &**value : nullptr;
        model->setPreferredCurrency(snapshot ? snapshot->currency : std::nullopt);
        // The check on previous skips the immediate first call, so a subscription that can already
        // connect when the sheet opens does not close it; a later update does. A missing
        // canConnect counts as false.
        if (previous && deviceLimitMode && snapshot && snapshot->canConnect.value_or(false) &&
            watched) {
          // The empty result cannot equal "changePlan", so this way of closing does not run
          // onChangePlan.
          emit watched->closeRequested(QVariant());
        }
      },
      /*fireImmediately=*/true));
  return subscriptions;
}

}  // namespace

QCoro::Task<void> showDevicesSheet(QQuickItem* context, ProviderContainer& container,
                                   bool deviceLimitMode) {
  // With an empty callback the object is built with canChangePlan false, and its changePlan does
  // nothing.
  return showDevicesSheet(context, container, deviceLimitMode, std::function<void()>());
}

QCoro::Task<void> showDevicesSheet(QQuickItem* context, ProviderContainer& container,
                                   bool deviceLimitMode, std::function<void()> onChangePlan) {
  auto presenter = container.read(platform::modalPresenterProvider);
  // Nothing has been created yet, so leaving here needs no cleanup.
  if (!presenter || !context) co_return;
  const bool russian = container.read(l10n::appLocaleProvider) == u"ru";
  Scheduler* clock = container.read(clockProvider);
  std::function<UtcMicros()> now = [clock] {
    return (clock ? *clock : Scheduler::system()).nowUtc();
  };
  // Deleted later: the sheet's bindings may still read it while it goes.
  auto* object = new DevicesSheetObject(deviceLimitMode, russian, static_cast<bool>(onChangePlan),
                                        std::move(now));
  // The object has no parent, and the QML garbage collector could otherwise claim it while this
  // coroutine still uses it.
  QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);

  // withDialogs adds the two confirmations that devicesSheetOperations leaves empty. They need the
  // object, so it is made first and gets its model afterwards.
  auto model = std::make_shared<DevicesSheetModel>(
      object->withDialogs(devicesSheetOperations(container)), deviceLimitMode, russian);
  object->setModel(model);
  // A list loaded before (another device may have signed in or the plan
  // changed since) is shown until a fresh one replaces it.
  const bool cached =
      container.isCreated(devicesProvider) && !container.read(devicesProvider).isLoading();
  // cached has to be worked out before this line: listening creates devicesProvider, so isCreated
  // would then be true in any case.
  std::vector<ProviderSubscription> subscriptions =
      watchDevicesSheetProviders(container, model, object, deviceLimitMode);
  // Done after the listeners have taken the old list, so its rows are there at once. A provider
  // first created by listening is on its first load already and needs no second one.
  if (cached) container.invalidate(devicesProvider);

  // The map is built in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(object)}};
  auto shown = presenter->present(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/DevicesSheet.qml")),
      std::move(properties));
  const std::optional<QVariant> result = co_await std::move(shown);
  // Closed before the object, so no provider change reaches a sheet that is shutting down.
  for (auto& subscription : subscriptions) subscription.close();
  object->close();
  object->deleteLater();
  // Runs last, when the sheet's own state is closed, so the callback can open something else in
  // its place.
  if (result && result->toString() == u"changePlan" && onChangePlan) onChangePlan();
}

}  // namespace qm::client::account
