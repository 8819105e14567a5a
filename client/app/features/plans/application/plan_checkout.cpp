/*
 * Runs the checkout as coroutines over a screen interface and a provider container. The flow waits
 * for the trial offer, shows the picker, and then follows the choice: trial activation, the plan
 * change sheet, or an approved web address opened in the browser. An in-app plan change or a trial
 * activation is followed by a forced access refresh and then a notice. Coroutines keep the screen
 * alive through a shared pointer, but hold the container by reference, so the container must
 * outlive each run.
 */
#include "client/app/features/plans/application/plan_checkout.hpp"

#include <QDateTime>
#include <QTimeZone>
#include <QUrl>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/plans/application/client_plan_change_controller.hpp"
#include "client/app/features/plans/application/no_subscription_handoff.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::plans {

namespace {

using subscription::ClientTrialOffer;

// Both literals are UTF-8 bytes, hence fromUtf8. A language other than Russian gets the English
// text.
QString localized(const PlanCheckoutScreen& screen, const char* english, const char* russian) {
  return QString::fromUtf8(screen.localization().isRussian() ? russian : english);
}

// Reads the session as it stands, without waiting: with no value to read, the result is empty. The
// state is returned as a copy, so callers can keep using its token and id across their waits.
std::optional<session::SessionState> currentSession(ProviderContainer& container) {
  const auto& value = container.read(session::sessionControllerProvider);
  if (const auto* state = value.valueOrNull()) return *state;
  return std::nullopt;
}

// Forces a subscription check for the signed-in session, so that the new
// plan or trial shows at once. A failed check is only logged: what it
// follows already happened.
QCoro::Task<void> refreshAccess(ProviderContainer& container, QString source) {
  // This copy lives in the coroutine frame, so the token and id passed below stay valid until the
  // refresh ends, even if the person signs out meanwhile.
  const auto session = currentSession(container);
  if (!session || !session->accessToken || !session->sessionId) co_return;
  auto scheduler = container.read(subscription::subscriptionRefreshSchedulerProvider);
  if (!scheduler) co_return;
  try {
    co_await scheduler->refreshIfDue(*session->accessToken, *session->sessionId, source,
                                     /*force=*/true);
  } catch (...) {
    bootstrap::diagLog(QStringLiteral("[PLANS] Access refresh failed: ") +
                       errorTypeName(std::current_exception()));
  }
}

// The trial offer, or the unavailable one when it takes longer than the
// wait or fails; a late answer is dropped.
QCoro::Task<ClientTrialOffer> trialOfferWithin(ProviderContainer& container) {
  Scheduler* clock = container.read(clockProvider);
  try {
    // A timeout and a failed fetch both surface as exceptions and end in the same empty handler,
    // so a missing offer can't stop someone from buying a plan.
    co_return co_await withTimeout<ClientTrialOffer>(
        *clock, container.future(subscription::clientTrialOfferProvider), kTrialOfferWait, [] {
          return std::make_exception_ptr(
              TimeoutException(QStringLiteral("The trial offer did not come in time")));
        });
  } catch (...) {
  }
  co_return subscription::unavailableTrialOffer();
}

// Opens the address in the browser, else copies it and says so.
void openCheckout(PlanCheckoutScreen& screen, ProviderContainer& container, const Uri& uri) {
  // Stays false in three cases: no launcher, a launch that reports failure, and an exception. All
  // three lead to the clipboard.
  bool opened = false;
  try {
    auto launcher = container.read(platform::urlLauncherProvider);
    // StrictMode makes QUrl reject a malformed address instead of repairing it into a different
    // one.
    opened = launcher && launcher->launch(QUrl(uri.toString(), QUrl::StrictMode));
  } catch (...) {
    bootstrap::diagLog(QStringLiteral("[PLANS] Checkout launch failed: ") +
                       errorTypeName(std::current_exception()));
  }
  // With the screen gone the clipboard is left alone, since nobody would be told that its content
  // was replaced.
  if (opened || !screen.isShown()) return;
  try {
    container.read(platform::clipboardProvider)->setText(uri.toString());
  } catch (...) {
    bootstrap::diagLog(QStringLiteral("[PLANS] Checkout URL copy failed: ") +
                       errorTypeName(std::current_exception()));
    // The notice below claims that the link was copied, so it must not appear after a failed copy.
    return;
  }
  if (!screen.isShown()) return;
  screen.notify(localized(screen, "Couldn\u2019t open the browser. Link copied.",
                          "Не удалось открыть браузер. Ссылка скопирована."));
}

}  // namespace

