/*
 * Decides what the home page says and which steps it offers, as functions over a plain set of
 * facts. homePageFactsOf() copies the view model's state, and the caller adds the dispatchable
 * actions before homeActionHandlers() picks the steps for the orb, the button, the error and the
 * recovery buttons. The label, banner and button rules take those handlers along with the same
 * facts, so both must come from one reading. homeCtaOwns() and homeActionExposed() let the banner
 * and the button list leave out what is already offered elsewhere.
 */
#include "client/app/features/vpn/presentation/home_page_rules.hpp"

#include <QLocale>
#include <QTime>

#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::vpn {

namespace {

using product_truth::CustomerProtectionState;
using product_truth::CustomerRecoveryAction;
using settings::DesktopUpdaterPhase;

// Both texts are UTF-8 literals, hence fromUtf8. Any language other than Russian gets the English
// text.
QString pageText(const HomePageFacts& facts, const char* english, const char* russian) {
  return QString::fromUtf8(facts.l10n->isRussian() ? russian : english);
}

// Absent, empty and whitespace-only texts all count as blank: "  " trims to nothing and gives
// false.
bool nonBlank(const std::optional<QString>& text) {
  return text && !text->trimmed().isEmpty();
}

}  // namespace

// Waiting is not a step to run, so it is refused even when the dispatcher claims it. The other
// actions need an entry in dispatchable.
bool HomePageFacts::canDispatch(CustomerRecoveryAction action) const {
  return action != CustomerRecoveryAction::wait && dispatchable.contains(action);
}

HomePageFacts homePageFactsOf(const HomeViewModel& model) {
  HomePageFacts f;
  // A pointer to the view model's own object, not a copy: the facts are meant for immediate use
  // and must not be kept beyond it.
  f.l10n = &model.localizations();
  f.displayPhase = model.displayPhase();
  // Kept beside displayPhase because the two serve different rules: this one decides what the orb
  // and the stop button do, the other drives what is displayed.
  f.snapshotPhase = model.snapshot().phase();
  f.presentation = model.customerPresentation();
  f.errorMessage = model.errorMessage();
  f.errorRecoveryAction = model.errorRecoveryAction();
  f.updateStatusMessage = model.updateStatusMessage();
  f.updateRequirement = model.updateRequirement();
  f.availableUpdateCta = model.availableUpdateCta();
  f.availableUpdateReason = model.availableUpdateReason();
  f.updaterPhase = model.desktopUpdaterState().phase;
  f.canDisconnect = model.canDisconnect();
  f.canPause = model.canPause();
  f.isNeverSubscribed = model.isNeverSubscribed();
  f.isDegraded = model.isDegraded();
  f.requiresVpnPermission = model.requiresVpnPermission();
  f.requiresAccountAttention = model.requiresAccountAttention();
  f.supportsLocationChoice = model.supportsLocationChoice();
  f.freeTrialDays = model.freeTrialDays();
  f.statusLabel = model.statusLabel();
  f.statusDetail = model.statusDetail();
  f.disconnectedHintLabel = model.disconnectedHintLabel();
  f.productTruthSupportHint = model.productTruthSupportHint();
  f.permissionRecoveryTitle = model.permissionRecoveryTitle();
  f.permissionRecoveryBody = model.permissionRecoveryBody();
  f.permissionRecoveryActionLabel = model.permissionRecoveryActionLabel();
  f.maskedIp = model.maskedIp();
  f.locationCountryName = model.locationCountryName();
  f.locationCountryCode = model.locationCountryCode();
  f.locationCityName = model.locationCityName();
  f.privateServerName = model.privateServerName();
  f.activeTransportLabel = model.activeTransportLabel();
  f.showActiveTransportBadge = model.showActiveTransportBadge();
  f.quickLocations = model.quickLocations();
  // Converted here because the hero text prints only the time of day, which has to be the user's
  // local one.
  if (auto at = model.pauseResumesAt()) f.pauseResumesAt = at->toLocalTime();
  // A short time format with a day-period marker is a 12-hour clock.
  const QString format = QLocale::system().timeFormat(QLocale::ShortFormat);
  // A pattern such as "h:mm AP" contains an "a" and means a 12-hour clock; "HH:mm" has none and
  // means 24 hours.
  f.use24HourTime = !format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
  return f;
}

