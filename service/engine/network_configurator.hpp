// The network side of an Xray session, as the engines see it: something that
// makes the operating system use the session's tunnel adapter (address,
// routes, DNS) and undoes exactly that afterwards. The network protection
// library provides the native (NRPT lease) and legacy (script) forms; the
// Xray supervisor and the AmneziaWG adapter only call through this contract.
#pragma once

#include <memory>
#include <string_view>

#include "common/error/error.hpp"

namespace desktopruntime {
struct RuntimeConfig;
}

namespace qm {
class Context;
}

namespace qm::engine {

class XrayNetworkConfigurator {
 public:
  virtual ~XrayNetworkConfigurator() = default;

  // Sets up the network side of the session for the named interface (the
  // Xray tunnel adapter, or the AmneziaWG tunnel for private-profile DNS).
  virtual qm::Status ConfigureXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                                   std::string_view interfaceName) = 0;
  // Releases what ConfigureXray set up; called after a failed start and at
  // every teardown, also when ConfigureXray never ran or failed part-way.
  virtual qm::Status CleanupXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                                 std::string_view interfaceName) = 0;
};

// Optional capability: a configurator that hands out one fresh instance per
// session. The session then uses the returned one for configure, health and
// clean-up, and the shared one stays untouched.
class XraySessionFactory {
 public:
  virtual ~XraySessionFactory() = default;
  virtual std::shared_ptr<XrayNetworkConfigurator> NewXraySession() = 0;
};

// Optional capability: the health of the session's network ownership. No
// error while it holds; while a session runs, a failure here makes the
// engine report phase "error".
class XrayNetworkHealth {
 public:
  virtual ~XrayNetworkHealth() = default;
  virtual qm::Status XrayNetworkError() = 0;
};

// The optional capabilities, looked up at run time.
inline XraySessionFactory* sessionFactoryOf(XrayNetworkConfigurator* c) {
  return dynamic_cast<XraySessionFactory*>(c);
}
inline XrayNetworkHealth* networkHealthOf(XrayNetworkConfigurator* c) {
  return dynamic_cast<XrayNetworkHealth*>(c);
}

}  // namespace qm::engine
