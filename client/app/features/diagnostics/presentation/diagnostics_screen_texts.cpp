/*
 * Turns the diagnostics page's state into display text in English or Russian: messages for action
 * results and draft errors, the rows and summary of the network check, and the tiles of the system
 * state grid. These are free functions that keep nothing between calls; each works from its
 * arguments and returns finished strings or string-keyed maps. For the grid, systemStateTiles
 * hands each part of the state to a builder, which chooses a value, a detail line and a tone and
 * packs them with tile(). In several builders the value, detail and tone come from separate chains
 * of conditions, so a new state has to be placed in each chain, in the right order.
 */
#include "client/app/features/diagnostics/presentation/diagnostics_screen_texts.hpp"

#include <QDateTime>
#include <QUrl>

#include <algorithm>

#include "client/app/core/tunnel/traffic_block_localization.hpp"
#include "client/app/core/tunnel/traffic_block_status.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/diagnostics/presentation/diagnostics_screen_model.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::diagnostics {
namespace screen_text {

// The literals hold Cyrillic and typographic characters, so they must reach this point as UTF-8
// bytes; a Latin-1 conversion would garble them. Only the chosen text is converted.
QString pick(bool russian, const char* english, const char* russianText) {
  return russian ? QString::fromUtf8(russianText) : QString::fromUtf8(english);
}

namespace {

// The switch has no default branch, so a compiler that warns about unhandled enum values can point
// out a newly added code. A value outside the listed ones falls through to the empty string at the
// end.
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

}  // namespace

// No code gives a null QString, so a caller can test the result with isEmpty() to decide whether
// there is anything to show.
QString optionalMessage(const std::optional<DiagnosticsMessageCode>& code, bool russian) {
  return code ? messageText(*code, russian) : QString();
}

// Looks the code up in a fixed table. An unknown code gets the general sentence at the end, and so
// does an empty one, so the caller has to check that there is an error before asking for its text.
QString draftErrorText(const QString& code, bool russian) {
  struct Entry {
    const char* code;
    const char* english;
    const char* russianText;
  };
  // Static, so the table is set up once; it holds only pointers to string literals, which live as
  // long as the program. The codes are all different, so the order of the entries has no effect on
  // the result.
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
    // The match is exact and case-sensitive: a code with a prefix or suffix added ends up with the
    // general sentence.
    if (code == QLatin1String(entry.code)) return pick(russian, entry.english, entry.russianText);
  }
  return pick(russian, "Couldn’t prepare the request. Check the fields and try again.",
              "Не удалось подготовить обращение. Проверьте поля и попробуйте снова.");
}

