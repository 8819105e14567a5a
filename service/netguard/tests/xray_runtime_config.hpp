// The plain Xray runtime configuration the network tests connect with.
#pragma once

#include "service/runtime/runtime_config.hpp"

namespace qm::netguard::testing {

inline desktopruntime::RuntimeConfig xrayConfig() {
  desktopruntime::RuntimeConfig cfg;
  cfg.Protocol = "xray.reality";
  cfg.DNS.Servers = {"8.8.8.8"};
  return cfg;
}

}  // namespace qm::netguard::testing
