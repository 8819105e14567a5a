/*
 * Turns a TrafficBlockStatus into short interface text, in Russian when the localization object
 * reports Russian and in English otherwise. The functions keep no state and choose the language on
 * each call. The scope sentence is also a building block of the subtitle, so a wording change
 * there shows up in both places.
 */
#include "client/app/core/tunnel/traffic_block_localization.hpp"

#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::tunnel {

// Looks only at lanBypassAllowed, not at whether blocking is in force. The text has no final full
// stop because the subtitle appends its own.
QString localizedTrafficBlockScope(const l10n::AppLocalizations& l10n,
                                   const TrafficBlockStatus& status) {
  const bool ru = l10n.isRussian();
  if (status.lanBypassAllowed) {
    return ru ? QStringLiteral("Без VPN работает только локальная сеть")
              : QStringLiteral("Without the VPN only the local network works");
  }
  return ru ? QStringLiteral("Без VPN интернет не работает")
            : QStringLiteral("No internet without the VPN");
}

QString localizedTrafficBlockValue(const l10n::AppLocalizations& l10n,
                                   const TrafficBlockStatus& status) {
  const bool ru = l10n.isRussian();
  switch (status.status) {
    case TrafficBlockStatusValue::effective:
      return ru ? QStringLiteral("Активно") : QStringLiteral("Active");
    case TrafficBlockStatusValue::requested:
      return ru ? QStringLiteral("Запрошено") : QStringLiteral("Requested");
    case TrafficBlockStatusValue::disabled:
      return ru ? QStringLiteral("Выкл") : QStringLiteral("Off");
    case TrafficBlockStatusValue::unavailable:
      return ru ? QStringLiteral("Недоступно") : QStringLiteral("Unavailable");
  }
  // Reached only for a value outside the four cases. With no default label, compilers that check
  // enum switches can warn when an enumerator is added.
  return {};
}

QString localizedTrafficBlockSubtitle(const l10n::AppLocalizations& l10n,
                                      const TrafficBlockStatus& status) {
  const bool ru = l10n.isRussian();
  // For an effective block without LAN bypass, the English pieces join as "On. " + "No internet
  // without the VPN" + ".". The leading texts carry their own trailing space.
  const QString scope = localizedTrafficBlockScope(l10n, status);
  switch (status.status) {
    case TrafficBlockStatusValue::effective:
      return (ru ? QStringLiteral("Включена. ") : QStringLiteral("On. ")) + scope +
             QLatin1Char('.');
    case TrafficBlockStatusValue::requested:
      return (ru ? QStringLiteral("Включится при следующем подключении. ")
                 : QStringLiteral("Turns on with the next connection. ")) +
             scope + QLatin1Char('.');
    // The scope is left out here because it describes a block, while with blocking off the traffic
    // goes out directly.
    case TrafficBlockStatusValue::disabled:
      return ru ? QStringLiteral("Если VPN отключится, интернет пойдёт напрямую.")
                : QStringLiteral("If the VPN drops, traffic goes out directly.");
    case TrafficBlockStatusValue::unavailable:
      return ru ? QStringLiteral("Статус защиты недоступен.")
                : QStringLiteral("Protection status unavailable.");
  }
  return {};
}

// Takes no status, so the line is fixed for each language and says what diagnostics cover, not
// what state they found.
QString localizedDiagnosticsCapabilityLine(const l10n::AppLocalizations& l10n) {
  return l10n.isRussian()
             ? QStringLiteral("состояние VPN в Windows: служба, сессия и блокировка трафика")
             : QStringLiteral("Windows VPN state: service, session and traffic blocking");
}

}  // namespace qm::client::tunnel
