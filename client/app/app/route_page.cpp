/*
 * Keeps a page's named actions in the order they were added, replaces its displayed details, and
 * reparents its scaffold and model so that Qt deletes them with the page.
 */
#include "client/app/app/route_page.hpp"

namespace qm::client::app {

QStringList RoutePage::actionNames() const {
  QStringList names;
  for (const auto& [name, action] : actions_) names << name;
  return names;
}

void RoutePage::addAction(const QString& name, std::function<void()> action) {
  actions_.emplace_back(name, std::move(action));
}

void RoutePage::setDetails(QVariantMap details) {
  // An equal map emits no signal, so bound views do not refresh for a repeated value.
  if (details == details_) return;
  details_ = std::move(details);
  emit detailsChanged();
}

void RoutePage::setScaffold(QObject* scaffold) {
  scaffold_ = scaffold;
  if (scaffold_) scaffold_->setParent(this);
}

void RoutePage::setModel(QObject* model) {
  model_ = model;
  if (model_) model_->setParent(this);
}

bool RoutePage::runAction(const QString& name) {
  for (const auto& [actionName, action] : actions_) {
    // With duplicate names the first one added runs.
    if (actionName != name) continue;
    // A copy: the action may navigate away and so retire this page.
    const auto run = action;
    if (run) run();
    return true;
  }
  return false;
}

}  // namespace qm::client::app
