/*
 * Catches whatever a detached task throws and offers it to one process-wide handler, falling back
 * to stderr.
 */
#include "client/core/uncaught.hpp"

#include <cstdio>

#include "client/core/errors.hpp"

namespace qm::client {
namespace {

UncaughtErrorHandler& handler() {
  static UncaughtErrorHandler instance;
  return instance;
}

QCoro::Task<void> guarded(QCoro::Task<void> task) {
  try {
    co_await task;
  } catch (...) {
    reportUncaughtError(std::current_exception());
  }
}

}  // namespace

void setUncaughtErrorHandler(UncaughtErrorHandler h) {
  handler() = std::move(h);
}

void reportUncaughtError(std::exception_ptr error) {
  bool handled = false;
  try {
    // An empty std::function throws when called, so it is tested first.
    if (handler()) handled = handler()(error);
  } catch (...) {
    // A handler that throws has not handled the error, so the original one is still printed.
    handled = false;
  }
  if (!handled) {
    std::fprintf(stderr, "Unhandled error: %s\n", errorText(error).toUtf8().constData());
  }
}

void detach(QCoro::Task<void> task) {
  // Tasks start eagerly; the frame of a dropped one lives until it ends.
  guarded(std::move(task));
}

}  // namespace qm::client
