// The home view model's intake, display phase, proof grace, action gates,
// composed state and disposal.

#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"

#include "client/app/l10n/app_localizations.hpp"

#include <limits>

namespace qm::client::vpn {
namespace {

using namespace testing;
namespace pt = product_truth;
using std::chrono::milliseconds;

// Feeds values into the home view model and checks which changes it announces and what its getters
// derive from them. Snapshots, the subscription record, the customer state and the update
// requirement enter through separate update methods, and the display phase and action gates are
// worked out from them together. The fixture counts notifications and supplies a scheduler that
// moves only when a test advances it, so the 2500 ms grace can be checked to the millisecond.
// Tables run one fixture per row where the rows must not affect each other.
TEST(HomeViewModelIntakeTest, EachIntakeNotifiesOnlyWhenItsValueDiffers) {
  const auto catalogue = homeCatalog({pickerServer("de-1", "DE")});
  // Equal content at another address tells a comparison by object from a comparison by value.
  const auto sameCatalogue = std::make_shared<const catalog::VpnCatalogSnapshot>(*catalogue);
  // These shared objects are built once, so a row's second call passes the very same pointer and
  // has to stay silent.
  const auto state = std::make_shared<const pt::CanonicalCustomerState>();
  const auto presentation = presentationWith(pt::CustomerProtectionState::protected_);
  const auto profile = std::make_shared<const private_servers::PrivateServerProfile>();
  subscription::SubscriptionSnapshot sub;
  sub.verified = true;
  HomeUpdateRequirementState requirement;
  requirement.available = true;
  requirement.targetVersion = QStringLiteral("2.0.0");
  settings::DesktopUpdaterUxState updater;
  updater.phase = settings::DesktopUpdaterPhase::checking;
  const auto saved = catalog::VpnSavedLocations().withFavorite(QStringLiteral("DE"), true);

  // The first function brings in a new value and must notify once. The second repeats it and must
  // not notify.
  struct Row {
    const char* name;
    std::function<void(HomeViewModel&)> change;
    std::function<void(HomeViewModel&)> same;
  };
  const std::vector<Row> rows = {
      {"snapshot", [](auto& vm) { vm.updateSnapshot(snap(TunnelPhase::handshaking)); },
       [](auto& vm) { vm.updateSnapshot(snap(TunnelPhase::handshaking)); }},
      // A value-equal copy is a new object: taken in.
      {"catalog", [&](auto& vm) { vm.updateCatalog(catalogue); },
       [&](auto& vm) { vm.updateCatalog(catalogue); }},
      {"catalog copy", [&](auto& vm) { vm.updateCatalog(sameCatalogue); },
       [&](auto& vm) { vm.updateCatalog(sameCatalogue); }},
      {"saved locations", [&](auto& vm) { vm.updateSavedLocations(saved); },
       [&](auto& vm) { vm.updateSavedLocations(saved); }},
      {"subscription", [&](auto& vm) { vm.updateSubscriptionSnapshot(sub); },
       [&](auto& vm) { vm.updateSubscriptionSnapshot(sub); }},
      {"customer state", [&](auto& vm) { vm.updateCanonicalCustomerState(state, presentation); },
       [&](auto& vm) { vm.updateCanonicalCustomerState(state, presentation); }},
      {"update requirement", [&](auto& vm) { vm.updateUpdateRequirement(requirement); },
       [&](auto& vm) { vm.updateUpdateRequirement(requirement); }},
      {"private server", [&](auto& vm) { vm.updatePrivateServer(profile); },
       [&](auto& vm) { vm.updatePrivateServer(profile); }},
      {"trial days", [](auto& vm) { vm.updateFreeTrialDays(7); },
       [](auto& vm) { vm.updateFreeTrialDays(7); }},
      {"rescue", [](auto& vm) { vm.updateRescueAttempt(true); },
       [](auto& vm) { vm.updateRescueAttempt(true); }},
      {"localizations", [](auto& vm) { vm.updateLocalizations(l10n::AppLocalizationsEn()); },
       [](auto& vm) { vm.updateLocalizations(l10n::AppLocalizationsEn()); }},
      {"updater state", [&](auto& vm) { vm.updateDesktopUpdaterState(updater); },
       [&](auto& vm) { vm.updateDesktopUpdaterState(updater); }},
      {"preferred location",
       [](auto& vm) {
         vm.updatePreferredLocation(QStringLiteral("Germany"), std::nullopt, QStringLiteral("DE"));
       },
       [](auto& vm) {
         vm.updatePreferredLocation(QStringLiteral("Germany"), std::nullopt, QStringLiteral("DE"));
       }},
      {"clear preferred location", [](auto& vm) { vm.clearPreferredLocation(); },
       [](auto& vm) { vm.clearPreferredLocation(); }},
  };
  // One fixture serves the whole table, so the order of rows matters. The catalog copy has to
  // follow the catalog it equals, and clearing the preferred location needs the row before it to
  // have set one.
  HomeFixture f;
  for (const Row& row : rows) {
    EXPECT_EQ(f.notified([&] { row.change(*f.vm); }), 1) << row.name;
    EXPECT_EQ(f.notified([&] { row.same(*f.vm); }), 0) << row.name;
  }
  // The Russian localization held from the start is not replaced by another Russian one.
  HomeFixture russian;
  EXPECT_EQ(russian.notified([&] { russian.vm->updateLocalizations(l10n::AppLocalizationsRu()); }),
            0);
}

TEST(HomeViewModelIntakeTest, SnapshotWithANewRoutingModeIsTakenInEvenWhenEqual) {
  HomeFixture f;
  // The spaces around the mode are deliberate: the name is trimmed before it is matched, so this
  // reads as full tunnel below.
  const auto full = snap(TunnelPhase::connected,
                         [](auto& s) { s.routingMode = QStringLiteral(" full_tunnel "); });
  const auto unknown =
      snap(TunnelPhase::idle, [](auto& s) { s.routingMode = QStringLiteral("x"); });
  // A new model already holds a value equal to a plain idle snapshot, so nothing is announced.
  EXPECT_EQ(f.notified([&] { f.vm->updateSnapshot(snap(TunnelPhase::idle)); }), 0);
  EXPECT_EQ(f.notified([&] { f.vm->updateSnapshot(unknown); }), 1);
  // An unknown mode name does not fail: the getter falls back to smartTunnel, although the
  // snapshot itself was taken in as new.
  EXPECT_EQ(f.vm->hostRoutingMode(), runtime::RoutingMode::smartTunnel);
  EXPECT_EQ(f.notified([&] { f.vm->updateSnapshot(full); }), 1);
  EXPECT_EQ(f.vm->hostRoutingMode(), runtime::RoutingMode::fullTunnel);
  // The repeated snapshot is silent, so the untrimmed mode text does not make it look new each
  // time.
  EXPECT_EQ(f.notified([&] { f.vm->updateSnapshot(full); }), 0);
}

TEST(HomeViewModelIntakeTest, NegativeTrialDaysAndRequirementIntake) {
  HomeFixture f;
  // Minus 3 is raised to 0, which is what the model already holds, so there is no change to
  // announce.
  EXPECT_EQ(f.notified([&] { f.vm->updateFreeTrialDays(-3); }), 0);
  EXPECT_EQ(f.vm->freeTrialDays(), 0);

  settings::UpdateCta cta;
  cta.kind = settings::UpdateCtaKind::windowsInstaller;
  cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
  HomeUpdateRequirementState requirement{
      .available = true, .cta = cta, .targetVersion = QStringLiteral("3.1")};
  f.vm->updateUpdateRequirement(requirement);
  // Taking in a requirement also moves the updater state: the phase becomes updateAvailable and
  // the version 3.1 is copied over without a separate update call.
  EXPECT_EQ(f.vm->desktopUpdaterState().phase, settings::DesktopUpdaterPhase::updateAvailable);
  EXPECT_EQ(f.vm->desktopUpdaterState().targetVersion, QStringLiteral("3.1"));
  EXPECT_EQ(f.vm->availableUpdateCta(), cta);

  // Equal CTAs make equal requirements with equal hashes; another label differs.
  HomeUpdateRequirementState copy = requirement;
  EXPECT_EQ(copy, requirement);
  // Equal requirements must hash alike, including the nested call to action. Changing just its
  // label is enough to make them differ.
  EXPECT_EQ(copy.hash(), requirement.hash());
  copy.cta->label = QStringLiteral("Install");
  EXPECT_NE(copy, requirement);

  // This requirement offers nothing to install, so the updater state goes back to its default and
  // does not keep version 3.1.
  f.vm->updateUpdateRequirement(HomeUpdateRequirementState{.required = true});
  EXPECT_EQ(f.vm->desktopUpdaterState(), settings::DesktopUpdaterUxState{});
  EXPECT_FALSE(f.vm->availableUpdateCta());
}

// After connecting, proof of protection may arrive a little later than the connected phase. The
// model shows connecting for that time, so the page does not flash a warning.
TEST(HomeViewModelGraceTest, UnprovenConnectedReadsConnectingFor2500MsThenDegraded) {
  HomeFixture f;
  // The customer state is null, but the presentation says not protected. That is enough for the
  // model to wait for proof, which the next test omits.
  f.vm->updateCanonicalCustomerState(nullptr,
                                     presentationWith(pt::CustomerProtectionState::notProtected));
  f.vm->updateSnapshot(snap(TunnelPhase::handshaking));
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  const auto deadline = f.vm->postConnectProofGraceUntil();
  ASSERT_TRUE(deadline);

  // The steps add up to the deadline: 1000 and 1499 make 2499 ms, still connecting, and the last
  // millisecond reaches 2500.
  f.scheduler.advance(milliseconds(1000));
  // A second connected snapshot does not move the deadline.
  f.vm->updateSnapshot(snap(TunnelPhase::connected, [](auto& s) { s.bytesDown = 10; }));
  // If each connected snapshot restarted the grace, steady traffic updates could keep the page on
  // connecting without end.
  EXPECT_EQ(f.vm->postConnectProofGraceUntil(), deadline);
  f.scheduler.advance(milliseconds(1499));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connecting);
  // The timer itself has to notify, because no intake happens at the deadline to make the page
  // read the phase again.
  EXPECT_EQ(f.notified([&] { f.scheduler.advance(milliseconds(1)); }), 1);
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::degraded);
  EXPECT_EQ(f.scheduler.pendingTimers(), 0u);
}

