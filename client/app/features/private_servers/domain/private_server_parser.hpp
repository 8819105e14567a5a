#pragma once
// Turns pasted or picked text into one private server profile: a WireGuard or
// AmneziaWG configuration ([Interface] and one [Peer]) or a VLESS Reality
// link. Strict by design: shell hooks, unknown directives, a second peer and
// anything else it does not understand are refused with their own kind, so
// a configuration is imported whole or not at all.

#include <QString>

#include <functional>
#include <optional>

#include "client/app/features/private_servers/domain/private_server_profile.hpp"

namespace qm::client::private_servers {

// The most text an import reads, in UTF-16 units and in UTF-8 bytes alike.
inline constexpr qsizetype kPrivateServerImportMaxBytes = 65536;

// What one line of a WireGuard text carries: the line without its inline
// comment (a '#' or ';' after a blank), trimmed; empty for a blank or
// comment line. The import reads a text by this rule, and so does every
// other reader of an imported text.
QString wireGuardLineContent(QString line);

class PrivateServerParser {
 public:
  // `now` and `newId` default to the system clock and a random version-4
  // UUID; tests pin them.
  explicit PrivateServerParser(std::function<UtcMicros()> now = {},
                               std::function<QString()> newId = {});

  // Throws PrivateServerImportException.
  PrivateServerProfile parse(const QString& text,
                             const std::optional<QString>& suggestedName = std::nullopt) const;

 private:
  PrivateServerProfile wireGuard(const QString& text,
                                 const std::optional<QString>& suggestedName) const;
  PrivateServerProfile vless(const QString& text,
                             const std::optional<QString>& suggestedName) const;

  std::function<UtcMicros()> now_;
  std::function<QString()> newId_;
};

}  // namespace qm::client::private_servers
