#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"

#include <QDateTime>
#include <QPointer>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/first_party_links.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/tunnel/traffic_block_localization.hpp"
#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/diagnostics/application/diagnostics_view_model.hpp"
#include "client/app/features/product_truth/client_status_taxonomy.hpp"
#include "client/app/features/settings/network_trust_settings.hpp"
#include "client/app/features/settings/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/service_repair.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::diagnostics {

namespace {

using tunnel_api::TunnelPhase;

QString pick(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

QString messageText(DiagnosticsMessageCode code, bool russian) {
  switch (code) {
    case DiagnosticsMessageCode::repairSuccess:
      return pick(russian, "Connection data reset. It will reload on the next check.",
                  "Данные подключения сброшены. Они загрузятся заново при следующей проверке.");
    case DiagnosticsMessageCode::sensitiveFieldError:
      return pick(russian,
                  "Report not saved: it contained private data. Update the app and try again.",
                  "Отчёт не сохранён: в нём остались личные данные. Обновите приложение и "
                  "попробуйте снова.");
    case DiagnosticsMessageCode::exportTimeout:
      return pick(russian, "Collecting the report took too long. Try again.",
                  "Отчёт не успел собраться. Попробуйте ещё раз.");
    case DiagnosticsMessageCode::exportGenericError:
      return pick(russian, "Couldn’t collect the report. Try again.",
                  "Не удалось собрать отчёт. Попробуйте ещё раз.");
    case DiagnosticsMessageCode::uploadNeedsReport:
      return pick(russian, "Collect a report first.", "Сначала соберите отчёт.");
    case DiagnosticsMessageCode::uploadSignIn:
      return pick(russian, "Sign in to send the report to support.",
                  "Войдите, чтобы отправить отчёт в поддержку.");
    case DiagnosticsMessageCode::uploadSessionExpired:
      return pick(russian, "Session expired. Sign in and send again.",
                  "Сессия истекла. Войдите и отправьте снова.");
    case DiagnosticsMessageCode::uploadServiceUnavailable:
      return pick(russian,
                  "Support is temporarily unavailable. The report is saved on this device.",
                  "Поддержка временно недоступна. Отчёт сохранён на устройстве.");
    case DiagnosticsMessageCode::uploadFailed:
      return pick(russian, "Couldn’t send the report. It’s saved on this device.",
                  "Не удалось отправить отчёт. Он сохранён на устройстве.");
    case DiagnosticsMessageCode::deleteSignIn:
      return pick(russian, "Sign in to delete the report from the server.",
                  "Войдите, чтобы удалить отчёт с сервера.");
    case DiagnosticsMessageCode::deleteSessionExpired:
      return pick(russian, "Session expired. Sign in and try again.",
                  "Сессия истекла. Войдите и попробуйте снова.");
    case DiagnosticsMessageCode::deleteFailed:
      return pick(russian, "Couldn’t delete the report from the server. Try again.",
                  "Не удалось удалить отчёт с сервера. Попробуйте ещё раз.");
    case DiagnosticsMessageCode::repairDisconnectFirst:
      return pick(russian, "Disconnect the VPN first.", "Сначала отключите VPN.");
    case DiagnosticsMessageCode::repairFailed:
      return pick(russian, "Couldn’t reset connection data. Send a report to support.",
                  "Не удалось сбросить данные подключения. Отправьте отчёт в поддержку.");
  }
  return {};
}

QString optionalMessage(const std::optional<DiagnosticsMessageCode>& code, bool russian) {
  return code ? messageText(*code, russian) : QString();
}

QString draftErrorText(const QString& code, bool russian) {
  struct Entry {
    const char* code;
    const char* english;
    const char* russianText;
  };
  static const Entry entries[] = {
      {"support_contact_email_invalid", "Enter a valid email or clear the field.",
       "Укажите корректный email или очистите поле."},
      {"support_contact_telegram_invalid", "Enter Telegram as @username or clear the field.",
       "Укажите Telegram в формате @username или очистите поле."},
      {"support_contact_phone_invalid", "Enter a valid phone number or clear the field.",
       "Укажите корректный номер телефона или очистите поле."},
      {"support_contact_too_long", "Contact is too long.", "Контакт слишком длинный."},
      {"support_contact_contains_sensitive_value", "Don’t include keys, IP addresses or VPN links.",
       "Не указывайте ключи, IP-адреса или VPN-ссылки."},
      {"support_contact_contains_control_character", "The contact contains unsupported characters.",
       "Контакт содержит недопустимые символы."},
      {"support_attachment_limit_exceeded", "Up to three extra attachments.",
       "Не больше трёх дополнительных вложений."},
      {"support_message_too_long", "Description is too long.", "Описание слишком длинное."},
      {"support_message_contains_control_character",
       "The description contains unsupported characters.",
       "Описание содержит недопустимые символы."},
  };
  for (const auto& entry : entries) {
    if (code == QLatin1String(entry.code)) return pick(russian, entry.english, entry.russianText);
  }
  return pick(russian, "Couldn’t prepare the request. Check the fields and try again.",
              "Не удалось подготовить обращение. Проверьте поля и попробуйте снова.");
}

const SupportAttachmentKind kAttachmentKinds[] = {
    SupportAttachmentKind::screenshot, SupportAttachmentKind::screenRecording,
    SupportAttachmentKind::paymentReceipt, SupportAttachmentKind::orderConfirmation};
const SupportIssueType kIssueTypes[] = {
    SupportIssueType::connection,  SupportIssueType::subscription, SupportIssueType::permissions,
    SupportIssueType::diagnostics, SupportIssueType::payment,      SupportIssueType::other};
const SupportContactMethod kContactMethods[] = {
    SupportContactMethod::email, SupportContactMethod::telegram, SupportContactMethod::phone,
    SupportContactMethod::other};

QVariantMap tile(const QString& label, const QString& value, const QString& detail,
                 const char* tone, const char* icon) {
  return {{QStringLiteral("label"), label},
          {QStringLiteral("value"), value},
          {QStringLiteral("detail"), detail},
          {QStringLiteral("tone"), QString::fromLatin1(tone)},
          {QStringLiteral("icon"), QString::fromLatin1(icon)}};
}

QString routingModeLabel(const QString& text, bool russian) {
  const QString mode = text.trimmed().toLower();
  if (mode == u"automatic" || mode == u"auto") return pick(russian, "Automatic", "Автоматически");
  if (mode == u"smart_tunnel" || mode == u"smart") return pick(russian, "Smart", "Умный режим");
  if (mode == u"split_tunnel" || mode == u"split") {
    return pick(russian, "Per-app VPN", "VPN для приложений");
  }
  if (mode == u"full_tunnel" || mode == u"full") {
    return pick(russian, "All traffic through VPN", "Весь трафик через VPN");
  }
  return pick(russian, "Unknown", "Неизвестно");
}

QVariantMap vpnTile(TunnelPhase phase, bool russian) {
  struct Row {
    const char* english;
    const char* russianText;
    const char* tone;
    const char* icon;
  };
  Row row{"Disconnected", "Отключён", "neutral", "verifiedUser"};
  switch (phase) {
    case TunnelPhase::idle:
      break;
    case TunnelPhase::permissionRequired:
      row = {"Permission required", "Нужно разрешение", "warning", "verifiedUser"};
      break;
    case TunnelPhase::resolvingRuntimeBundle:
      row = {"Preparing", "Подготовка", "warning", "refresh"};
      break;
    case TunnelPhase::installingProfile:
      row = {"Setting up VPN", "Настройка VPN", "warning", "refresh"};
      break;
    case TunnelPhase::startingHost:
      row = {"Starting VPN", "Запуск VPN", "warning", "refresh"};
      break;
    case TunnelPhase::armingKillSwitch:
      row = {"Enabling protection", "Включение защиты", "warning", "refresh"};
      break;
    case TunnelPhase::handshaking:
      row = {"Connecting", "Подключение", "warning", "refresh"};
      break;
    case TunnelPhase::connected:
      row = {"Connected", "Подключён", "active", "verifiedUser"};
      break;
    case TunnelPhase::degraded:
      row = {"Unstable", "Нестабильно", "warning", "warning"};
      break;
    case TunnelPhase::reconnecting:
      row = {"Reconnecting", "Переподключение", "warning", "refresh"};
      break;
    case TunnelPhase::disconnecting:
      row = {"Disconnecting", "Отключение", "warning", "refresh"};
      break;
    case TunnelPhase::blocked:
      row = {"Blocked", "Заблокировано", "danger", "warning"};
      break;
    case TunnelPhase::error:
      row = {"Error", "Ошибка", "danger", "warning"};
      break;
  }
  return tile(QStringLiteral("VPN"), pick(russian, row.english, row.russianText),
              pick(russian, "Reported by the system", "Данные от системы"), row.tone, row.icon);
}

QVariantMap updateTile(const settings::UpdateRequirementState* update, bool russian) {
  const QString label = pick(russian, "Update", "Обновление");
  if (!update) {
    return tile(label, pick(russian, "Checking", "Проверка"),
                pick(russian, "Checking for updates", "Проверяем обновления"), "warning",
                "refresh");
  }
  const QString value = update->required    ? pick(russian, "Required", "Требуется")
                        : update->available ? pick(russian, "Available", "Доступно")
                                            : pick(russian, "Current", "Актуально");
  QStringList parts;
  if (update->latestVersion && !update->latestVersion->isEmpty()) {
    parts << QStringLiteral("latest ") + *update->latestVersion;
  }
  if (update->fetchedAt)
    parts << pick(russian, "checked ", "проверено ") + shortUtcTime(*update->fetchedAt);
  if (update->fromCache) {
    parts << (update->stale ? pick(russian, "stale cache", "кэш устарел")
                            : pick(russian, "from cache", "из кэша"));
  } else if (update->stale) {
    parts << pick(russian, "stale", "устарело");
  }
  QString detail = parts.join(QStringLiteral(" · "));
  if (parts.isEmpty()) {
    detail = update->message
                 ? *update->message
                 : pick(russian, "This version is supported", "Текущая версия поддерживается");
  }
  const char* tone = update->required                         ? "danger"
                     : (!update->available && !update->stale) ? "active"
                                                              : "warning";
  return tile(label, value, detail, tone, "refresh");
}

QVariantMap subscriptionTile(const subscription::SubscriptionRefreshStatus& s, bool russian) {
  using subscription::SubscriptionRefreshOutcome;
  QString value;
  if (s.inFlight) {
    value = pick(russian, "Refreshing", "Обновляется");
  } else if (!s.checked) {
    value = pick(russian, "Not checked", "Не проверялась");
  } else if (s.failureCode) {
    value = pick(russian, "Error", "Ошибка");
  } else if (s.canConnect == false) {
    value = pick(russian, "Unavailable", "Недоступна");
  } else if (s.outcome == SubscriptionRefreshOutcome::refreshed) {
    value = pick(russian, "Refreshed", "Обновлена");
  } else if (s.outcome == SubscriptionRefreshOutcome::cachedFresh) {
    value = pick(russian, "Current", "Актуальна");
  } else if (s.outcome == SubscriptionRefreshOutcome::cachedStale) {
    value = pick(russian, "Data outdated", "Данные устарели");
  } else {
    value = s.isStale == true ? pick(russian, "Stale", "Устарела")
                              : pick(russian, "Checked", "Проверена");
  }
  QString detail;
  if (s.failureCode) {
    detail = pick(russian, "error: ", "ошибка: ") + *s.failureCode;
  } else if (!s.checked) {
    detail = pick(russian, "Not checked yet", "Ещё не проверялась");
  } else {
    QStringList parts;
    if (s.checkedAt) parts << pick(russian, "checked ", "проверено ") + shortUtcTime(*s.checkedAt);
    if (s.fetchedAt) parts << pick(russian, "fetched ", "получено ") + shortUtcTime(*s.fetchedAt);
    if (s.checkedAt && s.fetchedAt && *s.checkedAt >= *s.fetchedAt) {
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(*s.checkedAt - *s.fetchedAt);
      parts << pick(russian, "age ", "возраст ") + QString::number(age.count()) +
                   pick(russian, "s", " с");
    }
    if (s.fetchedAt && s.ttl) {
      parts << pick(russian, "next ", "следующая ") +
                   shortUtcTime(*s.fetchedAt +
                                std::chrono::duration_cast<std::chrono::microseconds>(*s.ttl));
    }
    if (s.source && !s.source->isEmpty())
      parts << pick(russian, "source: ", "источник: ") + *s.source;
    detail = parts.isEmpty() ? pick(russian, "Subscription confirmed", "Подписка подтверждена")
                             : parts.join(QStringLiteral(" · "));
  }
  const char* tone = "neutral";
  if (s.inFlight) {
    tone = "warning";
  } else if (s.checked) {
    if (s.failureCode || s.canConnect == false) {
      tone = "danger";
    } else if (s.isStale == true || s.outcome == SubscriptionRefreshOutcome::cachedStale) {
      tone = "warning";
    } else {
      tone = "active";
    }
  }
  return tile(pick(russian, "Subscription", "Подписка"), value, detail, tone, "person");
}

QVariantMap accessKeyTile(const vpn::RuntimeRefreshStatus& r, bool russian) {
  QString value;
  if (!r.supported) {
    value = pick(russian, "Unavailable", "Недоступно");
  } else if (r.inFlight) {
    value = pick(russian, "Refreshing", "Обновляется");
  } else if (!r.hasLease) {
    value = pick(russian, "No access key", "Нет ключа доступа");
  } else if (r.lastFailureType && !r.lastSucceededAt) {
    value = pick(russian, "Error", "Ошибка");
  } else if (r.due) {
    value = pick(russian, "Required", "Требуется");
  } else if (!r.lastSucceededAt) {
    value = pick(russian, "Scheduled", "Запланировано");
  } else {
    value = pick(russian, "Updated", "Обновлено");
  }
  QString detail;
  if (!r.supported) {
    detail = pick(russian, "Background refresh isn’t supported on this device",
                  "Фоновое обновление на этом устройстве не поддерживается");
  } else {
    QStringList parts;
    if (r.lastFailureType)
      parts << pick(russian, "last error: ", "последняя ошибка: ") + *r.lastFailureType;
    if (r.lastSucceededAt)
      parts << pick(russian, "success ", "успех ") + shortUtcTime(*r.lastSucceededAt);
    if (r.recommendedAfter) {
      parts << pick(russian, "recommended ", "рекомендовано ") + shortUtcTime(*r.recommendedAfter);
    }
    if (r.retryAfter) parts << QStringLiteral("retry ") + shortUtcTime(*r.retryAfter);
    if (r.expiresAt) parts << QStringLiteral("expires ") + shortUtcTime(*r.expiresAt);
    if (r.serverId && !r.serverId->isEmpty()) parts << *r.serverId;
    if (r.protocol && !r.protocol->isEmpty()) parts << *r.protocol;
    if (r.lastSource && !r.lastSource->isEmpty())
      parts << pick(russian, "source: ", "источник: ") + *r.lastSource;
    if (!parts.isEmpty()) {
      detail = parts.join(QStringLiteral(" · "));
    } else {
      detail = r.hasLease
                   ? pick(russian, "Access key is valid, no refresh needed yet",
                          "Ключ доступа действителен, обновление пока не нужно")
                   : pick(russian, "No valid access key", "Нет действительного ключа доступа");
    }
  }
  const char* tone = "neutral";
  if (r.supported && r.hasLease) {
    if (r.lastFailureType && !r.lastSucceededAt) {
      tone = "danger";
    } else if (r.inFlight || r.due || r.retryAfter) {
      tone = "warning";
    } else {
      tone = "active";
    }
  }
  return tile(pick(russian, "Access key", "Ключ доступа"), value, detail, tone, "bolt");
}

QVariantMap lastConnectionTile(const vpn::ConnectTelemetryStatus& t, bool russian) {
  const QString label = pick(russian, "Last connection", "Последнее подключение");
  if (!t.hasAttempt) {
    return tile(label, pick(russian, "No attempts", "Нет попыток"),
                pick(russian, "No connection attempts yet", "Подключений ещё не было"), "neutral",
                "server");
  }
  QString value;
  if (t.totalMs) {
    value = groupedMilliseconds(*t.totalMs) + QStringLiteral(" ms");
  } else if (t.outcome) {
    value = *t.outcome;
  } else {
    value = pick(russian, "Recorded", "Записано");
  }
  QStringList parts;
  if (t.outcome) parts << pick(russian, "result: ", "результат: ") + *t.outcome;
  if (!t.stageTimingsMs.empty()) {
    const auto slowest =
        std::max_element(t.stageTimingsMs.begin(), t.stageTimingsMs.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    parts << pick(russian, "slowest step: ", "самый долгий этап: ") + slowest->first +
                 QLatin1Char(' ') + QString::number(slowest->second) + pick(russian, " ms", " мс");
  }
  if (t.protocol) parts << pick(russian, "protocol: ", "протокол: ") + *t.protocol;
  const QString detail =
      parts.isEmpty() ? pick(russian, "Connection timing saved", "Время подключения сохранено")
                      : parts.join(QStringLiteral("; "));
  const QString outcome = t.outcome.value_or(QString());
  const char* tone = "warning";
  for (const char* word : {"error", "failed", "invalid", "expired", "unsupported"}) {
    if (outcome.contains(QLatin1String(word))) tone = "danger";
  }
  if (qstrcmp(tone, "danger") != 0 && outcome == u"bridge_connect_returned") tone = "active";
  return tile(label, value, detail, tone, "server");
}

QStringList probeTargets(const QStringList& urls) {
  QStringList targets;
  for (const QString& raw : urls) {
    const QString text = raw.trimmed();
    if (text.isEmpty()) continue;
    QString target;
    const QUrl url(text);
    if (url.isValid() && !url.host().isEmpty()) {
      target = url.host();
    } else if (!text.contains(QLatin1Char('/')) && text.size() <= 80) {
      target = text;
    } else {
      continue;
    }
    if (!targets.contains(target)) targets << target;
  }
  return targets;
}

QVariantMap networkCheckTile(const vpn::ConnectivityProbeStatus& p, bool russian) {
  const QString label = pick(russian, "Network check", "Проверка сети");
  if (!p.hasProbe) {
    return tile(label, pick(russian, "No check", "Нет проверки"),
                pick(russian, "Appears after connecting", "Появится после подключения"), "neutral",
                "globe");
  }
  QString value;
  const char* tone = "neutral";
  if (p.inFlight) {
    value = pick(russian, "Running", "Идёт");
    tone = "warning";
  } else if (p.success == true) {
    value = p.elapsedMs
                ? QStringLiteral("OK ") + QString::number(*p.elapsedMs) + QStringLiteral(" ms")
                : QStringLiteral("OK");
    tone = "active";
  } else if (p.success == false) {
    value = pick(russian, "Error", "Ошибка");
    tone = "danger";
  } else {
    value = pick(russian, "Recorded", "Записана");
  }
  QStringList parts;
  if (p.context) parts << *p.context;
  if (p.attempts) parts << pick(russian, "attempts: ", "попыток: ") + QString::number(*p.attempts);
  QStringList route;
  if (p.routingMode && !p.routingMode->isEmpty())
    route << routingModeLabel(*p.routingMode, russian);
  if (p.protocol && !p.protocol->isEmpty()) route << *p.protocol;
  if (p.serverId && !p.serverId->isEmpty()) route << *p.serverId;
  if (!route.isEmpty()) parts << route.join(QStringLiteral(" · "));
  QStringList targets = probeTargets(p.probeUrls);
  if (!targets.isEmpty()) {
    QString shown;
    if (targets.size() >= 4) {
      const qsizetype more = targets.size() - 3;
      shown = targets.mid(0, 3).join(QStringLiteral(", ")) + QStringLiteral(", ") +
              (russian ? QStringLiteral("ещё ") + QString::number(more)
                       : QString::number(more) + QStringLiteral(" more"));
    } else {
      shown = targets.join(QStringLiteral(", "));
    }
    parts << pick(russian, "targets: ", "цели: ") + shown;
  }
  if (p.source) parts << pick(russian, "source: ", "источник: ") + *p.source;
  if (p.failureReason) parts << pick(russian, "error: ", "ошибка: ") + *p.failureReason;
  const QString detail = parts.isEmpty()
                             ? pick(russian, "Network check saved", "Проверка сети сохранена")
                             : parts.join(QStringLiteral("; "));
  return tile(label, value, detail, tone, "globe");
}

QVariantList networkRows(const network::NetworkRestrictionReport& report, bool russian) {
  using network::NetworkCheckOutcome;
  struct Row {
    const network::NetworkCheckResult* result;
    const char* key;
    const char* english;
    const char* russianText;
    const char* restrictedEnglish;
    const char* restrictedRussian;
  };
  std::vector<Row> rows{
      {&report.foreignThrottle, "diagnostics.networkCheck.foreign", "Sites abroad",
       "Зарубежные сайты", "Connections stall after ~16 KB", "Соединения обрываются после ~16 КБ"},
      {&report.udp, "diagnostics.networkCheck.udp", "Calls and UDP", "Звонки и UDP",
       "UDP is blocked", "UDP заблокирован"},
      {&report.dns, "diagnostics.networkCheck.dns", "DNS", "DNS", "Answers are tampered with",
       "Ответы подменяются"}};
  if (report.sniFilter) {
    rows.push_back({&*report.sniFilter, "diagnostics.networkCheck.sni", "HTTPS handshakes",
                    "HTTPS-соединения", "Filtered by domain name", "Фильтрация по домену"});
  }
  QVariantList list;
  for (const auto& row : rows) {
    QString pill;
    QString variant;
    switch (row.result->outcome) {
      case NetworkCheckOutcome::ok:
        pill = pick(russian, "No limits", "Без ограничений");
        variant = QStringLiteral("success");
        break;
      case NetworkCheckOutcome::restricted:
        pill = pick(russian, row.restrictedEnglish, row.restrictedRussian);
        variant = QStringLiteral("warning");
        break;
      case NetworkCheckOutcome::unreachable:
        pill = pick(russian, "Unreachable", "Недоступно");
        variant = QStringLiteral("danger");
        break;
      case NetworkCheckOutcome::inconclusive:
        pill = pick(russian, "Couldn't tell", "Не удалось определить");
        variant = QStringLiteral("neutral");
        break;
    }
    list << QVariantMap{{QStringLiteral("key"), QString::fromLatin1(row.key)},
                        {QStringLiteral("name"), pick(russian, row.english, row.russianText)},
                        {QStringLiteral("pill"), pill},
                        {QStringLiteral("variant"), variant}};
  }
  return list;
}

QString networkSummary(const network::NetworkRestrictionReport& report, bool russian) {
  if (report.tunnelActive) {
    return pick(russian,
                "VPN is on. This checks the connection used by the Quellmark app. Traffic "
                "protection in other apps requires a separate check.",
                "VPN включён. Проверяется соединение самого приложения Quellmark. Защиту трафика "
                "других приложений нужно проверять отдельно.");
  }
  if (report.anyRestricted()) {
    return pick(
        russian,
        "Your provider limits connections. Quellmark is built for networks like this; if it "
        "still won't connect, send a report — the check result is included.",
        "Провайдер ограничивает соединения. Quellmark рассчитан на такие сети; если "
        "подключиться всё равно не получается, отправьте отчёт — результат проверки "
        "попадёт в него.");
  }
  if (report.allOk()) return pick(russian, "No limits found.", "Ограничений не найдено.");
  return pick(russian,
              "Not everything could be checked, so limits aren't ruled out. If the connection "
              "doesn't work, send a report — the check result is included.",
              "Не всё удалось проверить, поэтому ограничения не исключены. Если подключение не "
              "работает, отправьте отчёт — результат проверки попадёт в него.");
}

}  // namespace

QString groupedMilliseconds(std::int64_t value) {
  QString digits = QString::number(value < 0 ? 0 : value);
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(' '));
  return digits;
}

QString shortUtcTime(UtcMicros moment) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
  return utc.toString(QStringLiteral("dd.MM HH:mm")) + QStringLiteral(" UTC");
}

