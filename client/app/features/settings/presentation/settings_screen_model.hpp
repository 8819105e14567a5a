/*
 * Declares the object a QML page binds to, together with the bundle of inputs it is built from.
 * The inline readers show how values travel: each takes a field from inputs_ or from snapshot() at
 * the moment of the call, so a binding is as fresh as the last `changed` signal. Taps come back
 * through the invokables. The protocol, routing, site rules and sign-out flows also exist as
 * static coroutines that hold the model weakly, because it can be destroyed while they wait.
 * Inputs are replaced as a whole through setInputs, not field by field.
 */
#pragma once
// The settings screen as its QML page sees it: every row's text, value and
// visibility, derived from the settings view model and the inputs the route
// page watches, and one invokable per tap. The model stores nothing itself:
// setters go to the view model, links and navigation to the route page's
// actions, and the edit flows open the sheets the route page supplies.

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/local_site_rules.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
// Out of moc's sight: the product contract's platform names clash with its
// predefined macros.
#ifndef Q_MOC_RUN
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#endif
#include "client/app/core/network/ad_blocking_state.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/app/features/settings/application/settings_view_model.hpp"

namespace qm::client {
// A forward declaration is enough here, since the inputs hold just a pointer to it; code that
// calls the scheduler needs the full definition.
class Scheduler;
}  // namespace qm::client

namespace qm::client::settings {

// Copying this bundle shares the view model and the dispatcher rather than duplicating them. Each
// callback starts out empty, and calling an empty std::function throws std::bad_function_call, so
// test a callback before use unless the route page is known to have set it.
struct SettingsScreenInputs {
  std::shared_ptr<SettingsViewModel> viewModel;
  bool isTvMode = false;
  bool russian = false;
  // Absent while loading or when loading failed: no Protocol or VPN traffic row.
  std::optional<vpn::VpnProtocolPreference> protocolPreference;
  bool fastProtocolAvailable = false;
  std::function<QCoro::Task<bool>()> onRefreshFastProtocol;
  std::function<QCoro::Task<void>(vpn::VpnProtocolPreference)> onProtocolSelected;
  // Three cases, not two: no value means the state is not known, which is different from a state
  // that says blocking is off.
  std::optional<AdBlockingState> adBlockingState;
  std::function<QCoro::Task<void>(bool)> onAdBlockingChanged;
  std::optional<tunnel::TunnelSnapshot> tunnelSnapshot;
  product_truth::CanonicalCustomerPresentation customerPresentation;
  // Null by default, so check it before dispatching. The pointee is const: the model can call it
  // but not alter it.
  std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> recoveryDispatcher;

  std::function<void()> onOpenAbout;
  std::function<void()> onCheckForUpdates;
  std::function<void()> onOpenServiceStatus;
  std::function<void()> onOpenSupport;
  std::function<void()> onOpenPrivacy;
  std::function<void()> onOpenTerms;
  std::function<void()> onOpenDiagnostics;
  std::function<void()> onOpenHome;
  std::function<void()> onOpenAccount;
  std::function<void()> onSignedOut;

  // The sheets; each answers none when dismissed.
  std::function<QCoro::Task<std::optional<vpn::VpnProtocolPreference>>(
      bool fastAvailable, bool fastNeedsFullTunnel, vpn::VpnProtocolPreference current)>
      showProtocolSheet;
  // A dismissed sheet gives nullopt, which differs from picking the current mode again. Test the
  // optional before reading it; dereferencing an empty one is undefined.
  std::function<QCoro::Task<std::optional<runtime::RoutingMode>>(runtime::RoutingMode current,
                                                                 bool smartAvailable)>
      showRoutingModeSheet;
  std::function<QCoro::Task<std::optional<runtime::LocalSiteRules>>(runtime::LocalSiteRules)>
      showSiteRulesSheet;
  // Unlike the three sheets above, this one returns nothing and cannot be awaited, so the caller
  // gets no result from it.
  std::function<void()> showTrustedNetworksSheet;

