// Feeds arbitrary bytes, read as a JSON reply, to the plan readers: the
// catalogue, the change options, a pending or executed change and a top-up
// continuation. A reply is either refused with a client error or read; what
// is read keeps the readers' promises: offers have a name, days and devices
// above 0 and prices of at least 0, paid offers come by device limit, money
// and savings of every price are computed without fault, and every quote of
// the options names the reply's subscription. Seeds:
// fuzz/client/seeds/plan_records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QLocale>

#include <nlohmann/json.hpp>

#include "client/app/core/network/plan_catalog.hpp"
#include "client/app/core/network/plan_change_records.hpp"
#include "fuzz/client/read_reply.hpp"

namespace {

namespace plans = qm::client::plans;
using qm::fuzz::readReply;

void checkCatalog(const plans::PlanCatalog& catalog) {
  static const QLocale locales[] = {QLocale(QLocale::English, QLocale::UnitedStates),
                                    QLocale(QLocale::Russian, QLocale::Russia)};
  for (const plans::PlanOffer& offer : catalog.offers) {
    if (offer.id.isEmpty() || offer.title.isEmpty() || offer.durationDays <= 0 ||
        offer.deviceLimit <= 0) {
      std::abort();
    }
    for (auto it = offer.prices.cbegin(); it != offer.prices.cend(); ++it) {
      if (*it < 0) std::abort();
      for (const QLocale& locale : locales) {
        if (plans::formatPlanMoney(locale, it.key(), *it).isEmpty()) std::abort();
      }
      if (plans::monthlyEquivalentMinor(*it, offer.durationDays) < 0) std::abort();
      const auto paid = catalog.paidOffers(it.key());
      for (qsizetype i = 1; i < paid.size(); ++i) {
        if (paid[i - 1].deviceLimit > paid[i].deviceLimit || paid[i].isTrial) std::abort();
      }
      const auto percent = plans::planSavingsPercent(offer, paid, it.key());
      if (percent && (*percent < 0 || *percent > 100)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  readReply(reply, [](const auto& j) { checkCatalog(plans::PlanCatalog::fromJson(j)); });
  readReply(reply, [](const auto& j) {
    const auto options = plans::ClientPlanChangeOptions::fromJson(j);
    for (const auto& quote : options.options) {
      if (quote->subscriptionId != options.subscriptionId || quote->amountToday < 0) std::abort();
      const plans::ClientPlanChangeAction action{quote, QStringLiteral("fuzz-key-0001")};
      if (action.toJson().at("quoteSignature").template get<std::string>() !=
          quote->quoteSignature.toStdString()) {
        std::abort();
      }
    }
  });
  readReply(reply, [](const auto& j) { plans::ClientPendingPlanChange::fromJson(j); });
  readReply(reply, [](const auto& j) { plans::ClientPlanChangeExecution::fromJson(j); });
  readReply(reply, [](const auto& j) { plans::ClientPlanChangeTopup::fromJson(j); });
  return 0;
}