// Picks at most one action for each control; a field left empty means the control has nothing to
// run. Each choice goes through canDispatch(), so a handler is never set for a step the dispatcher
// would not take.
HomeActionHandlers homeActionHandlers(const HomePageFacts& facts) {
  HomeActionHandlers h;
  const CustomerRecoveryAction primary = facts.presentation.primaryAction;
  if (facts.canDispatch(primary)) h.primary = primary;

  const bool protectedPhase = facts.snapshotPhase == tunnel::TunnelPhase::connected ||
                              facts.snapshotPhase == tunnel::TunnelPhase::degraded;
  // Outside the connected and degraded phases the orb repeats the primary step. Inside them it can
  // only disconnect: when connected with openUpdate as primary, the button opens the update and
  // the orb still disconnects.
  if (!protectedPhase) {
    h.orb = h.primary;
  } else if (facts.canDisconnect && facts.canDispatch(CustomerRecoveryAction::disconnect)) {
    h.orb = CustomerRecoveryAction::disconnect;
  }

  // A recovery action without an error message is ignored, since there would be no banner to carry
  // it.
  if (facts.errorMessage && facts.errorRecoveryAction &&
      facts.canDispatch(*facts.errorRecoveryAction)) {
    h.actionError = facts.errorRecoveryAction;
  }

  // The secondary step is offered only when action is required and no other control has it. With
  // contactSupport as both the secondary step and the current error's recovery, it is left to the
  // error banner.
  const auto& secondary = facts.presentation.secondaryAction;
  if (facts.presentation.protection == CustomerProtectionState::actionRequired && secondary &&
      *secondary != primary && (!facts.errorMessage || facts.errorRecoveryAction != secondary) &&
      facts.canDispatch(*secondary)) {
    h.secondary = secondary;
  }

  // In the error phase the orb follows the primary step, so disconnecting needs a button of its
  // own, unless it is the primary step already.
  if (facts.snapshotPhase == tunnel::TunnelPhase::error && facts.canDisconnect &&
      primary != CustomerRecoveryAction::disconnect &&
      facts.canDispatch(CustomerRecoveryAction::disconnect)) {
    h.stopAfterFailure = CustomerRecoveryAction::disconnect;
  }
  return h;
}

// Both parts matter: a person who has subscribed before gets the ordinary status texts for the
// same key.
bool homeChoosesPlan(const HomePageFacts& facts) {
  return facts.isNeverSubscribed && facts.presentation.key == u"access.expired";
}

// A narrower case of homeChoosesPlan(), so callers test it first; in the other order the trial
// wording would never be reached.
bool homeOffersTrial(const HomePageFacts& facts) {
  return homeChoosesPlan(facts) && facts.freeTrialDays > 0;
}

QString homeTrialDuration(const l10n::AppLocalizations& l10n, int days) {
  const bool russian = l10n.isRussian();
  // One day is worded as hours in both languages, before any plural rule applies.
  if (days == 1) return russian ? QStringLiteral("24 часа") : QStringLiteral("24 hours");
  const QString count = QString::number(days);
  if (!russian) {
    return count + (l10n::englishPluralCategory(days) == l10n::PluralCategory::one
                        ? QStringLiteral(" day")
                        : QStringLiteral(" days"));
  }
  // Russian has three forms for whole numbers. By the usual plural rules 21 takes "день", 7 takes
  // "дней" and 3 takes "дня"; the last form also serves the remaining category.
  switch (l10n::russianPluralCategory(days)) {
    case l10n::PluralCategory::one:
      return count + QStringLiteral(" день");
    case l10n::PluralCategory::many:
      return count + QStringLiteral(" дней");
    case l10n::PluralCategory::few:
    case l10n::PluralCategory::other:
      break;
  }
  return count + QStringLiteral(" дня");
}

// Russian uses the 24-hour form whatever the system setting. For 15:05 the results are "15:05" and
// "3:05 PM"; the English locale is named so that the marker does not follow the system's language.
QString homeTimeOfDay(const QTime& time, bool russian, bool use24Hour) {
  if (russian || use24Hour) return time.toString(QStringLiteral("HH:mm"));
  return QLocale(QLocale::English).toString(time, QStringLiteral("h:mm AP"));
}

QString homeHeroTitle(const HomePageFacts& facts) {
  if (homeOffersTrial(facts)) return pageText(facts, "Try Quellmark", "Попробуйте Quellmark");
  if (homeChoosesPlan(facts)) return pageText(facts, "Get a plan", "Оформите подписку");
  return facts.statusLabel.value_or(QString());
}

