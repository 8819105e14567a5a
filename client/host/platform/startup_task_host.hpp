#pragma once
// The packaged app's startup task as the Windows Runtime offers it: the
// package identity test and the task with its state. A process here never has
// package identity (Windows error 15700); a fake drives the packaged paths in
// tests.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace qm::host::platform {

// The answer of the package full-name query with an empty buffer.
inline constexpr std::int32_t kErrorInsufficientBuffer = 122;  // packaged
inline constexpr std::int32_t kAppModelErrorNoPackage = 15700;

enum class StartupTaskRuntimeState : std::int32_t {
  disabled = 0,
  disabledByUser = 1,
  enabled = 2,
  disabledByPolicy = 3,
  enabledByPolicy = 4,
};

// A Windows Runtime failure, carrying its message as UTF-16 text.
class WinRtError : public std::exception {
 public:
  explicit WinRtError(std::u16string message) : message_(std::move(message)) {}
  const std::u16string& message() const { return message_; }
  const char* what() const noexcept override { return "winrt error"; }

 private:
  std::u16string message_;
};

class StartupTask {
 public:
  virtual ~StartupTask() = default;
  // Each may throw WinRtError (or another exception).
  virtual StartupTaskRuntimeState state() = 0;
  // Waits for the request's answer.
  virtual StartupTaskRuntimeState requestEnable() = 0;
  virtual void disable() = 0;
};

class StartupTaskHost {
 public:
  virtual ~StartupTaskHost() = default;
  virtual std::int32_t currentPackageFullNameStatus() = 0;
  // Waits for the task with `taskId`; may throw.
  virtual std::unique_ptr<StartupTask> getTask(const std::string& taskId) = 0;
};

// This machine: no package identity, so the task is never asked for.
std::unique_ptr<StartupTaskHost> makeUnpackagedStartupTaskHost();

}  // namespace qm::host::platform
