#pragma once
// The home page as QML sees it: everything the page shows, derived by the
// home page's rules (home_page_rules.hpp) from the view model and the route
// page's recovery dispatcher, read again at every notification of the view
// model; and the page's controls, which run a view-model action, a recovery
// step through the dispatcher, or one of the route page's handlers. No rule
// of its own; it must not outlive the view model.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

namespace qm::client::product_truth {
class CustomerRecoveryDispatcher;
enum class CustomerRecoveryAction;
}  // namespace qm::client::product_truth

namespace qm::client::vpn {

class HomeViewModel;
struct HomePageFacts;

// What the route page hands the page; an empty handler does nothing.
struct HomePageHandlers {
  std::function<void()> openAccount;
  std::function<void()> openSettings;
  std::function<void()> openPrivateServers;
  std::function<void()> openSystemVpnSettings;
  std::function<void()> openServiceStatus;
  std::function<void()> openSupport;
  std::function<void()> openLocationPicker;
  // Shows the pause sheet; completes with the chosen minutes, or none when
  // the sheet was dismissed.
  std::function<QCoro::Task<std::optional<int>>()> showPauseSheet;
  // Shows the update notice (DesktopUpdateNoticeSheet over the page model;
  // `required`: only its own buttons close it); completes with the sheet's
  // answer, or none when it was closed without one.
  std::function<QCoro::Task<std::optional<QVariant>>(bool required)> showUpdateNotice;
  // Shows a message that stays until acted on, with one action.
  std::function<void(const QString& text, const QString& actionLabel, std::function<void()> action)>
      showPersistentMessage;
};

class HomePageModel final : public QObject {
  Q_OBJECT
  // Hero.
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString heroTitle READ heroTitle NOTIFY changed)
  Q_PROPERTY(QString heroDetail READ heroDetail NOTIFY changed)
  Q_PROPERTY(QString heroActionHint READ heroActionHint NOTIFY changed)
  Q_PROPERTY(QString heroDetailOverride READ heroDetailOverride NOTIFY changed)
  Q_PROPERTY(QString heroMaskedIp READ heroMaskedIp NOTIFY changed)
  Q_PROPERTY(bool orbActionEnabled READ orbActionEnabled NOTIFY changed)
  Q_PROPERTY(QString customerStateMarker READ customerStateMarker NOTIFY changed)
  // Call to action.
  Q_PROPERTY(QString primaryCtaLabel READ primaryCtaLabel NOTIFY changed)
  // Banner.
  Q_PROPERTY(QString bannerKind READ bannerKind NOTIFY changed)
  Q_PROPERTY(QString bannerText READ bannerText NOTIFY changed)
  Q_PROPERTY(QString bannerIcon READ bannerIcon NOTIFY changed)
  Q_PROPERTY(QString bannerActionLabel READ bannerActionLabel NOTIFY changed)
  Q_PROPERTY(bool bannerDismissible READ bannerDismissible NOTIFY changed)
  Q_PROPERTY(bool bannerAnnounced READ bannerAnnounced NOTIFY changed)
  // Recovery buttons and pause.
  Q_PROPERTY(QVariantList recoveryButtons READ recoveryButtons NOTIFY changed)
  Q_PROPERTY(bool canPause READ canPause NOTIFY changed)
  // Layout inputs.
  Q_PROPERTY(bool requiresAccountAttention READ requiresAccountAttention NOTIFY changed)
  Q_PROPERTY(bool hasBottomGroup READ hasBottomGroup NOTIFY changed)
  Q_PROPERTY(bool locationControlsShown READ locationControlsShown NOTIFY changed)
  Q_PROPERTY(bool bandAllowed READ bandAllowed NOTIFY changed)
  Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
  // Location controls.
  Q_PROPERTY(bool showTransportBadge READ showTransportBadge NOTIFY changed)
  Q_PROPERTY(QString transportLabel READ transportLabel NOTIFY changed)
  Q_PROPERTY(QString serverTitle READ serverTitle NOTIFY changed)
  Q_PROPERTY(QString serverSubtitle READ serverSubtitle NOTIFY changed)
  Q_PROPERTY(QString serverCountryCode READ serverCountryCode NOTIFY changed)
  Q_PROPERTY(bool serverCardTappable READ serverCardTappable NOTIFY changed)
  Q_PROPERTY(bool serverCardFocusable READ serverCardFocusable NOTIFY changed)
  Q_PROPERTY(QVariantList quickLocations READ quickLocations NOTIFY changed)
  Q_PROPERTY(bool quickLocationsEnabled READ quickLocationsEnabled NOTIFY changed)
  Q_PROPERTY(bool bandAutomatic READ bandAutomatic NOTIFY changed)
  Q_PROPERTY(bool bandPrivateServer READ bandPrivateServer NOTIFY changed)
  Q_PROPERTY(QString bandPrimaryText READ bandPrimaryText NOTIFY changed)
  Q_PROPERTY(QString bandSecondaryText READ bandSecondaryText NOTIFY changed)
  Q_PROPERTY(QString bandCountryCode READ bandCountryCode NOTIFY changed)
  // Texts.
  Q_PROPERTY(QString pageTitle READ pageTitle NOTIFY changed)
  Q_PROPERTY(QString pauseLabel READ pauseLabel NOTIFY changed)
  // The update notice: key, required, managed (the updater installs it),
  // notice (DesktopUpdaterNoticeModel's map), toastKey and toastMessage (the
  // restart message, when the update is ready); empty without an update.
  Q_PROPERTY(QVariantMap desktopUpdateNotice READ desktopUpdateNotice NOTIFY changed)
  Q_PROPERTY(qint64 desktopUpdatePromptRequests READ desktopUpdatePromptRequests NOTIFY changed)
  Q_PROPERTY(QString localeName READ localeName NOTIFY changed)

