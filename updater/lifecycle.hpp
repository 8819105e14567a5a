// The caller watch and the run's time limit: the updater must not outlive
// the client that started it, and every run ends within its limit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::updater {

class Deps;
struct UpdateOptions;

struct LifecycleSnapshot {
  long long callerPID = 0;
  std::string expectedPath;
  std::string actualPath;
  std::string status;
  std::string reason;
  long long timeoutSecond = 0;
};

class HelperLifecycle {
 public:
  HelperLifecycle(long long pid, std::string expectedPath, long long timeoutSecond);
  void setActualPath(std::string_view path);
  void setStatus(std::string status, std::string reason);
  void markCompleted();
  LifecycleSnapshot snapshot() const;

 private:
  mutable std::mutex mu_;
  LifecycleSnapshot s_;
};

// The error every run-time limit's cause wraps.
const Error& runtimeTimeout();

struct LifecycleStart {
  Context runContext;
  std::function<void()> stop;  // null on error
  std::shared_ptr<HelperLifecycle> record;
  Error error;
};

LifecycleStart startHelperLifecycle(const Context& ctx, Deps& deps, const UpdateOptions& options);

Error lifecycleFailureCause(const Context& runContext,
                            const std::shared_ptr<HelperLifecycle>& record, const Error& err);

std::string normalizeExecutablePath(std::string_view path);
bool sameExecutablePath(std::string_view a, std::string_view b);

}  // namespace qm::updater
