#include "client/app/features/settings/presentation/trusted_networks_sheet.hpp"

#include <QUrl>
#include <QVariantMap>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/preferences/application/network_trust_controller.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings {

using tunnel::NetworkIdentity;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;

namespace {

std::optional<PhysicalNetworkType> typeNamed(const QString& name) {
  for (const auto type :
       {PhysicalNetworkType::wifi, PhysicalNetworkType::mobile, PhysicalNetworkType::ethernet,
        PhysicalNetworkType::other, PhysicalNetworkType::none}) {
    if (tunnel::name(type) == name) return type;
  }
  return std::nullopt;
}

// Ends `operation` with the task's outcome, unless the view let it go.
QCoro::Task<void> finishWith(QPointer<TrustedNetworksOperation> operation, QCoro::Task<void> task) {
  bool ok = true;
  try {
    co_await std::move(task);
  } catch (...) {
    ok = false;
  }
  // Always later than the call that made it: the view connects to the
  // operation only once the call returned, and an action may end at once.
  if (operation) {
    QMetaObject::invokeMethod(
        operation.data(),
        [operation, ok] {
          if (operation) emit operation->finished(ok);
        },
        Qt::QueuedConnection);
  }
}

QCoro::Task<void> done() {
  co_return;
}

QCoro::Task<void> failed() {
  throw ArgumentError(QStringLiteral("types"), QStringLiteral("network_transport_unsupported"));
  co_return;
}

}  // namespace

TrustedNetworksSheetModel::TrustedNetworksSheetModel(ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  policySubscription_ =
      container.listen(networkTrustPolicyProvider,
                       [this](const AsyncValue<NetworkTrustPolicy>*,
                              const AsyncValue<NetworkTrustPolicy>&) { emit changed(); });
  networkSubscription_ =
      container.listen(physicalNetworkProvider,
                       [this](const AsyncValue<PhysicalNetworkSnapshot>*,
                              const AsyncValue<PhysicalNetworkSnapshot>&) { emit changed(); });
}

TrustedNetworksSheetModel::~TrustedNetworksSheetModel() {
  policySubscription_.close();
  networkSubscription_.close();
}

bool TrustedNetworksSheetModel::policyLoaded() const {
  return container_->read(networkTrustPolicyProvider).hasValue();
}

QStringList TrustedNetworksSheetModel::autoConnectOn() const {
  QStringList types;
  const auto policy = container_->read(networkTrustPolicyProvider);
  if (const NetworkTrustPolicy* p = policy.valueOrNull()) {
    for (const auto type : p->autoConnectOn()) types << tunnel::name(type);
  }
  return types;
}

QVariantList TrustedNetworksSheetModel::trusted() const {
  QVariantList rows;
  const auto policy = container_->read(networkTrustPolicyProvider);
  if (const NetworkTrustPolicy* p = policy.valueOrNull()) {
    for (const NetworkIdentity& identity : p->trusted()) {
      rows << QVariantMap{{QStringLiteral("id"), identity.id},
                          {QStringLiteral("label"), identity.label.value_or(QString())}};
    }
  }
  return rows;
}

QVariant TrustedNetworksSheetModel::network() const {
  const auto value = container_->read(physicalNetworkProvider);
  const PhysicalNetworkSnapshot* s = value.valueOrNull();
  if (s == nullptr) return {};
  const auto policy = container_->read(networkTrustPolicyProvider);
  bool trusted = false;
  if (const NetworkTrustPolicy* p = policy.valueOrNull(); p && s->identity) {
    for (const NetworkIdentity& entry : p->trusted())
      trusted = trusted || entry.sameNetwork(*s->identity);
  }
  // A host that monitors but cannot validate is taken at its word.
  const bool unvalidatedCounts =
      s->capabilities.monitoringSupported && !s->capabilities.internetValidationSupported;
  const bool notVerified = s->captivePortal || (!s->validated && !unvalidatedCounts);
  return QVariantMap{
      {QStringLiteral("available"), s->available},
      {QStringLiteral("type"), tunnel::name(s->type)},
      {QStringLiteral("label"), s->identity ? s->identity->label.value_or(QString()) : QString()},
      {QStringLiteral("canTrust"), s->canTrust()},
      {QStringLiteral("notVerified"), notVerified},
      {QStringLiteral("trusted"), trusted},
  };
}

QObject* TrustedNetworksSheetModel::start(QCoro::Task<void> task) {
  auto* operation = new TrustedNetworksOperation(this);
  detach(finishWith(QPointer<TrustedNetworksOperation>(operation), std::move(task)));
  return operation;
}

QObject* TrustedNetworksSheetModel::setAutoConnectOn(const QStringList& types) {
  std::set<PhysicalNetworkType> set;
  for (const QString& name : types) {
    const auto type = typeNamed(name);
    if (!type) return start(failed());
    set.insert(*type);
  }
  return start(container_->read(networkTrustControllerProvider)->setAutoConnectOn(std::move(set)));
}

QObject* TrustedNetworksSheetModel::trustCurrentNetwork() {
  return start(container_->read(networkTrustControllerProvider)->trustCurrentNetwork());
}

QObject* TrustedNetworksSheetModel::untrustCurrentNetwork() {
  return start(container_->read(networkTrustControllerProvider)->untrustCurrentNetwork());
}

QObject* TrustedNetworksSheetModel::untrust(const QString& id) {
  const auto policy = container_->read(networkTrustPolicyProvider);
  if (const NetworkTrustPolicy* p = policy.valueOrNull()) {
    for (const NetworkIdentity& identity : p->trusted()) {
      if (identity.id == id) {
        return start(container_->read(networkTrustControllerProvider)->untrust(identity));
      }
    }
  }
  // Already gone: nothing to remove.
  return start(done());
}

QCoro::Task<void> showTrustedNetworksSheet(ProviderContainer& container, QQuickItem* context) {
  auto presenter = container.read(platform::modalPresenterProvider);
  // The model lives as long as the sheet is shown.
  QPointer<TrustedNetworksSheetModel> model = new TrustedNetworksSheetModel(container);
  // Built in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  QVariantMap properties{
      {QStringLiteral("sheetModel"), QVariant::fromValue<QObject*>(model.data())}};
  auto shown = presenter->present(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/TrustedNetworksSheet.qml")),
      std::move(properties));
  co_await std::move(shown);
  if (model) model->deleteLater();
}

}  // namespace qm::client::settings