 public:
  HomePageModel(HomeViewModel& model, HomePageHandlers handlers, QObject* parent = nullptr);
  ~HomePageModel() override;

  // The route page's current dispatcher; null: no step can be dispatched.
  void setDispatcher(std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher);
  void setInlineListAvailable(bool available);
  // Reads the view model again; notifies when anything shown changed.
  void refresh();

  // The rules' view of this moment.
  HomePageFacts facts() const;

  QString phase() const;
  QString heroTitle() const;
  QString heroDetail() const;
  QString heroActionHint() const;
  QString heroDetailOverride() const;
  QString heroMaskedIp() const;
  bool orbActionEnabled() const;
  QString customerStateMarker() const;
  QString primaryCtaLabel() const;
  QString bannerKind() const;
  QString bannerText() const;
  QString bannerIcon() const;
  QString bannerActionLabel() const;
  bool bannerDismissible() const;
  bool bannerAnnounced() const;
  // Maps with key, label and icon.
  QVariantList recoveryButtons() const;
  bool canPause() const;
  bool requiresAccountAttention() const;
  bool hasBottomGroup() const;
  bool locationControlsShown() const;
  bool bandAllowed() const;
  bool connecting() const;
  bool showTransportBadge() const;
  QString transportLabel() const;
  QString serverTitle() const;
  QString serverSubtitle() const;
  QString serverCountryCode() const;
  bool serverCardTappable() const;
  // A Tab stop whenever a location can be chosen: while connecting it takes
  // no tap, yet keeps the keyboard's place.
  bool serverCardFocusable() const;
  // Maps with countryCode, label and selected.
  QVariantList quickLocations() const;
  bool quickLocationsEnabled() const;
  bool bandAutomatic() const;
  bool bandPrivateServer() const;
  QString bandPrimaryText() const;
  QString bandSecondaryText() const;
  QString bandCountryCode() const;
  QString pageTitle() const;
  QString pauseLabel() const;
  QVariantMap desktopUpdateNotice() const;
  qint64 desktopUpdatePromptRequests() const;
  QString localeName() const;

  // The update notice's operations. showDesktopUpdateNotice answers with
  // desktopUpdateNoticeClosed (the action's name, or empty).
  Q_INVOKABLE void showDesktopUpdateNotice(bool required);
  Q_INVOKABLE void showRestartMessage(const QString& text);
  Q_INVOKABLE void markDesktopUpdateConfirmedInDialog();
  Q_INVOKABLE void openRequiredUpdate();
  Q_INVOKABLE void openAvailableUpdate();
  Q_INVOKABLE void openFallbackUpdate();
  Q_INVOKABLE void restartToUpdate();

  Q_INVOKABLE void orbAction();
  Q_INVOKABLE void primaryAction();
  Q_INVOKABLE void bannerAction();
  Q_INVOKABLE void dismissBanner();
  Q_INVOKABLE void activateRecoveryButton(const QString& key);
  Q_INVOKABLE void requestPause();
  Q_INVOKABLE void openLocationPicker();
  Q_INVOKABLE void selectQuickLocation(const QString& countryCode);
  Q_INVOKABLE void openAccount();
  Q_INVOKABLE void openSettings();
  Q_INVOKABLE void openPrivateServers();
  Q_INVOKABLE void openSystemVpnSettings();
  Q_INVOKABLE void openServiceStatus();
  Q_INVOKABLE void openSupport();

  // The pause as requestPause runs it, awaitable for tests.
  QCoro::Task<void> pauseThroughSheet();

 signals:
  void changed();
  void desktopUpdateNoticeClosed(const QString& action);

 private:
  // Everything shown, as last computed.
  struct Shown;
  std::unique_ptr<Shown> compute() const;
  void dispatch(std::optional<product_truth::CustomerRecoveryAction> action);
  QCoro::Task<void> runUpdateNotice(bool required);

  HomeViewModel& model_;
  HomePageHandlers handlers_;
  std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher_;
  bool inlineListAvailable_ = false;
  std::unique_ptr<Shown> shown_;
  std::uint64_t listener_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qm::client::vpn