  // The footer's "Quellmark v<version> (<build>)".
  QString version;
  QString buildNumber;
  // The wait of the Fast refresh; none: the client's clock.
  Scheduler* scheduler = nullptr;
};

// "None", "1 site", "21 сайт": the selectors of all rules added up.
QString siteRulesSummary(const runtime::LocalSiteRules& rules, bool russian);
// "Quellmark v0.3.11 (141)", or without the parenthesis for a blank build.
QString settingsVersionFooter(const QString& version, const QString& buildNumber);
DesktopCloseAction nextDesktopCloseAction(DesktopCloseAction action);

// Apart from hostItem, the properties share one NOTIFY signal, so a single emission makes QML read
// all their bindings again. A property added here needs that signal too, or its row keeps the
// first value it read.
class SettingsScreenModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool russian READ russian NOTIFY changed)
  Q_PROPERTY(bool isTvMode READ isTvMode NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString customerStateTitle READ customerStateTitle NOTIFY changed)
  Q_PROPERTY(QString customerStateBody READ customerStateBody NOTIFY changed)
  Q_PROPERTY(QString customerStateKey READ customerStateKey NOTIFY changed)
  Q_PROPERTY(bool customerStateTappable READ customerStateTappable NOTIFY changed)
  Q_PROPERTY(bool showsProtocolRows READ showsProtocolRows NOTIFY changed)
  Q_PROPERTY(QString protocolValue READ protocolValue NOTIFY changed)
  Q_PROPERTY(QString routingModeValue READ routingModeValue NOTIFY changed)
  Q_PROPERTY(QString sitesValue READ sitesValue NOTIFY changed)
  Q_PROPERTY(bool showsAdBlocking READ showsAdBlocking NOTIFY changed)
  Q_PROPERTY(bool adBlockingEnabled READ adBlockingEnabled NOTIFY changed)
  Q_PROPERTY(QString adBlockingSubtitle READ adBlockingSubtitle NOTIFY changed)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
  Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled NOTIFY changed)
  Q_PROPERTY(QString trafficBlockSubtitle READ trafficBlockSubtitle NOTIFY changed)
  Q_PROPERTY(bool allowLanAccess READ allowLanAccess NOTIFY changed)
  Q_PROPERTY(bool launchOnStartup READ launchOnStartup NOTIFY changed)
  Q_PROPERTY(bool startMinimized READ startMinimized NOTIFY changed)
  Q_PROPERTY(QString closeActionLabel READ closeActionLabel NOTIFY changed)
  Q_PROPERTY(QString closeActionSubtitle READ closeActionSubtitle NOTIFY changed)
  Q_PROPERTY(QString updaterStatusValue READ updaterStatusValue NOTIFY changed)
  Q_PROPERTY(QString updaterStatusSubtitle READ updaterStatusSubtitle NOTIFY changed)
  Q_PROPERTY(bool updaterAutoCheck READ updaterAutoCheck NOTIFY changed)
  Q_PROPERTY(bool updaterAutoInstall READ updaterAutoInstall NOTIFY changed)
  Q_PROPERTY(bool updaterRemindOnUpdate READ updaterRemindOnUpdate NOTIFY changed)
  Q_PROPERTY(bool showsUpdaterSwitches READ showsUpdaterSwitches NOTIFY changed)
  Q_PROPERTY(QString updaterAutoInstallSubtitle READ updaterAutoInstallSubtitle NOTIFY changed)
  Q_PROPERTY(QString updaterReminderSubtitle READ updaterReminderSubtitle NOTIFY changed)
  Q_PROPERTY(bool pushNotifications READ pushNotifications NOTIFY changed)
  Q_PROPERTY(bool reminder READ reminder NOTIFY changed)
  Q_PROPERTY(QString footerText READ footerText NOTIFY changed)
  // The page item the sheets open over; the page sets it.
  Q_PROPERTY(QObject* hostItem READ hostItem WRITE setHostItem NOTIFY hostItemChanged)

 public:
  explicit SettingsScreenModel(SettingsScreenInputs inputs, QObject* parent = nullptr);
  ~SettingsScreenModel() override;

  // A new input set from the route page; another view model object is
  // listened to and loaded, the same one changes nothing.
  void setInputs(SettingsScreenInputs inputs);
  // A reference into the member, whose contents setInputs can replace. Code that suspends should
  // copy the callback or value it needs before waiting rather than keep this reference.
  const SettingsScreenInputs& inputs() const { return inputs_; }

  bool russian() const { return inputs_.russian; }
  bool isTvMode() const { return inputs_.isTvMode; }
  bool isLoading() const;
  QString errorText() const;
  QString customerStateTitle() const;
  QString customerStateBody() const;
  QString customerStateKey() const;
  bool customerStateTappable() const;
  // Looks at whether a preference is present, not at which one it is. With nullopt the rows are
  // hidden, so the value texts have nothing to show then.
  bool showsProtocolRows() const { return inputs_.protocolPreference.has_value(); }
  QString protocolValue() const;
  QString routingModeValue() const;
  QString sitesValue() const;
  bool showsAdBlocking() const;
  bool adBlockingEnabled() const;
  QString adBlockingSubtitle() const;
  bool autoConnect() const { return snapshot().autoConnect; }
  // Folds the mode into a switch: off reads as false and any other mode as true. The page
  // therefore cannot tell the remaining modes apart from this property.
  bool killSwitchEnabled() const { return snapshot().killSwitch != KillSwitchMode::off; }
  QString trafficBlockSubtitle() const;
  bool allowLanAccess() const { return snapshot().allowLanAccess; }
  bool launchOnStartup() const { return snapshot().launchOnStartup; }
  bool startMinimized() const { return snapshot().startMinimized; }
  QString closeActionLabel() const;
  QString closeActionSubtitle() const;
  QString updaterStatusValue() const;
  QString updaterStatusSubtitle() const;
  bool updaterAutoCheck() const { return snapshot().desktopUpdaterPreferences.autoCheck; }
  bool updaterAutoInstall() const { return snapshot().desktopUpdaterPreferences.autoInstall; }
  bool updaterRemindOnUpdate() const { return snapshot().desktopUpdaterPreferences.remindOnUpdate; }
  // Same rule as showsFurtherSwitches in the updater section: the extra switches follow the
  // automatic check. Turning that off hides them, yet updaterAutoInstall and updaterRemindOnUpdate
  // still report their stored values.
  bool showsUpdaterSwitches() const { return updaterAutoCheck(); }
  QString updaterAutoInstallSubtitle() const;
  QString updaterReminderSubtitle() const;
  bool pushNotifications() const { return snapshot().pushNotifications; }
  bool reminder() const { return snapshot().reminder; }
  QString footerText() const;
  // Null before the page sets an item and again once that item is destroyed. QPointer clears
  // itself without emitting hostItemChanged, so callers should test the result each time.
  QObject* hostItem() const { return hostItem_.data(); }
  void setHostItem(QObject* item);

  Q_INVOKABLE void clearError();
  Q_INVOKABLE void tapCustomerState();
  Q_INVOKABLE void editProtocol();
  Q_INVOKABLE void editRoutingMode();
  Q_INVOKABLE void editSiteRules();
  Q_INVOKABLE void openNetworks();
  Q_INVOKABLE void setAdBlocking(bool enabled);
  Q_INVOKABLE void setAutoConnect(bool enabled);
  Q_INVOKABLE void setKillSwitchEnabled(bool enabled);
  Q_INVOKABLE void setAllowLanAccess(bool enabled);
  Q_INVOKABLE void setLaunchOnStartup(bool enabled);
  Q_INVOKABLE void setStartMinimized(bool enabled);
  Q_INVOKABLE void cycleCloseAction();
  Q_INVOKABLE void checkForUpdates();
  Q_INVOKABLE void setUpdaterAutoCheck(bool enabled);
  Q_INVOKABLE void setUpdaterAutoInstall(bool enabled);
  Q_INVOKABLE void setUpdaterRemindOnUpdate(bool enabled);
  Q_INVOKABLE void setPushNotifications(bool enabled);
  Q_INVOKABLE void setReminder(bool enabled);
  Q_INVOKABLE void openSupport();
  Q_INVOKABLE void openDiagnostics();
  Q_INVOKABLE void openServiceStatus();
  Q_INVOKABLE void openAbout();
  Q_INVOKABLE void openPrivacy();
  Q_INVOKABLE void openTerms();
  Q_INVOKABLE void openHome();
  Q_INVOKABLE void openAccount();
  Q_INVOKABLE void signOut();

  // The awaitable forms of the flows that wait (tests await them).
  static QCoro::Task<void> runEditProtocol(QPointer<SettingsScreenModel> self);
  // These are static and take the QPointer by value, so the coroutine frame owns its own copy; a
  // member coroutine would keep a bare `this` that could dangle after a wait. `self` can turn null
  // at any suspension, so it has to be tested again after each co_await.
  static QCoro::Task<void> runEditRoutingMode(QPointer<SettingsScreenModel> self);
  static QCoro::Task<void> runEditSiteRules(QPointer<SettingsScreenModel> self);
  static QCoro::Task<void> runSignOut(QPointer<SettingsScreenModel> self);

  // Five seconds. The chrono type carries the unit, so it can be compared with durations in other
  // units without converting by hand.
  static constexpr std::chrono::milliseconds kFastRefreshLimit{5000};

 signals:
  // Carries no value: listeners read the properties again. The host item has its own signal, so
  // replacing it need not refresh the rows.
  void changed();
  void hostItemChanged();

 private:
  // The inline readers copy one field out of this reference within a single expression. Do the
  // same, or copy the snapshot, when the value must outlive a change or a wait.
  const SettingsSnapshot& snapshot() const;
  void listenTo(const std::shared_ptr<SettingsViewModel>& model);

  // Holding this set keeps the view model alive through its shared_ptr. The scheduler inside is a
  // raw pointer and is not kept alive, so it must outlive its use here.
  SettingsScreenInputs inputs_;
  QPointer<QObject> hostItem_;
};

}  // namespace qm::client::settings
