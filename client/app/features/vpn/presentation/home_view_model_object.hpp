/*
 * Puts a Qt meta-object face on a HomeViewModel so that QML can bind to it. Bindings read the
 * const getters, and user actions come in through the invokable methods and go to the same model.
 * What an action brings about shows up in the properties: an emission of the shared signal makes
 * QML read each bound property again, whichever value moved. The object keeps just a reference to
 * the model and one integer, so its lifetime has to lie inside the model's.
 */
#pragma once
// The home view model as QML sees it: its getters as properties that all
// change with one signal, and its actions as invokables whose tasks run
// detached. No logic of its own; the adapter must not outlive the model.

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariantList>

namespace qm::client::vpn {

// A forward declaration is enough because the class holds the model by reference. Code that
// includes this header is spared the model's own includes; a source that calls into the model must
// include its full definition.
class HomeViewModel;

// The property types are ones QML reads without any type registration. A new property needs its
// Q_PROPERTY line, a getter and the NOTIFY clause; without NOTIFY a binding would read the value
// once and then go stale.
class HomeViewModelObject : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString displayPhase READ displayPhase NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY changed)
  Q_PROPERTY(bool canDisconnect READ canDisconnect NOTIFY changed)
  Q_PROPERTY(bool canReconnect READ canReconnect NOTIFY changed)
  Q_PROPERTY(bool canPause READ canPause NOTIFY changed)
  Q_PROPERTY(bool isPaused READ isPaused NOTIFY changed)
  Q_PROPERTY(QDateTime pauseResumesAt READ pauseResumesAt NOTIFY changed)
  Q_PROPERTY(bool usesPrivateServer READ usesPrivateServer NOTIFY changed)
  Q_PROPERTY(bool requiresAccountAttention READ requiresAccountAttention NOTIFY changed)
  Q_PROPERTY(bool isMissingSubscription READ isMissingSubscription NOTIFY changed)
  Q_PROPERTY(bool isNeverSubscribed READ isNeverSubscribed NOTIFY changed)
  Q_PROPERTY(bool requiresVpnPermission READ requiresVpnPermission NOTIFY changed)
  Q_PROPERTY(bool canOpenSystemVpnPermissionSettings READ canOpenSystemVpnPermissionSettings NOTIFY
                 changed)
  Q_PROPERTY(bool supportsLocationChoice READ supportsLocationChoice NOTIFY changed)
  Q_PROPERTY(int freeTrialDays READ freeTrialDays NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  Q_PROPERTY(QString errorRecoveryAction READ errorRecoveryAction NOTIFY changed)
  Q_PROPERTY(QString presentationKey READ presentationKey NOTIFY changed)
  Q_PROPERTY(QString primaryRecoveryAction READ primaryRecoveryAction NOTIFY changed)
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(QString statusDetail READ statusDetail NOTIFY changed)
  Q_PROPERTY(QString degradedMessage READ degradedMessage NOTIFY changed)
  Q_PROPERTY(QString disconnectedHintLabel READ disconnectedHintLabel NOTIFY changed)
  Q_PROPERTY(QString productTruthSupportHint READ productTruthSupportHint NOTIFY changed)
  Q_PROPERTY(QString permissionRecoveryTitle READ permissionRecoveryTitle NOTIFY changed)
  Q_PROPERTY(QString permissionRecoveryBody READ permissionRecoveryBody NOTIFY changed)
  Q_PROPERTY(
      QString permissionRecoveryActionLabel READ permissionRecoveryActionLabel NOTIFY changed)
  Q_PROPERTY(QString connectedLocationLabel READ connectedLocationLabel NOTIFY changed)
  Q_PROPERTY(QString locationCountryName READ locationCountryName NOTIFY changed)
  Q_PROPERTY(QString locationCountryCode READ locationCountryCode NOTIFY changed)
  Q_PROPERTY(QString locationCityName READ locationCityName NOTIFY changed)
  Q_PROPERTY(QString automaticChoiceLabel READ automaticChoiceLabel NOTIFY changed)
  Q_PROPERTY(QVariantList quickLocations READ quickLocations NOTIFY changed)
  Q_PROPERTY(QString activeTransportLabel READ activeTransportLabel NOTIFY changed)
  Q_PROPERTY(bool showActiveTransportBadge READ showActiveTransportBadge NOTIFY changed)
  Q_PROPERTY(QString activeRoutingModeLabel READ activeRoutingModeLabel NOTIFY changed)
  Q_PROPERTY(QString maskedIp READ maskedIp NOTIFY changed)
  Q_PROPERTY(bool updateRequired READ updateRequired NOTIFY changed)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY changed)
  Q_PROPERTY(QString requiredUpdateReason READ requiredUpdateReason NOTIFY changed)
  Q_PROPERTY(QString availableUpdateReason READ availableUpdateReason NOTIFY changed)
  Q_PROPERTY(QString updateStatusMessage READ updateStatusMessage NOTIFY changed)
  Q_PROPERTY(bool updateActionInFlight READ updateActionInFlight NOTIFY changed)
  Q_PROPERTY(QString desktopUpdaterPhase READ desktopUpdaterPhase NOTIFY changed)
  Q_PROPERTY(int desktopUpdatePromptRequests READ desktopUpdatePromptRequests NOTIFY changed)

 public:
  // Taking the model by reference rules out a null model. If a parent is given, Qt deletes this
  // object together with it, so that parent must be destroyed before the model is.
  explicit HomeViewModelObject(HomeViewModel& model, QObject* parent = nullptr);
  ~HomeViewModelObject() override;

  // Text rather than the model's enum, so QML compares strings. Renaming a phase string would
  // break such a comparison without any compile error.
  QString displayPhase() const;
  bool isBusy() const;
  bool canConnect() const;
  bool canDisconnect() const;
  bool canReconnect() const;
  bool canPause() const;
  bool isPaused() const;
  // QML receives this as a JavaScript Date.
  QDateTime pauseResumesAt() const;
  bool usesPrivateServer() const;
  bool requiresAccountAttention() const;
  bool isMissingSubscription() const;
  bool isNeverSubscribed() const;
  bool requiresVpnPermission() const;
  bool canOpenSystemVpnPermissionSettings() const;
  bool supportsLocationChoice() const;
  int freeTrialDays() const;
  QString errorMessage() const;
  QString errorRecoveryAction() const;
  QString presentationKey() const;
  QString primaryRecoveryAction() const;
  // The model returns an optional here and in many of the text getters below. A plain QString has
  // no separate state for none, so QML has to test for empty text instead.
  QString statusLabel() const;
  QString statusDetail() const;
  QString degradedMessage() const;
  QString disconnectedHintLabel() const;
  QString productTruthSupportHint() const;
  QString permissionRecoveryTitle() const;
  QString permissionRecoveryBody() const;
  QString permissionRecoveryActionLabel() const;
  QString connectedLocationLabel() const;
  QString locationCountryName() const;
  QString locationCountryCode() const;
  QString locationCityName() const;
  QString automaticChoiceLabel() const;
  // Maps with countryCode, label, isSelected and isFavorite.
  QVariantList quickLocations() const;
  QString activeTransportLabel() const;
  bool showActiveTransportBadge() const;
  QString activeRoutingModeLabel() const;
  QString maskedIp() const;
  bool updateRequired() const;
  bool updateAvailable() const;
  QString requiredUpdateReason() const;
  QString availableUpdateReason() const;
  QString updateStatusMessage() const;
  bool updateActionInFlight() const;
  QString desktopUpdaterPhase() const;
  int desktopUpdatePromptRequests() const;

  // This action and most of those below return nothing, so QML cannot tell from the call whether
  // it worked. The outcome has to be read from properties such as isBusy and errorMessage.
  Q_INVOKABLE void connectTunnel();
  Q_INVOKABLE void disconnectTunnel();
  Q_INVOKABLE void reconnect();
  Q_INVOKABLE void retryConnection();
  Q_INVOKABLE void pause(int minutes);
  Q_INVOKABLE void resume();
  Q_INVOKABLE void clearError();
  // Meant to take the countryCode entry of a quickLocations map, which the model builds as two
  // upper-case characters.
  Q_INVOKABLE void selectQuickLocation(const QString& countryCode);
  Q_INVOKABLE void openUpdate();
  Q_INVOKABLE void openRequiredUpdate();
  Q_INVOKABLE void openAvailableUpdate();
  Q_INVOKABLE void openFallbackUpdate();
  Q_INVOKABLE void dismissAvailableUpdate();
  Q_INVOKABLE void restartToUpdate();
  Q_INVOKABLE void requestDesktopUpdatePrompt();
  Q_INVOKABLE void markDesktopUpdateConfirmedInDialog();
  // The one invokable with a return value, so QML gets the answer from the call itself. It is not
  // const and not a property: call it from a handler, not from a binding, which may be evaluated
  // any number of times.
  Q_INVOKABLE bool consumeDesktopUpdateDialogConfirmation();
  Q_INVOKABLE void markOpenUpdateCancelled();

 signals:
  // Carries no arguments, so a receiver cannot tell what moved and must read again. One emission
  // re-evaluates all bound properties, including quickLocations with its newly built list, so
  // needless emissions cost work.
  void changed();

 private:
  // Not owned, and a reference cannot be pointed at another model later.
  HomeViewModel& model_;
  // Has no initializer here, so the constructor must set it before anything reads it. A bare
  // integer releases nothing when it is destroyed, so cleanup tied to it needs explicit code in
  // the destructor.
  std::uint64_t listener_;
};

}  // namespace qm::client::vpn
