#pragma once
// Errors that escape work nobody awaits. A detached task that fails reports
// its error here; the start-up sequence installs the handler that logs it
// (the platform's error hook). Without a handler the error goes to the
// console, so it is never lost silently.

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace qm::client {

// The handler answers true when it fully handled the error; false lets the
// default reporting (the console) run too.
using UncaughtErrorHandler = std::function<bool(std::exception_ptr)>;

void setUncaughtErrorHandler(UncaughtErrorHandler handler);
void reportUncaughtError(std::exception_ptr error);

// Runs `task` without awaiting it; a failure goes to reportUncaughtError.
void detach(QCoro::Task<void> task);

}  // namespace qm::client