TEST(HomeViewModelGraceTest, WithoutAuthoritativeStateConnectedShowsAtOnce) {
  HomeFixture f;
  // No customer presentation has come in, so there is no proof to wait for: connected shows at
  // once and no timer is started.
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connected);
  EXPECT_EQ(f.scheduler.pendingTimers(), 0u);
}

TEST(HomeViewModelGraceTest, ProtectedPresentationEndsTheGraceTimer) {
  HomeFixture f;
  f.vm->updateCanonicalCustomerState(nullptr,
                                     presentationWith(pt::CustomerProtectionState::notProtected));
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  // The model went straight from idle to connected, so the grace does not depend on having seen a
  // handshake.
  EXPECT_EQ(f.scheduler.pendingTimers(), 1u);
  // Proof arriving early ends the wait at once. The timer must go too, or it would still fire
  // later on a model that is already protected.
  f.vm->updateCanonicalCustomerState(nullptr,
                                     presentationWith(pt::CustomerProtectionState::protected_));
  EXPECT_EQ(f.scheduler.pendingTimers(), 0u);
  EXPECT_EQ(f.vm->displayPhase(), HomeDisplayPhase::connected);
}

// The gates depend on what kind of error it is, not just on the phase. Errors about access leave
// connect open, while transport errors count as a tunnel that can be taken down or reconnected.
TEST(HomeViewModelGatesTest, DisplayPhaseAndGatesByTunnelState) {
  struct Row {
    const char* name;
    TunnelSnapshot snapshot;
    HomeDisplayPhase phase;
    bool canConnect, canDisconnect, canReconnect;
  };
  // The parsed and raw codes are set apart, so a row can stand for a host whose code has no parsed
  // form.
  const auto error = [](std::optional<TunnelErrorCode> code, std::optional<QString> raw = {}) {
    return snap(TunnelPhase::error, [&](auto& s) {
      s.lastErrorCode = code;
      s.rawLastErrorCode = raw;
    });
  };
  // A raw code alone leads to the same gates as its parsed counterpart: the raw handshake timeout
  // matches handshakeTimeout, and access.expired matches subscriptionBlocked. A message made of
  // spaces counts as no error, while "lost" turns a connected tunnel into a degraded one. In the
  // blocked phase all three gates are shut.
  const std::vector<Row> rows = {
      {"idle", snap(TunnelPhase::idle), HomeDisplayPhase::disconnected, true, false, false},
      {"handshaking", snap(TunnelPhase::handshaking), HomeDisplayPhase::connecting, false, true,
       true},
      {"subscription blocked", error(TunnelErrorCode::subscriptionBlocked), HomeDisplayPhase::error,
       true, false, false},
      {"handshake timeout", error(TunnelErrorCode::handshakeTimeout), HomeDisplayPhase::error,
       false, true, true},
      {"raw transport failure code",
       error(std::nullopt, QStringLiteral("tunnel.handshake_timeout")), HomeDisplayPhase::error,
       false, true, true},
      {"raw reason code", error(std::nullopt, QStringLiteral("access.expired")),
       HomeDisplayPhase::error, true, false, false},
      {"blank error message",
       snap(TunnelPhase::connected, [](auto& s) { s.lastErrorMessage = QStringLiteral("   "); }),
       HomeDisplayPhase::connected, false, true, true},
      {"connected with an error message",
       snap(TunnelPhase::connected, [](auto& s) { s.lastErrorMessage = QStringLiteral("lost"); }),
       HomeDisplayPhase::degraded, false, true, true},
      {"blocked", snap(TunnelPhase::blocked), HomeDisplayPhase::error, false, false, false},
  };
  for (const Row& row : rows) {
    // A fresh model per row keeps the phase of one row from influencing the next.
    HomeFixture f;
    f.vm->updateSnapshot(row.snapshot);
    EXPECT_EQ(f.vm->displayPhase(), row.phase) << row.name;
    EXPECT_EQ(f.vm->canConnect(), row.canConnect) << row.name;
    EXPECT_EQ(f.vm->canDisconnect(), row.canDisconnect) << row.name;
    EXPECT_EQ(f.vm->canReconnect(), row.canReconnect) << row.name;
  }
}