// The first match wins: trial, plan, connect hint, resume time, then the general text of the
// state. Three trial days give "3 days free, no payment."
QString homeHeroDetail(const HomePageFacts& facts) {
  if (homeOffersTrial(facts)) {
    return homeTrialDuration(*facts.l10n, facts.freeTrialDays) +
           pageText(facts, " free, no payment.", " бесплатно, без оплаты.");
  }
  if (homeChoosesPlan(facts)) {
    return pageText(facts, "Choose a plan and protection turns on right away.",
                    "Выберите тариф — защита включится сразу.");
  }
  const CustomerRecoveryAction primary = facts.presentation.primaryAction;
  if (primary == CustomerRecoveryAction::connect) {
    return facts.disconnectedHintLabel.value_or(QString());
  }
  // A pause without a known end falls through to the general text, as there is no time to print.
  if (primary == CustomerRecoveryAction::resume && facts.pauseResumesAt) {
    return pageText(facts, "Protection resumes at ", "Защита включится в ") +
           homeTimeOfDay(facts.pauseResumesAt->time(), facts.l10n->isRussian(),
                         facts.use24HourTime);
  }
  return facts.presentation.localizedBody(*facts.l10n);
}

// An empty result means that the page draws no button, and compute() relies on that for the detail
// override and the bottom group. It is empty without a handler or when the step belongs to the
// orb.
QString homePrimaryCtaLabel(const HomePageFacts& facts, const HomeActionHandlers& handlers) {
  if (!handlers.primary) return {};
  using A = CustomerRecoveryAction;
  const A primary = facts.presentation.primaryAction;
  // The orb handles these.
  if (primary == A::connect || primary == A::disconnect || primary == A::resume ||
      primary == A::wait) {
    return {};
  }
  if (primary == A::signIn)
    return pageText(facts, "Sign in in your browser", "Войти через браузер");
  if (primary == A::renewAccess && homeOffersTrial(facts)) {
    return pageText(facts, "Try it free", "Попробовать бесплатно");
  }
  if (primary == A::renewAccess && homeChoosesPlan(facts)) {
    return pageText(facts, "Choose a plan", "Выбрать тариф");
  }
  // The permission's own label is preferred; when it is absent, the general name of the action at
  // the end is used.
  if ((primary == A::openSystemSettings || primary == A::repairProfile) &&
      facts.permissionRecoveryActionLabel) {
    return *facts.permissionRecoveryActionLabel;
  }
  // A required update's call to action goes before that of an optional one. With neither, the
  // general name of the action is used.
  if (primary == A::openUpdate) {
    const auto& cta =
        facts.updateRequirement.cta ? facts.updateRequirement.cta : facts.availableUpdateCta;
    if (cta) return vpn::localizedUpdateCtaLabel(*facts.l10n, *cta);
  }
  return product_truth::localizedCustomerRecoveryAction(*facts.l10n, primary);
}

// Looks at the primary handler only, not at the label: for a step left to the orb, such as
// connect, it is true although the button label is empty.
bool homeCtaOwns(const HomePageFacts& facts, const HomeActionHandlers& handlers,
                 CustomerRecoveryAction action) {
  return handlers.primary && action == facts.presentation.primaryAction;
}

// An action named in the presentation counts only if its handler was set. One that the dispatcher
// refuses is not on the page and so is not treated as a duplicate.
bool homeActionExposed(const HomePageFacts& facts, const HomeActionHandlers& handlers,
                       CustomerRecoveryAction action) {
  return (handlers.primary && action == facts.presentation.primaryAction) ||
         (handlers.secondary && facts.presentation.secondaryAction == action) ||
         (handlers.actionError && facts.errorRecoveryAction == action);
}

bool homeShowsFirstPartyRecoveryActions(const HomePageFacts& facts,
                                        const HomeActionHandlers& handlers) {
  // Only when both steps are already offered is the answer no at once. With just one of them on
  // the page, homeRecoveryButtons() leaves out that one and may still add the other.
  if (homeActionExposed(facts, handlers, CustomerRecoveryAction::openStatus) &&
      homeActionExposed(facts, handlers, CustomerRecoveryAction::contactSupport)) {
    return false;
  }
  return facts.displayPhase == HomeDisplayPhase::error || facts.isDegraded ||
         facts.updateRequirement.required || facts.errorMessage.has_value() ||
         facts.requiresVpnPermission || facts.requiresAccountAttention ||
         facts.productTruthSupportHint.has_value();
}