QVariantList systemStateTiles(const DiagnosticsViewState& state,
                              const settings::UpdateRequirementState* update, bool russian) {
  QVariantList tiles;
  const auto& snapshot = state.tunnelSnapshot;
  tiles << vpnTile(snapshot.phase(), russian);

  const bool smart = state.settings.routingMode == runtime::RoutingMode::smartTunnel;
  const QString applied = snapshot.routingMode().value_or(QString()).trimmed();
  tiles << tile(
      pick(russian, "Mode", "Режим"),
      smart ? pick(russian, "Smart", "Умный режим")
            : pick(russian, "All traffic through VPN", "Весь трафик через VPN"),
      applied.isEmpty()
          ? pick(russian, "Applies on next connection", "Применится при следующем подключении")
          : pick(russian, "Applied: ", "Применено: ") + routingModeLabel(applied, russian),
      smart ? "active" : "neutral", "route");

  const auto& l10n =
      l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en"));
  const bool killSwitchOff = state.settings.killSwitch == settings::KillSwitchMode::off;
  const auto block =
      tunnel::deriveTrafficBlockStatus(state.settings.allowLanAccess, &snapshot, !killSwitchOff);
  tiles << tile(pick(russian, "Block traffic without VPN", "Блокировка без VPN"),
                tunnel::localizedTrafficBlockValue(l10n, block),
                tunnel::localizedTrafficBlockSubtitle(l10n, block),
                block.status == tunnel::TrafficBlockStatusValue::effective ? "active"
                : killSwitchOff                                            ? "neutral"
                                                                           : "warning",
                "stop");
  tiles << tile(
      pick(russian, "System protection", "Системная защита"), QStringLiteral("Windows WFP"),
      pick(russian, "Windows filter on: ", "Фильтр Windows: ") +
          (block.killSwitchArmed ? pick(russian, "yes", "да") : pick(russian, "no", "нет")) +
          pick(russian, ", scope: ", ", область: ") +
          tunnel::localizedTrafficBlockScope(l10n, block),
      block.statusAvailable ? "active" : "warning", "verifiedUser");
  tiles << updateTile(update, russian);
  tiles << subscriptionTile(state.subscriptionRefresh, russian);
  tiles << accessKeyTile(state.runtimeRefresh, russian);
  tiles << lastConnectionTile(state.connectTelemetry, russian);
  tiles << networkCheckTile(state.connectivityProbe, russian);
  return tiles;
}