TEST(HomeViewModelGatesTest, AccountUpdateAndPauseGates) {
  HomeFixture f;
  subscription::SubscriptionSnapshot expired;
  expired.verified = true;
  expired.status = subscription::SubscriptionStatus::expired;
  // This is the plain refusal. It differs from a record that leaves the field unset, as the second
  // fixture below does.
  expired.canConnect = false;
  f.vm->updateSubscriptionSnapshot(expired);
  EXPECT_TRUE(f.vm->requiresAccountAttention());
  EXPECT_TRUE(f.vm->isNeverSubscribed());
  EXPECT_FALSE(f.vm->canConnect());
  // A device place still being allocated keeps connecting open.
  expired.runtimeAccess = network::ClientRuntimeAccess{};
  expired.runtimeAccess->reasonCode = QStringLiteral("access.device_pending");
  f.vm->updateSubscriptionSnapshot(expired);
  EXPECT_TRUE(f.vm->canConnect());

  // A record that does not say whether the device may connect does not
  // refuse: only a plain no asks for the account's attention.
  HomeFixture unsaid;
  // The canConnect field is left unset here, and an unset answer is not read as a refusal.
  subscription::SubscriptionSnapshot active;
  active.verified = true;
  active.status = subscription::SubscriptionStatus::active;
  unsaid.vm->updateSubscriptionSnapshot(active);
  EXPECT_FALSE(unsaid.vm->requiresAccountAttention());
  EXPECT_TRUE(unsaid.vm->canConnect());

  // Connect was open just before this, so the required update alone shuts it.
  f.vm->updateUpdateRequirement(HomeUpdateRequirementState{.required = true});
  EXPECT_FALSE(f.vm->canConnect());

  // Pausing an existing tunnel looks at the tunnel: neither the expired subscription nor the
  // required update on this model takes it away.
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  EXPECT_TRUE(f.vm->canPause());
  // The phase is still connected, so the reason code by itself closes the pause.
  f.vm->updateSnapshot(snap(TunnelPhase::connected, [](auto& s) {
    s.protectionReasonCode = QStringLiteral("os_lockdown_active");
  }));
  EXPECT_FALSE(f.vm->canPause());

  // The same connected snapshot that allowed a pause above does not allow one on a fixture built
  // with false.
  HomeFixture noPause(false);
  noPause.vm->updateSnapshot(snap(TunnelPhase::connected));
  EXPECT_FALSE(noPause.vm->canPause());

  // An idle tunnel with a deadline counts as paused, and the deadline comes back in the same
  // milliseconds since the epoch.
  HomeFixture paused;
  paused.vm->updateSnapshot(
      snap(TunnelPhase::idle, [](auto& s) { s.pauseUntilEpochMs = 1'700'000'900'000; }));
  EXPECT_TRUE(paused.vm->isPaused());
  EXPECT_EQ(paused.vm->pauseResumesAt()->toMSecsSinceEpoch(), 1'700'000'900'000);
  // A deadline at the end of the host's number range still reads as a pause.
  for (const std::int64_t extreme :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    paused.vm->updateSnapshot(
        snap(TunnelPhase::idle, [&](auto& s) { s.pauseUntilEpochMs = extreme; }));
    EXPECT_TRUE(paused.vm->isPaused());
    EXPECT_TRUE(paused.vm->pauseResumesAt().has_value());
  }
}

