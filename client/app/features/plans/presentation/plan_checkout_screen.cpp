#include "client/app/features/plans/presentation/plan_checkout_screen.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/presentation/plan_sheet_models.hpp"
#include "client/core/provider.hpp"

namespace qm::client::plans {

QuickPlanCheckoutScreen::QuickPlanCheckoutScreen(
    QQuickItem* context, ProviderContainer& container, const l10n::AppLocalizations& l10n,
    QLocale locale, std::shared_ptr<platform::ModalPresenter> presenter)
    : context_(context),
      container_(&container),
      l10n_(&l10n),
      locale_(std::move(locale)),
      presenter_(presenter ? std::move(presenter)
                           : container.read(platform::modalPresenterProvider)) {}

bool QuickPlanCheckoutScreen::isShown() const {
  return context_ && context_->window() && context_->window()->isVisible();
}

QCoro::Task<std::optional<PlanChoice>> QuickPlanCheckoutScreen::pickPlan(
    QString currencyCode, std::optional<QString> currentPlanCode,
    std::optional<subscription::ClientTrialOffer> trialOffer) {
  if (!isShown() || !presenter_) co_return std::nullopt;
  auto presenter = presenter_;
  ProviderContainer& container = *container_;
  auto model =
      std::make_shared<PlanPickerModel>(currencyCode, currentPlanCode, trialOffer, *l10n_, locale_);
  // The sheet watches the catalogue while it is shown; "Try again" fetches
  // it anew.
  std::weak_ptr<PlanPickerModel> weak = model;
  auto watch = container.listen(
      planCatalogProvider,
      [weak](const AsyncValue<PlanCatalog>*, const AsyncValue<PlanCatalog>& next) {
        if (auto m = weak.lock()) m->setCatalog(next);
      },
      /*fireImmediately=*/true);
  model->onRetry = [&container] { container.invalidate(planCatalogProvider); };
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  // The map is built in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
  auto shown = presenter->present(
      context_, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PlanPickerSheet.qml")),
      std::move(properties));
  const auto result = co_await std::move(shown);
  watch.close();
  model->onRetry = nullptr;
  if (!result) co_return std::nullopt;
  co_return planChoiceFromVariant(*result);
}

QCoro::Task<std::optional<PlanChangeOutcome>> QuickPlanCheckoutScreen::changePlan(
    QString planId, QString label, QString currencyCode) {
  if (!isShown() || !presenter_) co_return std::nullopt;
  auto presenter = presenter_;
  ProviderContainer& container = *container_;
  // The notifier lives while the sheet is shown and goes with it. The model
  // goes later: the sheet closes from inside its signal, and this run ends
  // within that signal's handler.
  auto model = std::shared_ptr<PlanChangeSheetModel>(
      new PlanChangeSheetModel(container.read(clientPlanChangeControllerProvider), planId, label,
                               currencyCode, *l10n_, locale_),
      [](PlanChangeSheetModel* m) { m->deleteLater(); });
  QQmlEngine::setObjectOwnership(model.get(), QQmlEngine::CppOwnership);
  // The map is built in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue<QObject*>(model.get())}};
  auto shown = presenter->present(
      context_, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PlanChangeSheet.qml")),
      std::move(properties));
  const auto result = co_await std::move(shown);
  container.invalidate(clientPlanChangeControllerProvider);
  if (!result) co_return std::nullopt;
  co_return planChangeOutcomeFromVariant(*result);
}

void QuickPlanCheckoutScreen::notify(const QString& text) {
  if (auto messenger = container_->read(platform::transientMessengerProvider)) {
    messenger->show(text);
  }
}

}  // namespace qm::client::plans
