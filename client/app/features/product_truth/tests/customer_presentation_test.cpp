/*
 * Checks how a customer's state becomes what the app shows: a stable key, a protection level, one
 * or two actions and texts in English and Russian. A presentation comes either from
 * resolveCanonicalCustomerPresentation, which reads a whole state, or from
 * customerConnectFailurePresentation, which takes a state and the reason a connect failed. Most
 * tests start from a healthy baseline, change just the fields a case is about and compare the
 * result with a table row. Texts exist twice, as localized ones looked up per language and as ones
 * stored in the presentation, and the two can differ for the same key.
 */
#include "client/app/features/product_truth/domain/customer_presentation.hpp"

#include <gtest/gtest.h>

#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::product_truth {
namespace {

using A = CustomerRecoveryAction;
using P = CustomerProtectionState;
using R = CustomerConnectFailureReason;

// The language is chosen when a text is read, not when the state is resolved, so one presentation
// can be checked against both en() and ru().
const l10n::AppLocalizations& en() {
  return l10n::lookupAppLocalizations(QStringLiteral("en"));
}
const l10n::AppLocalizations& ru() {
  return l10n::lookupAppLocalizations(QStringLiteral("ru"));
}

// A signed-in Windows customer with an idle tunnel and nothing wrong.
CanonicalCustomerState baseline() {
  // Fields not set here keep the struct's defaults, and the tables rely on those defaults meaning
  // no update, network or service trouble. The "idle" row checks this: the untouched baseline has
  // to resolve to "tunnel.disconnected".
  CanonicalCustomerState s;
  s.access = CustomerAccessState::active;
  s.permission = CustomerPermissionState::granted;
  s.tunnel = CustomerTunnelState::disconnected;
  // The platform matters even for cases that don't mention it, because the wording of a required
  // permission depends on it.
  s.platform = ManagedRecoveryPlatform::windows;
  return s;
}

CustomerConnectionProof sufficientProof() {
  // This is enough for a connected tunnel to count as protected, so the two notApplicable parts
  // don't hold it back. With the tunnel connected and no proof set, the key is
  // "tunnel.proof_incomplete" and the protection is actionRequired instead.
  return {true, true, CustomerProofState::observed, CustomerProofState::notApplicable,
          CustomerProofState::notApplicable};
}

// Pins which rule wins when several could apply, and the exact texts of each. When rules are added
// or reordered, the rows that set two fields at once are the ones that show a changed priority.
TEST(CustomerPresentationTest, RulesPickKeyActionsAndTexts) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the rows can't capture anything. Their auto&
    // parameter gets its type from this signature.
    void (*change)(CanonicalCustomerState&);
    const char* key;
    P protection;
    A primary;
    // Empty means there is no second action, as in the paused row, where resume is the only one
    // offered.
    std::optional<A> secondary;
    const char* titleEn;
    const char* bodyEn;
    const char* titleRu;
    const char* bodyRu;
  };
  const Case cases[] = {
      {"update outranks an expired plan",
       [](auto& s) {
         // Both problems are set at once and the update wins: the key is "update.required", not
         // "access.expired", and the customer is sent to the update before being asked to renew.
         s.update = CustomerUpdateState::required;
         s.access = CustomerAccessState::expired;
       },
       "update.required", P::actionRequired, A::openUpdate, A::contactSupport, "Update required",
       "Install the new version to connect.", "Нужно обновление",
       "Установите новую версию, чтобы подключиться."},
      {"expired code outranks unverified access",
       [](auto& s) {
         // Unverified access alone would give "access.unverified". The error code says more than
         // the access state here, so the key becomes "access.expired" and the action is to renew
         // rather than retry.
         s.access = CustomerAccessState::unverified;
         s.stableErrorCode = QStringLiteral("subscription_expired");
       },
       "access.expired", P::actionRequired, A::renewAccess, A::openDiagnostics,
       "Your plan has ended", "Renew it to turn protection back on.", "Подписка закончилась",
       "Продлите её — и защита снова включится."},
      {"transport code under unverified access",
       [](auto& s) {
         // The counterpart of the row above: a handshake code says nothing about the plan, so it
         // doesn't replace the unverified access. The key stays "access.unverified" and the code
         // leaves no trace in the texts.
         s.access = CustomerAccessState::unverified;
         s.stableErrorCode = QStringLiteral("handshake_timeout");
       },
       "access.unverified", P::actionRequired, A::retryConnection, A::openDiagnostics,
       "Couldn't check your subscription", "No connection to Quellmark. Try again in a moment.",
       "Не удалось проверить подписку", "Нет связи с Quellmark. Повторите чуть позже."},
      {"device allocation pending",
       [](auto& s) {
         // Unavailable access gets this milder wording from the runtime reason code, which is a
         // field of its own beside stableErrorCode and arrives in capitals.
         s.access = CustomerAccessState::unavailable;
         s.runtimeAccessReasonCode = QStringLiteral("RUNTIME_DEVICE_RECONCILIATION_PENDING");
       },
       "access.device_pending", P::actionRequired, A::retryConnection, A::openDiagnostics,
       "Setting up this device", "It takes up to a minute. Try again shortly.",
       "Готовим доступ для устройства", "Это займёт до минуты. Попробуйте ещё раз."},
      {"handshake timeout is the tunnel's own",
       [](auto& s) {
         // The same code as in the unverified row, but with active access and a failed tunnel. Now
         // it describes the tunnel itself, so it shows up in the key and brings a text about the
         // server not responding.
         s.tunnel = CustomerTunnelState::error;
         s.stableErrorCode = QStringLiteral("handshake_timeout");
       },
       "tunnel.handshake_timeout", P::actionRequired, A::retryConnection, A::changeLocation,
       "Try connecting again", "The server didn’t respond. Try again.", "Повторите подключение",
       "Сервер не ответил. Попробуйте снова."},
      {"no ready node",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::error;
         // This code leaves the tunnel area: the key is "service.incident" although the service
         // field keeps its default. Another location is not offered, and diagnostics takes that
         // place.
         s.stableErrorCode = QStringLiteral("no_ready_node");
       },
       "service.incident", P::actionRequired, A::retryConnection, A::openDiagnostics,
       "Service issue", "Try connecting again a little later.", "Неполадки в сервисе",
       "Попробуйте подключиться чуть позже."},
      {"offline before the network rule",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::error;
         // The offline state and the network code are both present, and the state is looked at
         // first. The key is therefore "network.offline", with a text that asks for a network.
         s.network = CustomerNetworkState::offline;
         s.stableErrorCode = QStringLiteral("network_unavailable");
       },
       "network.offline", P::actionRequired, A::retryConnection, A::openDiagnostics,
       "No internet connection", "Connect to a network and try again.", "Нет интернета",
       "Подключитесь к сети и попробуйте снова."},
      {"unknown code",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::error;
         // Text the client doesn't recognize must not reach the key, so it collapses to
         // "tunnel.error". The first action changes as well: diagnostics comes first, with no
         // retry offered.
         s.stableErrorCode = QStringLiteral("weird_service_text");
       },
       "tunnel.error", P::actionRequired, A::openDiagnostics, A::contactSupport, "Couldn’t connect",
       "Try again.", "Не удалось подключиться", "Попробуйте ещё раз."},
      {"safe code of another area",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::error;
         // A recognized code keeps its own name behind "tunnel.", which makes it traceable, yet it
         // has no texts of its own and shows the same words as "tunnel.error". Unlike an unknown
         // code it still offers a retry and another location.
         s.stableErrorCode = QStringLiteral("bootstrap_dns_failed");
       },
       "tunnel.bootstrap_dns_failed", P::actionRequired, A::retryConnection, A::changeLocation,
       "Couldn’t connect", "Try again.", "Не удалось подключиться", "Попробуйте ещё раз."},
      {"connected to a city",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::connected;
         s.connectionProof = sufficientProof();
         // A label with a city is inserted as it stands, so the Russian text also reads "Latvia,
         // Riga". Compare the next row.
         s.connectedTargetLabel = QStringLiteral("Latvia, Riga");
       },
       "tunnel.connected", P::protected_, A::disconnect, A::openDiagnostics, "Connected",
       "Your traffic is protected · Latvia, Riga", "Подключено", "Трафик защищён · Latvia, Riga"},
      {"connected to a country",
       [](auto& s) {
         s.tunnel = CustomerTunnelState::connected;
         s.connectionProof = sufficientProof();
         // A bare country name is translated: "Latvia" becomes "Латвия" in the Russian body, while
         // the English body keeps the label.
         s.connectedTargetLabel = QStringLiteral("Latvia");
       },
       "tunnel.connected", P::protected_, A::disconnect, A::openDiagnostics, "Connected",
       "Your traffic is protected · Latvia", "Подключено", "Трафик защищён · Латвия"},
      {"connected without proof", [](auto& s) { s.tunnel = CustomerTunnelState::connected; },
       "tunnel.proof_incomplete", P::actionRequired, A::openDiagnostics, A::retryConnection,
       "Checking protection", "One moment.", "Проверяем защиту", "Ещё секунду."},
      {"paused", [](auto& s) { s.tunnel = CustomerTunnelState::paused; }, "tunnel.paused",
       P::notProtected, A::resume, std::nullopt, "Paused", "Protection turns back on by itself.",
       "На паузе", "Защита включится сама."},
      {"other always-on VPN",
       [](auto& s) {
         // A required permission alone would ask the customer to allow the VPN or start the
         // service. The code narrows it down to another VPN holding the always-on slot, which
         // needs a different instruction.
         s.permission = CustomerPermissionState::required;
         // The spaces and capitals are deliberate input: the code has to be trimmed and lowercased
         // before it is matched.
         s.stableErrorCode = QStringLiteral(" OTHER_ALWAYS_ON_VPN ");
       },
       "permission.other_vpn", P::actionRequired, A::openSystemSettings, A::openDiagnostics,
       "Another VPN is in the way", "Turn off the other VPN in Settings.", "Мешает другой VPN",
       "Отключите другой VPN в настройках."},
      {"signed out", [](auto& s) { s.access = CustomerAccessState::signedOut; },
       "access.signed_out", P::actionRequired, A::signIn, A::contactSupport, "Sign-in required",
       "Sign in to turn on protection.", "Нужно войти", "Войдите, чтобы включить защиту."},
      {"checking", [](auto& s) { s.access = CustomerAccessState::authenticating; },
       "access.checking", P::notProtected, A::wait, A::contactSupport, "Checking your plan",
       "This takes a moment.", "Проверяем подписку", "Это займёт пару секунд."},
      {"maintenance", [](auto& s) { s.service = CustomerServiceState::maintenance; },
       "service.maintenance", P::actionRequired, A::openStatus, A::contactSupport,
       "Maintenance in progress", "Try connecting again a little later.", "Идут технические работы",
       "Попробуйте подключиться чуть позже."},
      {"damaged profile", [](auto& s) { s.permission = CustomerPermissionState::damaged; },
       "permission.damaged", P::actionRequired, A::openSystemSettings, A::openDiagnostics,
       "The VPN profile is damaged", "Repair it to connect.", "VPN-профиль повреждён",
       "Восстановите его, чтобы подключиться."},
      {"vpn preempted",
       [](auto& s) {
         // Handled apart from the other tunnel errors: the second action opens the system settings
         // rather than the location list, because a different server wouldn't stop the other VPN.
         s.tunnel = CustomerTunnelState::error;
         s.stableErrorCode = QStringLiteral("vpn_preempted");
       },
       "tunnel.vpn_preempted", P::actionRequired, A::retryConnection, A::openSystemSettings,
       "Interrupted by another VPN",
       "Another VPN app took over the connection. Reconnect or check your system VPN settings.",
       "Подключение прервано другим VPN",
       "Другой VPN перехватил соединение. Подключитесь снова или проверьте настройки VPN."},
      {"idle", [](auto&) {}, "tunnel.disconnected", P::notProtected, A::connect, A::openDiagnostics,
       "Not connected", "Ready to connect.", "Не подключено", "Готов к подключению."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh baseline, so a field changed by one row can't influence the next and
    // the rows can be reordered freely.
    CanonicalCustomerState state = baseline();
    c.change(state);
    const auto p = resolveCanonicalCustomerPresentation(state);
    EXPECT_EQ(p.key, QLatin1String(c.key));
    EXPECT_EQ(p.protection, c.protection);
    EXPECT_EQ(p.primaryAction, c.primary);
    EXPECT_EQ(p.secondaryAction, c.secondary);
    // The expected texts hold Cyrillic letters, typographic quotes and dashes, so they are decoded
    // as UTF-8. The keys above are plain ASCII, for which Latin-1 is enough.
    EXPECT_EQ(p.localizedTitle(en()), QString::fromUtf8(c.titleEn));
    EXPECT_EQ(p.localizedBody(en()), QString::fromUtf8(c.bodyEn));
    EXPECT_EQ(p.localizedTitle(ru()), QString::fromUtf8(c.titleRu));
    EXPECT_EQ(p.localizedBody(ru()), QString::fromUtf8(c.bodyRu));
    // The label is carried over unchanged even where the text translates it: for "Latvia" the
    // Russian body says "Латвия" but this field still holds "Latvia". It is empty or set exactly
    // as in the state.
    EXPECT_EQ(p.connectedTargetLabel, state.connectedTargetLabel);
  }
}