namespace {

// The checked handle the page keeps on its container.
const Provider<Ref> diagnosticsScreenContainerRefProvider{"diagnosticsScreenContainerRefProvider",
                                                          [](Ref ref) { return ref; }};

}  // namespace

DiagnosticsScreenModel::DiagnosticsScreenModel(ProviderContainer& container, QString supportUrl,
                                               QString statusUrl, QObject* parent)
    : QObject(parent),
      containerRef_(container.read(diagnosticsScreenContainerRefProvider)),
      supportUrl_(std::move(supportUrl)),
      statusUrl_(std::move(statusUrl)) {
  russian_ = container.read(l10n::appLocaleProvider) == u"ru";
  QPointer<DiagnosticsScreenModel> self = this;
  stateSubscription_ = container.listen(
      diagnosticsViewStateProvider,
      [self](const AsyncValue<DiagnosticsViewState>*,
             const AsyncValue<DiagnosticsViewState>& next) {
        if (!self) return;
        if (next.hasValue()) {
          self->state_ = *next.valueOrNull();
          self->status_ = QStringLiteral("data");
        } else if (next.hasError()) {
          self->state_.reset();
          self->status_ = QStringLiteral("error");
        } else if (!self->state_) {
          self->status_ = QStringLiteral("loading");
        }
        self->rebuild();
      },
      true);
  try {
    updateSubscription_ =
        container.listen(settings::updateRequirementStateProvider,
                         [self](const AsyncValue<settings::UpdateRequirementState>*,
                                const AsyncValue<settings::UpdateRequirementState>&) {
                           if (self) self->rebuild();
                         });
  } catch (...) {
    // Without an update requirement the Update tile reads "Checking".
  }
  try {
    const auto lifecycle = container.read(settings::appLifecycleProvider);
    if (lifecycle) {
      lifecycleRegistration_ = lifecycle->observe([self](platform::AppLifecycleState state) {
        if (self && state == platform::AppLifecycleState::resumed) self->refreshSystemStatus();
      });
    }
  } catch (...) {
    // No lifecycle: no refresh on resume.
  }
}