// Two sources describe the customer's state: the one handed in and the one the model derives
// itself. The first is shown until the model knows something newer.
TEST(HomeViewModelStateTest, ComposedStateAndPresentationPrecedence) {
  HomeFixture f;
  // Kept non-const so that the fields can be filled in before the object is handed over.
  auto authoritative = std::make_shared<pt::CanonicalCustomerState>();
  authoritative->access = pt::CustomerAccessState::active;
  authoritative->tunnel = pt::CustomerTunnelState::error;
  authoritative->stableErrorCode = QStringLiteral("tunnel.handshake_timeout");
  const auto shown = presentationWith(pt::CustomerProtectionState::actionRequired,
                                      QStringLiteral("tunnel.handshake_timeout"));
  f.vm->updateCanonicalCustomerState(authoritative, shown);
  // The idle snapshot has no failure code of its own: the authoritative one stands.
  EXPECT_EQ(f.vm->canonicalCustomerState().stableErrorCode, authoritative->stableErrorCode);
  EXPECT_EQ(f.vm->customerPresentation(), *shown);

  // While a connect waits for its first phase, the model's own knowledge wins.
  auto hang = f.ops.connect.hangNext();
  // The hanging operation keeps the model in the gap between asking for a connect and the first
  // phase from the tunnel.
  start(f.vm->connect());
  const auto composed = f.vm->canonicalCustomerState();
  // The handed-in state says error with a handshake timeout, which belongs to an earlier attempt.
  // The pending connect replaces it with preparing and drops the old code.
  EXPECT_EQ(composed.tunnel, pt::CustomerTunnelState::preparing);
  EXPECT_EQ(composed.permission, pt::CustomerPermissionState::granted);
  EXPECT_FALSE(composed.stableErrorCode);
  // The presentation has to follow the composed state, or the page would still show the old error
  // while connecting.
  EXPECT_NE(f.vm->customerPresentation().key, shown->key);
  // Completing the operation lets the waiting task finish while the fixture still exists.
  hang.setValue();
}

