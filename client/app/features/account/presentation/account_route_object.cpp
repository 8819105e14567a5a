/*
 * Forwards the page's calls to the operations given at construction, along with the host item,
 * which sits in a QPointer and so reads as null once destroyed; an empty operation makes its call
 * do nothing.
 */
#include "client/app/features/account/presentation/account_route_object.hpp"

#include <QQuickItem>

namespace qm::client::account {

AccountRouteObject::AccountRouteObject(Operations operations, QObject* parent)
    : QObject(parent), ops_(std::move(operations)) {}

QObject* AccountRouteObject::hostItem() const {
  return host_.data();
}

void AccountRouteObject::setHostItem(QObject* item) {
  // An object that is not a QQuickItem casts to null and clears the host.
  auto* quick = qobject_cast<QQuickItem*>(item);
  if (host_.data() == quick) return;
  host_ = quick;
  emit hostItemChanged();
}

void AccountRouteObject::openDevices(bool deviceLimitMode) {
  if (host_ && ops_.openDevices) ops_.openDevices(host_.data(), deviceLimitMode);
}

void AccountRouteObject::renew() {
  if (host_ && ops_.renew) ops_.renew(host_.data());
}

void AccountRouteObject::noSubscriptionHandoff() {
  if (host_ && ops_.noSubscriptionHandoff) ops_.noSubscriptionHandoff(host_.data());
}

void AccountRouteObject::openNativeConfigs() {
  // Runs without a host too, so this operation must accept a null context.
  if (ops_.openNativeConfigs) ops_.openNativeConfigs(host_.data());
}

void AccountRouteObject::openNews() {
  if (host_ && ops_.openNews) ops_.openNews(host_.data());
}

void AccountRouteObject::setUnreadNewsCount(int count) {
  if (unreadNewsCount_ == count) return;
  unreadNewsCount_ = count;
  emit unreadNewsCountChanged();
}

void AccountRouteObject::showNotice(const QString& text) {
  if (ops_.showNotice && !text.isEmpty()) ops_.showNotice(text);
}

}  // namespace qm::client::account
