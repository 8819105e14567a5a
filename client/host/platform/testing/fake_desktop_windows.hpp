/*
 * Lets a test script a desktop and then inspect what was done to it. The test sets the public
 * fields and adds windows, the code under test works through the DesktopWindows interface, and
 * calls(), posted() and ownWindows() return copies of the state taken under mutex_. The script
 * fields are plain members, so they are best set before other threads use the object.
 */
#pragma once
// A recording desktop for tests: other processes' windows are scripted
// records, windows of this process are real LocalWindows whose posted
// messages arrive on the UI thread.

#include <QStringList>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client/host/platform/desktop_windows.hpp"

namespace qm::host::platform::testing {

struct FakeWindow {
  QString className = QStringLiteral("QUELLMARK_CLIENT_WINDOW");
  std::uint32_t processId = 4242;
  QString image = QStringLiteral("C:\\Program Files\\Quellmark\\QuellmarkClient.exe");
  // A dead window stays in topLevelWindows and still reports its class and process id, but
  // isWindow denies it and posts to it fail.
  bool alive = true;
  // Returned as it stands by windowPlacement; showWindow logs its command without changing it, and
  // nullopt plays a failed query.
  std::optional<ShowState> placement = ShowState::normal;
  // False makes posts fail although the window is alive; the attempt is still logged.
  bool acceptsPosts = true;
};

struct PostedMessage {
  WindowHandle window;
  std::uint32_t message;
  std::uint64_t wparam;
  std::int64_t lparam;
  // Compares all four fields, so a test can match whole messages.
  bool operator==(const PostedMessage&) const = default;
};

class FakeDesktopWindows final : public DesktopWindows {
 public:
  FakeDesktopWindows();
  ~FakeDesktopWindows() override;

  // An other process's window.
  WindowHandle addWindow(FakeWindow window);

  std::uint32_t currentProcessId() override { return ownProcessId; }
  std::vector<WindowHandle> topLevelWindows() override;
  bool isWindow(const WindowHandle& window) override;
  std::optional<QString> windowClassName(const WindowHandle& window) override;
  std::uint32_t windowProcessId(const WindowHandle& window) override;
  QString processImagePath(std::uint32_t processId) override;
  std::uint32_t registerWindowMessage(const QString& name) override;
  bool postMessage(const WindowHandle& window, std::uint32_t message, std::uint64_t wparam,
                   std::int64_t lparam) override;
  std::optional<ShowState> windowPlacement(const WindowHandle& window) override;
  void showWindow(const WindowHandle& window, ShowCommand command) override;
  void setForegroundWindow(const WindowHandle& window) override;
  void forwardLaunch(const WindowHandle& window, const QStringList& arguments) override;
  bool attachParentConsole() override;
  bool debuggerPresent() override { return debugger; }
  void openDebugConsole() override;
  void initializeCom() override;
  void uninitializeCom() override;
  WindowHandle createWindow(const QString& className, LocalWindow* window) override;
  void destroyWindow(const WindowHandle& window) override;
  int dpiForPoint(int x, int y) override;
  std::optional<std::uint32_t> readCurrentUserDword(const QString& key,
                                                    const QString& value) override;
  void setDarkTitleBar(const WindowHandle& window, bool dark) override;

  // Script.
  std::uint32_t ownProcessId = 1000;
  bool consoleAttached = true;
  bool debugger = false;
  bool failCreate = false;
  // Such a post is still added to posted().
  bool failPosts = false;  // posts to own windows fail
  int dpi = 96;
  // Left empty, the theme value reads as absent.
  std::optional<std::uint32_t> lightTheme;

  // Record, in call order ("forward <window> <args>", "post ...", "show <window> <cmd>",
  // "foreground <window>", "console", "com", "uncom", "create", "destroy", "dark <bool>").
  QStringList calls() const;
  std::vector<PostedMessage> posted() const;
  std::vector<WindowHandle> ownWindows() const;

 private:
  // Held by shared_ptr so that a post in progress can outlast the window's removal from own_.
  struct Own;
  void record(QString line);

  mutable std::mutex mutex_;
  std::map<WindowHandle, FakeWindow> others_;
  std::map<WindowHandle, std::shared_ptr<Own>> own_;
  // Scripted windows in the order they were added, which the map does not keep; own windows are
  // not entered here.
  std::vector<WindowHandle> order_;
  QStringList calls_;
  std::vector<PostedMessage> posted_;
  int serial_ = 0;
};

}  // namespace qm::host::platform::testing
