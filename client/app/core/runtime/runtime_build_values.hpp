// Build-time values of the runtime model, taken from the generated build
// settings (cmake/QmSettings.cmake).
#pragma once

#include <string_view>

#include "qm/build_settings.hpp"

namespace qm::client::runtime::build {

// Routing assets are downloaded only from https://<this host>.
inline constexpr std::string_view kDownloadOriginHost = qm::build::kDownloadOriginHost;

// Domestic endpoints that must see the person's real address when smart
// routing bypasses domestic traffic (set at build time).
inline constexpr auto& kDomesticStealthExceptionHosts = qm::build::kDomesticStealthExceptionHosts;

}  // namespace qm::client::runtime::build