// Covers the title and body kept in the presentation, which are Russian and not always the
// localized ones. For a connection to "Latvia, Riga" the stored body is a full sentence confirming
// the connection, while localizedBody(ru()) gives the shorter "Трафик защищён · Latvia, Riga".
TEST(CustomerPresentationTest, StoredTextsKeepTheirExceptions) {
  struct Case {
    const char* name;
    // Holds the finished presentation rather than a state, so rows from both resolving functions
    // fit in one table.
    CanonicalCustomerPresentation presentation;
    const char* title;
    const char* body;
  };
  auto connected = baseline();
  connected.tunnel = CustomerTunnelState::connected;
  connected.connectionProof = sufficientProof();
  connected.connectedTargetLabel = QStringLiteral("Latvia, Riga");
  auto incident = baseline();
  // The incident is set on the service itself here, with an idle tunnel. Its stored title differs
  // from the localized Russian title that "service.incident" has in the table above.
  incident.service = CustomerServiceState::incident;
  auto transport = baseline();
  transport.tunnel = CustomerTunnelState::error;
  transport.stableErrorCode = QStringLiteral("handshake_timeout");
  // Copied from the transport error so that the code is the only difference. Both rows share the
  // stored body, and just the title tells a known transport code from an unknown one.
  auto unknownCode = transport;
  unknownCode.stableErrorCode = QStringLiteral("engine_crashed");
  const Case cases[] = {
      {"connected", resolveCanonicalCustomerPresentation(connected), "Подключено",
       "Защищённое соединение подтверждено: Latvia, Riga."},
      {"incident", resolveCanonicalCustomerPresentation(incident), "Сбой на стороне Quellmark",
       "Попробуйте подключиться чуть позже."},
      {"transport error", resolveCanonicalCustomerPresentation(transport), "Повторите подключение",
       "Выберите доступное действие или откройте диагностику."},
      {"other error", resolveCanonicalCustomerPresentation(unknownCode), "Не удалось подключиться",
       "Выберите доступное действие или откройте диагностику."},
      {"no servers", customerConnectFailurePresentation(baseline(), R::noServers),
       "Нет доступных локаций", "Напишите в поддержку — поможем."},
      {"transport failure", customerConnectFailurePresentation(baseline(), R::transportFailure),
       "Повторите подключение", "Попробуйте ещё раз."},
      {"host failure", customerConnectFailurePresentation(baseline(), R::hostFailure),
       "Не удалось подключиться", "Обновляем сведения о состоянии."},
      {"expired", customerConnectFailurePresentation(baseline(), R::subscriptionExpired),
       "Подписка закончилась", "Продлите её — и защита снова включится."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.presentation.title, QString::fromUtf8(c.title)) << c.name;
    EXPECT_EQ(c.presentation.body, QString::fromUtf8(c.body)) << c.name;
  }
  // A key outside the table and outside "tunnel." shows its stored texts.
  CanonicalCustomerPresentation own = cases[0].presentation;
  // Only the key is replaced. Protection and action still come from the connected presentation,
  // which is why the signature below reads "protected" and "disconnect".
  own.key = QStringLiteral("access.other");
  EXPECT_EQ(own.localizedTitle(en()), own.title);
  // The signature joins key, protection and primary action with bars and leaves out the secondary
  // action. Protection appears as "protected", without the underscore the enumerator carries.
  EXPECT_EQ(own.stateRecoverySignature(), "access.other|protected|disconnect");
}