// Tries the caller's code first and the contract's market second: " usd " gives "USD", while "US1"
// is ignored and a contract for the by market then gives "BYN".
QString planCheckoutCurrency(
    const std::optional<QString>& currencyCode,
    const std::optional<product_truth::CompiledClientProductContract>& contract) {
  if (currencyCode) {
    const QString code = currencyCode->trimmed().toUpper();
    // The range test admits only Latin A to Z. "руб" becomes "РУБ", which has three letters but
    // fails here and falls through to the market.
    if (code.size() == 3 &&
        std::all_of(code.cbegin(), code.cend(), [](QChar c) { return c >= u'A' && c <= u'Z'; })) {
      return code;
    }
  }
  if (contract) {
    switch (contract->market()) {
      case product_truth::ClientProductMarket::by:
        return QStringLiteral("BYN");
      case product_truth::ClientProductMarket::global:
        return QStringLiteral("USD");
      // Breaks out to the RUB return shared with the case of no contract.
      case product_truth::ClientProductMarket::ru:
        break;
    }
  }
  return QStringLiteral("RUB");
}

// Turns the UTC instant into the device's local date before formatting, so the day can differ from
// the UTC one: 22:30 UTC on January 16 reads as January 17 at UTC+3.
QString formatPlanMonthDay(const QLocale& locale, UtcMicros instant) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch());
  const QDate date =
      QDateTime::fromMSecsSinceEpoch(ms.count(), QTimeZone::utc()).toLocalTime().date();
  // Month and day only, in the order and month form the language writes
  // them: "January 16", "16 января".
  if (locale.language() == QLocale::Russian) return locale.toString(date, QStringLiteral("d MMMM"));
  return locale.toString(date, QStringLiteral("MMMM d"));
}

QCoro::Task<bool> openPlanCheckout(std::optional<QString> currencyCode,
                                   product_truth::ResolvedClientCommerceAuthority authority,
                                   std::shared_ptr<PlanCheckoutScreen> screen,
                                   ProviderContainer& container) {
  // With no current plan the plan change branch can't be entered, so a paid choice goes straight
  // to the web hand-off.
  return openPlanCheckout(std::move(currencyCode), std::move(authority), std::move(screen),
                          container, std::nullopt);
}

QCoro::Task<bool> openPlanCheckout(std::optional<QString> currencyCode,
                                   product_truth::ResolvedClientCommerceAuthority authority,
                                   std::shared_ptr<PlanCheckoutScreen> screen,
                                   ProviderContainer& container,
                                   std::optional<QString> currentPlanCode) {
  // Answers before any wait or sheet, so the caller can fall back at once.
  if (!authority.purchaseAllowed) co_return false;
  const ClientTrialOffer offer = co_await trialOfferWithin(container);
  // A screen that went away counts as a finished run: returning false would start the caller's
  // fallback for someone who has left.
  if (!screen->isShown()) co_return true;
  const auto contract = container.read(product_truth::compiledClientProductContractProvider);
  const QString currency = planCheckoutCurrency(currencyCode, contract);
  // Named first: g++ 12 destroys an object a conditional builds inside a
  // co_await expression twice.
  std::optional<ClientTrialOffer> trialOffer;
  // An unavailable offer is passed as none, so the picker needn't look at its available flag.
  if (offer.available) trialOffer = offer;
  const auto choice = co_await screen->pickPlan(currency, currentPlanCode, trialOffer);
  if (!choice || !screen->isShown()) co_return true;
  if (std::holds_alternative<TrialPlanChoice>(*choice)) {
    // The activation's result is not passed on: a refused or failed attempt shows its own notice
    // there, and this flow still counts as ended.
    co_await startFreeTrial(screen, container);
    co_return true;
  }
  // These three are set together or not at all, which is why a set planId is enough to dereference
  // the other two below. For a website choice they stay empty and the hand-off names no plan.
  std::optional<QString> planId;
  std::optional<QString> planCurrency;
  std::optional<QString> planLabel;
  if (std::holds_alternative<PaidPlanChoice>(*choice)) {
    // Copied out: nothing of the choice is referred to across the waits below.
    const PaidPlanChoice paid = std::get<PaidPlanChoice>(*choice);
    planId = paid.planId;
    planCurrency = paid.currencyCode;
    planLabel = paid.label;
  }
  // Only a move to a different plan uses the sheet. With current plan "standard", picking "family"
  // opens it, while picking "standard" again goes on to the web hand-off, as a renewal does.
  if (planId && currentPlanCode && *planId != *currentPlanCode) {
    const auto outcome = co_await screen->changePlan(*planId, *planLabel, *planCurrency);
    if (!outcome || !screen->isShown()) co_return true;
    if (std::holds_alternative<PlanChanged>(*outcome)) {
      // The refresh comes before the notice, so access has been checked again by the time the
      // person reads it. It is another wait, hence the new isShown check.
      co_await refreshAccess(container, QStringLiteral("plan_changed"));
      if (screen->isShown()) screen->notify(localized(*screen, "Plan changed", "Тариф изменён"));
      co_return true;
    }
    if (std::holds_alternative<PlanChangeScheduled>(*outcome)) {
      screen->notify(localized(*screen, "Your plan changes on ", "Тариф сменится ") +
                     formatPlanMonthDay(screen->locale(),
                                        std::get<PlanChangeScheduled>(*outcome).effectiveAt));
      co_return true;
    }
    if (std::holds_alternative<PlanChangeNeedsTopup>(*outcome)) {
      openCheckout(*screen, container, std::get<PlanChangeNeedsTopup>(*outcome).uri);
      co_return true;
    }
    // PlanChangeOnWeb: the web hand-off below.
  }
  if (!screen->isShown()) co_return true;
  const auto uri = account::approvedNoSubscriptionHandoffUri(
      container.read(platform::clientPlatformProvider), authority,
      container.read(bootstrap::appEnvironmentProvider), contract, &screen->localization(), planId,
      planCurrency);
  // No approved address means nothing was opened, so the caller must fall back.
  if (!uri) co_return false;
  openCheckout(*screen, container, *uri);
  co_return true;
}

