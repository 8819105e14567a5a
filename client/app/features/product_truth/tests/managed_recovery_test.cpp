/*
 * Checks the path from a problem to a recovery step that actually runs. A customer state is sorted
 * into a diagnosis class, the class and the platform give a plan of two steps in order, and a
 * dispatcher calls the handler registered for a chosen action. The tests take these stages one at
 * a time, so a wrong class and a wrong plan fail separately.
 */
#include "client/app/features/product_truth/domain/managed_recovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::product_truth {
namespace {

using qm::client::testing::runTask;
using Step = ManagedRecoveryAction;
using Diag = ManagedRecoveryDiagnosisClass;
using Platform = ManagedRecoveryPlatform;

// Two ways of reading a platform: the parser wants the exact lowercase name, while the wire
// variant also accepts capitals and surrounding spaces. Both answer unknown for a name they can't
// place instead of failing.
TEST(ManagedRecoveryTest, PlatformsParseExactlyAndFromWireLabels) {
  EXPECT_EQ(parseManagedRecoveryPlatform(QStringLiteral("macos")), Platform::macos);
  EXPECT_EQ(parseManagedRecoveryPlatform(QStringLiteral("Windows")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral(" Windows ")), Platform::windows);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral("web")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral("unknown")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromClientProductPlatform(ClientProductPlatform::linux),
            Platform::linux);
  // Wire names use snake case and have to stay stable for whoever reads them, while toString gives
  // the type and enumerator name, as in the last check.
  EXPECT_EQ(wireName(Diag::captivePortal), "captive_portal");
  EXPECT_EQ(wireName(Diag::deviceLimit), "device_limit");
  EXPECT_EQ(wireName(Step::openSystemSettings), "open_system_settings");
  EXPECT_EQ(toString(Diag::serverLocation), "ManagedRecoveryDiagnosisClass.serverLocation");
}

// The plan is ordered, so swapping its two steps is a failure. A change of location comes first
// for a server location problem but second for a transport problem, where a retry is tried before
// it.
TEST(ManagedRecoveryTest, PlansByClassAndPlatform) {
  struct Case {
    Diag diagnosisClass;
    Platform platform;
    ManagedRecoveryPlan plan;
  };
  // The profile class is listed for six platforms because its plan varies: settings on Windows and
  // Android, repair on macOS and iOS, diagnostics and support on Linux and unknown. The other
  // classes are checked on one platform each.
  const Case cases[] = {
      {Diag::permission, Platform::ios, {Step::openSystemSettings, Step::openDiagnostics}},
      {Diag::profile, Platform::windows, {Step::openSystemSettings, Step::openDiagnostics}},
      {Diag::profile, Platform::android, {Step::openSystemSettings, Step::openDiagnostics}},
      {Diag::profile, Platform::macos, {Step::repairProfile, Step::openDiagnostics}},
      {Diag::profile, Platform::ios, {Step::repairProfile, Step::openDiagnostics}},
      {Diag::profile, Platform::linux, {Step::openDiagnostics, Step::contactSupport}},
      {Diag::profile, Platform::unknown, {Step::openDiagnostics, Step::contactSupport}},
      {Diag::captivePortal, Platform::windows, {Step::openCaptivePortal, Step::retryConnection}},
      {Diag::serverLocation, Platform::windows, {Step::changeLocation, Step::retryConnection}},
      {Diag::transport, Platform::windows, {Step::retryConnection, Step::changeLocation}},
      {Diag::update, Platform::windows, {Step::openUpdate, Step::contactSupport}},
      {Diag::deviceLimit, Platform::windows, {Step::manageDevices, Step::contactSupport}},
      {Diag::service, Platform::windows, {Step::openStatus, Step::contactSupport}},
      {Diag::setup, Platform::windows, {Step::openDiagnostics, Step::contactSupport}},
      {Diag::unknown, Platform::windows, {Step::openDiagnostics, Step::contactSupport}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveManagedRecoveryPlan(c.diagnosisClass, c.platform), c.plan)
        << toString(c.diagnosisClass).toStdString() << " " << toString(c.platform).toStdString();
  }
}

