// reg.exe stand-in (see reg_stand_in.hpp): the desktop folder is the one the
// client's desktop stand-in uses.
#include <QByteArray>
#include <QFile>

#include <iostream>
#include <string>
#include <vector>

#include "client/host/platform/desktop_windows.hpp"
#include "tools/reg/reg_stand_in.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const QByteArray dir = QFile::encodeName(qm::host::platform::defaultDesktopDirectory());
  return qm::tools::reg::run(args, dir.toStdString(), std::cin, std::cout, std::cerr);
}
