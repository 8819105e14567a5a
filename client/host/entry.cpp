/*
 * Decides at start-up whether this process becomes the client or hands its launch to one already
 * running. RunClientEntry asks FindRunningClientWindow for another process's main window; if there
 * is one, it forwards the arguments, brings that window forward and returns 0. Otherwise it sets
 * up console and COM and drives the FirstStart callbacks: create, loop, destroy. All desktop
 * access goes through the DesktopWindows passed in.
 */
#include "client/host/entry.hpp"

#include <QStringDecoder>

#include "client/host/host_window.hpp"

namespace qm::host {

using platform::ShowCommand;
using platform::ShowState;

QStringList ReadCommandLineArguments(int argc, char** argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) {
      // A null entry still adds an item, so later arguments keep their positions.
      out << QString();
      continue;
    }
    // A new decoder for each argument keeps a decoding error from carrying over to the next one.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(argv[i]));
    out << (decoder.hasError() ? QString() : text);
  }
  return out;
}

bool HasLoginSwitch(const QStringList& arguments) {
  for (const QString& a : arguments) {
    if (a == QLatin1String(kLoginSwitch)) return true;
  }
  return false;
}

QString ImageFileName(const QString& path) {
  const qsizetype cut =
      std::max(path.lastIndexOf(QLatin1Char('\\')), path.lastIndexOf(QLatin1Char('/')));
  return cut < 0 ? path : path.mid(cut + 1);
}

std::optional<platform::WindowHandle> FindRunningClientWindow(platform::DesktopWindows& desktop) {
  const std::uint32_t self = desktop.currentProcessId();
  for (const platform::WindowHandle& window : desktop.topLevelWindows()) {
    if (!desktop.isWindow(window)) continue;
    const auto className = desktop.windowClassName(window);
    if (!className || *className != QLatin1String(kMainWindowClass)) continue;
    const std::uint32_t owner = desktop.windowProcessId(window);
    // A window of this very process must not count, or the start would forward its launch to
    // itself.
    if (owner == 0 || owner == self) continue;
    const QString image = desktop.processImagePath(owner);
    if (image.isEmpty()) continue;
    // Another program could use the same window class, so the owner's file name must match too;
    // Windows file names ignore case.
    if (ImageFileName(image).compare(QLatin1String(kImageName), Qt::CaseInsensitive) == 0) {
      return window;
    }
  }
  return std::nullopt;
}

int RunClientEntry(const QStringList& arguments, platform::DesktopWindows& desktop,
                   const FirstStart& firstStart) {
  const bool loginLaunch = HasLoginSwitch(arguments);

  if (const auto running = FindRunningClientWindow(desktop)) {
    desktop.forwardLaunch(*running, arguments);
    // A launch at sign-in hands over its link but does not ask to reopen.
    if (!loginLaunch) {
      if (const std::uint32_t reopen = ReopenMessageId(desktop); reopen != 0) {
        desktop.postMessage(*running, reopen, 0, 0);
      }
    }
    // A minimised window is restored and a maximised one stays maximised; any other state, or an
    // unknown placement, is shown normally.
    ShowCommand command = ShowCommand::showNormal;
    if (const auto placement = desktop.windowPlacement(*running)) {
      if (*placement == ShowState::minimized) command = ShowCommand::restore;
      if (*placement == ShowState::maximized) command = ShowCommand::showMaximized;
    }
    desktop.showWindow(*running, command);
    desktop.setForegroundWindow(*running);
    return 0;
  }

  if (!desktop.attachParentConsole() && desktop.debuggerPresent()) desktop.openDebugConsole();
  desktop.initializeCom();
  // An unset createMainWindow counts as a failed creation, and the message loop is then never run.
  if (!firstStart.createMainWindow || !firstStart.createMainWindow(arguments)) {
    if (firstStart.destroyMainWindow) firstStart.destroyMainWindow();
    return kMainWindowFailedExitCode;
  }
  if (firstStart.runMessageLoop) firstStart.runMessageLoop();
  desktop.uninitializeCom();
  if (firstStart.destroyMainWindow) firstStart.destroyMainWindow();
  return 0;
}

}  // namespace qm::host
