/*
 * Answers the package identity query with the no-package error and refuses every task request by
 * throwing WinRtError, so callers test the status before calling getTask.
 */
#include "client/host/platform/startup_task_host.hpp"

namespace qm::host::platform {
namespace {

class UnpackagedStartupTaskHost final : public StartupTaskHost {
 public:
  std::int32_t currentPackageFullNameStatus() override { return kAppModelErrorNoPackage; }
  std::unique_ptr<StartupTask> getTask(const std::string&) override {
    throw WinRtError(u"The process has no package identity.");
  }
};

}  // namespace

std::unique_ptr<StartupTaskHost> makeUnpackagedStartupTaskHost() {
  return std::make_unique<UnpackagedStartupTaskHost>();
}

}  // namespace qm::host::platform