// Activates the trial, refreshes access, drops the cached offer and only then reports success.
// Without a usable session it returns false with no notice.
QCoro::Task<bool> startFreeTrial(std::shared_ptr<PlanCheckoutScreen> screen,
                                 ProviderContainer& container) {
  const auto session = currentSession(container);
  // The id is required here although activation sends only the token, because the access refresh
  // afterwards needs both.
  if (!session || !session->accessToken || session->accessToken->isEmpty() || !session->sessionId ||
      session->sessionId->isEmpty()) {
    co_return false;
  }
  auto client = container.read(network::controlPlaneClientProvider);
  try {
    // Thrown inside the try so that a missing client takes the same path as a failed request: log,
    // drop the offer, notify, return false.
    if (!client) throw StateError(QStringLiteral("No control-plane client"));
    co_await client->activateTrial(*session->accessToken, newPlanChangeIdempotencyKey());
  } catch (const subscription::ClientTrialUnavailableException& e) {
    bootstrap::diagLog(QStringLiteral("[TRIAL] activation refused: ") + e.reason());
    // The cached offer has just been proved out of date; dropping it makes the next checkout ask
    // again.
    container.invalidate(subscription::clientTrialOfferProvider);
    if (screen->isShown()) {
      screen->notify(localized(*screen, "The trial is no longer available for this account",
                               "Пробный период уже недоступен для этого аккаунта"));
    }
    co_return false;
  } catch (...) {
    bootstrap::diagLog(QStringLiteral("[TRIAL] activation failed: ") +
                       errorTypeName(std::current_exception()));
    // A failure may also be a lost reply to an activation that went through, so the cached offer
    // can't be relied on here either.
    container.invalidate(subscription::clientTrialOfferProvider);
    if (screen->isShown()) {
      screen->notify(localized(*screen, "Couldn't start the trial. Try again",
                               "Не удалось включить пробный период. Попробуйте ещё раз"));
    }
    co_return false;
  }
  // refreshAccess swallows a failed check, so an activated trial still ends in true.
  co_await refreshAccess(container, QStringLiteral("trial_activated"));
  // Otherwise the picker could go on offering the trial that was just used.
  container.invalidate(subscription::clientTrialOfferProvider);
  if (screen->isShown()) {
    screen->notify(localized(*screen, "Your trial is on \u2014 you can connect now",
                             "Пробный период включён — можно подключаться"));
  }
  co_return true;
}

}  // namespace qm::client::plans
