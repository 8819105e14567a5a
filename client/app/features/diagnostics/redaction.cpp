#include "client/app/features/diagnostics/redaction.hpp"

#include <QRegularExpression>
#include <QSet>

#include <exception>

namespace qm::client::diagnostics {
namespace {

using Options = QRegularExpression::PatternOptions;
constexpr Options kCaseless = QRegularExpression::CaseInsensitiveOption;

QString normalizedFieldName(const QString& name) {
  QString out;
  for (QChar c : name.toLower()) {
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
        (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
      out += c;
    }
  }
  return out;
}

// A field in key/value or JSON-like text: a quoted or bare name, ":" or "=",
// then a quoted value, a flat list or a bare value.
const QRegularExpression& fieldPattern() {
  static const QRegularExpression pattern(QStringLiteral(
      R"re((?:"([^"\r\n]{1,64})"|'([^'\r\n]{1,64})'|\b([A-Za-z][A-Za-z0-9_.\-]{0,63})))re"
      R"re((\s*[:=]\s*))re"
      R"re(("(?:[^"\\\r\n]|\\.)*"|'(?:[^'\\\r\n]|\\.)*'|\[[^\[\]\r\n]*\]|[^\s,;&}\]"']+))re"));
  return pattern;
}

QString maskFields(const QString& text, const QSet<QString>& names) {
  const QRegularExpression& pattern = fieldPattern();
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  while (from < text.size()) {
    const auto m = pattern.match(text, from);
    if (!m.hasMatch()) break;
    QString name = m.captured(1);
    if (name.isEmpty()) name = m.captured(2);
    if (name.isEmpty()) name = m.captured(3);
    const QString value = m.captured(5);
    const QChar first = value.at(0);
    const bool quoted = first == QLatin1Char('"') || first == QLatin1Char('\'');
    const QString inner = quoted ? value.mid(1) : value;
    if (!names.contains(normalizedFieldName(name)) ||
        inner.startsWith(QLatin1String("[REDACTED"))) {
      // Not masked: the value may itself hold fields (a quoted message), so
      // scanning goes on right behind the separator.
      from = m.capturedEnd(4);
      continue;
    }
    QString masked;
    if (quoted) {
      masked = first + QStringLiteral("[REDACTED]") + first;
    } else if (first == QLatin1Char('[')) {
      masked = QStringLiteral("\"[REDACTED]\"");
    } else {
      masked = QStringLiteral("[REDACTED]");
    }
    out += QStringView(text).mid(copied, m.capturedStart(5) - copied);
    out += masked;
    copied = m.capturedEnd(5);
    from = copied;
  }
  out += QStringView(text).mid(copied);
  return out;
}

const QSet<QString>& deviceIdentityNames() {
  static const QSet<QString> names{
      QStringLiteral("continuity"),   QStringLiteral("continuityrawid"),
      QStringLiteral("rawstableid"),  QStringLiteral("androidid"),
      QStringLiteral("machineguid"),  QStringLiteral("machineid"),
      QStringLiteral("platformuuid"), QStringLiteral("usersid")};
  return names;
}

const QSet<QString>& sensitiveNames() {
  static const QSet<QString> names = [] {
    QSet<QString> n = deviceIdentityNames();
    for (const char* name : {"accesstoken",
                             "refreshtoken",
                             "token",
                             "idtoken",
                             "sessiontoken",
                             "authtoken",
                             "authorization",
                             "sessionid",
                             "deviceid",
                             "clientdeviceid",
                             "hwid",
                             "privatekey",
                             "publickey",
                             "presharedkey",
                             "apikey",
                             "key",
                             "secret",
                             "password",
                             "activationcode",
                             "code",
                             "codeverifier",
                             "subscriptionurl",
                             "subscriptionlink",
                             "servername",
                             "serveraddress",
                             "server",
                             "host",
                             "hostname",
                             "address",
                             "ip",
                             "endpoint",
                             "sni"}) {
      n.insert(QString::fromLatin1(name));
    }
    return n;
  }();
  return names;
}

}  // namespace

QString redactDeviceContinuity(const QString& text) {
  try {
    static const QRegularExpression object(
        QStringLiteral(R"re(["']?continuity["']?\s*[:=]\s*\{[^{}\r\n]*\})re"), kCaseless);
    QString out = text;
    out.replace(object, QStringLiteral("\"continuity\":\"[REDACTED]\""));
    return maskFields(out, deviceIdentityNames());
  } catch (const std::exception&) {
    return QStringLiteral("[REDACTED]");
  }
}

QString redactUnstructuredDiagnostics(const QString& text) {
  try {
    static const QRegularExpression bearer(QStringLiteral(R"re(Bearer\s+[A-Za-z0-9._~+/=-]+)re"),
                                           kCaseless);
    static const QRegularExpression query(
        QStringLiteral(
            R"re(([?&](?:[a-z_]*token|code|secret|key|[a-z_]*id|subscription_url)=)[^\s&#]+)re"),
        kCaseless);
    QString out = text;
    out.replace(bearer, QStringLiteral("Bearer [REDACTED]"));
    out.replace(query, QStringLiteral("\\1[REDACTED]"));
    out = redactDeviceContinuity(out);
    return maskFields(out, sensitiveNames());
  } catch (const std::exception&) {
    return QStringLiteral("[REDACTED]");
  }
}

}  // namespace qm::client::diagnostics
