#pragma once
// The checkout flow's screen as the route pages give it: the plan sheets
// through the modal presenter over the page's window, notices through the
// messenger, and the page's language.

#include <QLocale>
#include <QPointer>

#include <memory>

#include "client/app/features/plans/application/plan_checkout.hpp"

class QQuickItem;

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::plans {

class QuickPlanCheckoutScreen final : public PlanCheckoutScreen {
 public:
  // `context` is an item of the page the flow runs for; while it is in a
  // visible window the screen counts as shown. `presenter` defaults to the
  // container's.
  QuickPlanCheckoutScreen(QQuickItem* context, ProviderContainer& container,
                          const l10n::AppLocalizations& l10n, QLocale locale,
                          std::shared_ptr<platform::ModalPresenter> presenter = {});

  bool isShown() const override;
  const l10n::AppLocalizations& localization() const override { return *l10n_; }
  QLocale locale() const override { return locale_; }
  QCoro::Task<std::optional<PlanChoice>> pickPlan(
      QString currencyCode, std::optional<QString> currentPlanCode,
      std::optional<subscription::ClientTrialOffer> trialOffer) override;
  QCoro::Task<std::optional<PlanChangeOutcome>> changePlan(QString planId, QString label,
                                                           QString currencyCode) override;
  void notify(const QString& text) override;

 private:
  QPointer<QQuickItem> context_;
  ProviderContainer* container_;
  const l10n::AppLocalizations* l10n_;
  QLocale locale_;
  std::shared_ptr<platform::ModalPresenter> presenter_;
};

}  // namespace qm::client::plans