// Builds one row per check, in the fixed order abroad, UDP, DNS, and then the HTTPS row if the
// report has it. The "key" entry is the same in both languages, so a row can be identified without
// reading its translated name.
QVariantList networkRows(const network::NetworkRestrictionReport& report, bool russian) {
  using network::NetworkCheckOutcome;
  struct Row {
    // Borrowed from the report, not owned. The rows live only inside this call, so the pointer
    // stays valid as long as the caller's report does.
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
  // This result is optional. Without it the list has three rows, and the check is left out rather
  // than shown as inconclusive.
  if (report.sniFilter) {
    rows.push_back({&*report.sniFilter, "diagnostics.networkCheck.sni", "HTTPS handshakes",
                    "HTTPS-соединения", "Filtered by domain name", "Фильтрация по домену"});
  }
  QVariantList list;
  for (const auto& row : rows) {
    QString pill;
    QString variant;
    // Only the restricted outcome has wording of its own for each check; the other outcomes share
    // one text across all rows. An outcome added to the enum without a case here would leave both
    // the pill and the variant empty.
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

// The order of the tests decides the text. An active tunnel comes first because the check then ran
// over the app's own connection with the VPN on, so even a restricted result must not be blamed on
// the provider. After that a found restriction wins, then a fully good result; whatever is left
// gets the text saying that limits aren't ruled out.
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

}  // namespace screen_text

using screen_text::pick;

namespace {

using tunnel_api::TunnelPhase;

// The label, value and detail arrive already translated. The tone and icon are plain ASCII names
// for the page to interpret, so they are never passed through pick().
QVariantMap tile(const QString& label, const QString& value, const QString& detail,
                 const char* tone, const char* icon) {
  return {{QStringLiteral("label"), label},
          {QStringLiteral("value"), value},
          {QStringLiteral("detail"), detail},
          {QStringLiteral("tone"), QString::fromLatin1(tone)},
          {QStringLiteral("icon"), QString::fromLatin1(icon)}};
}

// Accepts a long and a short spelling of each mode, after trimming and lowercasing: " Smart_Tunnel
// " and "smart" both give "Smart". Anything else, including empty text, reads "Unknown", so
// callers test for an absent mode first.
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
  // Starts as the disconnected row, which idle keeps. A phase without a case would also show as
  // disconnected, so a new phase needs its own entry below.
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
    // Degraded gets the warning tone although it is listed beside connected; of all the phases
    // only connected is shown as active.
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

// A null update means there is no requirement state yet and yields the "Checking" tile. Otherwise
// the detail is made of the known facts, and the value and tone are worked out separately from the
// same flags.
QVariantMap updateTile(const settings::UpdateRequirementState* update, bool russian) {
  const QString label = pick(russian, "Update", "Обновление");
  if (!update) {
    return tile(label, pick(russian, "Checking", "Проверка"),
                pick(russian, "Checking for updates", "Проверяем обновления"), "warning",
                "refresh");
  }
  // Required is tested before available, so an update that is both reads "Required".
  const QString value = update->required    ? pick(russian, "Required", "Требуется")
                        : update->available ? pick(russian, "Available", "Доступно")
                                            : pick(russian, "Current", "Актуально");
  QStringList parts;
  if (update->latestVersion && !update->latestVersion->isEmpty()) {
    parts << QStringLiteral("latest ") + *update->latestVersion;
  }
  if (update->fetchedAt)
    parts << pick(russian, "checked ", "проверено ") + shortUtcTime(*update->fetchedAt);
  // Cache and staleness share one phrase so that they aren't listed twice: both flags give "stale
  // cache", the cache flag alone "from cache", and staleness alone "stale".
  if (update->fromCache) {
    parts << (update->stale ? pick(russian, "stale cache", "кэш устарел")
                            : pick(russian, "from cache", "из кэша"));
  } else if (update->stale) {
    parts << pick(russian, "stale", "устарело");
  }
  QString detail = parts.join(QStringLiteral(" · "));
  // The message is only a fallback: a known version, a check time or a cache note is enough to
  // keep it from being shown.
  if (parts.isEmpty()) {
    detail = update->message
                 ? *update->message
                 : pick(russian, "This version is supported", "Текущая версия поддерживается");
  }
  // Active needs both no available update and fresh data. With no update but a stale result the
  // value still reads "Current" while the tone is "warning".
  const char* tone = update->required                         ? "danger"
                     : (!update->available && !update->stale) ? "active"
                                                              : "warning";
  return tile(label, value, detail, tone, "refresh");
}

// The value chain runs from the most pressing state to the least. A refresh in flight hides the
// previous result, a failure code outranks whatever outcome was stored, and a subscription that
// can't connect outranks how fresh its data is.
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
    // Reached when the outcome is none of the three named above; the staleness flag then decides
    // the wording.
    value = s.isStale == true ? pick(russian, "Stale", "Устарела")
                              : pick(russian, "Checked", "Проверена");
  }
  // The detail doesn't look at inFlight. A refresh that follows a failure therefore reads
  // "Refreshing" with the earlier "error: ..." below it, in the warning tone.
  QString detail;
  if (s.failureCode) {
    detail = pick(russian, "error: ", "ошибка: ") + *s.failureCode;
  } else if (!s.checked) {
    detail = pick(russian, "Not checked yet", "Ещё не проверялась");
  } else {
    QStringList parts;
    if (s.checkedAt) parts << pick(russian, "checked ", "проверено ") + shortUtcTime(*s.checkedAt);
    if (s.fetchedAt) parts << pick(russian, "fetched ", "получено ") + shortUtcTime(*s.fetchedAt);
    // The age is added only when the check is not earlier than the fetch, so it can't be negative.
    // It is cut to whole seconds: a fetch at 12:03:30 checked at 12:05:00 gives "age 90s".
    if (s.checkedAt && s.fetchedAt && *s.checkedAt >= *s.fetchedAt) {
      const auto age =
          std::chrono::duration_cast<std::chrono::seconds>(*s.checkedAt - *s.fetchedAt);
      parts << pick(russian, "age ", "возраст ") + QString::number(age.count()) +
                   pick(russian, "s", " с");
    }
    // The next refresh is the fetch time plus the time to live, so both are needed. Data fetched
    // at 09:05 with a lifetime of 30 minutes gives 09:35. The lifetime is cast to microseconds to
    // match the unit of the time point.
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
  // Neutral is kept only when nothing is running and nothing was checked. The order matches the
  // value chain: a refresh in flight comes before a failure, so a retry shows as a warning and not
  // as danger.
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

// Tests run from what makes the rest meaningless to the ordinary case: no support, a refresh in
// flight, no lease, and only then failures and due times. A failure reads "Error" only if no
// success was ever recorded; with an earlier success it appears just as "last error: ..." in the
// detail.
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
    // Here a lease exists, no refresh is due and neither a success nor a failure is recorded, so
    // the first refresh is still ahead.
    value = pick(russian, "Scheduled", "Запланировано");
  } else {
    value = pick(russian, "Updated", "Обновлено");
  }
  QString detail;
  // Without support the times and errors are skipped altogether, and the detail is just the
  // explanation.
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
    // The two closing sentences are for a status with nothing to list. They depend on the lease,
    // so a device without a key isn't told that its key is valid.
    if (!parts.isEmpty()) {
      detail = parts.join(QStringLiteral(" · "));
    } else {
      detail = r.hasLease
                   ? pick(russian, "Access key is valid, no refresh needed yet",
                          "Ключ доступа действителен, обновление пока не нужно")
                   : pick(russian, "No valid access key", "Нет действительного ключа доступа");
    }
  }
  // Stays neutral without support or without a lease, even while a refresh is in flight. With a
  // lease, a pending retry time is enough for a warning, so a tile that reads "Updated" can carry
  // the warning tone.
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
  // The total time is the preferred value, for example 12345 becomes "12 345 ms". The raw outcome
  // is used only when no total was recorded, and the general word when both are absent.
  if (t.totalMs) {
    value = groupedMilliseconds(*t.totalMs) + QStringLiteral(" ms");
  } else if (t.outcome) {
    value = *t.outcome;
  } else {
    value = pick(russian, "Recorded", "Записано");
  }
  QStringList parts;
  if (t.outcome) parts << pick(russian, "result: ", "результат: ") + *t.outcome;
  // The emptiness check is required: on an empty container max_element returns end(), and reading
  // it below would be undefined behaviour. The comparison looks only at the durations, and of
  // equal ones the first in iteration order is named.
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
  // A missing outcome becomes an empty string, which contains none of the words below, so the tile
  // keeps the warning tone.
  const QString outcome = t.outcome.value_or(QString());
  const char* tone = "warning";
  // This is a case-sensitive substring search, so an outcome such as "handshake_failed" counts as
  // danger without being listed in full.
  for (const char* word : {"error", "failed", "invalid", "expired", "unsupported"}) {
    if (outcome.contains(QLatin1String(word))) tone = "danger";
  }
  // Only this exact outcome turns the tile active; any other outcome without a danger word stays a
  // warning. The tone is compared by its characters because equal literals need not share an
  // address.
  if (qstrcmp(tone, "danger") != 0 && outcome == u"bridge_connect_returned") tone = "active";
  return tile(label, value, detail, tone, "server");
}

