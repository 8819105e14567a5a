// Installing with retry: an installation that fails because files or the
// installer are busy is tried again after a short wait, at most twice.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context/context.hpp"
#include "updater/deps.hpp"

namespace qm::updater {

bool isInstallSuccessCode(int code);
bool retryableLockedInstallText(std::string_view text);
bool retryableLockedInstallFailure(int code, std::string_view output, const Error& err);
Status sleepForInstallRetry(const Context& ctx, Duration delay);

// beforeRetry (optional) runs before every retry; its error ends the
// retries with the last attempt's result.
InstallOutcome installWithRetry(const Context& ctx, Deps& deps, const std::string& path,
                                const std::string& sourceType, bool interactive,
                                const std::function<Status()>& beforeRetry);

}  // namespace qm::updater