TEST(HomeViewModelStateTest, DefaultProductContractByPlatformLabel) {
  using C = pt::ClientDistributionChannel;
  // The label is trimmed and matched without regard to case, so " Windows " is recognised.
  EXPECT_EQ(homeDefaultProductContractFor(QStringLiteral(" Windows "))->channel(),
            C::windowsDirect);
  EXPECT_EQ(homeDefaultProductContractFor(QStringLiteral("android"))->channel(), C::androidDirect);
  EXPECT_EQ(homeDefaultProductContractFor(QStringLiteral("ios"))->channel(), C::appStore);
  // A platform without a default contract gives an empty result, so callers have to check before
  // using it.
  EXPECT_FALSE(homeDefaultProductContractFor(QStringLiteral("linux")));
  HomeFixture f;
  EXPECT_TRUE(f.vm->supportsLocationChoice());
}

// Disposal has to stop both ways a notification can arise: the timer already running and intakes
// that come later.
TEST(HomeViewModelStateTest, DisposeSilencesTheModelAndItsGraceTimer) {
  HomeFixture f;
  f.vm->updateCanonicalCustomerState(nullptr,
                                     presentationWith(pt::CustomerProtectionState::notProtected));
  // Connected without proof starts the grace timer, so there is something pending to dispose of.
  f.vm->updateSnapshot(snap(TunnelPhase::connected));
  f.vm->dispose();
  EXPECT_FALSE(f.vm->postConnectProofGraceUntil());
  // 3000 ms goes past the 2500 ms deadline. The idle snapshot and the trial days of 3 differ from
  // what the model held, so each would notify if it were still live.
  EXPECT_EQ(f.notified([&] {
    f.scheduler.advance(milliseconds(3000));
    f.vm->updateSnapshot(snap(TunnelPhase::idle));
    f.vm->updateFreeTrialDays(3);
  }),
            0);
}

}  // namespace
}  // namespace qm::client::vpn
