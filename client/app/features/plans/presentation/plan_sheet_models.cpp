/*
 * Turns the plan catalogue and plan-change quotes into the texts and rows the two sheets draw, and
 * carries their results across QML as variant maps. The picker goes from a catalogue state to
 * planPickerRows() and back through choiceAt(). The change sheet runs start(), load() and adopt()
 * to get a quote, then press() and confirm() to submit it, with a new quote going through adopt()
 * again. Both models emit changed() only after their fields agree. In the change sheet, busy_
 * blocks repeated presses and closed_ stops work after the single close.
 */
#include "client/app/features/plans/presentation/plan_sheet_models.hpp"

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/application/plan_checkout.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::plans {

namespace {

QString pick(const l10n::AppLocalizations& l10n, const char* english, const char* russian) {
  return QString::fromUtf8(l10n.isRussian() ? russian : english);
}

QString joined(const QStringList& parts) {
  // Empty parts are dropped before joining, so a row with one detail shows no stray dot and a row
  // with none shows an empty string.
  QStringList present;
  for (const QString& p : parts) {
    if (!p.isEmpty()) present << p;
  }
  return present.join(QStringLiteral(" · "));
}

}  // namespace

const AsyncProvider<PlanCatalog> planCatalogProvider{
    "planCatalogProvider", [](Ref ref) -> QCoro::Task<PlanCatalog> {
      auto client = ref.watch(network::controlPlaneClientProvider);
      // Throws instead of returning an empty catalogue, because setCatalog() would show an empty
      // one as a list without rows, not as an error.
      if (!client) throw StateError(QStringLiteral("No control-plane client"));
      return client->fetchPlanCatalog();
    }};

QList<PlanPickerRow> planPickerRows(const PlanCatalog& catalog, const QString& currencyCode,
                                    const std::optional<QString>& currentPlanCode,
                                    const std::optional<subscription::ClientTrialOffer>& trial,
                                    const l10n::AppLocalizations& l10n, const QLocale& locale) {
  QList<PlanPickerRow> rows;
  const bool russian = l10n.isRussian();
  if (trial && trial->available) {
    PlanPickerRow row;
    row.key = QStringLiteral("plans.trial");
    row.title = pick(l10n, "Free trial", "Пробный период");
    row.price = pick(l10n, "Free", "Бесплатно");
    // One day is worded as hours: 1 day with 2 devices gives "24 hours · 2 devices", while longer
    // trials go through the plural-aware day text.
    row.detail = joined({trial->durationDays == 1 ? pick(l10n, "24 hours", "24 часа")
                                                  : l10n.plansTrialDays(trial->durationDays),
                         l10n.plansDevices(trial->deviceLimit)});
    row.highlighted = true;
    row.choice = TrialPlanChoice{};
    rows << row;
  }
  const QList<PlanOffer> paid = catalog.paidOffers(currencyCode);
  const QString perMonth = pick(l10n, " / mo", " / мес");
  for (const PlanOffer& offer : paid) {
    // A missing price counts as 0 here, and the price >= 1 test below then keeps a meaningless
    // monthly figure out of the detail.
    const std::int64_t price = offer.priceMinor(currencyCode).value_or(0);
    const QString money = formatPlanMoney(locale, currencyCode, price);
    PlanPickerRow row;
    row.key = QStringLiteral("plans.offer.") + offer.id;
    // The device count appears once per row: as the title in English, or in the detail in Russian,
    // where the title comes from the catalogue. Both language branches must change together to
    // keep that.
    row.title = russian ? offer.title : l10n.plansDevices(offer.deviceLimit);
    QStringList detail;
    if (russian) detail << l10n.plansDevices(offer.deviceLimit);
    // The approximate monthly price is for offers longer than a month. 2,400,000 minor units over
    // 90 days become 800,000, shown as "≈ ₽8,000 / mo"; offers of 30 or 31 days get no such line.
    if (offer.durationDays >= 32 && price >= 1) {
      detail << QStringLiteral("≈ ") +
                    formatPlanMoney(locale, currencyCode,
                                    monthlyEquivalentMinor(price, offer.durationDays)) +
                    perMonth;
    }
    row.detail = joined(detail);
    // Only exactly 30 days reads as a month. A 90-day offer shows its full charge, as in "₽24,000
    // for 90 days", and so would one of 31 days.
    row.price =
        offer.durationDays == 30 ? money + perMonth : l10n.plansPerDays(money, offer.durationDays);
    if (currentPlanCode && offer.id == *currentPlanCode) {
      row.currentBadge = pick(l10n, "current", "текущий");
    }
    // The saving is worked out against the other paid offers in the same currency, so the whole
    // list is passed and not just this offer. The last percent sign in the pattern has no digit
    // after it, so arg() leaves it as text.
    if (const auto percent = shownPlanSavings(offer, paid, currencyCode)) {
      row.savingsBadge = russian ? QStringLiteral("\u2212%1%").arg(*percent)
                                 : QStringLiteral("Save %1%").arg(*percent);
    }
    // The label is the title just shown, so what the user picked and what later steps call it stay
    // the same in either language.
    row.choice = PaidPlanChoice{offer.id, currencyCode, row.title};
    rows << row;
  }
  return rows;
}

// Whatever is neither trial nor paid is written as "website", so a new alternative in PlanChoice
// needs its own branch here and in planChoiceFromVariant().
QVariantMap planChoiceToVariant(const PlanChoice& choice) {
  if (std::holds_alternative<TrialPlanChoice>(choice)) return {{"kind", "trial"}};
  if (const auto* paid = std::get_if<PaidPlanChoice>(&choice)) {
    return {{"kind", "paid"},
            {"planId", paid->planId},
            {"currencyCode", paid->currencyCode},
            {"label", paid->label}};
  }
  return {{"kind", "website"}};
}

std::optional<PlanChoice> planChoiceFromVariant(const QVariant& value) {
  // A value that is not a map converts to an empty one, so its kind is empty and it ends as no
  // choice; a sheet dismissed with a null value takes the same path.
  const QVariantMap map = value.toMap();
  const QString kind = map.value(QStringLiteral("kind")).toString();
  if (kind == u"trial") return TrialPlanChoice{};
  if (kind == u"website") return WebsitePlanChoice{};
  if (kind == u"paid") {
    const QString planId = map.value(QStringLiteral("planId")).toString();
    // The plan id is the one field a paid choice cannot do without; a missing currency or label
    // comes back as an empty string.
    if (planId.isEmpty()) return std::nullopt;
    return PaidPlanChoice{planId, map.value(QStringLiteral("currencyCode")).toString(),
                          map.value(QStringLiteral("label")).toString()};
  }
  return std::nullopt;
}

QVariantMap planChangeOutcomeToVariant(const PlanChangeOutcome& outcome) {
  if (std::holds_alternative<PlanChanged>(outcome)) return {{"kind", "changed"}};
  if (const auto* s = std::get_if<PlanChangeScheduled>(&outcome)) {
    // The time crosses as ISO text and is parsed again on the way back; text that does not parse
    // gives no outcome instead of a made-up date.
    return {{"kind", "scheduled"}, {"effectiveAt", formatIso8601Utc(s->effectiveAt)}};
  }
  if (const auto* t = std::get_if<PlanChangeNeedsTopup>(&outcome)) {
    return {{"kind", "topup"}, {"uri", t->uri.toString()}};
  }
  return {{"kind", "web"}};
}

std::optional<PlanChangeOutcome> planChangeOutcomeFromVariant(const QVariant& value) {
  const QVariantMap map = value.toMap();
  const QString kind = map.value(QStringLiteral("kind")).toString();
  if (kind == u"changed") return PlanChanged{};
  if (kind == u"web") return PlanChangeOnWeb{};
  if (kind == u"scheduled") {
    const auto at = parseIso8601(map.value(QStringLiteral("effectiveAt")).toString());
    if (!at) return std::nullopt;
    return PlanChangeScheduled{*at};
  }
  if (kind == u"topup") {
    // Only an approved web address ever goes in, and only such comes out.
    const auto uri = Uri::parse(map.value(QStringLiteral("uri")).toString());
    // A missing address, one that does not parse and any scheme but https all read as no outcome.
    if (!uri || uri->scheme != u"https") return std::nullopt;
    return PlanChangeNeedsTopup{*uri};
  }
  return std::nullopt;
}

// ---- Picker ----------------------------------------------------------------

PlanPickerModel::PlanPickerModel(QString currencyCode, std::optional<QString> currentPlanCode,
                                 std::optional<subscription::ClientTrialOffer> trial,
                                 const l10n::AppLocalizations& l10n, QLocale locale,
                                 QObject* parent)
    : QObject(parent),
      currencyCode_(std::move(currencyCode)),
      currentPlanCode_(std::move(currentPlanCode)),
      trial_(std::move(trial)),
      l10n_(&l10n),
      locale_(std::move(locale)) {}

// Reads through the pointer taken in the constructor, so the localizations object must outlive the
// model.
bool PlanPickerModel::russian() const {
  return l10n_->isRussian();
}

// Loading is tested before the value, so a state that is loading shows as such even if it also
// holds a catalogue. Rows are cleared first, which leaves none behind in the loading and error
// phases.
void PlanPickerModel::setCatalog(const AsyncValue<PlanCatalog>& value) {
  rows_.clear();
  if (value.isLoading()) {
    phase_ = QStringLiteral("loading");
  } else if (const PlanCatalog* catalog = value.valueOrNull()) {
    phase_ = QStringLiteral("list");
    rows_ = planPickerRows(*catalog, currencyCode_, currentPlanCode_, trial_, *l10n_, locale_);
  } else {
    phase_ = QStringLiteral("error");
  }
  emit changed();
}

// The choice is left out of the map on purpose of position: QML hands back the row's index, and
// choiceAt() looks it up, so the order here must stay that of rows_.
QVariantList PlanPickerModel::rows() const {
  QVariantList out;
  for (const PlanPickerRow& row : rows_) {
    QVariantMap m{{"key", row.key},
                  {"title", row.title},
                  {"detail", row.detail},
                  {"price", row.price},
                  {"highlighted", row.highlighted},
                  {"currentBadge", row.currentBadge.value_or(QString())},
                  {"savingsBadge", row.savingsBadge.value_or(QString())}};
    out << m;
  }
  return out;
}

void PlanPickerModel::retry() {
  // The loading state is set before the callback runs; if the callback called setCatalog() at
  // once, setting it afterwards would overwrite the fresh result.
  phase_ = QStringLiteral("loading");
  rows_.clear();
  emit changed();
  if (onRetry) onRetry();
}

QVariant PlanPickerModel::choiceAt(int index) const {
  // An index outside the current rows, such as one kept from before rows_ was cleared, gives an
  // invalid variant, which reads back as no choice.
  if (index < 0 || index >= rows_.size()) return {};
  return planChoiceToVariant(rows_.at(index).choice);
}

QVariant PlanPickerModel::websiteChoice() const {
  return planChoiceToVariant(WebsitePlanChoice{});
}

// ---- Plan change sheet -----------------------------------------------------

PlanChangeSheetModel::PlanChangeSheetModel(std::shared_ptr<ClientPlanChangeNotifier> notifier,
                                           QString planId, QString label, QString currencyCode,
                                           const l10n::AppLocalizations& l10n, QLocale locale,
                                           QObject* parent)
    : QObject(parent),
      notifier_(std::move(notifier)),
      planId_(std::move(planId)),
      label_(std::move(label)),
      currencyCode_(std::move(currencyCode)),
      l10n_(&l10n),
      locale_(std::move(locale)) {}

bool PlanChangeSheetModel::russian() const {
  return l10n_->isRussian();
}

QString PlanChangeSheetModel::text(const char* english, const char* russian) const {
  return pick(*l10n_, english, russian);
}

QString PlanChangeSheetModel::money(std::int64_t amount) const {
  // The quote's own currency wins, since its amounts are in it; the requested currency serves when
  // there is no quote or the quote names none.
  const QString currency = action_ && !action_->quote->currencyCode.isEmpty()
                               ? action_->quote->currencyCode
                               : currencyCode_;
  return formatPlanMoney(locale_, currency, amount);
}

// Needs action_ to be set, which headline() and lines() check first. A missing duration counts as
// a month, so 49,900 with 30 days or none gives "₽499 / mo".
QString PlanChangeSheetModel::renewal() const {
  const ClientPlanChangeQuote& q = *action_->quote;
  const QString amount = money(q.nextRenewalCharge);
  if (!q.canonicalDurationDays || *q.canonicalDurationDays == 30) {
    return amount + text(" / mo", " / мес");
  }
  return l10n_->plansPerDays(amount, *q.canonicalDurationDays);
}

QString PlanChangeSheetModel::headline() const {
  if (!action_) return {};
  const ClientPlanChangeQuote& q = *action_->quote;
  if (q.changeKind == ClientPlanChangeKind::scheduled) {
    return text("From ", "С ") + formatPlanMonthDay(locale_, q.effectiveAt);
  }
  return text("Today ", "Сегодня ") + money(q.amountToday);
}

QStringList PlanChangeSheetModel::lines() const {
  if (!action_) return {};
  const ClientPlanChangeQuote& q = *action_->quote;
  if (q.changeKind == ClientPlanChangeKind::scheduled) {
    const QString date = formatPlanMonthDay(locale_, q.effectiveAt);
    // The date ends the English sentence but stands in the middle of the Russian one, so the two
    // cannot share a prefix through text().
    return {renewal(), russian()
                           ? QStringLiteral("До ") + date + QStringLiteral(" действует текущий")
                           : QStringLiteral("Current plan stays until ") + date};
  }
  return {text("Then ", "Затем ") + renewal() + text(" from ", " с ") +
          formatPlanMonthDay(locale_, q.billingAnchor)};
}

QString PlanChangeSheetModel::buttonText() const {
  if (!action_) return text("Try again", "Повторить");
  const ClientPlanChangeQuote& q = *action_->quote;
  // Scheduled changes are tested before the amount, so their button names the date whatever
  // amountToday holds. Otherwise 13,300 gives "Pay ₽133", and an amount below 1 gives plain
  // "Switch".
  if (q.changeKind == ClientPlanChangeKind::scheduled) {
    return text("Switch on ", "Сменить с ") + formatPlanMonthDay(locale_, q.effectiveAt);
  }
  if (q.amountToday < 1) return text("Switch", "Перейти");
  return text("Pay ", "Оплатить ") + money(q.amountToday);
}

void PlanChangeSheetModel::start() {
  if (closed_) return;
  busy_ = true;
  emit changed();
  // The task gets a guarded pointer and its own share of the notifier, so the sheet may be
  // destroyed while the request is still running.
  detach(load(QPointer(this), notifier_, currencyCode_));
}

void PlanChangeSheetModel::press() {
  // One press submits once: busy_ stays true until an answer has been handled. It also starts as
  // true, so a press before start() does nothing.
  if (closed_ || busy_) return;
  if (!action_) {
    failed_ = false;
    start();
    return;
  }
  busy_ = true;
  emit changed();
  // busy_ is set before this call because the task could finish at once and clear it. The action
  // goes by value, so a new quote stored in action_ cannot change the one being submitted.
  detach(confirm(QPointer(this), notifier_, *action_));
}

QCoro::Task<void> PlanChangeSheetModel::load(QPointer<PlanChangeSheetModel> self,
                                             std::shared_ptr<ClientPlanChangeNotifier> notifier,
                                             QString currencyCode) {
  const ClientPlanChangeState state = co_await notifier->loadOptions(currencyCode);
  // The model may have been destroyed or closed during the wait, so self is tested before any
  // member is touched.
  if (!self || self->closed_) co_return;
  self->adopt(state);
}

// Settles the sheet on a state from a load or a requote, in a fixed order: discarded closes
// quietly, a usable quote is shown, an unavailable service offers a retry, and the rest goes to
// the web.
void PlanChangeSheetModel::adopt(const ClientPlanChangeState& state) {
  if (state.phase == ClientPlanChangePhase::discarded) {
    close(QVariant());
    return;
  }
  ClientPlanChangeQuoteRef match;
  if (state.options) {
    for (const auto& quote : state.options->options) {
      // The chosen id may be the quote's target plan or its canonical offer; the first quote
      // matching either way is taken.
      if (quote->targetPlanId == planId_ || quote->canonicalOfferId == planId_) {
        match = quote;
        break;
      }
    }
  }
  // A quote that is unsupported or needs the user to choose a device slot to keep cannot be
  // completed in this sheet, so it is treated like no match.
  if (match && match->changeKind != ClientPlanChangeKind::unsupported &&
      !match->retainedDeviceSlotRequired) {
    action_ = notifier_->createAction(match);
    busy_ = false;
    failed_ = false;
    emit changed();
    return;
  }
  if (state.phase == ClientPlanChangePhase::refused &&
      state.refusal == ClientPlanChangeRefusal::unavailable) {
    busy_ = false;
    failed_ = true;
    emit changed();
    return;
  }
  close(planChangeOutcomeToVariant(PlanChangeOnWeb{}));
}

QCoro::Task<void> PlanChangeSheetModel::confirm(QPointer<PlanChangeSheetModel> self,
                                                std::shared_ptr<ClientPlanChangeNotifier> notifier,
                                                ClientPlanChangeAction action) {
  const ClientPlanChangeState state = co_await notifier->submit(action);
  if (!self || self->closed_) co_return;
  switch (state.phase) {
    case ClientPlanChangePhase::executed:
      self->close(planChangeOutcomeToVariant(PlanChanged{}));
      co_return;
    case ClientPlanChangePhase::scheduled: {
      // The date of the recorded pending change is preferred; the date from the submitted quote
      // stands in when the answer has none.
      const auto at = state.pendingChange && state.pendingChange->effectiveAt
                          ? *state.pendingChange->effectiveAt
                          : action.quote->effectiveAt;
      self->close(planChangeOutcomeToVariant(PlanChangeScheduled{at}));
      co_return;
    }
    case ClientPlanChangePhase::requote:
      // Set before adopt(), whose changed() then announces the new quote and the price notice
      // together. If the new state has no usable quote, adopt() closes the sheet towards the web
      // instead.
      self->priceUpdated_ = true;
      self->adopt(state);
      co_return;
    case ClientPlanChangePhase::topup:
      if (state.topupUri) {
        self->close(planChangeOutcomeToVariant(PlanChangeNeedsTopup{*state.topupUri}));
      } else {
        self->close(planChangeOutcomeToVariant(PlanChangeOnWeb{}));
      }
      co_return;
    case ClientPlanChangePhase::discarded:
      self->close(QVariant());
      co_return;
    default:
      break;
  }
  // A failure without a stated refusal counts as unavailable and so ends in the default branch,
  // where the user can press again.
  switch (state.refusal.value_or(ClientPlanChangeRefusal::unavailable)) {
    // Sending the same action again would not help with these refusals, so the sheet closes and
    // points to the web.
    case ClientPlanChangeRefusal::commerceForbidden:
    case ClientPlanChangeRefusal::retainedDeviceRequired:
    case ClientPlanChangeRefusal::retainedDeviceInvalid:
    case ClientPlanChangeRefusal::unsupported:
      self->close(planChangeOutcomeToVariant(PlanChangeOnWeb{}));
      co_return;
    default:
      // The same action stays: the button sends it, key and all, again.
      self->busy_ = false;
      self->failed_ = true;
      emit self->changed();
  }
}

void PlanChangeSheetModel::close(const QVariant& result) {
  if (closed_) return;
  // Set before the signal, so a handler that calls back into the model cannot cause a second
  // closeRequested.
  closed_ = true;
  emit closeRequested(result);
}

}  // namespace qm::client::plans