DiagnosticsScreenModel::~DiagnosticsScreenModel() {
  *alive_ = false;
  stateSubscription_.close();
  updateSubscription_.close();
}

QString DiagnosticsScreenModel::txt(const char* english, const char* russianText) const {
  return pick(russian_, english, russianText);
}

std::shared_ptr<DiagnosticsActions> DiagnosticsScreenModel::actions() const {
  try {
    return container().read(diagnosticsViewModelProvider);
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[DIAGNOSTICS] View model unavailable: ") +
                        errorTypeName(std::current_exception()));
    return nullptr;
  }
}

void DiagnosticsScreenModel::rebuild() {
  QVariantMap v;
  if (state_) {
    const auto& s = *state_;
    const bool hasReport = s.exportedJson.has_value();
    const bool hasPacket = s.exportedSupportPacketJson.has_value();
    v[QStringLiteral("hasReport")] = hasReport;
    v[QStringLiteral("reportJson")] = s.exportedJson.value_or(QString());
    v[QStringLiteral("hasFile")] = s.exportedFile.has_value();
    v[QStringLiteral("filePath")] = s.exportedFile ? s.exportedFile->path : QString();
    v[QStringLiteral("hasPacket")] = hasPacket;
    v[QStringLiteral("packetJson")] = s.exportedSupportPacketJson.value_or(QString());
    v[QStringLiteral("isExporting")] = s.isExporting;
    v[QStringLiteral("collectLabel")] = s.isExporting ? txt("Collecting report…", "Собираем отчёт…")
                                                      : txt("Collect report", "Собрать отчёт");
    v[QStringLiteral("collectedLine")] =
        s.exportedFile
            ? txt("File ready: quellmark-diagnostics.zip", "Файл готов: quellmark-diagnostics.zip")
            : txt("Report collected", "Отчёт собран");
    v[QStringLiteral("showSend")] = hasPacket && (!s.uploadReceipt || s.uploadDeleted);
    v[QStringLiteral("isUploading")] = s.isUploading;
    v[QStringLiteral("sendLabel")] = s.isUploading ? txt("Sending report…", "Отправляем отчёт…")
                                     : s.uploadDeleted
                                         ? txt("Send again", "Отправить повторно")
                                         : txt("Send to support", "Отправить в поддержку");
    v[QStringLiteral("exportError")] = optionalMessage(s.exportError, russian_);
    v[QStringLiteral("uploadError")] = optionalMessage(s.uploadError, russian_);
    v[QStringLiteral("deleteError")] = optionalMessage(s.deleteUploadError, russian_);
    // Ticket continuity: "deleted", "waiting" or "receipt".
    QString ticket = QStringLiteral("waiting");
    if (s.uploadDeleted) {
      ticket = QStringLiteral("deleted");
    } else if (s.uploadReceipt) {
      ticket = QStringLiteral("receipt");
    }
    v[QStringLiteral("ticket")] = ticket;
    if (s.uploadReceipt) {
      const auto& r = *s.uploadReceipt;
      v[QStringLiteral("receiptTitle")] =
          (russian_ ? QStringLiteral("Обращение создано: ") : QStringLiteral("Request created: ")) +
          r.ticketId;
      QString kept = russian_ ? QStringLiteral("Срок хранения: %1 дн.").arg(r.retentionDays)
                              : QStringLiteral("Kept for %1 days").arg(r.retentionDays);
      if (r.supportTag && !r.supportTag->isEmpty()) {
        kept += russian_ ? QStringLiteral(" Номер для поддержки: ") + *r.supportTag
                         : QStringLiteral(". Support reference: ") + *r.supportTag;
      }
      v[QStringLiteral("receiptKept")] = kept;
      v[QStringLiteral("deleteSupported")] = r.deleteSupported;
    }
    v[QStringLiteral("isDeleting")] = s.isDeletingUpload;
    v[QStringLiteral("deleteLabel")] =
        s.isDeletingUpload ? txt("Deleting report…", "Удаляем отчёт…")
                           : txt("Delete report from server", "Удалить отчёт с сервера");

    const bool blocked = isLocalConnectionRepairBlocked(s.tunnelSnapshot.phase());
    v[QStringLiteral("repairBlocked")] = blocked;
    v[QStringLiteral("isRepairing")] = s.isRepairingLocalState;
    v[QStringLiteral("repairMessage")] = optionalMessage(s.localRepairMessage, russian_);
    v[QStringLiteral("repairDetail")] = s.localRepairDetail.value_or(QString());
    v[QStringLiteral("repairError")] = optionalMessage(s.localRepairError, russian_);

    v[QStringLiteral("hasNetworkCheck")] = s.networkCheck.has_value();
    v[QStringLiteral("isCheckingNetwork")] = s.isCheckingNetwork;
    QString stable = QStringLiteral("none");
    if (s.networkCheck) {
      const auto& report = *s.networkCheck;
      v[QStringLiteral("networkRows")] = networkRows(report, russian_);
      v[QStringLiteral("networkSummary")] = networkSummary(report, russian_);
      v[QStringLiteral("networkAllOk")] = report.allOk();
      const bool offer =
          report.foreignThrottle.outcome == network::NetworkCheckOutcome::restricted ||
          (report.sniFilter &&
           report.sniFilter->outcome == network::NetworkCheckOutcome::restricted);
      if (offer) {
        stable = s.protocolPreference == vpn::VpnProtocolPreference::stable
                     ? QStringLiteral("applied")
                     : QStringLiteral("offer");
      }
    }
    v[QStringLiteral("stableMode")] = stable;

    const settings::UpdateRequirementState* update = nullptr;
    std::optional<settings::UpdateRequirementState> updateValue;
    try {
      const auto value = container().read(settings::updateRequirementStateProvider);
      if (value.hasValue()) {
        updateValue = *value.valueOrNull();
        update = &*updateValue;
      }
    } catch (...) {
      // A failed update requirement reads as not known yet.
    }
    v[QStringLiteral("tiles")] = systemStateTiles(s, update, russian_);
    v[QStringLiteral("capabilityLine")] = tunnel::localizedDiagnosticsCapabilityLine(
        l10n::lookupAppLocalizations(russian_ ? QStringLiteral("ru") : QStringLiteral("en")));
  }
  view_ = v;
  emit viewChanged();
}