// A failed connect can offer other actions than the same trouble found in a state. Maintenance
// gives a retry here but the status page there, and a damaged profile on the Windows baseline
// gives repairProfile here but the system settings there.
TEST(CustomerPresentationTest, FailurePresentationActionsByReason) {
  struct Case {
    R reason;
    A primary;
    // Not optional as in the first table, since each reason listed has a second action. It is
    // diagnostics, except where diagnostics already comes first and support takes its place.
    A secondary;
  };
  const Case cases[] = {
      {R::subscriptionExpired, A::renewAccess, A::openDiagnostics},
      {R::subscriptionSuspended, A::openAccount, A::openDiagnostics},
      {R::deviceLimit, A::manageDevices, A::openDiagnostics},
      {R::authenticationRequired, A::signIn, A::openDiagnostics},
      {R::noServers, A::contactSupport, A::openDiagnostics},
      {R::updateRequired, A::openUpdate, A::openDiagnostics},
      {R::otherVpn, A::openSystemSettings, A::openDiagnostics},
      {R::profileDamaged, A::repairProfile, A::openDiagnostics},
      {R::captivePortal, A::openCaptivePortal, A::openDiagnostics},
      {R::deviceAccessUnavailable, A::openDiagnostics, A::contactSupport},
      {R::unknown, A::openDiagnostics, A::contactSupport},
      {R::maintenance, A::retryConnection, A::openDiagnostics},
      {R::apiUnreachable, A::retryConnection, A::openDiagnostics},
  };
  for (const Case& c : cases) {
    const auto p = customerConnectFailurePresentation(baseline(), c.reason);
    // The key must be the reason's stable code, so a failed connect can be recognized by the same
    // name wherever that code is used.
    EXPECT_EQ(p.key, stableCode(c.reason)) << toString(c.reason).toStdString();
    EXPECT_EQ(p.protection, P::actionRequired);
    EXPECT_EQ(p.primaryAction, c.primary) << toString(c.reason).toStdString();
    EXPECT_EQ(p.secondaryAction, c.secondary) << toString(c.reason).toStdString();
  }
}

