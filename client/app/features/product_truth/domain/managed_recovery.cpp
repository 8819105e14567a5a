/*
 * Turns a customer state into recovery steps and runs the step a person picks. The state is
 * reduced to a diagnosis class by ordered checks, class and platform select a plan of two managed
 * steps from constant tables, and each managed step translates to a customer action that a
 * dispatcher can run. Names, wire names and the step translation are tables laid out in the order
 * of their enumerations, so the enumerations and tables must change together. The lookups keep no
 * state; the dispatcher alone holds data, the handlers taken over at construction.
 */
#include "client/app/features/product_truth/domain/managed_recovery.hpp"

#include <array>
#include <utility>

#include "client/app/core/product/enum_text.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/core/errors.hpp"

namespace qm::client::product_truth {
namespace {

using Class = ManagedRecoveryDiagnosisClass;
using Platform = ManagedRecoveryPlatform;
using Step = ManagedRecoveryAction;

// Serves as display names, wire names and the list the parser searches, where a position is cast
// straight to the enumerator. "unknown" must stay last, because the parser skips the final entry.
constexpr std::array<const char*, 6> kPlatformNames = {"android", "ios",   "macos",
                                                       "windows", "linux", "unknown"};
// In the enumerators' order. The array size is written out by hand: too many names fail to
// compile, but too few compile and leave null pointers at the end.
constexpr std::array<const char*, 10> kClassNames = {
    "permission", "profile",     "captivePortal", "serverLocation", "transport",
    "update",     "deviceLimit", "service",       "setup",          "unknown"};
// Same order as kClassNames; the two differ only in the three two-word classes, such as
// captivePortal and captive_portal. These strings leave the client, so rewording one changes what
// a receiver gets.
constexpr std::array<const char*, 10> kClassWireNames = {
    "permission", "profile",      "captive_portal", "server_location", "transport",
    "update",     "device_limit", "service",        "setup",           "unknown"};
constexpr std::array<const char*, 10> kStepNames = {
    "openSystemSettings", "repairProfile", "openCaptivePortal", "changeLocation",
    "retryConnection",    "openUpdate",    "manageDevices",     "openStatus",
    "openDiagnostics",    "contactSupport"};
constexpr std::array<const char*, 10> kStepWireNames = {
    "open_system_settings", "repair_profile", "open_captive_portal", "change_location",
    "retry_connection",     "open_update",    "manage_devices",      "open_status",
    "open_diagnostics",     "contact_support"};
// In the order of CustomerRecoveryAction, which is not the order of the managed steps:
// changeLocation is 13 here and 3 in kStepNames.
constexpr std::array<const char*, 17> kCustomerActionNames = {"connect",
                                                              "disconnect",
                                                              "resume",
                                                              "wait",
                                                              "signIn",
                                                              "openAccount",
                                                              "renewAccess",
                                                              "manageDevices",
                                                              "openUpdate",
                                                              "openSystemSettings",
                                                              "repairProfile",
                                                              "openStatus",
                                                              "openCaptivePortal",
                                                              "changeLocation",
                                                              "retryConnection",
                                                              "openDiagnostics",
                                                              "contactSupport"};

// The plan of a class; `profile` alone depends on the platform (below).
struct PlanRow {
  Class diagnosisClass;
  ManagedRecoveryPlan plan;
};
// Has no row for profile. Primary comes first in each pair: serverLocation and transport offer the
// same two steps in opposite order.
constexpr std::array<PlanRow, 9> kPlans = {{
    {Class::permission, {Step::openSystemSettings, Step::openDiagnostics}},
    {Class::captivePortal, {Step::openCaptivePortal, Step::retryConnection}},
    {Class::serverLocation, {Step::changeLocation, Step::retryConnection}},
    {Class::transport, {Step::retryConnection, Step::changeLocation}},
    {Class::update, {Step::openUpdate, Step::contactSupport}},
    {Class::deviceLimit, {Step::manageDevices, Step::contactSupport}},
    {Class::service, {Step::openStatus, Step::contactSupport}},
    {Class::setup, {Step::openDiagnostics, Step::contactSupport}},
    {Class::unknown, {Step::openDiagnostics, Step::contactSupport}},
}};
struct ProfilePlanRow {
  Platform platform;
  ManagedRecoveryPlan plan;
};
// One row for each platform, unknown included, so a profile diagnosis finds its plan here for
// every named platform value.
constexpr std::array<ProfilePlanRow, 6> kProfilePlans = {{
    {Platform::android, {Step::openSystemSettings, Step::openDiagnostics}},
    {Platform::windows, {Step::openSystemSettings, Step::openDiagnostics}},
    {Platform::ios, {Step::repairProfile, Step::openDiagnostics}},
    {Platform::macos, {Step::repairProfile, Step::openDiagnostics}},
    {Platform::linux, {Step::openDiagnostics, Step::contactSupport}},
    {Platform::unknown, {Step::openDiagnostics, Step::contactSupport}},
}};

// Stable failure codes (trimmed, lower-cased) and their class.
constexpr std::array<std::pair<const char*, Class>, 18> kClassByCode = {{
    {"permission_denied", Class::permission},
    {"other_always_on_vpn", Class::permission},
    {"vpn_preempted", Class::permission},
    {"os_profile_rejected", Class::profile},
    {"network_captive_portal", Class::captivePortal},
    {"dns_mismatch", Class::serverLocation},
    {"route_mismatch", Class::serverLocation},
    {"handshake_timeout", Class::transport},
    {"bootstrap_dns_failed", Class::transport},
    {"network_unavailable", Class::transport},
    {"network_validation_lost", Class::transport},
    {"network_suspended", Class::transport},
    {"network_restricted", Class::transport},
    {"network_blocked", Class::transport},
    {"network_changed", Class::transport},
    {"network_dns_route_changed", Class::transport},
    {"network_monitor_unavailable", Class::transport},
    {"update_required", Class::update},
}};

// The customer action of each managed step, in the steps' order.
constexpr std::array<CustomerRecoveryAction, 10> kCustomerActionOfStep = {
    CustomerRecoveryAction::openSystemSettings, CustomerRecoveryAction::repairProfile,
    CustomerRecoveryAction::openCaptivePortal,  CustomerRecoveryAction::changeLocation,
    CustomerRecoveryAction::retryConnection,    CustomerRecoveryAction::openUpdate,
    CustomerRecoveryAction::manageDevices,      CustomerRecoveryAction::openStatus,
    CustomerRecoveryAction::openDiagnostics,    CustomerRecoveryAction::contactSupport};

}  // namespace

QString toString(ManagedRecoveryPlatform value) {
  return detail::dottedName("ManagedRecoveryPlatform", kPlatformNames, value);
}
QString toString(ManagedRecoveryDiagnosisClass value) {
  return detail::dottedName("ManagedRecoveryDiagnosisClass", kClassNames, value);
}
QString toString(ManagedRecoveryAction value) {
  return detail::dottedName("ManagedRecoveryAction", kStepNames, value);
}
QString toString(CustomerRecoveryAction value) {
  return detail::dottedName("CustomerRecoveryAction", kCustomerActionNames, value);
}
QString valueName(CustomerRecoveryAction value) {
  return detail::valueName(kCustomerActionNames, value);
}
QString wireName(ManagedRecoveryPlatform value) {
  return detail::valueName(kPlatformNames, value);
}
QString wireName(ManagedRecoveryDiagnosisClass value) {
  return detail::valueName(kClassWireNames, value);
}
QString wireName(ManagedRecoveryAction value) {
  return detail::valueName(kStepWireNames, value);
}

ManagedRecoveryPlatform parseManagedRecoveryPlatform(const QString& text) {
  // Every name but the last ("unknown") is a platform that can be parsed.
  for (std::size_t i = 0; i + 1 < kPlatformNames.size(); ++i) {
    if (text == QLatin1String(kPlatformNames[i])) return static_cast<Platform>(i);
  }
  // Reached by "unknown" itself as well as by text that matches no name. The match is
  // case-sensitive: "windows" is found at index 3 and gives windows, while "Windows" ends here.
  return Platform::unknown;
}

// The tolerant entry point: " Windows " becomes "windows" before the exact match.
ManagedRecoveryPlatform managedRecoveryPlatformFromWire(const QString& label) {
  return parseManagedRecoveryPlatform(label.trimmed().toLower());
}

// Goes through the name, not the number, so the two enumerations need not share an order. A
// platform whose name is not in kPlatformNames becomes unknown.
ManagedRecoveryPlatform managedRecoveryPlatformFromClientProductPlatform(
    ClientProductPlatform platform) {
  return parseManagedRecoveryPlatform(valueName(platform));
}

// Looks up profile by platform first and other classes by class alone. For example, profile on ios
// gives repairProfile then openDiagnostics, profile on windows gives openSystemSettings then
// openDiagnostics, and transport gives retryConnection then changeLocation on both.
ManagedRecoveryPlan resolveManagedRecoveryPlan(ManagedRecoveryDiagnosisClass diagnosisClass,
                                               ManagedRecoveryPlatform platform) {
  if (diagnosisClass == Class::profile) {
    for (const auto& row : kProfilePlans) {
      if (row.platform == platform) return row.plan;
    }
  }
  for (const auto& row : kPlans) {
    if (row.diagnosisClass == diagnosisClass) return row.plan;
  }
  // Keeps the function total for a value that has no row, with the same plan as unknown.
  return {Step::openDiagnostics, Step::contactSupport};
}

// The order of the checks is the priority, so moving one changes what the customer is offered. A
// state with denied permission, a captive network and the code "handshake_timeout" is classed
// permission; with permission and service in order it would be captivePortal, and the code counts
// only once the network is not captive either.
ManagedRecoveryDiagnosisClass managedRecoveryDiagnosisClassForState(
    const CanonicalCustomerState& state) {
  if (state.update == CustomerUpdateState::required ||
      state.update == CustomerUpdateState::unsupported) {
    return Class::update;
  }
  if (state.access == CustomerAccessState::deviceLimit) return Class::deviceLimit;
  if (state.permission == CustomerPermissionState::damaged) return Class::profile;
  if (state.permission == CustomerPermissionState::required ||
      state.permission == CustomerPermissionState::denied) {
    return Class::permission;
  }
  // Tests for anything but normal, so a service value added later is classed here without a
  // change.
  if (state.service != CustomerServiceState::normal) return Class::service;
  if (state.network == CustomerNetworkState::captive) return Class::captivePortal;
  // The table's codes are lower-case, so the state's code is normalised the same way: "
  // DNS_Mismatch " matches "dns_mismatch" and gives serverLocation. A state with no code matches
  // no row and ends as unknown.
  const QString code = state.stableErrorCode.value_or(QString()).trimmed().toLower();
  for (const auto& [c, diagnosisClass] : kClassByCode) {
    if (code == QLatin1String(c)) return diagnosisClass;
  }
  return Class::unknown;
}

// Translates by table because the enumerations number their values differently: a plain cast of
// changeLocation, 3, would give wait. A value past the table's end makes at() throw
// std::out_of_range.
CustomerRecoveryAction customerRecoveryActionFor(ManagedRecoveryAction action) {
  return kCustomerActionOfStep.at(static_cast<std::size_t>(action));
}

// Takes the handlers by value and moves them into the map. An empty one is never stored, so an
// action found in the map can be called.
CustomerRecoveryDispatcher::CustomerRecoveryDispatcher(Handlers h) {
  using A = CustomerRecoveryAction;
  // Pointers into the local parameter, so the handlers can be moved out in the loop. A new
  // required action needs a row here as well as a field in Handlers. The row order decides which
  // missing handler is reported: without connect and signIn, the error names connect.
  const std::pair<A, Handler*> required[] = {
      {A::changeLocation, &h.changeLocation},
      {A::connect, &h.connect},
      {A::contactSupport, &h.contactSupport},
      {A::disconnect, &h.disconnect},
      {A::manageDevices, &h.manageDevices},
      {A::openAccount, &h.openAccount},
      {A::openCaptivePortal, &h.openCaptivePortal},
      {A::openDiagnostics, &h.openDiagnostics},
      {A::openStatus, &h.openStatus},
      {A::openSystemSettings, &h.openSystemSettings},
      {A::openUpdate, &h.openUpdate},
      {A::renewAccess, &h.renewAccess},
      {A::repairProfile, &h.repairProfile},
      {A::retryConnection, &h.retryConnection},
      {A::signIn, &h.signIn},
  };
  for (const auto& [action, handler] : required) {
    if (!*handler) {
      throw ArgumentError(QStringLiteral("handlers"), QStringLiteral("handler is required"),
                          detail::valueName(kCustomerActionNames, action));
    }
    handlers_.emplace(action, std::move(*handler));
  }
  // Left out of the map when empty, so canDispatch answers false for resume and dispatch does
  // nothing.
  if (h.resume) handlers_.emplace(A::resume, std::move(h.resume));
}

bool CustomerRecoveryDispatcher::canDispatch(CustomerRecoveryAction action) const {
  if (action == CustomerRecoveryAction::wait) return false;
  return handlers_.contains(action);
}

// The members are read only before the co_await; after it, only the coroutine's own frame is used.
QCoro::Task<void> CustomerRecoveryDispatcher::dispatch(CustomerRecoveryAction action) const {
  if (!canDispatch(action)) co_return;
  // A copy: the handler's work may outlive this dispatcher.
  const Handler handler = handlers_.at(action);
  // A lambda coroutine reads its captures from the closure object, so the local copy must live
  // until this await ends.
  co_await handler();
}

}  // namespace qm::client::product_truth