QStringList DiagnosticsScreenModel::issueTypeLabels() const {
  return {txt("Connection", "Подключение"),
          txt("Subscription and access", "Подписка и доступ"),
          txt("System permissions", "Системные разрешения"),
          txt("Diagnostics", "Диагностика"),
          txt("Payment", "Оплата"),
          txt("Other", "Другое")};
}

QStringList DiagnosticsScreenModel::contactMethodLabels() const {
  return {txt("Do not provide one", "Не указывать"), QStringLiteral("Email"),
          QStringLiteral("Telegram"), txt("Phone", "Телефон"), txt("Other", "Другое")};
}

QString DiagnosticsScreenModel::contactFieldLabel() const {
  switch (contactMethod_) {
    case 0:
      return txt("Reply email", "Email для ответа");
    case 1:
      return txt("Reply Telegram", "Telegram для ответа");
    case 2:
      return txt("Reply phone", "Телефон для ответа");
    case 3:
      return txt("Reply channel", "Канал для ответа");
    default:
      return {};
  }
}

QString DiagnosticsScreenModel::contactFieldHint() const {
  switch (contactMethod_) {
    case 0:
      return QStringLiteral("name@example.com");
    case 1:
      return QStringLiteral("@username");
    case 2:
      return QStringLiteral("+1234567890");
    case 3:
      return txt("Signal, Matrix or other", "Signal, Matrix или другой");
    default:
      return {};
  }
}

