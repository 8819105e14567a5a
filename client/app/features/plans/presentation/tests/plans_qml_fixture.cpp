/*
 * Builds the plan change sheet and the plan picker for scripted UI tests, with a fake control
 * plane in place of the network. Scripted answers are pushed onto the current fake backend, and a
 * sheet made by makeChangeSheet reaches that same backend through a fresh controller and notifier.
 * A reset swaps the backend, so answers scripted before it are lost to sheets made after it. The
 * picker needs no backend: its catalogue is set directly as data or as an error. Time comes from
 * one virtual clock shared by the backend, the controller and the quotes' timestamps.
 */
#include "client/app/features/plans/presentation/tests/plans_qml_fixture.hpp"

#include <QQmlEngine>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/presentation/plan_sheet_models.hpp"
#include "client/app/features/plans/testing/plan_change_fixtures.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::plans::testing {

namespace {

using network::testing::FakeAnswer;

// Any language other than "ru" falls back to US English formatting.
QLocale localeOf(const QString& language) {
  return language == u"ru" ? QLocale(QLocale::Russian, QLocale::Russia)
                           : QLocale(QLocale::English, QLocale::UnitedStates);
}

}  // namespace

// The backend takes the clock's address, so clock_ has to stay declared before backend_.
PlansQmlFixture::PlansQmlFixture()
    : backend_(std::make_shared<network::testing::FakeControlPlaneClient>(&clock_)) {}

// Members die in reverse order of declaration: the sheet goes before the notifier, the backend and
// the clock it works over.
PlansQmlFixture::~PlansQmlFixture() = default;

// Objects handed out earlier are deleted here, so a test must not use them afterwards. The clock
// and quotes_ carry on, so quote signatures keep counting up across resets.
void PlansQmlFixture::reset() {
  sheet_.reset();
  picker_.reset();
  notifier_.reset();
  backend_ = std::make_shared<network::testing::FakeControlPlaneClient>(&clock_);
  retries_ = 0;
}

QObject* PlansQmlFixture::makeChangeSheet(const QString& planId, const QString& language) {
  sheet_.reset();
  auto controller = std::make_shared<ClientPlanChangeController>(
      std::static_pointer_cast<network::ControlPlaneClient>(backend_),
      signedInPlanChangeFunctions(), &clock_);
  // Kept as a member besides being passed to the sheet; reset() drops both.
  notifier_ = std::make_shared<ClientPlanChangeNotifier>(controller);
  sheet_ = std::make_unique<PlanChangeSheetModel>(
      notifier_, planId, QStringLiteral("3 devices"), QStringLiteral("RUB"),
      l10n::lookupAppLocalizations(language), localeOf(language));
  // The fixture owns what it hands the test, never the script's collector.
  QQmlEngine::setObjectOwnership(sheet_.get(), QQmlEngine::CppOwnership);
  // The sheet is returned without start() having been called on it.
  return sheet_.get();
}

// `kind` is passed on unchecked. The sums agree for whatever amount is given: with 50000, the
// prorated charge is 50000, the unused credit 0 and the amount due today 50000.
void PlansQmlFixture::scriptQuote(const QString& target, const QString& kind, int amountToday) {
  const auto at = [this](std::chrono::hours h) {
    return formatIso8601Utc(clock_.nowUtc() + h).toStdString();
  };
  // Gives successive quotes different signatures, "sig-1" then "sig-2", so a repriced quote can be
  // told from the one before it.
  ++quotes_;
  const Json quote{{"changeKind", kind.toStdString()},
                   {"subscriptionId", "sub-1"},
                   {"currentPlanId", "standard"},
                   {"targetPlanId", target.toStdString()},
                   {"currencyCode", "RUB"},
                   {"amountToday", amountToday},
                   {"currentUnusedCredit", 0},
                   {"targetProratedCharge", amountToday},
                   {"shortfall", 0},
                   {"nextRenewalCharge", 99900},
                   {"effectiveAt", at(std::chrono::hours(0))},
                   {"billingAnchor", at(std::chrono::hours(24 * 30))},
                   {"quotedAt", at(std::chrono::hours(0))},
                   {"quoteExpiresAt", at(std::chrono::hours(1))},
                   {"quoteSignature", "sig-" + std::to_string(quotes_)}};
  // The inner braces around `quote` make a JSON array holding that one quote.
  backend_->planChangeOptionsAnswers.push(FakeAnswer<ClientPlanChangeOptions>::value(
      ClientPlanChangeOptions::fromJson(Json{{"subscriptionId", "sub-1"}, {"options", {quote}}})));
}

