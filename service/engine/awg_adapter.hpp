// The AmneziaWG engine adapter: it compiles the runtime configuration into
// the session quick-config file, has the in-process tunnel host bring the
// tunnel up, and, for a private profile that names DNS servers, holds a DNS
// session for the tunnel. The engine router calls it under "amneziawg".
//
// Lock order: the adapter's lock, then the tunnel host's own lock (through
// the controller); the DNS session is called with the adapter's lock held.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/runtime/attempt_records.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_router.hpp"

namespace qm::contracts {
class AtomicWriter;
}

namespace qm::engine {

class XrayNetworkConfigurator;

// The in-process tunnel host as the adapter sees it.
class AWGController {
 public:
  virtual ~AWGController() = default;
  // True while the tunnel device is up.
  virtual bool Running() = 0;
  // On success the tunnel is up and the file has been read completely (the
  // caller may delete it at once). After a failure the caller calls Stop
  // with the same names to remove partial state.
  virtual qm::Status Start(const Context& ctx, std::string_view tunnelName,
                           std::string_view serviceName, std::string_view configPath) = 0;
  // Tears the tunnel down; accepts a call after a failed or partial Start.
  virtual qm::Status Stop(const Context& ctx, std::string_view tunnelName,
                          std::string_view serviceName) = 0;
};

// The optional second face of a controller: a reading of the running
// device, or an error whenever no device runs.
class AWGTelemetryProvider {
 public:
  virtual ~AWGTelemetryProvider() = default;
  virtual Result<desktopruntime::AWGTelemetry> Telemetry() = 0;
};

using AWGCompileFunc =
    std::function<Result<compiler::CompiledAWGConfig>(const desktopruntime::RuntimeConfig&)>;

struct AWGAdapterOptions {
  // The session quick-config file, "awg-session.conf" in the runtime work
  // directory.
  std::string ConfigPath;
  // Required: Start refuses without it.
  std::shared_ptr<AWGController> Controller;
  // The maker of private-profile DNS sessions; needed only for private
  // profiles with DNS servers.
  std::shared_ptr<XrayNetworkConfigurator> PrivateDNSConfigurator;
  // One line per call; absent: lines are dropped.
  std::function<void(std::string_view)> Logger;
  // Absent: the service's protected atomic writer.
  std::shared_ptr<contracts::AtomicWriter> Writer;
  // Absent: AWGCompiler's Compile.
  AWGCompileFunc Compile;
};

class AWGAdapter final : public tunnel::EngineAdapter {
 public:
  explicit AWGAdapter(AWGAdapterOptions options);

  qm::Status Start(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) override;
  // A copy of the status with the live checks and the device's telemetry;
  // the stored status never changes here.
  tunnel::EngineStatus Status() override;
  qm::Status Stop(const Context& ctx) override;

 private:
  void log(std::string_view line) const;

  const std::string configPath_;
  const std::shared_ptr<AWGController> controller_;
  const std::shared_ptr<XrayNetworkConfigurator> privateDNSConfigurator_;
  const std::function<void(std::string_view)> logger_;
  const std::shared_ptr<contracts::AtomicWriter> writer_;
  const AWGCompileFunc compile_;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  tunnel::EngineStatus status_;
  std::string tunnelName_;  // non-empty exactly while a tunnel is held
  std::string officialName_;
  std::string bootstrapIP_;
  std::shared_ptr<XrayNetworkConfigurator> activePrivateDNS_;
  desktopruntime::RuntimeConfig activePrivateConfig_;
};

}  // namespace qm::engine