QVariantList DiagnosticsScreenModel::attachmentRows() const {
  struct Row {
    SupportAttachmentKind kind;
    const char* title[2];
    const char* line[2];
  };
  static const Row rows[] = {
      {SupportAttachmentKind::screenshot,
       {"Screenshot", "Скриншот"},
       {"Screen, error or system window", "Экран, ошибка или системное окно"}},
      {SupportAttachmentKind::screenRecording,
       {"Screen recording", "Запись экрана"},
       {"Short clip of the problem", "Короткая запись проблемы"}},
      {SupportAttachmentKind::paymentReceipt,
       {"Payment receipt", "Квитанция об оплате"},
       {"Payment confirmation. Hide the full card number and CVV.",
        "Подтверждение оплаты. Скройте полный номер карты и CVV."}},
      {SupportAttachmentKind::orderConfirmation,
       {"Order confirmation", "Подтверждение заказа"},
       {"Order number or confirmation screen, no links",
        "Номер заказа или экран подтверждения, без ссылок"}},
  };
  QVariantList list;
  for (const auto& row : rows) {
    list << QVariantMap{{QStringLiteral("kind"), wireName(row.kind)},
                        {QStringLiteral("title"), txt(row.title[0], row.title[1])},
                        {QStringLiteral("line"), txt(row.line[0], row.line[1])}};
  }
  return list;
}