TEST(ManagedRecoveryTest, ClassOfAState) {
  const auto stateWith = [](auto&& change) {
    CanonicalCustomerState s;
    // Permission is granted up front so that a row reaches the later checks unless it changes this
    // itself. With nothing else set, the class is unknown, as the last row shows.
    s.permission = CustomerPermissionState::granted;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    CanonicalCustomerState state;
    Diag expected;
  };
  // The rows with two problems pin the order: a required update beats a missing permission, and
  // the service state beats an error code. Codes are trimmed and lowercased first, so "
  // ROUTE_MISMATCH " counts as a server location problem. A preempted VPN belongs to permission,
  // not transport.
  const Case cases[] = {
      {"update before permission", stateWith([](auto& s) {
         s.update = CustomerUpdateState::required;
         s.permission = CustomerPermissionState::required;
       }),
       Diag::update},
      {"unsupported update",
       stateWith([](auto& s) { s.update = CustomerUpdateState::unsupported; }), Diag::update},
      {"device limit", stateWith([](auto& s) { s.access = CustomerAccessState::deviceLimit; }),
       Diag::deviceLimit},
      {"damaged", stateWith([](auto& s) { s.permission = CustomerPermissionState::damaged; }),
       Diag::profile},
      {"denied", stateWith([](auto& s) { s.permission = CustomerPermissionState::denied; }),
       Diag::permission},
      {"service before code", stateWith([](auto& s) {
         s.service = CustomerServiceState::maintenance;
         s.stableErrorCode = QStringLiteral("dns_mismatch");
       }),
       Diag::service},
      {"captive network", stateWith([](auto& s) { s.network = CustomerNetworkState::captive; }),
       Diag::captivePortal},
      {"route mismatch in capitals",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral(" ROUTE_MISMATCH "); }),
       Diag::serverLocation},
      {"captive code while online",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("network_captive_portal"); }),
       Diag::captivePortal},
      {"vpn preempted",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("vpn_preempted"); }),
       Diag::permission},
      {"profile code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("os_profile_rejected"); }),
       Diag::profile},
      {"transport", stateWith([](auto& s) {
         // Despite its network prefix this code is a transport problem, so the class can't be
         // derived from the prefix alone; "network_captive_portal" goes to captivePortal.
         s.stableErrorCode = QStringLiteral("network_monitor_unavailable");
       }),
       Diag::transport},
      {"update code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("update_required"); }),
       Diag::update},
      {"unknown code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("tunnel.error"); }),
       Diag::unknown},
      {"no code", stateWith([](auto&) {}), Diag::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managedRecoveryDiagnosisClassForState(c.state), c.expected) << c.name;
  }
}

// The handlers write into the caller's vector by reference, so it has to outlive them and any
// dispatcher that uses them.
CustomerRecoveryDispatcher::Handlers recordingHandlers(std::vector<QString>& calls) {
  const auto record = [&calls](const char* name) {
    // A coroutine lambda keeps its captures in the closure, not in the coroutine frame, so the
    // closure must stay alive until the task ends. The name is a pointer to a string literal,
    // which lives for the whole program.
    return [&calls, name]() -> QCoro::Task<void> {
      calls.push_back(QLatin1String(name));
      co_return;
    };
  };
  // Designated initializers have to follow the order in which the members are declared. Resume is
  // left out on purpose and stays empty for the first part of the dispatcher test.
  return {.changeLocation = record("changeLocation"),
          .connect = record("connect"),
          .contactSupport = record("contactSupport"),
          .disconnect = record("disconnect"),
          .manageDevices = record("manageDevices"),
          .openAccount = record("openAccount"),
          .openCaptivePortal = record("openCaptivePortal"),
          .openDiagnostics = record("openDiagnostics"),
          .openStatus = record("openStatus"),
          .openSystemSettings = record("openSystemSettings"),
          .openUpdate = record("openUpdate"),
          .renewAccess = record("renewAccess"),
          .repairProfile = record("repairProfile"),
          .retryConnection = record("retryConnection"),
          .signIn = record("signIn")};
}

TEST(ManagedRecoveryTest, DispatcherRunsOnlyRegisteredHandlers) {
  std::vector<QString> calls;
  auto handlers = recordingHandlers(calls);
  const CustomerRecoveryDispatcher withoutResume(handlers);
  // Waiting has nothing to run, so it can't be dispatched even when the other handlers, resume
  // included, are registered.
  EXPECT_FALSE(withoutResume.canDispatch(CustomerRecoveryAction::wait));
  EXPECT_FALSE(withoutResume.canDispatch(CustomerRecoveryAction::resume));
  EXPECT_TRUE(withoutResume.canDispatch(CustomerRecoveryAction::signIn));
  // Dispatching an action without a handler finishes quietly: no exception and no call. Callers
  // that need to know beforehand ask canDispatch.
  runTask(withoutResume.dispatch(CustomerRecoveryAction::resume));
  runTask(withoutResume.dispatch(CustomerRecoveryAction::wait));
  runTask(withoutResume.dispatch(CustomerRecoveryAction::openStatus));
  // Compares the whole list, so a stray call from the two dispatches before openStatus would show
  // up here.
  EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("openStatus")});

  handlers.resume = [&calls]() -> QCoro::Task<void> {
    calls.push_back(QStringLiteral("resume"));
    co_return;
  };
  // Now that resume is set, a new dispatcher offers it, while the one above was built without it.
  const CustomerRecoveryDispatcher withResume(handlers);
  EXPECT_TRUE(withResume.canDispatch(CustomerRecoveryAction::resume));
  EXPECT_FALSE(withResume.canDispatch(CustomerRecoveryAction::wait));
  runTask(withResume.dispatch(CustomerRecoveryAction::resume));
  EXPECT_EQ(calls.back(), QStringLiteral("resume"));

  // The handler's failure reaches the caller.
  handlers.retryConnection = []() -> QCoro::Task<void> {
    throw StateError(QStringLiteral("retry failed"));
    // Never reached, but its presence makes the lambda a coroutine. The exception is then stored
    // in the task and surfaces when the task is awaited, not while the handler is being called.
    co_return;
  };
  const CustomerRecoveryDispatcher failing(handlers);
  EXPECT_THROW(runTask(failing.dispatch(CustomerRecoveryAction::retryConnection)), StateError);

  // Unlike resume, signing in is a required handler: an empty one is rejected when the dispatcher
  // is constructed, before anything can be dispatched.
  handlers.signIn = {};
  EXPECT_THROW(CustomerRecoveryDispatcher{handlers}, ArgumentError);
}

}  // namespace
}  // namespace qm::client::product_truth