// Reduces the probe addresses to short names for display, keeping the order of first appearance
// and dropping repeats: two URLs on the same host yield one target. For a full URL only the host
// is kept, so the path, query and any user name stay out of the tile.
QStringList probeTargets(const QStringList& urls) {
  QStringList targets;
  for (const QString& raw : urls) {
    const QString text = raw.trimmed();
    if (text.isEmpty()) continue;
    QString target;
    const QUrl url(text);
    if (url.isValid() && !url.host().isEmpty()) {
      // A bare host name has no scheme, so QUrl reads it as a path and host() is empty; it is
      // accepted here as it stands. Text with a slash but no host, or longer than 80 characters,
      // is skipped.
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
  // A probe in flight hides any earlier result. Success has three answers: true, false, or
  // neither; the last leaves the neutral tone and reads "Recorded".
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
  // Mode, protocol and server are joined into one part with dots, while the parts themselves are
  // joined with semicolons, so the route reads as a single item in the detail.
  QStringList route;
  if (p.routingMode && !p.routingMode->isEmpty())
    route << routingModeLabel(*p.routingMode, russian);
  if (p.protocol && !p.protocol->isEmpty()) route << *p.protocol;
  if (p.serverId && !p.serverId->isEmpty()) route << *p.serverId;
  if (!route.isEmpty()) parts << route.join(QStringLiteral(" · "));
  QStringList targets = probeTargets(p.probeUrls);
  if (!targets.isEmpty()) {
    QString shown;
    // From four targets on, only the first three are named and the rest are counted: five give
    // three names and "2 more", four give three names and "1 more". Up to three are listed in
    // full.
    if (targets.size() >= 4) {
      const qsizetype more = targets.size() - 3;
      // The number and the word swap places between the languages, so this phrase can't be built
      // from a translated prefix alone.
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

}  // namespace

// Negative input is shown as 0, so no minus sign can get in the way of the grouping.
QString groupedMilliseconds(std::int64_t value) {
  QString digits = QString::number(value < 0 ? 0 : value);
  // Working from the right keeps the remaining positions valid after each insertion. For 1234567
  // the spaces go in at 4 and then at 1; for 100 the start position is 0, so the loop doesn't run
  // and no leading space appears.
  for (qsizetype at = digits.size() - 3; at > 0; at -= 3) digits.insert(at, QLatin1Char(' '));
  return digits;
}

// The date is taken in UTC, so the device's time zone has no effect. Seconds are dropped, not
// rounded, and the year isn't shown.
QString shortUtcTime(UtcMicros moment) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch());
  const QDateTime utc = QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
  return utc.toString(QStringLiteral("dd.MM HH:mm")) + QStringLiteral(" UTC");
}

// The order of the insertions is the order of the tiles in the list. The update pointer may be
// null, which updateTile handles; everything else is read from the state without changing it.
QVariantList systemStateTiles(const DiagnosticsViewState& state,
                              const settings::UpdateRequirementState* update, bool russian) {
  QVariantList tiles;
  const auto& snapshot = state.tunnelSnapshot;
  tiles << vpnTile(snapshot.phase(), russian);

  // The value shows the mode saved in the settings, while the detail shows the one reported by the
  // tunnel snapshot. The two can differ after a settings change. Any setting other than the smart
  // tunnel reads as all traffic through the VPN.
  const bool smart = state.settings.routingMode == runtime::RoutingMode::smartTunnel;
  // Trimmed before the emptiness test, so a mode of only spaces counts as not applied rather than
  // as "Unknown".
  const QString applied = snapshot.routingMode().value_or(QString()).trimmed();
  tiles << tile(
      pick(russian, "Mode", "Режим"),
      smart ? pick(russian, "Smart", "Умный режим")
            : pick(russian, "All traffic through VPN", "Весь трафик через VPN"),
      applied.isEmpty()
          ? pick(russian, "Applies on next connection", "Применится при следующем подключении")
          : pick(russian, "Applied: ", "Применено: ") + routingModeLabel(applied, russian),
      smart ? "active" : "neutral", "route");

  // The texts about blocked traffic come from the app's shared localizations rather than from
  // pick(), so the language flag is turned into a locale name first.
  const auto& l10n =
      l10n::lookupAppLocalizations(russian ? QStringLiteral("ru") : QStringLiteral("en"));
  const bool killSwitchOff = state.settings.killSwitch == settings::KillSwitchMode::off;
  // Derived once and used by the next two tiles, so they can't describe different states of the
  // block.
  const auto block =
      tunnel::deriveTrafficBlockStatus(state.settings.allowLanAccess, &snapshot, !killSwitchOff);
  // Effective blocking is active whatever the setting says. If it isn't effective, a switched-off
  // kill switch is neutral, since nothing was asked for, and a switched-on one is a warning.
  tiles << tile(pick(russian, "Block traffic without VPN", "Блокировка без VPN"),
                tunnel::localizedTrafficBlockValue(l10n, block),
                tunnel::localizedTrafficBlockSubtitle(l10n, block),
                block.status == tunnel::TrafficBlockStatusValue::effective ? "active"
                : killSwitchOff                                            ? "neutral"
                                                                           : "warning",
                "stop");
  // The tone follows whether the status is available, not whether the filter is armed, so "no" can
  // appear in the active tone.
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

}  // namespace qm::client::diagnostics
