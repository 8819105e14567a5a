#pragma once
// The startup-task host API: reads and changes the packaged app's startup
// task. A process without package identity answers at once that it has none;
// every failure is reported inside the status, never as an error.

#include <string>

#include "client/host/host_api/startup_task_host_api.hpp"

namespace qm::host::platform {
class StartupTaskHost;
class WinRtError;
enum class StartupTaskRuntimeState : std::int32_t;
}  // namespace qm::host::platform

namespace qm::host {

inline constexpr char kStartupTaskId[] = "QuellmarkStartupTask";

host_api::quellmark_startup_task::WindowsStartupTaskState MapStartupTaskState(
    platform::StartupTaskRuntimeState state);

// The error's text as UTF-8: "winrt_error" when empty, else at most its first
// 180 bytes, cut before a character that would not fit whole.
std::string DescribeWinRtError(const platform::WinRtError& error);

host_api::quellmark_startup_task::WindowsStartupTaskStatus UnpackagedStartupTaskStatus();

class WindowsStartupTaskApiImpl final : public host_api::quellmark_startup_task::WindowsStartupTaskApi {
 public:
  explicit WindowsStartupTaskApiImpl(platform::StartupTaskHost& host) : host_(&host) {}
  host_api::ErrorOr<host_api::quellmark_startup_task::WindowsStartupTaskStatus>
  GetStartupTaskStatus() override;
  host_api::ErrorOr<host_api::quellmark_startup_task::WindowsStartupTaskStatus>
  SetStartupTaskEnabled(bool enabled) override;

 private:
  platform::StartupTaskHost* host_;
};

}  // namespace qm::host
