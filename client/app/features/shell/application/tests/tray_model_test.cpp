/*
 * Pins down what the tray shows for a given tunnel, update, subscription and probe state: status
 * text, icon, tooltip and menu, in English and Russian. The builders are called with plain values
 * and their results compared with literal tables, so a changed label or row order fails here. One
 * test also runs the home view model on the same inputs to hold its main action and the tray's
 * together. The last test covers the signatures by which the sync state tells whether an icon,
 * menu or tooltip has to be published again.
 */
#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/shell/application/tray_model.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::shell {
namespace {

using settings::UpdateRequirementState;
using subscription::SubscriptionRefreshStatus;
using subscription::SubscriptionSnapshot;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using Icon = WindowsShellTrayIconState;

constexpr ShellLanguage kEn = ShellLanguage::english;
constexpr ShellLanguage kRu = ShellLanguage::russian;

// Idle with a pause time is how these tests express a paused tunnel; without one the same phase
// reads as not connected.
TunnelSnapshot snapshotIn(TunnelPhase phase, std::optional<std::int64_t> pauseUntil = {}) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase, .pauseUntilEpochMs = pauseUntil});
}

// Builds a successful check whose age is the distance between two stored times. The base time is
// fixed, so the results don't depend on the day the tests run.
SubscriptionRefreshStatus checkedWithAge(std::int64_t seconds) {
  SubscriptionRefreshStatus status;
  status.checked = true;
  status.fetchedAt = UtcMicros(std::chrono::seconds(1'700'000'000));
  status.checkedAt = *status.fetchedAt + std::chrono::seconds(seconds);
  return status;
}

// Searches depth first, testing an entry before its children, and returns the first match. The
// pointer refers into the given list, so that list must be a named object that outlives the use;
// separators have no key and never match.
const WindowsShellMenuEntry* find(const QList<WindowsShellMenuEntry>& entries, const QString& key) {
  for (const auto& entry : entries) {
    if (entry.key == key) return &entry;
    if (const auto* child = find(entry.children, key)) return child;
  }
  return nullptr;
}

// Lists the top level only, with a dash for entries without a key, so that the place of separators
// can be checked too.
QStringList topKeys(const QList<WindowsShellMenuEntry>& entries) {
  QStringList keys;
  for (const auto& entry : entries) keys.append(entry.key.value_or(QStringLiteral("-")));
  return keys;
}

// Puts the arguments in the order the tests vary them and gives the rest defaults. The order
// differs from the builder's own, where the probe comes first, so take care when moving a call
// from one to the other.
QList<WindowsShellMenuEntry> menuFor(ShellLanguage language, const TunnelSnapshot& snapshot,
                                     const UpdateRequirementState& update = {},
                                     const SubscriptionRefreshStatus& refresh = {},
                                     const std::optional<SubscriptionSnapshot>& cached = {},
                                     bool hidden = false, bool pauseSupported = false,
                                     const vpn::ConnectivityProbeStatus& probe = {}) {
  // No primary action is passed, so the row tested through this helper is the one the builder
  // derives by itself.
  return buildWindowsShellMenu(probe, language, pauseSupported, snapshot, refresh, cached, update,
                               hidden);
}

// Returns the label by value, so it may be used on a temporary menu. The marker text keeps a
// missing row apart from a row with an empty label.
QString labelOf(const QList<WindowsShellMenuEntry>& menu, const char* key) {
  const auto* entry = find(menu, QLatin1String(key));
  return entry ? entry->label : QStringLiteral("<absent>");
}

// Shows which source wins when the phase and the update state both have something to say. A
// required update replaces even Connected, while an available or stale one changes the idle status
// only and leaves Connected as it is.
TEST(TrayModelTest, LiveStatusAndIconFollowThePhaseAndTheUpdateState) {
  UpdateRequirementState none;
  UpdateRequirementState required{.required = true};
  UpdateRequirementState available{.available = true};
  UpdateRequirementState stale;
  stale.stale = true;
  struct Case {
    TunnelSnapshot snapshot;
    UpdateRequirementState update;
    const char* english;
    const char* russian;
    Icon icon;
  };
  // The pause time 5 lies just after the epoch, and the row still reads Paused: the builder is
  // handed no clock, so the presence of the value decides.
  const Case cases[] = {
      {snapshotIn(TunnelPhase::idle), none, "Not connected", "Не подключено", Icon::disconnected},
      {snapshotIn(TunnelPhase::idle, 5), none, "Paused", "На паузе", Icon::disconnected},
      {snapshotIn(TunnelPhase::idle), available, "Update available", "Доступно обновление",
       Icon::warning},
      {snapshotIn(TunnelPhase::idle), stale, "Updates not checked recently",
       "Обновления давно не проверялись", Icon::warning},
      {snapshotIn(TunnelPhase::connected), stale, "Connected", "Подключено", Icon::connected},
      {snapshotIn(TunnelPhase::connected), available, "Connected", "Подключено", Icon::connected},
      {snapshotIn(TunnelPhase::connected), required, "Update required", "Нужно обновление",
       Icon::actionRequired},
      {snapshotIn(TunnelPhase::handshaking), none, "Connecting…", "Подключение…", Icon::connecting},
      {snapshotIn(TunnelPhase::disconnecting), none, "Disconnecting", "Отключение…",
       Icon::connecting},
      {snapshotIn(TunnelPhase::reconnecting), none, "Reconnecting…", "Переподключение…",
       Icon::warning},
      {snapshotIn(TunnelPhase::degraded), none, "Connected, unstable", "Подключено, нестабильно",
       Icon::warning},
      {snapshotIn(TunnelPhase::permissionRequired), none, "VPN permission required",
       "Нужно разрешение", Icon::actionRequired},
      {snapshotIn(TunnelPhase::blocked), none, "Action required", "Требуется действие",
       Icon::actionRequired},
      {snapshotIn(TunnelPhase::error), none, "Couldn’t connect", "Не удалось подключиться",
       Icon::error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    // Decoded as UTF-8 because even the English texts hold characters outside ASCII, such as the
    // ellipsis and the curly apostrophe.
    EXPECT_EQ(buildWindowsShellLiveStatus(c.snapshot, kEn, c.update),
              (WindowsShellLiveStatus{QString::fromUtf8(c.english), c.icon}));
    // The same icon is expected for both languages; only the text may differ.
    EXPECT_EQ(buildWindowsShellLiveStatus(c.snapshot, kRu, c.update),
              (WindowsShellLiveStatus{QString::fromUtf8(c.russian), c.icon}));
  }
}

TEST(TrayModelTest, EachIconStateHasItsOwnAsset) {
  struct Case {
    TunnelPhase phase;
    UpdateRequirementState update;
    Icon state;
    const char* file;
  };
  // An idle tunnel appears twice, once with a required update, to show that the asset follows the
  // resolved icon state and not the phase.
  const Case cases[] = {
      {TunnelPhase::idle, {}, Icon::disconnected, "tray_icon_disconnected.ico"},
      {TunnelPhase::startingHost, {}, Icon::connecting, "tray_icon_connecting.ico"},
      {TunnelPhase::connected, {}, Icon::connected, "tray_icon_connected.ico"},
      {TunnelPhase::degraded, {}, Icon::warning, "tray_icon_warning.ico"},
      {TunnelPhase::idle,
       {.required = true},
       Icon::actionRequired,
       "tray_icon_action_required.ico"},
      {TunnelPhase::error, {}, Icon::error, "tray_icon_error.ico"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto descriptor = buildWindowsShellTrayIconDescriptor(snapshotIn(c.phase), kRu, c.update);
    // The whole descriptor is compared, so the asset path must end in the same file name that is
    // given separately. Built in Russian, it still names the same files.
    EXPECT_EQ(descriptor, (WindowsShellTrayIconDescriptor{
                              c.state, QStringLiteral("assets/icons/") + QLatin1String(c.file),
                              QLatin1String(c.file), false}));
  }
}

// The tooltip is joined from left to right: product and status, then the tray note, then the
// probe. Parts that don't apply are left out together with their dash, as the first case shows.
TEST(TrayModelTest, TooltipAddsTheTrayNoteForAnActiveHiddenWindowAndTheProbe) {
  vpn::ConnectivityProbeStatus noProbe;
  vpn::ConnectivityProbeStatus timed{.hasProbe = true, .success = true, .elapsedMs = 42};
  vpn::ConnectivityProbeStatus failed{.hasProbe = true, .success = false};
  // A probe in flight reads as checking, whereas the finished ones above give a time or an error.
  vpn::ConnectivityProbeStatus running{.hasProbe = true, .inFlight = true};
  struct Case {
    TunnelPhase phase;
    bool hidden;
    vpn::ConnectivityProbeStatus probe;
    const char* english;
    const char* russian;
  };
  // Connected and hidden with a 42 ms probe gives all the parts. Error also gets the tray note, so
  // it counts as active here although the connection failed.
  const Case cases[] = {
      {TunnelPhase::connected, false, noProbe, "Quellmark VPN - Connected",
       "Quellmark VPN - Подключено"},
      {TunnelPhase::connected, true, timed, "Quellmark VPN - Connected - in tray - 42 ms",
       "Quellmark VPN - Подключено - в трее - 42 ms"},
      {TunnelPhase::error, true, failed,
       "Quellmark VPN - Couldn’t connect - in tray - network: error",
       "Quellmark VPN - Не удалось подключиться - в трее - сеть: ошибка"},
      // Idle is not active: no tray note even when hidden.
      {TunnelPhase::idle, true, running, "Quellmark VPN - Not connected - network: checking",
       "Quellmark VPN - Не подключено - сеть: проверяется"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.english);
    EXPECT_EQ(buildWindowsShellTooltip(snapshotIn(c.phase), c.probe, kEn, {}, c.hidden),
              QString::fromUtf8(c.english));
    EXPECT_EQ(buildWindowsShellTooltip(snapshotIn(c.phase), c.probe, kRu, {}, c.hidden),
              QString::fromUtf8(c.russian));
  }
}

// The ages sit on both sides of the limits, where an off-by-one would show.
TEST(TrayModelTest, SyncAgeIsShownInMinutesThenHoursThenAsLongAgo) {
  struct Case {
    std::int64_t age;
    const char* english;
    const char* russian;
  };
  // Units are cut, not rounded: 3599 s is 59 whole minutes and 86399 s is 23 whole hours. At 3600
  // s the text changes to hours, and at 86400 s, one day, the number is dropped.
  const Case cases[] = {
      {59, "Sync: just now", "Синхронизация: только что"},
      {3599, "Sync: 59 min ago", "Синхронизация: 59 мин назад"},
      {3600, "Sync: 1 h ago", "Синхронизация: 1 ч назад"},
      {86399, "Sync: 23 h ago", "Синхронизация: 23 ч назад"},
      {86400, "Sync: a long time ago", "Синхронизация: давно"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    const auto refresh = checkedWithAge(c.age);
    EXPECT_EQ(
        labelOf(menuFor(kEn, snapshotIn(TunnelPhase::idle), {}, refresh), "subscription_sync"),
        QString::fromUtf8(c.english));
    EXPECT_EQ(
        labelOf(menuFor(kRu, snapshotIn(TunnelPhase::idle), {}, refresh), "subscription_sync"),
        QString::fromUtf8(c.russian));
  }
  // Only 10 seconds old, which would read as just now, but a failure code takes precedence over
  // the age.
  SubscriptionRefreshStatus failed = checkedWithAge(10);
  failed.failureCode = QStringLiteral("NetworkException");
  EXPECT_EQ(labelOf(menuFor(kEn, snapshotIn(TunnelPhase::idle), {}, failed), "subscription_sync"),
            QStringLiteral("Sync: check again"));
  // A default refresh status has not been checked yet, which is a state of its own and not a
  // failure.
  EXPECT_EQ(labelOf(menuFor(kEn, snapshotIn(TunnelPhase::idle)), "subscription_sync"),
            QStringLiteral("Sync: pending"));
}

TEST(TrayModelTest, MenuEntriesFollowThePhase) {
  struct Case {
    TunnelPhase phase;
    bool connect;
    bool disconnect;
    const char* hide;
    const char* exit;
    const char* primary;
  };
  // Error offers both connect and disconnect, and its hide and exit labels carry the same VPN
  // warning as connected. Disconnecting offers neither action, and blocked offers connect alone.
  const Case cases[] = {
      {TunnelPhase::idle, true, false, "Hide window", "Exit", "Primary action: Connect"},
      {TunnelPhase::connected, false, true, "Hide window (VPN keeps running)",
       "Exit (disconnects VPN)", "Primary action: Disconnect"},
      {TunnelPhase::disconnecting, false, false, "Hide window", "Exit", "Primary action: Wait"},
      {TunnelPhase::error, true, true, "Hide window (VPN keeps running)", "Exit (disconnects VPN)",
       "Primary action: Try again"},
      {TunnelPhase::blocked, true, false, "Hide window", "Exit", "Primary action: Try again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    const auto menu = menuFor(kEn, snapshotIn(c.phase));
    // The result is used without a null check, so these two rows have to be in the menu for every
    // phase of the table; they are disabled rather than removed.
    EXPECT_EQ(find(menu, QStringLiteral("connect"))->enabled, c.connect);
    EXPECT_EQ(find(menu, QStringLiteral("disconnect"))->enabled, c.disconnect);
    // The expected texts in this table are plain ASCII, so Latin-1 is enough here, unlike in the
    // tables with Russian text.
    EXPECT_EQ(labelOf(menu, "hide"), QLatin1String(c.hide));
    EXPECT_EQ(labelOf(menu, "exit"), QLatin1String(c.exit));
    EXPECT_EQ(labelOf(menu, "client_primary_action"), QLatin1String(c.primary));
  }

  // The whole error menu in Russian, entry by entry.
  const auto error = menuFor(kRu, snapshotIn(TunnelPhase::error));
  // The order of rows is part of what is checked. The diagnostics and support escalation rows are
  // present in this error menu.
  EXPECT_EQ(topKeys(error), (QStringList{"show", "hide", "-", "status", "client_status_taxonomy",
                                         "client_primary_action", "client_diagnostics_tags",
                                         "client_support_escalation", "routing", "-", "connect",
                                         "disconnect", "support_controls", "exit"}));
  QStringList labels;
  for (const auto& entry : error) labels.append(entry.label);
  // The two empty labels are the separators, in the same places as the dashes in the key list
  // above.
  EXPECT_EQ(labels,
            (QStringList{"Показать Quellmark", "Скрыть окно (VPN продолжит работать)", "",
                         "Статус: Не удалось подключиться", "Состояние: Не удалось подключиться",
                         "Основное действие: Повторить", "Диагностика: доступна",
                         "Поддержка: рекомендуется", "Режим: автоматический", "", "Подключить",
                         "Отключить", "Аккаунт и поддержка", "Выход (отключит VPN)"}));
  for (const auto& entry : error) {
    if (entry.isSeparator) {
      // A separator must equal the factory's result in every compared field, so it can't carry a
      // stray label or key.
      EXPECT_EQ(entry, WindowsShellMenuEntry::separator());
    }
    EXPECT_FALSE(entry.checkable || entry.checked);
  }

  // Disconnecting in Russian keeps its ellipsis, English has none.
  EXPECT_EQ(labelOf(menuFor(kRu, snapshotIn(TunnelPhase::disconnecting)), "status"),
            QStringLiteral("Статус: Отключение…"));
  EXPECT_EQ(labelOf(menuFor(kEn, snapshotIn(TunnelPhase::disconnecting)), "status"),
            QStringLiteral("Status: Disconnecting"));
}

// A stopped tunnel service is this platform's permission-required state:
// the tray names the service, asks for action, and offers neither a
// disconnect nor an exit that would disconnect, since the service holds no
// tunnel. Any other error, and a service that refuses the client's pipe
// (it runs, and may hold a tunnel), stay the error they are.
TEST(TrayModelTest, AStoppedServiceIsShownAsTheServiceThatIsNotRunning) {
  // The error code is the same for every snapshot built here, so whatever differs between the
  // cases below comes from the raw code alone.
  const auto error = [](std::optional<QString> raw) {
    return TunnelSnapshot(
        TunnelSnapshot::Fields{.phase = TunnelPhase::error,
                               .lastErrorCode = tunnel::TunnelErrorCode::engineCrashed,
                               .rawLastErrorCode = std::move(raw)});
  };
  // The last code is in capitals with spaces around it, and must be recognised like the others:
  // the comparison ignores case and outer blanks.
  for (const char* code :
       {"service_unavailable", "service_not_running", " SERVICE_NOT_INSTALLED "}) {
    SCOPED_TRACE(code);
    const TunnelSnapshot stopped = error(QString::fromLatin1(code));
    EXPECT_EQ(buildWindowsShellLiveStatus(stopped, kEn, {}),
              (WindowsShellLiveStatus{QStringLiteral("The VPN service isn’t running"),
                                      Icon::actionRequired}));
    EXPECT_EQ(
        buildWindowsShellLiveStatus(stopped, kRu, {}),
        (WindowsShellLiveStatus{QStringLiteral("Служба VPN не запущена"), Icon::actionRequired}));
    EXPECT_EQ(buildWindowsShellTrayIconDescriptor(stopped, kEn, {}).fileName,
              QStringLiteral("tray_icon_action_required.ico"));
    // The window is passed as hidden, yet there is no tray note: a stopped service doesn't count
    // as an active tunnel, unlike a plain error.
    EXPECT_EQ(buildWindowsShellTooltip(stopped, {}, kEn, {}, true),
              QStringLiteral("Quellmark VPN - The VPN service isn’t running"));
    // Hidden again, so that the missing hidden_active_status row below is due to the stopped
    // service and not to a visible window.
    const auto menu = menuFor(kEn, stopped, {}, {}, {}, true);
    EXPECT_TRUE(find(menu, QStringLiteral("connect"))->enabled);
    EXPECT_FALSE(find(menu, QStringLiteral("disconnect"))->enabled);
    EXPECT_EQ(labelOf(menu, "status"), QStringLiteral("Status: The VPN service isn’t running"));
    EXPECT_EQ(labelOf(menu, "hide"), QStringLiteral("Hide window"));
    EXPECT_EQ(labelOf(menu, "exit"), QStringLiteral("Exit"));
    EXPECT_EQ(labelOf(menu, "hidden_active_status"), QStringLiteral("<absent>"));
    EXPECT_EQ(labelOf(menuFor(kRu, stopped), "exit"), QStringLiteral("Выход"));
  }
  // The middle case has no raw code at all, which must fall back to the ordinary error text.
  for (const auto& other : {error(QStringLiteral("pipe_access_denied")), error(std::nullopt),
                            error(QStringLiteral("handshake_timeout"))}) {
    EXPECT_EQ(buildWindowsShellLiveStatus(other, kEn, {}),
              (WindowsShellLiveStatus{QStringLiteral("Couldn’t connect"), Icon::error}));
    EXPECT_EQ(labelOf(menuFor(kEn, other), "exit"), QStringLiteral("Exit (disconnects VPN)"));
  }
}

// The tray's primary action line and home's primary call to action say the
// same in every state: both come from the one customer presentation of the
// tunnel's state, and a stopped tunnel service is "Fix it" in both.
TEST(TrayModelTest, ThePrimaryActionAgreesWithHomeInEveryState) {
  using tunnel::TunnelErrorCode;
  // Builds a snapshot by letting the case edit the fields before they are moved in, because the
  // cases set different combinations of the two error codes.
  const auto with = [](TunnelPhase phase, const std::function<void(TunnelSnapshot::Fields&)>& f) {
    TunnelSnapshot::Fields fields{.phase = phase};
    f(fields);
    return TunnelSnapshot(std::move(fields));
  };
  // For a case that needs nothing beyond its phase.
  const auto plain = [](TunnelSnapshot::Fields&) {};
  struct Case {
    const char* name;
    TunnelSnapshot snapshot;
    bool updateRequired;
    const char* english;
  };
  // Two pairs are worth comparing. The engineCrashed cases differ only in the raw code, which
  // turns Open diagnostics into Fix it. The service_unavailable cases differ only in the error
  // code, which changes nothing.
  const Case cases[] = {
      {"idle", snapshotIn(TunnelPhase::idle), false, "Connect"},
      {"connecting", snapshotIn(TunnelPhase::handshaking), false, "Wait"},
      {"connected without its proof yet", snapshotIn(TunnelPhase::connected), false,
       "Open diagnostics"},
      {"disconnecting", snapshotIn(TunnelPhase::disconnecting), false, "Wait"},
      {"paused", snapshotIn(TunnelPhase::idle, 1), false, "Resume"},
      {"host lost",
       with(TunnelPhase::error, [](auto& f) { f.lastErrorCode = TunnelErrorCode::engineCrashed; }),
       false, "Open diagnostics"},
      {"service stopped under the tunnel",
       with(TunnelPhase::error,
            [](auto& f) {
              f.lastErrorCode = TunnelErrorCode::engineCrashed;
              f.rawLastErrorCode = QStringLiteral("service_unavailable");
            }),
       false, "Fix it"},
      {"connect refused by the stopped service",
       with(TunnelPhase::error,
            [](auto& f) { f.rawLastErrorCode = QStringLiteral("service_unavailable"); }),
       false, "Fix it"},
      {"server did not answer",
       with(TunnelPhase::error,
            [](auto& f) { f.lastErrorCode = TunnelErrorCode::handshakeTimeout; }),
       false, "Try again"},
      {"blocked", with(TunnelPhase::blocked, plain), false, "Open diagnostics"},
      {"update required", snapshotIn(TunnelPhase::idle), true, "Update"},
  };
  const auto contract = product_truth::CompiledClientProductContract::fromBuild(
      QStringLiteral("direct"), QStringLiteral("windows"));
  const session::SessionState session{.status = session::SessionStatus::authenticated,
                                      .accessToken = QStringLiteral("a"),
                                      .sessionId = QStringLiteral("s")};
  // A verified, active subscription that may connect, along with a signed-in session, so that
  // neither of them supplies the reason for an action and the tunnel and update state decide.
  SubscriptionSnapshot subscription;
  subscription.verified = true;
  subscription.status = subscription::SubscriptionStatus::active;
  subscription.canConnect = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateRequirementState update;
    update.required = c.updateRequired;
    // The inputs hold plain pointers to the objects above, so those must stay alive until the
    // customer state has been computed from them.
    product_truth::CanonicalCustomerInputs in;
    in.platformLabel = QStringLiteral("windows");
    in.contract = &contract;
    in.session = &session;
    in.subscription = &subscription;
    in.tunnelSnapshot = &c.snapshot;
    in.updateRequirement = &update;
    const auto state = std::make_shared<const product_truth::CanonicalCustomerState>(
        product_truth::canonicalCustomerStateFromAuthoritativeInputs(in));
    const auto presentation = std::make_shared<const product_truth::CanonicalCustomerPresentation>(
        product_truth::resolveCanonicalCustomerPresentation(*state));

    // Home, as the route page feeds it.
    vpn::testing::HomeFixture home;
    vpn::testing::useEnglish(home);
    home.vm->updateSnapshot(c.snapshot);
    home.vm->updateCanonicalCustomerState(state, presentation);
    // Settled: past the short wait home gives a fresh connection's proof.
    home.scheduler.advance(std::chrono::minutes{1});
    const auto homeAction = home.vm->customerPresentation().primaryAction;
    // For the system settings action home may have a label of its own, which then replaces the
    // general one. The optional is tested before it is read; every other action takes the general
    // localised label.
    const QString homeLabel =
        homeAction == product_truth::CustomerRecoveryAction::openSystemSettings &&
                home.vm->permissionRecoveryActionLabel()
            ? *home.vm->permissionRecoveryActionLabel()
            : product_truth::localizedCustomerRecoveryAction(l10n::AppLocalizationsEn(),
                                                             homeAction);

    // Fed with the very presentation home received, so a difference between the two can only arise
    // after that point.
    const auto primary = trayPrimaryActionOf(*presentation, c.snapshot, QStringLiteral("windows"));
    // Names are compared as standard strings, so that a failure prints readable text instead of a
    // number or raw bytes.
    EXPECT_EQ(product_truth::valueName(primary.action).toStdString(),
              product_truth::valueName(homeAction).toStdString());
    const auto menu =
        buildWindowsShellMenu({}, kEn, false, c.snapshot, {}, {}, update, false, primary);
    EXPECT_EQ(labelOf(menu, "client_primary_action").toStdString(),
              ("Primary action: " + homeLabel).toStdString());
    // Anchors the pair to a literal. Without it, tray and home could agree on the same wrong label
    // and the test would still pass.
    EXPECT_EQ(homeLabel.toStdString(), c.english);
  }
  // Russian, for the stopped service.
  TrayPrimaryAction fix{product_truth::CustomerRecoveryAction::openSystemSettings, true};
  // Checked on the label function alone, as the loop above runs in English only.
  EXPECT_EQ(trayPrimaryActionLabel(fix, kRu), QStringLiteral("Исправить"));
}

TEST(TrayModelTest, ConditionalEntriesAppearOnlyWhenTheirConditionHolds) {
  // Connected, hidden, the host can pause, a finished probe.
  vpn::ConnectivityProbeStatus probe{.hasProbe = true, .success = true, .elapsedMs = 7};
  // The last arguments are hidden, pause supported and the probe, together the conditions for the
  // optional rows checked next.
  const auto connected =
      menuFor(kEn, snapshotIn(TunnelPhase::connected), {}, {}, {}, true, true, probe);
  EXPECT_EQ(labelOf(connected, "network_probe"), QStringLiteral("Network: OK 7 ms"));
  EXPECT_EQ(labelOf(connected, "hidden_active_status"),
            QStringLiteral("Window hidden; VPN is running in the tray"));
  const auto* pause = find(connected, QStringLiteral("pause"));
  // Stops the test here if the row is missing, since its children are read right after.
  ASSERT_NE(pause, nullptr);
  QStringList children;
  // Reads each key without a check, so every entry of the pause submenu must have one; a separator
  // there would break this loop.
  for (const auto& child : pause->children) children.append(*child.key + '=' + child.label);
  EXPECT_EQ(children, (QStringList{"pause5=5 minutes", "pause15=15 minutes", "pause60=1 hour"}));
  EXPECT_EQ(find(connected, QStringLiteral("resume")), nullptr);

  // Paused idle: Resume, no Pause even when supported.
  const auto paused = menuFor(kRu, snapshotIn(TunnelPhase::idle, 1), {}, {}, {}, false, true);
  EXPECT_EQ(labelOf(paused, "resume"), QStringLiteral("Возобновить защиту"));
  EXPECT_EQ(find(paused, QStringLiteral("pause")), nullptr);
  EXPECT_EQ(find(paused, QStringLiteral("network_probe")), nullptr);
  EXPECT_EQ(find(paused, QStringLiteral("client_diagnostics_tags")), nullptr);
}

// Follows the update state through the rows it touches: the requirement text, the action that
// starts the update, and whether connecting is still allowed.
TEST(TrayModelTest, UpdateRowsAndActions) {
  UpdateRequirementState staleIdle;
  staleIdle.stale = true;
  // The blanks around the version must not reach the labels, which show 2.4.0 alone.
  UpdateRequirementState required{.required = true, .latestVersion = QStringLiteral(" 2.4.0 ")};
  required.cta = settings::UpdateCta{};
  // Has no version, so the action reads Update Quellmark without a number. Being both available
  // and stale, it must show both facts in one row.
  UpdateRequirementState availableStale{.available = true};
  availableStale.stale = true;
  availableStale.cta = settings::UpdateCta{};
  struct Case {
    TunnelPhase phase;
    UpdateRequirementState update;
    ShellLanguage language;
    const char* requirement;
    const char* action;
    bool connect;
  };
  // The action row appears in the cases that have a cta and is absent in the stale ones without
  // it. Connecting is refused for an idle tunnel only when the update is required; an available or
  // stale update leaves it enabled.
  const Case cases[] = {
      {TunnelPhase::idle, staleIdle, kEn, "Updates: check again", "<absent>", true},
      {TunnelPhase::idle, staleIdle, kRu, "Обновления: проверьте снова", "<absent>", true},
      {TunnelPhase::connected, required, kEn, "Update: 2.4.0 required", "Update Quellmark 2.4.0",
       false},
      {TunnelPhase::idle, required, kRu, "Обновление: требуется 2.4.0", "Обновить Quellmark 2.4.0",
       false},
      {TunnelPhase::idle, availableStale, kEn, "Update: available · not checked recently",
       "Update Quellmark", true},
      {TunnelPhase::idle, availableStale, kRu, "Обновление: доступно · давно не проверялось",
       "Обновить Quellmark", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requirement);
    const auto menu = menuFor(c.language, snapshotIn(c.phase), c.update);
    EXPECT_EQ(labelOf(menu, "update_requirement"), QString::fromUtf8(c.requirement));
    EXPECT_EQ(labelOf(menu, "update"), QString::fromUtf8(c.action));
    EXPECT_EQ(find(menu, QStringLiteral("connect"))->enabled, c.connect);
  }
  // For an idle tunnel the stale check also reaches the status row and the icon, not just the row
  // about updates.
  const auto stale = menuFor(kEn, snapshotIn(TunnelPhase::idle), staleIdle);
  EXPECT_EQ(labelOf(stale, "status"), QStringLiteral("Status: Updates not checked recently"));
  EXPECT_EQ(
      buildWindowsShellTrayIconDescriptor(snapshotIn(TunnelPhase::idle), kEn, staleIdle).state,
      Icon::warning);
  // The phase alone would give Disconnect here; a required update takes its place.
  EXPECT_EQ(
      labelOf(menuFor(kEn, snapshotIn(TunnelPhase::connected), required), "client_primary_action"),
      QStringLiteral("Primary action: Update"));
}

TEST(TrayModelTest, SubscriptionRows) {
  // Leaves usageDegraded unset unless a case asks for it, so most rows are judged by the limit and
  // the count alone.
  auto cached = [](std::optional<QString> plan, subscription::SubscriptionStatus status,
                   std::optional<std::int64_t> limit, std::optional<std::int64_t> count,
                   std::optional<bool> degraded = {}) {
    SubscriptionSnapshot s;
    s.planCode = std::move(plan);
    s.status = status;
    s.deviceLimit = limit;
    s.activeDeviceCount = count;
    s.usageDegraded = degraded;
    return s;
  };
  using S = subscription::SubscriptionStatus;
  struct Case {
    SubscriptionSnapshot subscription;
    ShellLanguage language;
    const char* status;
    const char* devices;
  };
  // The device row appears when the count reaches a limit above zero: 2 of 2 and 3 of 2 show it, 1
  // of 5 doesn't. A limit of 0 is no limit, so 4 devices against 0 stay silent. With degraded
  // usage the count is left out of the text, and the limit is named only if there is one. Plan
  // codes are trimmed, and a blank or absent one gives the bare product name.
  const Case cases[] = {
      {cached(QStringLiteral(" m3 "), S::active, 5, 1), kEn,
       "Subscription: Quellmark 3 months · Active", "<absent>"},
      {cached(QStringLiteral(" m3 "), S::active, 5, 1), kRu,
       "Подписка: Quellmark 3 месяца · Активна", "<absent>"},
      {cached(QStringLiteral("pro"), S::grace, 2, 2), kEn,
       "Subscription: Quellmark PRO · Grace period", "Devices: limit reached, 2 / 2"},
      {cached(QStringLiteral("pro"), S::revoked, 2, 3), kRu, "Подписка: Quellmark PRO · Истекла",
       "Устройства: лимит, 3 из 2"},
      {cached(QStringLiteral("  "), S::unknown, 0, 4), kEn, "Subscription: Quellmark · Unknown",
       "<absent>"},
      {cached(std::nullopt, S::active, 0, 0), kRu, "Подписка: Quellmark · Активна", "<absent>"},
      {cached(QStringLiteral("y1"), S::active, 3, 0, true), kEn,
       "Subscription: Quellmark 1 year · Active", "Devices: checking…, up to 3"},
      {cached(QStringLiteral("t24"), S::expired, std::nullopt, 0, true), kRu,
       "Подписка: Quellmark 24 часа · Истекла", "Устройства: уточняем…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto menu = menuFor(c.language, snapshotIn(TunnelPhase::idle), {}, {}, c.subscription);
    EXPECT_EQ(labelOf(menu, "subscription_status"), QString::fromUtf8(c.status));
    EXPECT_EQ(labelOf(menu, "device_limit_attention"), QString::fromUtf8(c.devices));
  }
  // Without a cached subscription only the sync row precedes the separator.
  const auto menu = menuFor(kEn, snapshotIn(TunnelPhase::idle));
  QStringList keys;
  // The pointer returned by find is used while menu is still in scope, which keeps the children
  // valid during the loop.
  for (const auto& child : find(menu, QStringLiteral("support_controls"))->children) {
    keys.append(child.key.value_or(QStringLiteral("-")));
    // Separators have no key and the sync row is left out, so the check covers the rows that open
    // something.
    if (child.key && *child.key != u"subscription_sync") {
      EXPECT_TRUE(child.enabled);
    }
  }
  EXPECT_EQ(keys, (QStringList{"subscription_sync", "-", "account", "settings", "diagnostics"}));
}

}  // namespace
}  // namespace qm::client::shell

namespace qm::client::shell {
namespace {

// Covers the exact text of the signatures first, then how the sync state uses them: equal
// signatures mean nothing to publish, and a reset makes the same icon due again.
TEST(TraySyncStateTest, SignaturesAsWrittenAndWhatTheyTrigger) {
  const WindowsShellTrayIconDescriptor connected{
      Icon::actionRequired, QStringLiteral("assets/icons/tray_icon_action_required.ico"),
      QStringLiteral("tray_icon_action_required.ico"), false};
  EXPECT_EQ(buildWindowsShellTrayIconSignature(connected),
            QStringLiteral("actionRequired:assets/icons/tray_icon_action_required.ico:"
                           "tray_icon_action_required.ico:0"));

  WindowsShellMenuEntry pause{
      .key = QStringLiteral("pause"), .label = QStringLiteral("Pause"), .enabled = true};
  // One child and one separator, to show how nested entries are written.
  pause.children = {
      {.key = QStringLiteral("pause5"), .label = QStringLiteral("5 minutes"), .enabled = true},
      WindowsShellMenuEntry::separator()};
  const QList<WindowsShellMenuEntry> menu{
      {.key = QStringLiteral("status"), .label = QStringLiteral("Status: Connected")},
      WindowsShellMenuEntry::separator(),
      pause};
  // Each entry is its key, its label and four flags. The first flag is enabled, as pause shows
  // with 1 against 0 for status; the last marks a separator. A missing key is written as null.
  // Top-level entries are joined by a bar, children by commas inside brackets after their parent.
  EXPECT_EQ(buildWindowsShellMenuSignature(menu),
            QStringLiteral("status:Status: Connected:0:0:0:0|null::0:0:0:1|"
                           "pause:Pause:1:0:0:0:[pause5:5 minutes:1:0:0:0,null::0:0:0:1]"));

  WindowsShellTraySyncState state;
  EXPECT_TRUE(state.shouldPublishIcon(connected));
  EXPECT_TRUE(state.shouldPublishMenu(menu));
  // An empty tooltip is still due, so a tooltip never published is kept apart from a published
  // empty one.
  EXPECT_TRUE(state.shouldPublishTooltip(QString()));  // nothing published yet
  // Stored by hand to stand for a finished publish; the three checks that follow compare against
  // these values.
  state.iconSignature = buildWindowsShellTrayIconSignature(connected);
  state.menuSignature = buildWindowsShellMenuSignature(menu);
  state.tooltip = QStringLiteral("Quellmark VPN - Connected");
  EXPECT_FALSE(state.shouldPublishIcon(connected));
  EXPECT_FALSE(state.shouldPublishMenu(menu));
  EXPECT_FALSE(state.shouldPublishTooltip(QStringLiteral("Quellmark VPN - Connected")));

  // A change in a nested entry's enabling is a change of the menu.
  auto changed = menu;
  changed[2].children[0].enabled = false;
  EXPECT_TRUE(state.shouldPublishMenu(changed));
  // The icon is the same as before, so only the forgotten signature can make it due again.
  state.reset();
  EXPECT_TRUE(state.shouldPublishIcon(connected));
}

}  // namespace
}  // namespace qm::client::shell
