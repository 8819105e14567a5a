#pragma once
// What the customer can do when their situation needs them: the situation is
// classed into a small set of diagnosis classes (whose wire names the
// recovery diagnosis report sends), and each class has a recovery plan of a
// primary and a secondary step per platform. A screen runs the steps the
// presentation offers through its own CustomerRecoveryDispatcher.

#include <QString>

#include <functional>
#include <map>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/product/product_contract.hpp"

namespace qm::client::product_truth {

struct CanonicalCustomerState;

enum class ManagedRecoveryPlatform { android, ios, macos, windows, linux, unknown };

enum class ManagedRecoveryDiagnosisClass {
  permission,
  profile,
  captivePortal,
  serverLocation,
  transport,
  update,
  deviceLimit,
  service,
  setup,
  unknown,
};

enum class ManagedRecoveryAction {
  openSystemSettings,
  repairProfile,
  openCaptivePortal,
  changeLocation,
  retryConnection,
  openUpdate,
  manageDevices,
  openStatus,
  openDiagnostics,
  contactSupport,
};

// Every step a presentation can offer; the managed steps above map to the
// value of the same name.
enum class CustomerRecoveryAction {
  connect,
  disconnect,
  resume,
  wait,
  signIn,
  openAccount,
  renewAccess,
  manageDevices,
  openUpdate,
  openSystemSettings,
  repairProfile,
  openStatus,
  openCaptivePortal,
  changeLocation,
  retryConnection,
  openDiagnostics,
  contactSupport,
};

struct ManagedRecoveryPlan {
  ManagedRecoveryAction primary;
  ManagedRecoveryAction secondary;
  bool operator==(const ManagedRecoveryPlan&) const = default;
};

// "<Enumeration>.<value>".
QString toString(ManagedRecoveryPlatform value);
QString toString(ManagedRecoveryDiagnosisClass value);
QString toString(ManagedRecoveryAction value);
QString toString(CustomerRecoveryAction value);
// The value's name alone, such as "retryConnection".
QString valueName(CustomerRecoveryAction value);
// The names that leave the client: "windows", "captive_portal",
// "open_system_settings".
QString wireName(ManagedRecoveryPlatform value);
QString wireName(ManagedRecoveryDiagnosisClass value);
QString wireName(ManagedRecoveryAction value);

// "android", "ios", "macos", "windows", "linux" (exactly) give that
// platform; anything else unknown.
ManagedRecoveryPlatform parseManagedRecoveryPlatform(const QString& text);
// parseManagedRecoveryPlatform of the label trimmed and lower-cased.
ManagedRecoveryPlatform managedRecoveryPlatformFromWire(const QString& label);
ManagedRecoveryPlatform managedRecoveryPlatformFromClientProductPlatform(
    ClientProductPlatform platform);

ManagedRecoveryPlan resolveManagedRecoveryPlan(ManagedRecoveryDiagnosisClass diagnosisClass,
                                               ManagedRecoveryPlatform platform);
// The class of a customer state, first match: update, device limit,
// damaged profile, permission, service health, captive network, then the
// stable failure code. No state is classed setup.
ManagedRecoveryDiagnosisClass managedRecoveryDiagnosisClassForState(
    const CanonicalCustomerState& state);

CustomerRecoveryAction customerRecoveryActionFor(ManagedRecoveryAction action);

// The handlers a screen gives for the recovery steps. Every one but resume is
// required; there is no handler for wait, which only asks the person to wait.
class CustomerRecoveryDispatcher {
 public:
  using Handler = std::function<QCoro::Task<void>()>;
  struct Handlers {
    Handler changeLocation;
    Handler connect;
    Handler contactSupport;
    Handler disconnect;
    Handler manageDevices;
    Handler openAccount;
    Handler openCaptivePortal;
    Handler openDiagnostics;
    Handler openStatus;
    Handler openSystemSettings;
    Handler openUpdate;
    Handler renewAccess;
    Handler repairProfile;
    Handler retryConnection;
    Handler signIn;
    Handler resume{};  // optional
  };

  // Throws ArgumentError for a missing required handler.
  explicit CustomerRecoveryDispatcher(Handlers handlers);

  // False for wait; otherwise whether the action has a handler.
  bool canDispatch(CustomerRecoveryAction action) const;
  // Runs the action's handler and completes with its work; whatever that
  // work fails with reaches the caller. An action without a handler
  // completes at once.
  QCoro::Task<void> dispatch(CustomerRecoveryAction action) const;

 private:
  std::map<CustomerRecoveryAction, Handler> handlers_;
};

}  // namespace qm::client::product_truth
