#pragma once
// What the tray stand-in reads from outside: request lines from its socket
// and icon files (desktop_shell_stand_ins.hpp). Qt Core only.

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>

namespace qm::host::shell {

struct TrayRequest {
  enum class Kind { click, rightClick, menu };
  Kind kind = Kind::click;
  // The menu item's key (menu only).
  QString key{};
};

// One request line (without its line end): the request, or why it is not one.
std::variant<TrayRequest, QString> parseTrayRequest(const QByteArray& line);

// Why the bytes are not a loadable icon file (an icon directory whose every
// image lies inside the file); none when they are.
std::optional<QString> iconFileProblem(const QByteArray& bytes);

// The largest icon file the tray loads.
inline constexpr qint64 kMaxTrayIconBytes = 1024 * 1024;
// The longest request line the socket takes; a longer one ends the connection.
inline constexpr qsizetype kMaxTrayRequestBytes = 4096;

}  // namespace qm::host::shell
