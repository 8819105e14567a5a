/*
 * Joins the parts of a channel name, once as a QString and once as UTF-8. The two builders must
 * change together, since sides that disagree on one character no longer reach each other.
 */
#include "client/tunnel_api/channels.hpp"

#include "qm/build_settings.hpp"

namespace qm::tunnel_api {

QString hostApiChannelPrefix() {
  // The length is passed because a string view need not end in a zero.
  return QString::fromUtf8(qm::build::kHostApiChannelPrefix.data(),
                           static_cast<qsizetype>(qm::build::kHostApiChannelPrefix.size()));
}

QString hostApiChannel(QStringView api, QStringView method, QStringView suffix) {
  QString name = hostApiChannelPrefix() + QStringLiteral("quellmark_tunnel_api.");
  name += api;
  name += QLatin1Char('.');
  name += method;
  // API "Foo", method "bar" and suffix "1" end in "Foo.bar.1"; an empty suffix leaves "Foo.bar"
  // without a trailing dot.
  if (!suffix.isEmpty()) name += QLatin1Char('.') + suffix.toString();
  return name;
}

std::string hostApiChannelUtf8(std::string_view api, std::string_view method,
                               std::string_view suffix) {
  std::string name(qm::build::kHostApiChannelPrefix);
  name += "quellmark_tunnel_api.";
  name += api;
  name += '.';
  name += method;
  if (!suffix.empty()) {
    name += '.';
    name += suffix;
  }
  return name;
}

}  // namespace qm::tunnel_api
