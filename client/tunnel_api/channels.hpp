#pragma once
// Host-API channel names: the build's fixed prefix, "quellmark_tunnel_api.",
// the API's name, ".", the method's name and, when the API object carries a
// non-empty suffix, "." and the suffix. Both deliverables name channels here.

#include <QString>

#include <string>
#include <string_view>

namespace qm::tunnel_api {

// The fixed prefix of every host-API channel (a build setting).
QString hostApiChannelPrefix();

QString hostApiChannel(QStringView api, QStringView method, QStringView suffix = {});

// The same name as UTF-8, for the executable's side.
std::string hostApiChannelUtf8(std::string_view api, std::string_view method,
                               std::string_view suffix = {});

}  // namespace qm::tunnel_api
