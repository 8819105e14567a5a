#pragma once
// The errors that escape work nobody awaits (reportUncaughtError) while a
// capture is alive, kept instead of reported; the handler goes with the
// capture, however the test ends.

#include <exception>
#include <vector>

#include "client/core/uncaught.hpp"

namespace qm::client::testing {

class UncaughtCapture {
 public:
  UncaughtCapture() {
    setUncaughtErrorHandler([this](std::exception_ptr error) {
      escaped.push_back(std::move(error));
      return true;
    });
  }
  ~UncaughtCapture() { setUncaughtErrorHandler(nullptr); }
  UncaughtCapture(const UncaughtCapture&) = delete;
  UncaughtCapture& operator=(const UncaughtCapture&) = delete;

  // The escaped errors, in the order they escaped.
  std::vector<std::exception_ptr> escaped;
};

}  // namespace qm::client::testing