// A connect the person's own settings rule out (Smart AmneziaWG with traffic
// without VPN allowed): named as such, with another location as the way
// out, whether the home screen ran the connect or the tunnel reports it.
TEST(CustomerPresentationTest, AProtocolTheSettingsRuleOutOffersAnotherLocation) {
  // This state stands for the second route, where the tunnel reports the problem as an error code
  // instead of the connect call returning a reason.
  CanonicalCustomerState failed = baseline();
  failed.tunnel = CustomerTunnelState::error;
  failed.stableErrorCode = QStringLiteral("protocol_unsupported");
  // Both routes go through the same checks below, so the customer sees one message no matter which
  // side noticed the conflict first.
  const CanonicalCustomerPresentation presentations[] = {
      customerConnectFailurePresentation(baseline(), R::protocolUnsupported),
      resolveCanonicalCustomerPresentation(failed),
  };
  for (const auto& p : presentations) {
    EXPECT_EQ(p.key, QStringLiteral("tunnel.protocol_unsupported"));
    EXPECT_EQ(p.protection, P::actionRequired);
    // Retrying is not offered, because the same settings would rule out the same connect again.
    EXPECT_EQ(p.primaryAction, A::changeLocation);
    EXPECT_EQ(p.secondaryAction, A::openDiagnostics);
    EXPECT_EQ(p.localizedTitle(en()), QStringLiteral("Not available with your settings"));
    // Only the phrases that must appear are checked, the setting to look for and the way out, so
    // the rest of the sentence may be reworded.
    EXPECT_TRUE(p.localizedBody(en()).contains(QStringLiteral("Block traffic without VPN")));
    EXPECT_TRUE(p.localizedBody(en()).contains(QStringLiteral("another location")));
    EXPECT_EQ(p.localizedTitle(ru()), QStringLiteral("Недоступно с вашими настройками"));
  }
  // A more specific code leads to the same reason, so it ends in the same key and texts as
  // "protocol_unsupported".
  EXPECT_EQ(customerConnectFailureReasonFromCode(QStringLiteral("awg_smart_requires_kill_switch")),
            R::protocolUnsupported);
}