void DiagnosticsScreenModel::clearDraftError() {
  if (draftError_.isEmpty()) return;
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setIssueType(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kIssueTypes))) return;
  issueType_ = index;
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setContactMethod(int index) {
  if (index < -1 || index >= static_cast<int>(std::size(kContactMethods))) return;
  contactMethod_ = index;
  if (index == -1) contactText_.clear();
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setContactText(const QString& text) {
  if (text == contactText_) return;
  contactText_ = text;
  if (!draftError_.isEmpty()) draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::setMessageText(const QString& text) {
  if (text == messageText_) return;
  messageText_ = text;
  if (!draftError_.isEmpty()) draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::toggleAttachment(const QString& kind) {
  bool known = false;
  for (const auto k : kAttachmentKinds) known = known || wireName(k) == kind;
  if (!known) return;
  if (attachments_.contains(kind)) {
    attachments_.removeAll(kind);
  } else {
    attachments_ << kind;
  }
  draftError_.clear();
  emit draftChanged();
}

void DiagnosticsScreenModel::collect() {
  if (state_ && state_->isExporting) return;
  try {
    std::optional<SupportContactInput> contact;
    const QString contactValue = contactText_.trimmed();
    if (contactMethod_ >= 0 && !contactValue.isEmpty()) {
      switch (kContactMethods[contactMethod_]) {
        case SupportContactMethod::email:
          contact = SupportContactInput::email(contactValue);
          break;
        case SupportContactMethod::telegram:
          contact = SupportContactInput::telegram(contactValue);
          break;
        case SupportContactMethod::phone:
          contact = SupportContactInput::phone(contactValue);
          break;
        case SupportContactMethod::other:
          contact = SupportContactInput::other(contactValue);
          break;
      }
    }
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n\\t]+"));
    QString description = messageText_;
    description.replace(breaks, QStringLiteral(" "));
    description = description.trimmed();
    std::optional<SupportMessageInput> message;
    if (!description.isEmpty()) message.emplace(description);
    product_truth::ClientStatusTuple tuple;
    tuple.diagnostics = product_truth::ClientDiagnosticsCondition::needed;
    QList<SupportManualAttachment> attachments;
    for (const QString& kind : attachments_) {
      for (const auto k : kAttachmentKinds) {
        if (wireName(k) == kind) attachments << SupportManualAttachment{k};
      }
    }
    SupportPacketIntake intake(kIssueTypes[issueType_], std::move(message), std::move(contact),
                               product_truth::resolveClientStatusPresentation(tuple), attachments);
    if (auto vm = actions()) detach(vm->assembleBundle(std::move(intake)));
  } catch (const SupportPacketValidationException& e) {
    draftError_ = draftErrorText(e.code(), russian_);
    emit draftChanged();
  }
}

void DiagnosticsScreenModel::upload() {
  if (auto vm = actions()) detach(vm->uploadBundle());
}

void DiagnosticsScreenModel::deleteUpload() {
  if (auto vm = actions()) detach(vm->deleteUploadedBundle());
}

void DiagnosticsScreenModel::runNetworkCheck() {
  if (auto vm = actions()) detach(vm->runNetworkCheck());
}

void DiagnosticsScreenModel::applyStableMode() {
  if (auto vm = actions()) detach(vm->applyRecommendedStableMode());
}

void DiagnosticsScreenModel::repair() {
  if (auto vm = actions()) detach(vm->repairLocalConnectionState());
}

void DiagnosticsScreenModel::refreshSystemStatus() {
  ++refreshCount_;
  emit refreshCountChanged();
  if (auto vm = actions()) detach(vm->refreshSystemStatus());
}

void DiagnosticsScreenModel::firstFrameShown() {
  refreshSystemStatus();
}

namespace {

QCoro::Task<void> openServicesConsole(std::shared_ptr<vpn::ProcessRunner> runner,
                                      std::shared_ptr<bool> alive,
                                      std::function<void()> onRefused) {
  bool opened = false;
  try {
    const vpn::WindowsServiceSettingsBridge bridge(std::move(runner));
    opened = co_await bridge.openServices();
  } catch (...) {
    opened = false;
  }
  if (!opened && *alive && onRefused) onRefused();
}

}  // namespace

void DiagnosticsScreenModel::openServices() {
  std::shared_ptr<vpn::ProcessRunner> runner;
  try {
    runner = container().read(vpn::processRunnerProvider);
  } catch (...) {
    runner = nullptr;
  }
  QPointer<DiagnosticsScreenModel> self = this;
  auto refused = [self] {
    if (self) {
      self->notice(self->txt("Couldn’t open Windows Services", "Не удалось открыть службы Windows"),
                   2000);
    }
  };
  detach(openServicesConsole(std::move(runner), alive_, std::move(refused)));
}

void DiagnosticsScreenModel::notice(const QString& text, int milliseconds) {
  try {
    container()
        .read(platform::transientMessengerProvider)
        ->show(text, std::chrono::milliseconds(milliseconds));
  } catch (...) {
    // A window without a place for notices shows none.
  }
}

void DiagnosticsScreenModel::openLink(const QString& url) {
  platform::FirstPartyLinkPorts ports;
  try {
    ports.launcher = container().read(platform::urlLauncherProvider);
    ports.clipboard = container().read(platform::clipboardProvider);
  } catch (...) {
    // Without the platform's ports nothing opens and nothing is copied.
  }
  const auto alive = alive_;
  ports.attached = [alive] { return *alive; };
  const bool russian = russian_;
  ports.russian = [russian] { return russian; };
  QPointer<DiagnosticsScreenModel> self = this;
  ports.showTransientMessage = [self](const QString& text, std::chrono::milliseconds duration) {
    if (self) self->notice(text, static_cast<int>(duration.count()));
  };
  ports.logTag = QStringLiteral("[DIAGNOSTICS] ");
  ports.copyWhenRefused = true;
  platform::openFirstPartyRecoveryUrl(url, ports);
}

bool DiagnosticsScreenModel::copySucceeded(const QString& text) {
  try {
    auto clipboard = container().read(platform::clipboardProvider);
    if (!clipboard) return false;
    clipboard->setText(text);
    return true;
  } catch (...) {
    return false;
  }
}

void DiagnosticsScreenModel::copyText(const QString& text, const QString& done,
                                      const QString& refused) {
  notice(copySucceeded(text) ? done : refused, 2000);
}

void DiagnosticsScreenModel::copyReport() {
  copyText(view_.value(QStringLiteral("reportJson")).toString(),
           txt("Report copied to the clipboard", "Отчёт скопирован в буфер обмена"),
           txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."));
}

void DiagnosticsScreenModel::copyRequest() {
  copyText(view_.value(QStringLiteral("packetJson")).toString(),
           txt("Report copied to the clipboard", "Отчёт скопирован в буфер обмена"),
           txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."));
}

void DiagnosticsScreenModel::copyFilePath() {
  copyText(view_.value(QStringLiteral("filePath")).toString(),
           txt("File path copied", "Путь к файлу скопирован"),
           txt("The clipboard is unavailable. Copy the path manually.",
               "Буфер обмена недоступен. Скопируйте путь вручную."));
}

void DiagnosticsScreenModel::contactSupport() {
  const QString text = view_.value(QStringLiteral("hasPacket")).toBool()
                           ? view_.value(QStringLiteral("packetJson")).toString()
                           : view_.value(QStringLiteral("reportJson")).toString();
  if (!copySucceeded(text)) {
    notice(txt("The clipboard is unavailable. Copy the report manually.",
               "Буфер обмена недоступен. Скопируйте отчёт вручную."),
           2000);
    return;
  }
  platform::FirstPartyLinkPorts ports;
  try {
    ports.launcher = container().read(platform::urlLauncherProvider);
  } catch (...) {
    // Nothing opens without a launcher.
  }
  ports.logTag = QStringLiteral("[DIAGNOSTICS] ");
  const bool opened = platform::launchFirstPartyRecoveryUrl(supportUrl_, ports);
  notice(opened ? txt("Report copied. Paste it into the support chat.",
                      "Отчёт скопирован. Вставьте его в чат поддержки.")
                : txt("Report copied. Open support manually.",
                      "Отчёт скопирован. Откройте поддержку вручную."),
         3000);
}

bool DiagnosticsScreenModel::isExpanded(const QString& key) const {
  return expanded_.value(QStringLiteral("diagnostics.disclosure.") + key, false).toBool();
}

void DiagnosticsScreenModel::setExpanded(const QString& key, bool expanded) {
  expanded_[QStringLiteral("diagnostics.disclosure.") + key] = expanded;
}

double DiagnosticsScreenModel::rawScroll(const QString& name) const {
  return scrolls_.value(QStringLiteral("diagnostics.raw.") + name, 0.0).toDouble();
}

void DiagnosticsScreenModel::setRawScroll(const QString& name, double y) {
  scrolls_[QStringLiteral("diagnostics.raw.") + name] = y;
}

}  // namespace qm::client::diagnostics
