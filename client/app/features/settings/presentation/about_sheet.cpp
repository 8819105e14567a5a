/*
 * Drives the about sheet from opening to closing. The model starts from the controller's last
 * state, and content() derives the texts from that state, the checking flag and the language on
 * every read. A check replaces the state and emits changed(). showAboutSheet owns the model while
 * the sheet is up and acts on the value the sheet closes with.
 */
#include "client/app/features/settings/presentation/about_sheet.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::settings {

AboutSheetModel::AboutSheetModel(std::shared_ptr<UpdateRequirementController> updates,
                                 QString version, QString buildNumber, bool russian,
                                 QObject* parent)
    : QObject(parent),
      updates_(std::move(updates)),
      version_(std::move(version)),
      buildNumber_(std::move(buildNumber)),
      russian_(russian) {
  if (updates_) state_ = updates_->state();
}

AboutSheetContent AboutSheetModel::content() const {
  return aboutSheetContent(state_, checking_, russian_);
}

void AboutSheetModel::activate() {
  detach(handleUpdateAction(this));
}

// Static with a QPointer, because the sheet and its model can be destroyed while the check is
// awaited; a plain `this` would then dangle.
QCoro::Task<void> AboutSheetModel::handleUpdateAction(QPointer<AboutSheetModel> self) {
  if (!self || self->checking_) co_return;
  if (self->content().offersUpdate) {
    emit self->updateRequested();
    co_return;
  }
  // This copy keeps the controller alive through the await even if the model goes away.
  auto updates = self->updates_;
  if (!updates) co_return;
  self->checking_ = true;
  emit self->changed();
  std::exception_ptr failure;
  std::optional<UpdateRequirementState> result;
  try {
    result = co_await updates->evaluateForeground(QStringLiteral("shell_menu_update"), true);
  } catch (...) {
    failure = std::current_exception();
  }
  // The sheet closed meanwhile: nothing more to show.
  if (!self) co_return;
  // Cleared before the rethrow, so a failed check leaves the button usable and the previous state
  // on show.
  self->checking_ = false;
  if (result) self->state_ = result;
  emit self->changed();
  if (failure) std::rethrow_exception(failure);
  if (result && (result->required || result->available)) emit self->updateRequested();
}

QCoro::Task<void> showAboutSheet(ProviderContainer& container, QQuickItem* host,
                                 std::shared_ptr<SettingsRouteActions> actions, bool russian) {
  if (!host || !actions) co_return;
  const auto presenter = container.read(platform::modalPresenterProvider);
  const auto env = container.read(bootstrap::appEnvironmentProvider);
  auto* model = new AboutSheetModel(actions->ports().updates, env.version(), env.buildNumber(),
                                    russian, host);
  // Keeps the QML engine from collecting the model; it ends through deleteLater below or together
  // with its parent, the host.
  QQmlEngine::setObjectOwnership(model, QQmlEngine::CppOwnership);
  QPointer<AboutSheetModel> guard = model;
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model)}};
  auto shown = presenter->present(
      host, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/AboutSheet.qml")), properties);
  const auto result = co_await std::move(shown);
  // Null when the host was destroyed while the sheet was open and took the model with it.
  if (guard) guard->deleteLater();
  if (result && result->toString() == u"update" && actions->ports().go) {
    // An unset attached port counts as still shown.
    const auto& attached = actions->ports().attached;
    if (!attached || attached()) actions->ports().go(QStringLiteral("/home"));
  }
}

}  // namespace qm::client::settings