// On Windows the permission the client needs is the running tunnel service:
// the permission row names the stopped service there, wherever it comes
// from (the state's permission or a connect refused for it), and keeps the
// system permission's words elsewhere.
TEST(CustomerPresentationTest, PermissionRequiredOnWindowsNamesTheStoppedService) {
  CanonicalCustomerState stopped = baseline();
  // The tunnel error is set together with the missing permission to show that the permission
  // decides: the key is "permission.required", not one starting with "tunnel.".
  stopped.tunnel = CustomerTunnelState::error;
  stopped.permission = CustomerPermissionState::required;
  stopped.stableErrorCode = QStringLiteral("service_not_running");
  // A copy that differs in platform alone, so any difference in the texts can only come from the
  // platform.
  CanonicalCustomerState android = stopped;
  android.platform = ManagedRecoveryPlatform::android;
  struct Case {
    const char* name;
    CanonicalCustomerPresentation presentation;
    const char* titleEn;
    const char* bodyEn;
    const char* titleRu;
    const char* bodyRu;
  };
  const Case cases[] = {
      {"windows, stopped service", resolveCanonicalCustomerPresentation(stopped),
       "The VPN service isn’t running", "The connection service isn’t running. Tap Fix it.",
       "Служба VPN не запущена", "Служба подключения не запущена. Нажмите «Исправить»."},
      {"windows, connect refused for the permission",
       customerConnectFailurePresentation(baseline(), R::permissionMissing),
       "The VPN service isn’t running", "The connection service isn’t running. Tap Fix it.",
       "Служба VPN не запущена", "Служба подключения не запущена. Нажмите «Исправить»."},
      {"android", resolveCanonicalCustomerPresentation(android), "VPN permission required",
       "Allow Quellmark to use VPN.", "Нужно разрешение", "Разрешите Quellmark использовать VPN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& p = c.presentation;
    // The key is shared by all the rows, so it can't select the wording. localizedTitle and
    // localizedBody receive just the localizations, which means the presentation itself has to
    // carry what tells the platforms apart.
    EXPECT_EQ(p.key, QStringLiteral("permission.required"));
    EXPECT_EQ(p.primaryAction, A::openSystemSettings);
    EXPECT_EQ(p.localizedTitle(en()), QString::fromUtf8(c.titleEn));
    EXPECT_EQ(p.localizedBody(en()), QString::fromUtf8(c.bodyEn));
    EXPECT_EQ(p.localizedTitle(ru()), QString::fromUtf8(c.titleRu));
    EXPECT_EQ(p.localizedBody(ru()), QString::fromUtf8(c.bodyRu));
    // The stored default texts are the Russian ones of the same platform.
    EXPECT_EQ(p.title, QString::fromUtf8(c.titleRu));
    EXPECT_EQ(p.body, QString::fromUtf8(c.bodyRu));
  }
}

// Turns a raw code into one fit for a key. Input is trimmed and lowercased, some codes are
// renamed, as "network_changed" is to "network.constrained", and known ones keep their name.
TEST(CustomerPresentationTest, SafeTunnelErrorCodes) {
  struct Case {
    std::optional<QString> code;
    const char* safe;
  };
  // A "tunnel." prefix is not enough to pass: "tunnel.dns_mismatch" is known and stays, while
  // "tunnel.something_else" becomes "tunnel.error". Free text with a file path and a missing code
  // end there too, so neither can leak into the key.
  const Case cases[] = {
      {QStringLiteral(" Access.Expired "), "access.expired"},
      {QStringLiteral("PERMISSION_DENIED"), "permission.required"},
      {QStringLiteral("kill_switch_arm_failed"), "tunnel.kill_switch_failed"},
      {QStringLiteral("network_changed"), "network.constrained"},
      {QStringLiteral("tunnel.dns_mismatch"), "tunnel.dns_mismatch"},
      {QStringLiteral("tunnel.android_xray_socket_protect_failed"),
       "tunnel.android_xray_socket_protect_failed"},
      {QStringLiteral("tunnel.something_else"), "tunnel.error"},
      {QStringLiteral("Access denied by C:\\path"), "tunnel.error"},
      {std::nullopt, "tunnel.error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(customerSafeTunnelErrorCode(c.code), QLatin1String(c.safe)) << c.safe;
  }
}

// A label depends on the action and the language, not on the state that led to it, so a button
// reads the same under different keys.
TEST(CustomerPresentationTest, ActionLabels) {
  EXPECT_EQ(localizedCustomerRecoveryAction(en(), A::openCaptivePortal), "Open network sign-in");
  EXPECT_EQ(localizedCustomerRecoveryAction(ru(), A::openCaptivePortal),
            QStringLiteral("Открыть вход в сеть"));
  EXPECT_EQ(localizedCustomerRecoveryAction(en(), A::renewAccess), "Renew plan");
  EXPECT_EQ(localizedCustomerRecoveryAction(ru(), A::contactSupport),
            QStringLiteral("Написать в поддержку"));
  EXPECT_EQ(localizedCustomerRecoveryAction(en(), A::retryConnection), "Try again");
}

}  // namespace
}  // namespace qm::client::product_truth
