/*
 * Answers status and on/off requests for the one task named by kStartupTaskId. Both requests first
 * check for package identity, and only then touch the task inside guarded, so that an exception
 * while looking it up or changing it becomes a status too. Each successful answer comes from a
 * state the runtime reported, never from the value the caller asked for.
 */
#include "client/host/windows_startup_task.hpp"

#include <QString>

#include "client/host/platform/startup_task_host.hpp"

namespace qm::host {

using host_api::quellmark_startup_task::WindowsStartupTaskState;
using host_api::quellmark_startup_task::WindowsStartupTaskStatus;
using platform::StartupTaskRuntimeState;

namespace {

constexpr std::size_t kMaxErrorBytes = 180;

// The status call reports a too-small buffer only when there is a package name to return, so that
// one code means yes and any other result counts as unpackaged.
bool isPackaged(platform::StartupTaskHost& host) {
  return host.currentPackageFullNameStatus() == platform::kErrorInsufficientBuffer;
}

// True, false sets a packaged call that failed apart from the unpackaged answer (false, false) and
// from a state that was read (true, true).
WindowsStartupTaskStatus failureStatus(std::string message) {
  WindowsStartupTaskStatus status(true, false, WindowsStartupTaskState::kUnavailable);
  status.set_message(message);
  return status;
}

WindowsStartupTaskStatus statusFromState(StartupTaskRuntimeState state) {
  return WindowsStartupTaskStatus(true, true, MapStartupTaskState(state));
}

// Runs a packaged operation, turning every failure into the failure status.
template <typename Body>
WindowsStartupTaskStatus guarded(Body body) {
  try {
    return body();
  } catch (const platform::WinRtError& e) {
    return failureStatus(DescribeWinRtError(e));
  } catch (const std::exception& e) {
    return failureStatus(e.what());
  }
}

}  // namespace

WindowsStartupTaskState MapStartupTaskState(StartupTaskRuntimeState state) {
  switch (state) {
    case StartupTaskRuntimeState::disabled:
      return WindowsStartupTaskState::kDisabled;
    case StartupTaskRuntimeState::disabledByUser:
      return WindowsStartupTaskState::kDisabledByUser;
    case StartupTaskRuntimeState::enabled:
      return WindowsStartupTaskState::kEnabled;
    case StartupTaskRuntimeState::disabledByPolicy:
      return WindowsStartupTaskState::kDisabledByPolicy;
    case StartupTaskRuntimeState::enabledByPolicy:
      break;
  }
  return WindowsStartupTaskState::kUnknown;
}

std::string DescribeWinRtError(const platform::WinRtError& error) {
  const std::u16string& wide = error.message();
  std::string text =
      QString::fromUtf16(wide.data(), static_cast<qsizetype>(wide.size())).toUtf8().toStdString();
  if (text.empty()) return "winrt_error";
  if (text.size() <= kMaxErrorBytes) return text;
  // The size is above 180 here, so text[180] exists. If a three-byte character fills bytes 179 to
  // 181, cut steps from 180 to 179 and the whole character goes; if byte 180 starts a character,
  // cut stays.
  std::size_t cut = kMaxErrorBytes;
  // Step back over continuation bytes so the last character stays whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

WindowsStartupTaskStatus UnpackagedStartupTaskStatus() {
  static const std::string message = "unpackaged_process";
  WindowsStartupTaskStatus status(false, false, WindowsStartupTaskState::kUnavailable);
  status.set_message(message);
  return status;
}

host_api::ErrorOr<WindowsStartupTaskStatus> WindowsStartupTaskApiImpl::GetStartupTaskStatus() {
  if (!isPackaged(*host_)) return UnpackagedStartupTaskStatus();
  return guarded([&] { return statusFromState(host_->getTask(kStartupTaskId)->state()); });
}

host_api::ErrorOr<WindowsStartupTaskStatus> WindowsStartupTaskApiImpl::SetStartupTaskEnabled(
    bool enabled) {
  if (!isPackaged(*host_)) return UnpackagedStartupTaskStatus();
  return guarded([&] {
    auto task = host_->getTask(kStartupTaskId);
    if (enabled) {
      const StartupTaskRuntimeState current = task->state();
      // A task the user or a policy turned off is never asked again.
      if (current == StartupTaskRuntimeState::disabledByUser ||
          current == StartupTaskRuntimeState::enabled ||
          current == StartupTaskRuntimeState::disabledByPolicy) {
        return statusFromState(task->state());
      }
      // The request's own result is reported, since asking does not guarantee that the task ends
      // up enabled.
      return statusFromState(task->requestEnable());
    }
    task->disable();
    return statusFromState(task->state());
  });
}

}  // namespace qm::host
