#pragma once
// The client executable's entry: a second start hands its launch to the
// running instance's main window and exits; a first start creates the main
// window and runs the message loop until it closes. The single-instance rule
// rests only on a search of the desktop's top-level windows.

#include <QStringList>

#include <functional>
#include <optional>

#include "client/host/platform/desktop_windows.hpp"

namespace qm::host {

inline constexpr char kLoginSwitch[] = "--quellmark-login";
inline constexpr char kImageName[] = "QuellmarkClient.exe";
inline constexpr char kMainWindowTitle[] = "Quellmark VPN";
inline constexpr int kMainWindowX = 10;
inline constexpr int kMainWindowY = 10;
inline constexpr int kMainWindowWidth = 1040;
inline constexpr int kMainWindowHeight = 720;
// A first start whose main window cannot be created (its root view did not
// load, for one) ends with this code; a start that ran its window, or handed
// its launch to the running instance, ends with 0.
inline constexpr int kMainWindowFailedExitCode = 1;

// The process's arguments after the program name, each as UTF-8; an argument
// that is not valid UTF-8 becomes "" in its place.
QStringList ReadCommandLineArguments(int argc, char** argv);

// Whether `--quellmark-login` (exactly) is among the arguments.
bool HasLoginSwitch(const QStringList& arguments);

// The last path component of an image path (after "\" or "/").
QString ImageFileName(const QString& path);

// The main window of another client process, if one exists.
std::optional<platform::WindowHandle> FindRunningClientWindow(platform::DesktopWindows& desktop);

// What a first start does after the process set-up.
struct FirstStart {
  // Builds the engine project and creates the main window (title, origin and
  // size as above), quitting the loop when it closes; false when it cannot.
  std::function<bool(const QStringList& arguments)> createMainWindow;
  std::function<void()> runMessageLoop;
  std::function<void()> destroyMainWindow;
};

// The whole entry; returns the exit code (0, or 1 when the window cannot be
// created).
int RunClientEntry(const QStringList& arguments, platform::DesktopWindows& desktop,
                   const FirstStart& firstStart);

}  // namespace qm::host