namespace {

QString updateBannerIcon() {
  return QStringLiteral("systemUpdate");
}

// A required update with a call to action: the banner only when the button
// does not already offer it, or when the update's own step failed.
std::optional<HomePrimaryBanner> requiredUpdateBanner(const HomePageFacts& facts,
                                                      const HomeActionHandlers& handlers) {
  // The caller has checked that the requirement has a call to action; the label below dereferences
  // it without another test.
  const auto& requirement = facts.updateRequirement;
  const bool ctaOwnsUpdate = homeCtaOwns(facts, handlers, CustomerRecoveryAction::openUpdate);
  const bool updateFailed =
      facts.errorMessage && facts.errorRecoveryAction == CustomerRecoveryAction::openUpdate;
  if (ctaOwnsUpdate && !updateFailed) return std::nullopt;
  QString text;
  // A failed update step outranks the requirement's reason, and the fixed text is the last resort.
  if (updateFailed) {
    text = *facts.errorMessage;
  } else if (requirement.reason) {
    text = *requirement.reason;
  } else {
    text = pageText(facts, "Update required", "Нужно обновление");
  }
  return HomePrimaryBanner{
      .kind = QStringLiteral("error"),
      .text = text,
      .actionLabel =
          ctaOwnsUpdate ? QString() : vpn::localizedUpdateCtaLabel(*facts.l10n, *requirement.cta),
      .action = HomeBannerAction::openRequiredUpdate};
}

// The system's VPN permission: its fix offered unless the button does.
HomePrimaryBanner vpnPermissionBanner(const HomePageFacts& facts,
                                      const HomeActionHandlers& handlers) {
  // Either settings or profile repair on the button counts as the fix, so the banner then explains
  // the problem without a label of its own.
  const bool ctaOwnsFix =
      homeCtaOwns(facts, handlers, CustomerRecoveryAction::openSystemSettings) ||
      homeCtaOwns(facts, handlers, CustomerRecoveryAction::repairProfile);
  return HomePrimaryBanner{
      .kind = QStringLiteral("warning"),
      .text = facts.permissionRecoveryTitle.value_or(QString()) + QStringLiteral(". ") +
              facts.permissionRecoveryBody.value_or(QString()),
      .icon = QStringLiteral("adminSettings"),
      .actionLabel =
          ctaOwnsFix ? QString() : facts.permissionRecoveryActionLabel.value_or(QString()),
      .action = HomeBannerAction::openSystemVpnSettings,
      .announced = true};
}

// The failed action, with its recovery when the page has a handler for it.
HomePrimaryBanner actionErrorBanner(const HomePageFacts& facts,
                                    const HomeActionHandlers& handlers) {
  // Needs an error message, which the caller has tested. The banner can be dismissed even when no
  // recovery step goes with it.
  HomePrimaryBanner banner{.kind = QStringLiteral("error"),
                           .text = *facts.errorMessage,
                           .dismiss = HomeBannerDismiss::clearError};
  if (handlers.actionError) {
    banner.actionLabel =
        product_truth::localizedCustomerRecoveryAction(*facts.l10n, *handlers.actionError);
    banner.action = HomeBannerAction::actionError;
  }
  return banner;
}

// An update on offer, and its progress once it runs.
HomePrimaryBanner availableUpdateBanner(const HomePageFacts& facts) {
  const DesktopUpdaterPhase phase = facts.updaterPhase;
  // The status message is used only in these phases. While downloading it replaces the reason;
  // before the download starts, the reason or the fixed text is shown even if a status exists.
  const bool running =
      phase == DesktopUpdaterPhase::downloading || phase == DesktopUpdaterPhase::verifying ||
      phase == DesktopUpdaterPhase::installing || phase == DesktopUpdaterPhase::restartReady;
  QString text;
  if (running && facts.updateStatusMessage) {
    text = *facts.updateStatusMessage;
  } else if (facts.availableUpdateReason) {
    text = *facts.availableUpdateReason;
  } else {
    text = pageText(facts, "Update available", "Доступно обновление");
  }
  // Label and action change together, so a finished download offers a restart instead of opening
  // the update again.
  const bool restart = phase == DesktopUpdaterPhase::restartReady;
  return HomePrimaryBanner{
      .kind = QStringLiteral("info"),
      .text = text,
      .icon = updateBannerIcon(),
      .actionLabel = restart ? pageText(facts, "Restart", "Перезапустить")
                             : vpn::localizedUpdateCtaLabel(*facts.l10n, *facts.availableUpdateCta),
      .action = restart ? HomeBannerAction::restartToUpdate : HomeBannerAction::openAvailableUpdate,
      .dismiss = HomeBannerDismiss::dismissAvailableUpdate};
}

}  // namespace

