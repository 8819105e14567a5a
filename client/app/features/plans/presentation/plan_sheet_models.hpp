#pragma once
// The models behind the two plan sheets. The plan picker's model turns the
// catalogue into rows (trial first, then the paid offers with their texts
// and badges) and hands the chosen row back as a choice; the plan change
// sheet's model loads the quote for the chosen plan, shows what is charged
// and when, and submits the confirmed quote, closing with an outcome. The
// QML files only draw what these say.

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/plan_catalog.hpp"
#include "client/app/core/network/plan_change_records.hpp"
#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/features/plans/application/plan_choices.hpp"
#include "client/core/provider.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::plans {

class ClientPlanChangeNotifier;
struct ClientPlanChangeState;

// The public catalogue; made again when invalidated ("Try again").
extern const AsyncProvider<PlanCatalog> planCatalogProvider;

// One row of the picker.
struct PlanPickerRow {
  QString key;  // "plans.trial" or "plans.offer.<id>"
  QString title;
  QString detail;
  QString price;
  std::optional<QString> currentBadge;
  std::optional<QString> savingsBadge;
  bool highlighted = false;  // the trial
  PlanChoice choice;
};

// The rows for a catalogue in `currencyCode`, the trial first when offered.
QList<PlanPickerRow> planPickerRows(const PlanCatalog& catalog, const QString& currencyCode,
                                    const std::optional<QString>& currentPlanCode,
                                    const std::optional<subscription::ClientTrialOffer>& trial,
                                    const l10n::AppLocalizations& l10n, const QLocale& locale);

// A choice as the sheet hands it back ({kind, planId, currencyCode, label}),
// and read back; anything else reads as none.
QVariantMap planChoiceToVariant(const PlanChoice& choice);
std::optional<PlanChoice> planChoiceFromVariant(const QVariant& value);
// An outcome as the sheet hands it back ({kind, effectiveAt, uri}), and read back.
QVariantMap planChangeOutcomeToVariant(const PlanChangeOutcome& outcome);
std::optional<PlanChangeOutcome> planChangeOutcomeFromVariant(const QVariant& value);

class PlanPickerModel final : public QObject {
  Q_OBJECT
  // "loading", "error" or "list".
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  // With a catalogue: no trial and no paid offer in the currency.
  Q_PROPERTY(bool empty READ empty NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool russian READ russian CONSTANT)

 public:
  PlanPickerModel(QString currencyCode, std::optional<QString> currentPlanCode,
                  std::optional<subscription::ClientTrialOffer> trial,
                  const l10n::AppLocalizations& l10n, QLocale locale, QObject* parent = nullptr);

  // The catalogue's state as it changes.
  void setCatalog(const AsyncValue<PlanCatalog>& value);
  // Asked by "Try again": fetch the catalogue anew.
  std::function<void()> onRetry;

  QString phase() const { return phase_; }
  bool empty() const { return phase_ == u"list" && rows_.isEmpty(); }
  QVariantList rows() const;
  bool russian() const;

  Q_INVOKABLE void retry();
  // The choice of the row at `index`, as the sheet closes with it.
  Q_INVOKABLE QVariant choiceAt(int index) const;
  Q_INVOKABLE QVariant websiteChoice() const;

 signals:
  void changed();

 private:
  QString currencyCode_;
  std::optional<QString> currentPlanCode_;
  std::optional<subscription::ClientTrialOffer> trial_;
  const l10n::AppLocalizations* l10n_;
  QLocale locale_;
  QString phase_ = QStringLiteral("loading");
  QList<PlanPickerRow> rows_;
};

class PlanChangeSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool russian READ russian CONSTANT)
  Q_PROPERTY(bool hasQuote READ hasQuote NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(bool priceUpdated READ priceUpdated NOTIFY changed)
  Q_PROPERTY(QString headline READ headline NOTIFY changed)
  Q_PROPERTY(QStringList lines READ lines NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)
  Q_PROPERTY(QString idempotencyKey READ idempotencyKey NOTIFY changed)

 public:
  PlanChangeSheetModel(std::shared_ptr<ClientPlanChangeNotifier> notifier, QString planId,
                       QString label, QString currencyCode, const l10n::AppLocalizations& l10n,
                       QLocale locale, QObject* parent = nullptr);

  QString title() const { return label_; }
  bool russian() const;
  bool hasQuote() const { return action_.has_value(); }
  bool busy() const { return busy_; }
  bool failed() const { return failed_; }
  bool priceUpdated() const { return priceUpdated_; }
  QString headline() const;
  QStringList lines() const;
  QString buttonText() const;
  QString idempotencyKey() const { return action_ ? action_->idempotencyKey : QString(); }

  // Loads the quotes (after the sheet's first frame).
  Q_INVOKABLE void start();
  // The button: confirm with a quote, else load again.
  Q_INVOKABLE void press();

 signals:
  void changed();
  // The outcome (planChangeOutcomeToVariant), or null to close quietly.
  void closeRequested(const QVariant& result);

 private:
  static QCoro::Task<void> load(QPointer<PlanChangeSheetModel> self,
                                std::shared_ptr<ClientPlanChangeNotifier> notifier,
                                QString currencyCode);
  static QCoro::Task<void> confirm(QPointer<PlanChangeSheetModel> self,
                                   std::shared_ptr<ClientPlanChangeNotifier> notifier,
                                   ClientPlanChangeAction action);
  void adopt(const ClientPlanChangeState& state);
  void close(const QVariant& result);
  QString money(std::int64_t amount) const;
  QString renewal() const;
  QString text(const char* english, const char* russian) const;

  std::shared_ptr<ClientPlanChangeNotifier> notifier_;
  QString planId_;
  QString label_;
  QString currencyCode_;
  const l10n::AppLocalizations* l10n_;
  QLocale locale_;
  std::optional<ClientPlanChangeAction> action_;  // the quote shown and its key
  bool busy_ = true;
  bool failed_ = false;
  bool priceUpdated_ = false;
  bool closed_ = false;
};

}  // namespace qm::client::plans
