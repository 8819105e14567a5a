/*
 * Runs one AmneziaWG tunnel at a time. Start compiles the configuration, writes it to the config
 * path, has the controller bring the tunnel up and then sets up DNS if the profile needs it; when
 * a later step fails, it undoes the earlier ones. The stored tunnel name decides what Stop has to
 * do: it is set once a tunnel is held and stays set when a teardown fails, so that another Stop
 * can retry. Status works on a copy of the stored state and overlays what it finds live.
 */
#include "service/engine/awg_adapter.hpp"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "common/context/context.hpp"
#include "service/contracts/protected_files.hpp"
#include "service/engine/network_configurator.hpp"

namespace qm::engine {

namespace {

using namespace std::chrono_literals;

// Clean-ups after a failed start run under a context of their own, so they
// still run when the caller's deadline has passed.
constexpr auto kCleanupTimeout = 15s;

// Deletes the file when the scope ends, whatever the outcome.
class RemoveOnExit {
 public:
  // With active false the object does nothing, so Start can declare it for ordinary profiles too
  // and leave their file in place.
  RemoveOnExit(std::string path, bool active) : path_(std::move(path)), active_(active) {}
  ~RemoveOnExit() {
    if (!active_) return;
    // The error_code overload reports a failure instead of throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
  bool active_;
};

}  // namespace

AWGAdapter::AWGAdapter(AWGAdapterOptions options)
    : configPath_(std::move(options.ConfigPath)),
      controller_(std::move(options.Controller)),
      privateDNSConfigurator_(std::move(options.PrivateDNSConfigurator)),
      logger_(std::move(options.Logger)),
      writer_(options.Writer ? std::move(options.Writer)
                             : std::make_shared<contracts::AtomicWriter>()),
      compile_(options.Compile ? std::move(options.Compile)
                               : [](const desktopruntime::RuntimeConfig& cfg) {
                                   return compiler::AWGCompiler{}.Compile(cfg);
                                 }) {
  status_.Phase = "idle";
  status_.Protocol = "amneziawg";
  status_.ConfigPath = configPath_;
  // Stays at -1 until Stop sets it to 0.
  status_.ExitCode = -1;
}

void AWGAdapter::log(std::string_view line) const {
  if (logger_) logger_(line);
}

qm::Status AWGAdapter::Start(const Context& ctx, const desktopruntime::RuntimeConfig& cfg) {
  // Held for the whole start, including the controller and DNS calls, so Status and Stop wait
  // until it has finished.
  std::unique_lock lock(mu_);
  if (!controller_) return fail("AWG adapter requires a service controller");
  if (!tunnelName_.empty()) return fail("AWG tunnel is already running");
  const bool privateProfile = cfg.IsPrivateProfile();
  const bool privateDNS = privateProfile && !cfg.DNS.Servers.empty();
  // Checked before anything is written or started, so there is nothing to undo on this path.
  if (privateDNS && !privateDNSConfigurator_) {
    return fail("private_profile_dns_owner_unavailable");
  }
  auto compiled = compile_(cfg);
  if (!compiled) return fail(compiled.error());
  // The controller reads its configuration from this file, so it has to be complete before the
  // controller starts.
  if (auto s = writer_->WriteFile(configPath_, compiled->WGQuick, 0600); !s) return s;
  // The quick-config of a private profile holds the profile's private key.
  const RemoveOnExit removeConfig(configPath_, privateProfile);

  // Builds a new status instead of editing the old one, so no session or bootstrap address of an
  // earlier run remains in it.
  const auto startFailedStatus = [&](std::string lastError) {
    tunnel::EngineStatus s;
    s.Phase = "error";
    s.Protocol = "amneziawg";
    s.ServerID = cfg.Server.ServerID;
    s.ConfigPath = configPath_;
    s.LastError = std::move(lastError);
    s.ExitCode = -1;
    s.Running = false;
    return s;
  };

  if (auto started =
          controller_->Start(ctx, compiled->TunnelName, compiled->ServiceName, configPath_);
      !started) {
    const Error startErr = started.error();
    const Context cleanup = Context::withTimeout(Context::detached(ctx), kCleanupTimeout);
    // A failed start may have left partial state behind, so Stop is called although no tunnel came
    // up.
    if (auto stopped = controller_->Stop(cleanup, compiled->TunnelName, compiled->ServiceName);
        !stopped) {
      const Error stopErr = stopped.error();
      status_ = startFailedStatus(fmt::format("start official AWG tunnel: {}; cleanup failed: {}",
                                              startErr.text(), stopErr.text()));
      // Keeps both errors as causes, so the original start failure is not hidden by the failed
      // cleanup.
      return fail(Error(status_.LastError).withCauses({startErr, stopErr}));
    }
    status_ = startFailedStatus(startErr.text());
    return fail(wrapf(startErr, "start official AWG tunnel: {}", startErr.text()));
  }

  if (privateDNS) {
    // A configurator that is also a factory supplies a session for this tunnel. Without a factory,
    // or when it returns null, the configurator itself serves as the session.
    std::shared_ptr<XrayNetworkConfigurator> session = privateDNSConfigurator_;
    if (auto* factory = sessionFactoryOf(privateDNSConfigurator_.get())) {
      session = factory->NewXraySession();
    }
    if (!session) session = privateDNSConfigurator_;
    if (auto configured = session->ConfigureXray(ctx, cfg, compiled->TunnelName); !configured) {
      const Context cleanup = Context::withTimeout(Context::detached(ctx), kCleanupTimeout);
      const auto dnsCleaned = session->CleanupXray(cleanup, cfg, compiled->TunnelName);
      // Runs before either result is looked at, so a failed DNS cleanup does not keep the tunnel
      // from being stopped.
      const auto stopped = controller_->Stop(cleanup, compiled->TunnelName, compiled->ServiceName);
      if (!dnsCleaned || !stopped) {
        // Something may still be held: keep it all so that Stop retries.
        tunnelName_ = compiled->TunnelName;
        officialName_ = compiled->ServiceName;
        activePrivateDNS_ = session;
        activePrivateConfig_ = cfg;
        status_.Phase = "error";
        status_.Running = false;
        status_.LastError = "private_profile_dns_start_cleanup_failed";
        return fail("private_profile_dns_start_cleanup_failed");
      }
      return fail("private_profile_dns_start_failed");
    }
    activePrivateDNS_ = session;
    activePrivateConfig_ = cfg;
  }

  log(fmt::format("awg adapter started {} via {}", compiled->TunnelName, compiled->ServiceName));
  tunnelName_ = compiled->TunnelName;
  officialName_ = compiled->ServiceName;
  // Left empty for a private profile, so Status does not report a bootstrap address for it.
  bootstrapIP_ = privateProfile ? std::string() : compiled->BootstrapIP;
  tunnel::EngineStatus running;
  running.Phase = "running";
  running.Protocol = "amneziawg";
  running.SessionID = cfg.SessionID;
  running.ServerID = cfg.Server.ServerID;
  running.ConfigPath = configPath_;
  running.BootstrapIP = bootstrapIP_;
  running.ExitCode = -1;
  running.Running = true;
  status_ = std::move(running);
  return {};
}

qm::Status AWGAdapter::Stop(const Context& ctx) {
  std::unique_lock lock(mu_);
  // Stopping without a tunnel succeeds and also clears an error left by a failed start.
  if (tunnelName_.empty()) {
    status_.Phase = "stopped";
    status_.LastError.clear();
    status_.ExitCode = 0;
    status_.Running = false;
    return {};
  }
  // On failure the names stay set, so the next Stop tries again and Start keeps refusing until
  // then.
  if (auto stopped = controller_->Stop(ctx, tunnelName_, officialName_); !stopped) {
    status_.Phase = "error";
    status_.Running = false;
    status_.LastError = stopped.error().text();
    return stopped;
  }
  if (activePrivateDNS_) {
    // The tunnel is already down here. A failure keeps the name and the session, so the next Stop
    // calls the controller once more and then retries this cleanup.
    if (!activePrivateDNS_->CleanupXray(ctx, activePrivateConfig_, tunnelName_)) {
      return fail("private_profile_dns_cleanup_failed");
    }
    activePrivateDNS_.reset();
    activePrivateConfig_ = {};
  }
  log(fmt::format("awg adapter stopped {}", officialName_));
  tunnelName_.clear();
  officialName_.clear();
  bootstrapIP_.clear();
  status_.Phase = "stopped";
  status_.LastError.clear();
  status_.ExitCode = 0;
  status_.Running = false;
  return {};
}

tunnel::EngineStatus AWGAdapter::Status() {
  std::shared_lock lock(mu_);
  tunnel::EngineStatus s = status_;
  if (activePrivateDNS_) {
    // A session that offers no health check gives null and is taken as healthy.
    if (auto* health = networkHealthOf(activePrivateDNS_.get());
        health && !health->XrayNetworkError()) {
      s.Phase = "error";
      s.Running = false;
      s.LastError = "private_profile_dns_lease_lost";
    }
  }
  // Skipped when the DNS check has already turned the copy into an error, so that message is not
  // overwritten.
  if (s.Phase == "running" && s.Running && controller_ && !controller_->Running()) {
    s.Phase = "error";
    s.Running = false;
    s.LastError = "AWG tunnel controller is not running";
    s.ExitCode = -1;
  }
  s.AWGTelemetry.reset();
  if (s.Phase == "running" && s.Running) {
    // Telemetry is optional: a controller without this interface, or a reading that fails, just
    // leaves the field empty.
    if (auto* provider = dynamic_cast<AWGTelemetryProvider*>(controller_.get())) {
      if (auto t = provider->Telemetry()) s.AWGTelemetry = *t;
    }
  }
  return s;
}

}  // namespace qm::engine
