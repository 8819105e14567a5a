/*
 * Turns a JSON object into a checked server description and back again. fromJson reads the fields
 * in a fixed order through helpers that raise a format error at the first bad value, and the
 * wrapper around the lambda makes the outcome a qm::Result. The rule that spans two fields, host
 * and bootstrap list, is tested last, once both have been read. Host and bootstrap addresses are
 * kept in lower case, so equality and hashing work on one letter case.
 */
#include "client/app/core/runtime/server_config.hpp"

#include <ostream>

#include "client/app/core/runtime/host_names.hpp"
#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {
namespace {

// A required text, trimmed, of 1 to max UTF-16 units, single-line in its raw
// form. The length is judged before the single-line test.
QString readNonEmptyTrimmedString(const Json* v, const QString& label, int max) {
  const auto raw = textValue(v);
  if (!raw) raiseFormat(label + QStringLiteral(" is required"));
  QString trimmed = trimUnicode(*raw);
  if (trimmed.isEmpty() || utf16Length(trimmed) > max) {
    raiseFormat(label + QStringLiteral(" must be 1-%1 characters").arg(max));
  }
  // A line break at either end is gone from the trimmed copy, so the raw text has to be tested.
  if (!isSingleLine(*raw)) raiseFormat(label + QStringLiteral(" must be a single-line string"));
  return trimmed;
}

// White space, control characters, "/", "\", "@", "?" and "#".
bool hasUnsafeHostCharacter(QStringView s) {
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (u == u'/' || u == u'\\' || u == u'@' || u == u'?' || u == u'#') return true;
  }
  return hasSpaceOrControl(s);
}

QString readHost(const Json* v) {
  const QString host = readNonEmptyTrimmedString(v, QStringLiteral("server.host"), 253);
  // Square brackets, as URLs put round IPv6 addresses, are refused here: "[::1]" fails while "::1"
  // goes on to the literal test.
  if (hasUnsafeHostCharacter(host) || host.startsWith(QLatin1Char('[')) ||
      host.endsWith(QLatin1Char(']'))) {
    raiseFormat(QStringLiteral("server.host must be a hostname or IP literal"));
  }
  const QString lowered = host.toLower();
  // An IP literal leaves before the DNS test, whose rules are meant for names.
  if (isIpLiteral(host)) return lowered;
  if (!isValidDnsHostname(lowered)) {
    raiseFormat(QStringLiteral("server.host must be a valid DNS hostname"));
  }
  return lowered;
}

QList<QString> readBootstrapIps(const Json* v) {
  QList<QString> out;
  if (isAbsent(v)) return out;
  if (!v->is_array()) raiseFormat(QStringLiteral("server.bootstrap_ips must be a list"));
  for (const Json& entry : *v) {
    // Counts the distinct addresses kept so far, before the next entry is read. Twenty copies of
    // one address pass, while a seventeenth entry after sixteen distinct ones fails even if it is
    // a repeat.
    if (out.size() >= 16) raiseFormat(QStringLiteral("server.bootstrap_ips exceeds 16 entries"));
    const QString ip =
        readNonEmptyTrimmedString(&entry, QStringLiteral("server.bootstrap_ips entry"), 64);
    if (hasUnsafeHostCharacter(ip) || !isIpLiteral(ip)) {
      raiseFormat(QStringLiteral("server.bootstrap_ips entries must be IPv4 or IPv6 literals"));
    }
    const QString lowered = ip.toLower();
    // Keeps first-seen order and compares text, so "FD00::1" after "fd00::1" is dropped but
    // another spelling of the same address stays.
    if (!out.contains(lowered)) out.append(lowered);
  }
  return out;
}

}  // namespace

qm::Result<ServerConfig> ServerConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    ServerConfig c;
    c.serverId_ = readNonEmptyTrimmedString(member(obj, "server_id"),
                                            QStringLiteral("server.server_id"), 128);
    c.displayName_ = readNonEmptyTrimmedString(member(obj, "display_name"),
                                               QStringLiteral("server.display_name"), 120);
    c.host_ = readHost(member(obj, "host"));
    const auto port = integerValue(member(obj, "port"));
    if (!port || *port < 1 || *port > 65535) {
      raiseFormat(QStringLiteral("server.port must be an integer between 1 and 65535"));
    }
    c.port_ = static_cast<int>(*port);
    c.bootstrapIps_ = readBootstrapIps(member(obj, "bootstrap_ips"));
    if (!isIpLiteral(c.host_) && c.bootstrapIps_.isEmpty()) {
      raiseFormat(
          QStringLiteral("server.bootstrap_ips is required when server.host is a DNS hostname"));
    }
    return c;
  });
}

Json ServerConfig::toJson() const {
  Json out = Json::object();
  out["server_id"] = utf8(serverId_);
  out["display_name"] = utf8(displayName_);
  out["host"] = utf8(host_);
  out["port"] = port_;
  // An empty list is left out; fromJson reads the missing key back as an empty list, so the round
  // trip holds.
  if (!bootstrapIps_.isEmpty()) out["bootstrap_ips"] = textList(bootstrapIps_);
  return out;
}

QString ServerConfig::toString() const {
  return QStringLiteral("ServerConfig(%1, %2:%3)").arg(serverId_, host_, QString::number(port_));
}

std::size_t ServerConfig::hash() const noexcept {
  return hashAll(serverId_, displayName_, host_, bootstrapIps_, port_);
}

std::ostream& operator<<(std::ostream& os, const ServerConfig& v) {
  return os << v.toString().toStdString();
}

}  // namespace qm::client::runtime
