#include "client/app/features/product_truth/managed_recovery.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "client/app/features/product_truth/canonical_customer_state.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::product_truth {
namespace {

using qm::client::testing::runTask;
using A = ManagedRecoveryAction;
using C = ManagedRecoveryDiagnosisClass;
using Platform = ManagedRecoveryPlatform;

TEST(ManagedRecoveryTest, PlatformsParseExactlyAndFromWireLabels) {
  EXPECT_EQ(parseManagedRecoveryPlatform(QStringLiteral("macos")), Platform::macos);
  EXPECT_EQ(parseManagedRecoveryPlatform(QStringLiteral("Windows")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral(" Windows ")), Platform::windows);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral("web")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromWire(QStringLiteral("unknown")), Platform::unknown);
  EXPECT_EQ(managedRecoveryPlatformFromClientProductPlatform(ClientProductPlatform::linux),
            Platform::linux);
  EXPECT_EQ(wireName(C::captivePortal), "captive_portal");
  EXPECT_EQ(wireName(C::deviceLimit), "device_limit");
  EXPECT_EQ(wireName(A::openSystemSettings), "open_system_settings");
  EXPECT_EQ(toString(C::serverLocation), "ManagedRecoveryDiagnosisClass.serverLocation");
}

TEST(ManagedRecoveryTest, PlansByClassAndPlatform) {
  struct Case {
    C diagnosisClass;
    Platform platform;
    ManagedRecoveryPlan plan;
  };
  const Case cases[] = {
      {C::permission, Platform::ios, {A::openSystemSettings, A::openDiagnostics}},
      {C::profile, Platform::windows, {A::openSystemSettings, A::openDiagnostics}},
      {C::profile, Platform::android, {A::openSystemSettings, A::openDiagnostics}},
      {C::profile, Platform::macos, {A::repairProfile, A::openDiagnostics}},
      {C::profile, Platform::ios, {A::repairProfile, A::openDiagnostics}},
      {C::profile, Platform::linux, {A::openDiagnostics, A::contactSupport}},
      {C::profile, Platform::unknown, {A::openDiagnostics, A::contactSupport}},
      {C::captivePortal, Platform::windows, {A::openCaptivePortal, A::retryConnection}},
      {C::serverLocation, Platform::windows, {A::changeLocation, A::retryConnection}},
      {C::transport, Platform::windows, {A::retryConnection, A::changeLocation}},
      {C::update, Platform::windows, {A::openUpdate, A::contactSupport}},
      {C::deviceLimit, Platform::windows, {A::manageDevices, A::contactSupport}},
      {C::service, Platform::windows, {A::openStatus, A::contactSupport}},
      {C::setup, Platform::windows, {A::openDiagnostics, A::contactSupport}},
      {C::unknown, Platform::windows, {A::openDiagnostics, A::contactSupport}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveManagedRecoveryPlan(c.diagnosisClass, c.platform), c.plan)
        << toString(c.diagnosisClass).toStdString() << " " << toString(c.platform).toStdString();
  }
}

TEST(ManagedRecoveryTest, ClassOfAState) {
  const auto stateWith = [](auto&& change) {
    CanonicalCustomerState s;
    s.permission = CustomerPermissionState::granted;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    CanonicalCustomerState state;
    C expected;
  };
  const Case cases[] = {
      {"update before permission", stateWith([](auto& s) {
         s.update = CustomerUpdateState::required;
         s.permission = CustomerPermissionState::required;
       }),
       C::update},
      {"unsupported update",
       stateWith([](auto& s) { s.update = CustomerUpdateState::unsupported; }), C::update},
      {"device limit", stateWith([](auto& s) { s.access = CustomerAccessState::deviceLimit; }),
       C::deviceLimit},
      {"damaged", stateWith([](auto& s) { s.permission = CustomerPermissionState::damaged; }),
       C::profile},
      {"denied", stateWith([](auto& s) { s.permission = CustomerPermissionState::denied; }),
       C::permission},
      {"service before code", stateWith([](auto& s) {
         s.service = CustomerServiceState::maintenance;
         s.stableErrorCode = QStringLiteral("dns_mismatch");
       }),
       C::service},
      {"captive network", stateWith([](auto& s) { s.network = CustomerNetworkState::captive; }),
       C::captivePortal},
      {"route mismatch in capitals",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral(" ROUTE_MISMATCH "); }),
       C::serverLocation},
      {"captive code while online",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("network_captive_portal"); }),
       C::captivePortal},
      {"vpn preempted",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("vpn_preempted"); }),
       C::permission},
      {"profile code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("os_profile_rejected"); }),
       C::profile},
      {"transport", stateWith([](auto& s) {
         s.stableErrorCode = QStringLiteral("network_monitor_unavailable");
       }),
       C::transport},
      {"update code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("update_required"); }),
       C::update},
      {"unknown code",
       stateWith([](auto& s) { s.stableErrorCode = QStringLiteral("tunnel.error"); }), C::unknown},
      {"no code", stateWith([](auto&) {}), C::unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(managedRecoveryDiagnosisClassForState(c.state), c.expected) << c.name;
  }
}

CustomerRecoveryDispatcher::Handlers recordingHandlers(std::vector<QString>& calls) {
  const auto record = [&calls](const char* name) {
    return [&calls, name]() -> QCoro::Task<void> {
      calls.push_back(QLatin1String(name));
      co_return;
    };
  };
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
  EXPECT_FALSE(withoutResume.canDispatch(CustomerRecoveryAction::wait));
  EXPECT_FALSE(withoutResume.canDispatch(CustomerRecoveryAction::resume));
  EXPECT_TRUE(withoutResume.canDispatch(CustomerRecoveryAction::signIn));
  runTask(withoutResume.dispatch(CustomerRecoveryAction::resume));
  runTask(withoutResume.dispatch(CustomerRecoveryAction::wait));
  runTask(withoutResume.dispatch(CustomerRecoveryAction::openStatus));
  EXPECT_EQ(calls, std::vector<QString>{QStringLiteral("openStatus")});

  handlers.resume = [&calls]() -> QCoro::Task<void> {
    calls.push_back(QStringLiteral("resume"));
    co_return;
  };
  const CustomerRecoveryDispatcher withResume(handlers);
  EXPECT_TRUE(withResume.canDispatch(CustomerRecoveryAction::resume));
  EXPECT_FALSE(withResume.canDispatch(CustomerRecoveryAction::wait));
  runTask(withResume.dispatch(CustomerRecoveryAction::resume));
  EXPECT_EQ(calls.back(), QStringLiteral("resume"));

  // The handler's failure reaches the caller.
  handlers.retryConnection = []() -> QCoro::Task<void> {
    throw StateError(QStringLiteral("retry failed"));
    co_return;
  };
  const CustomerRecoveryDispatcher failing(handlers);
  EXPECT_THROW(runTask(failing.dispatch(CustomerRecoveryAction::retryConnection)), StateError);

  handlers.signIn = {};
  EXPECT_THROW(CustomerRecoveryDispatcher{handlers}, ArgumentError);
}

}  // namespace
}  // namespace qm::client::product_truth