std::optional<HomePrimaryBanner> homePrimaryBanner(const HomePageFacts& facts,
                                                   const HomeActionHandlers& handlers) {
  // The first row that applies gives the banner (or, for a required update
  // the button already offers, none).
  // 1. The update under way speaks for an update state.
  if (facts.presentation.key.startsWith(u"update.") && facts.updateStatusMessage) {
    return HomePrimaryBanner{.kind = QStringLiteral("info"),
                             .text = *facts.updateStatusMessage,
                             .icon = updateBannerIcon()};
  }
  // 2. A required update with a call to action.
  if (facts.updateRequirement.required && facts.updateRequirement.cta) {
    // The result is returned as it is: an empty one ends the search, and rows 3 to 5 are not
    // tried.
    return requiredUpdateBanner(facts, handlers);
  }
  // 3. The system's VPN permission, on the wide layout.
  if (facts.presentation.key.startsWith(u"permission.") && facts.requiresVpnPermission &&
      facts.wide) {
    return vpnPermissionBanner(facts, handlers);
  }
  // 4. The failed action.
  if (facts.errorMessage) return actionErrorBanner(facts, handlers);
  // 5. An update on offer.
  if (facts.availableUpdateCta) return availableUpdateBanner(facts);
  return std::nullopt;
}

QList<HomeRecoveryButton> homeRecoveryButtons(const HomePageFacts& facts,
                                              const HomeActionHandlers& handlers) {
  using A = CustomerRecoveryAction;
  QList<HomeRecoveryButton> buttons;
  // Comes first in the list, and only when homeActionHandlers() found that disconnecting is not
  // the primary step.
  if (handlers.stopAfterFailure) {
    buttons.append({QString::fromLatin1(kHomeStopButton),
                    product_truth::localizedCustomerRecoveryAction(*facts.l10n, A::disconnect),
                    QStringLiteral("stop")});
  }
  // Added without a condition, so the list is never empty.
  buttons.append({QString::fromLatin1(kHomePrivateServersButton),
                  pageText(facts, "My servers", "Мои серверы"), QStringLiteral("server")});
  if (handlers.secondary && facts.presentation.secondaryAction) {
    buttons.append({QString::fromLatin1(kHomeSecondaryButton),
                    product_truth::localizedCustomerRecoveryAction(
                        *facts.l10n, *facts.presentation.secondaryAction),
                    QString()});
  }
  const bool firstParty = homeShowsFirstPartyRecoveryActions(facts, handlers);
  // Status and support are judged separately. With an error shown and contactSupport as the
  // primary step, only the status button is added here.
  if (firstParty && !homeActionExposed(facts, handlers, A::openStatus)) {
    buttons.append({QString::fromLatin1(kHomeStatusButton),
                    pageText(facts, "Service status", "Статус сервиса"), QString()});
  }
  if (firstParty && !homeActionExposed(facts, handlers, A::contactSupport)) {
    buttons.append({QString::fromLatin1(kHomeSupportButton),
                    pageText(facts, "Open support", "Открыть поддержку"), QString()});
  }
  return buttons;
}

HomeBandLocation homeBandLocation(const HomePageFacts& facts) {
  HomeBandLocation line;
  // A private server wins over any location the facts carry, so the country and city are not
  // consulted.
  if (facts.privateServerName) {
    // Not "Automatic": the tunnel runs through the person's own server.
    line.automatic = false;
    line.privateServer = true;
    line.primaryText = *facts.privateServerName;
    return line;
  }
  // The country code decides, not the name: a blank code means automatic choice even if a country
  // name is known.
  if (!nonBlank(facts.locationCountryCode)) {
    line.automatic = true;
    line.primaryText = pageText(facts, "Automatic", "Автовыбор");
    // The name is added as a second line only if it differs from the label; otherwise "Automatic"
    // would appear twice.
    if (facts.locationCountryName && !facts.locationCountryName->isEmpty() &&
        *facts.locationCountryName != line.primaryText) {
      line.secondaryText = *facts.locationCountryName;
    }
    return line;
  }
  line.automatic = false;
  line.countryCode = *facts.locationCountryCode;
  line.primaryText = facts.locationCountryName.value_or(QString());
  // Without a city the second line is left unset and the country stands alone.
  if (facts.locationCityName && !facts.locationCityName->isEmpty()) {
    line.secondaryText = *facts.locationCityName;
  }
  return line;
}

}  // namespace qm::client::vpn