void PlansQmlFixture::scriptQuoteFailure() {
  backend_->planChangeOptionsAnswers.push(
      FakeAnswer<ClientPlanChangeOptions>::fail(network::ControlPlaneException(503, QString())));
}

// An unrecognised outcome lands in the last branch, so a misspelt name scripts a successful
// change.
void PlansQmlFixture::scriptExecute(const QString& outcome) {
  using Answer = FakeAnswer<ClientPlanChangeExecution>;
  if (outcome == u"stale") {
    // Goes through the mapping from server code to refusal, whereas "forbidden" below names its
    // refusal directly.
    backend_->executePlanChangeAnswers.push(Answer::fail(ClientPlanChangeException(
        planChangeRefusalForCode(QStringLiteral("plan_change_quote_stale")))));
  } else if (outcome == u"transport") {
    backend_->executePlanChangeAnswers.push(
        Answer::fail(network::ControlPlaneException(503, QString())));
  } else if (outcome == u"forbidden") {
    backend_->executePlanChangeAnswers.push(
        Answer::fail(ClientPlanChangeException(ClientPlanChangeRefusal::commerceForbidden)));
  } else {
    ClientPlanChangeExecution done;
    done.replayed = false;
    backend_->executePlanChangeAnswers.push(Answer::value(done));
  }
}

// Repeats are kept: a confirmation retried with its key shows up as two equal entries, and a new
// key as two different ones.
QStringList PlansQmlFixture::sentKeys() const {
  QStringList keys;
  for (const QStringList& call : backend_->planChangeCalls) {
    if (call.front() != u"executePlanChange") continue;
    // A recorded call holds the method name first and the request's JSON second.
    keys << QString::fromStdString(
        Json::parse(call.at(1).toStdString())["idempotencyKey"].get<std::string>());
  }
  return keys;
}

QObject* PlansQmlFixture::makePicker(const QString& catalog, bool withTrial,
                                     const QString& language, const QString& currentPlan) {
  // Deletes the previous picker; the change sheet is left alone.
  picker_.reset();
  std::optional<subscription::ClientTrialOffer> trial;
  if (withTrial) {
    trial = subscription::ClientTrialOffer::fromJson(
        Json{{"available", true}, {"duration_days", 3}, {"device_limit", 1}});
  }
  // Held by its own type until it is filled, because picker_ is a plain QObject pointer. An empty
  // `currentPlan` means no current plan.
  auto model = std::make_unique<PlanPickerModel>(
      QStringLiteral("RUB"), currentPlan.isEmpty() ? std::nullopt : std::optional(currentPlan),
      trial, l10n::lookupAppLocalizations(language), localeOf(language));
  const auto price = [](std::int64_t amount) {
    return Json::array(
        {Json{{"currencyCode", "RUB"}, {"available", true}, {"amountMinor", amount}}});
  };
  if (catalog == u"error") {
    model->setCatalog(AsyncValue<PlanCatalog>::error(
        std::make_exception_ptr(network::ControlPlaneException(503, QString()))));
  } else {
    // For "empty", or an unknown name, the list stays empty and still counts as a loaded
    // catalogue, not as an error.
    Json tariffs = Json::array();
    if (catalog == u"catalog") {
      // Per 30 days the quarter costs 800000 minor units against 900000 for the standard plan with
      // the same three devices, so the longer term is the cheaper one.
      tariffs.push_back({{"id", "quarter"},
                         {"title", "Квартал"},
                         {"durationDays", 90},
                         {"deviceLimit", 3},
                         {"currencies", price(2400000)}});
      tariffs.push_back({{"id", "standard"},
                         {"title", "Стандарт"},
                         {"durationDays", 30},
                         {"deviceLimit", 3},
                         {"currencies", price(900000)}});
      tariffs.push_back({{"id", "solo"},
                         {"title", "Один"},
                         {"durationDays", 30},
                         {"deviceLimit", 1},
                         {"currencies", price(29900)}});
    }
    model->setCatalog(
        AsyncValue<PlanCatalog>::data(PlanCatalog::fromJson(Json{{"tariffs", tariffs}})));
  }
  // Capturing `this` works because the fixture owns the picker. The count goes back to zero in
  // reset(), not when a new picker is made.
  model->onRetry = [this] { ++retries_; };
  picker_ = std::move(model);
  QQmlEngine::setObjectOwnership(picker_.get(), QQmlEngine::CppOwnership);
  return picker_.get();
}

}  // namespace qm::client::plans::testing
