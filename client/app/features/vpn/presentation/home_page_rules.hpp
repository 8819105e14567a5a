#pragma once
// The home page's rules as plain functions: what the page shows and which
// recovery step each of its controls runs, derived from a small record of
// what the view model and the page's recovery dispatcher say at one moment.
// HomePageModel reads that record at every notification of the view model
// and hands QML the result; these functions never run anything themselves.

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <set>

#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

// Everything the page's rules read, copied out of the view model (and the
// dispatcher) at one moment.
struct HomePageFacts {
  // Never null: the view model's localization.
  const l10n::AppLocalizations* l10n = nullptr;
  HomeDisplayPhase displayPhase = HomeDisplayPhase::disconnected;
  tunnel::TunnelPhase snapshotPhase = tunnel::TunnelPhase::idle;
  product_truth::CanonicalCustomerPresentation presentation{};
  std::optional<QString> errorMessage{};
  std::optional<product_truth::CustomerRecoveryAction> errorRecoveryAction{};
  std::optional<QString> updateStatusMessage{};
  HomeUpdateRequirementState updateRequirement{};
  std::optional<settings::UpdateCta> availableUpdateCta{};
  std::optional<QString> availableUpdateReason{};
  settings::DesktopUpdaterPhase updaterPhase = settings::DesktopUpdaterPhase::idle;
  bool canDisconnect = false;
  bool canPause = false;
  bool isNeverSubscribed = false;
  bool isDegraded = false;
  bool requiresVpnPermission = false;
  bool requiresAccountAttention = false;
  bool supportsLocationChoice = false;
  int freeTrialDays = 0;
  std::optional<QString> statusLabel{};
  std::optional<QString> statusDetail{};
  std::optional<QString> disconnectedHintLabel{};
  std::optional<QString> productTruthSupportHint{};
  std::optional<QString> permissionRecoveryTitle{};
  std::optional<QString> permissionRecoveryBody{};
  std::optional<QString> permissionRecoveryActionLabel{};
  std::optional<QString> maskedIp{};
  std::optional<QString> locationCountryName{};
  std::optional<QString> locationCountryCode{};
  std::optional<QString> locationCityName{};
  // Set while the tunnel runs (or would run) through the person's own
  // server: its current name.
  std::optional<QString> privateServerName{};
  std::optional<QString> activeTransportLabel{};
  bool showActiveTransportBadge = false;
  QList<HomeQuickLocation> quickLocations{};
  // Local time; only while paused.
  std::optional<QDateTime> pauseResumesAt{};
  // The system shows times of day on a 24-hour clock.
  bool use24HourTime = true;
  // The actions the page's dispatcher can run (never `wait`).
  std::set<product_truth::CustomerRecoveryAction> dispatchable{};
  // Desktop always is.
  bool wide = true;
  // The wide layout's inline location list exists.
  bool inlineListAvailable = false;

  bool canDispatch(product_truth::CustomerRecoveryAction action) const;
};

// Reads the record out of the view model; `dispatchable` and
// `inlineListAvailable` are the page's to fill.
HomePageFacts homePageFactsOf(const HomeViewModel& model);

// The step each of the page's five action handlers dispatches; none: the
// handler is absent and its control disabled or hidden.
struct HomeActionHandlers {
  std::optional<product_truth::CustomerRecoveryAction> primary{};
  std::optional<product_truth::CustomerRecoveryAction> orb{};
  std::optional<product_truth::CustomerRecoveryAction> actionError{};
  std::optional<product_truth::CustomerRecoveryAction> secondary{};
  std::optional<product_truth::CustomerRecoveryAction> stopAfterFailure{};
  bool operator==(const HomeActionHandlers&) const = default;
};
HomeActionHandlers homeActionHandlers(const HomePageFacts& facts);

// A person who never subscribed sees an expired-access state: a plan must be
// chosen, and with trial days on offer a trial is offered.
bool homeChoosesPlan(const HomePageFacts& facts);
bool homeOffersTrial(const HomePageFacts& facts);

// "24 hours", "3 days", "21 день", ... for a trial of `days` days.
QString homeTrialDuration(const l10n::AppLocalizations& l10n, int days);
// "14:05" on a 24-hour clock (always in Russian), else "2:05 PM".
QString homeTimeOfDay(const QTime& time, bool russian, bool use24Hour);

QString homeHeroTitle(const HomePageFacts& facts);
// The hero's action hint (and, with a call to action, its detail override).
QString homeHeroDetail(const HomePageFacts& facts);
// Empty: no call-to-action button; the orb or nothing handles the step.
QString homePrimaryCtaLabel(const HomePageFacts& facts, const HomeActionHandlers& handlers);

bool homeCtaOwns(const HomePageFacts& facts, const HomeActionHandlers& handlers,
                 product_truth::CustomerRecoveryAction action);
bool homeActionExposed(const HomePageFacts& facts, const HomeActionHandlers& handlers,
                       product_truth::CustomerRecoveryAction action);
bool homeShowsFirstPartyRecoveryActions(const HomePageFacts& facts,
                                        const HomeActionHandlers& handlers);

enum class HomeBannerAction {
  none,
  openRequiredUpdate,
  openSystemVpnSettings,
  actionError,
  openAvailableUpdate,
  restartToUpdate,
};
enum class HomeBannerDismiss { none, clearError, dismissAvailableUpdate };

struct HomePrimaryBanner {
  // "info", "warning" or "error".
  QString kind{};
  QString text{};
  // A kit icon name; empty: none.
  QString icon{};
  // Empty: no action button.
  QString actionLabel{};
  HomeBannerAction action = HomeBannerAction::none;
  HomeBannerDismiss dismiss = HomeBannerDismiss::none;
  bool announced = false;
  bool operator==(const HomePrimaryBanner&) const = default;
};
std::optional<HomePrimaryBanner> homePrimaryBanner(const HomePageFacts& facts,
                                                   const HomeActionHandlers& handlers);

// The identities of the recovery buttons.
inline constexpr char kHomeStopButton[] = "home.stopAfterFailure";
inline constexpr char kHomePrivateServersButton[] = "home.privateServers";
inline constexpr char kHomeSecondaryButton[] = "home.secondaryRecoveryAction";
inline constexpr char kHomeStatusButton[] = "home.recovery.status";
inline constexpr char kHomeSupportButton[] = "home.recovery.support";

struct HomeRecoveryButton {
  QString key{};
  QString label{};
  QString icon{};
  bool operator==(const HomeRecoveryButton&) const = default;
};
// In display order.
QList<HomeRecoveryButton> homeRecoveryButtons(const HomePageFacts& facts,
                                              const HomeActionHandlers& handlers);

// The band location line beside the inline list: automatic choice (a
// bolt), a chosen country (its flag) or the person's own server (the
// server icon and its name).
struct HomeBandLocation {
  bool automatic = true;
  bool privateServer = false;
  QString primaryText{};
  QString secondaryText{};
  QString countryCode{};
  bool operator==(const HomeBandLocation&) const = default;
};
HomeBandLocation homeBandLocation(const HomePageFacts& facts);

}  // namespace qm::client::vpn
