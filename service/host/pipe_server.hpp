// The named-pipe server: the service's only command channel for the client
// executable. It listens on the pipe, serves each connection on a thread of
// its own, takes the caller's identity from the first frame, authorises
// every method, runs the method table against the tunnel coordinator and
// pushes snapshot events to the connections that subscribed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "qm/build_settings.hpp"
#include "service/host/caller_auth.hpp"
#include "service/host/pipe_protocol.hpp"
#include "service/host/runtime_components.hpp"
#include "service/platform/pipe_listener.hpp"
#include "service/platform/sessions.hpp"
#include "service/tunnel/snapshot.hpp"

namespace qm::host {

// What the pipe's methods reach of the tunnel coordinator.
class PipeCoordinator {
 public:
  using SnapshotResult = std::pair<tunnel::Snapshot, qm::Error>;

  virtual ~PipeCoordinator() = default;
  virtual SnapshotResult Connect(const Context& ctx, const std::string& runtimeBundleJSON,
                                 const std::optional<std::string>& localSiteRules) = 0;
  virtual SnapshotResult Reconnect(const Context& ctx) = 0;
  virtual SnapshotResult Disconnect(const Context& ctx) = 0;
  virtual SnapshotResult PrepareForFailover(const Context& ctx) = 0;
  virtual SnapshotResult SetKillSwitch(const Context& ctx, bool enabled) = 0;
  virtual SnapshotResult Pause(const Context& ctx, std::int64_t durationMinutes,
                               const std::string& reasonCode, const std::string& host) = 0;
  virtual SnapshotResult ResumePause(const Context& ctx) = 0;
  virtual qm::Status ClearPersistedSession(const Context& ctx) = 0;
  // Re-inspects the kill-switch protection first.
  virtual tunnel::Snapshot GetSnapshot() = 0;
  virtual tunnel::RuntimeReadiness GetReadiness() = 0;
  virtual tunnel::PermissionState GetPermissionState() = 0;
  // Calls the listener once at once, then with every published snapshot;
  // the returned function removes it.
  virtual std::function<void()> AddSnapshotListener(
      std::function<void(tunnel::Snapshot)> listener) = 0;
  virtual Result<std::string> ExportUserDiagnostics() = 0;
};

// The physical network report when nothing could be read: type "none" and
// every other value empty or false.
nlohmann::ordered_json unavailablePhysicalNetworkReport();

struct PipeServerOptions {
  // The clock of the connection deadlines (the system clock when empty).
  std::shared_ptr<Clock> clock;
  // The wait for a frame before the handshake and for the rest of a frame
  // once begun, and the limit of each write.
  Duration readTimeout = std::chrono::seconds(30);
  Duration writeTimeout = std::chrono::seconds(5);
  // Console, token and process facts (this machine's when empty).
  std::shared_ptr<platform::SessionApi> sessions;
  // The caller of a connection; ExtractCallerIdentity when empty.
  std::function<Result<CallerIdentity>(platform::PipeConn&)> extractCallerIdentity;
  // The active session for the authoriser; the console session when empty.
  std::function<Result<std::uint32_t>()> activeSessionID;
  // The physical network report (the unavailable report when empty).
  std::function<nlohmann::ordered_json(const Context&)> physicalNetwork;
  // The device's AmneziaWG public key (fails when no device key store is given).
  std::function<Result<std::string>(const Context&)> awgClientPublicKey;
  // Connections served at once; a connection above the cap is closed at
  // once, before anything of it is read, and the refusal is traced.
  std::size_t maxConnections = 64;
  // Connections one local account may hold at once, so that no account can
  // take every place; a connection above it is closed at once, and the
  // refusals are traced once a minute per account.
  std::size_t maxConnectionsPerAccount = 8;
  // Places kept for callers admitted to state-changing calls (an
  // administrator or interactive user at the console running an admitted
  // program, as the connection's first moment shows them): other callers
  // hold at most maxConnections minus these together, and an account's
  // admitted connections count apart from its others.
  std::size_t reservedForAdmitted = 8;
  // Events waiting to be written to one subscriber. Each subscriber's
  // frames leave from a queue of its own, written by a thread of its own,
  // so a subscriber that stops reading holds back no one else; one whose
  // queue is full is dropped (its connection closed) and the trace says so.
  std::size_t maxQueuedEvents = 64;
  // Starts a connection's thread and a subscriber's writing thread
  // (std::thread by default). A failure to start one (the process is out of
  // threads) closes that connection and keeps the server running.
  std::function<std::thread(std::function<void()>)> startThread;
  // Where Start listens (the pipe's socket on this machine when empty).
  std::function<Result<std::unique_ptr<platform::PipeListener>>(
      std::string_view pipePath, const std::string& securityDescriptor)>
      listen;
};

// The publisher id of the packaged app's package identity, fixed at build time.
inline constexpr std::string_view kPackagePublisherID = build::kPackagePublisherID;

// The executable locations admitted for privileged methods; with
// QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS exactly "1", the development roots too.
std::vector<std::string> defaultCallerAllowlist();

// ---- pipe security ----------------------------------------------------------------------

inline constexpr std::string_view kInteractiveUsersDescriptor =
    "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;FRFW;;;IU)";

bool isNoActiveConsoleSessionError(const qm::Error& err);
Result<std::string> buildPipeSecurityDescriptorForUserSID(std::string_view sid);
Result<std::string> resolvePipeSecurityDescriptor(
    const std::function<Result<std::string>()>& lookupConsoleUserSID);
Result<std::string> lookupActiveConsoleUserSID(platform::SessionApi& sessions);
Result<std::string> buildPipeSecurityDescriptor(platform::SessionApi& sessions);

// ---- the server -------------------------------------------------------------------------

class NamedPipeServer final : public PipeServer,
                              public std::enable_shared_from_this<NamedPipeServer> {
 public:
  NamedPipeServer(std::string name, std::shared_ptr<PipeCoordinator> coordinator,
                  PipeServerOptions options = {});
  ~NamedPipeServer() override;
  NamedPipeServer(const NamedPipeServer&) = delete;
  NamedPipeServer& operator=(const NamedPipeServer&) = delete;

  // Listens on the pipe, then serves it.
  qm::Status Start(const Context& runCtx) override;
  // Serves a listener: registers the snapshot listener once and starts the
  // accept loop. The run context is the parent of every request deadline.
  qm::Status Serve(const Context& runCtx, std::unique_ptr<platform::PipeListener> listener);
  // Stops listening, stops hearing the coordinator and closes the
  // subscribed connections.
  qm::Status Close() override;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& callerAllowlist() const { return callerAllowlist_; }
  // The descriptor the pipe was created with (empty before Start).
  std::string securityDescriptor() const;
  std::size_t subscriberCount() const;
  // Connections being served now.
  std::size_t connectionCount();

 private:
  struct pipeClient;

  Result<std::unique_ptr<platform::PipeListener>> listenNamedPipe();
  void acceptLoop(Context runCtx, std::shared_ptr<platform::PipeListener> listener);
  void serveConn(const Context& runCtx, std::shared_ptr<pipeClient> client);
  ResponseEnvelope handleClientRequest(const Context& runCtx, pipeClient& client,
                                       const RequestEnvelope& request);
  std::optional<RPCError> authorizeClientMethod(pipeClient& client, std::string_view method);
  void maybeRegisterSnapshotClient(const std::shared_ptr<pipeClient>& client,
                                   std::string_view method, const ResponseEnvelope& response);
  void registerClient(const std::shared_ptr<pipeClient>& client);
  void unregisterClient(const std::shared_ptr<pipeClient>& client);
  void broadcast(std::string_view type, const tunnel::Snapshot& payload);
  qm::Status write(pipeClient& client, const ResponseEnvelope& response);
  qm::Status writeFrameTo(pipeClient& client, const std::string& frame);
  // The subscriber's writing thread: takes its frames in order until the
  // connection ends or a write fails, which drops the subscriber.
  void writeQueued(const std::shared_ptr<pipeClient>& client);
  // Hands an event to a subscriber's queue without waiting; a subscriber
  // whose queue is full is dropped.
  void queueEvent(const std::shared_ptr<pipeClient>& client,
                  const std::shared_ptr<const std::string>& frame);
  void dropSubscriber(const std::shared_ptr<pipeClient>& client);
  Result<std::string> encodedSnapshot(const tunnel::Snapshot& snapshot);
  void reapFinishedConnections();
  // Whether the caller would be allowed state-changing calls: its token and
  // the executable it had when accepted.
  bool admittedForChanges(const platform::PeerCredentials& peer, const Result<std::string>& image);

  const std::string name_;
  const std::shared_ptr<PipeCoordinator> coordinator_;
  PipeServerOptions options_;
  Authorizer authz_;
  const std::vector<std::string> callerAllowlist_;

  mutable std::mutex mu_;
  std::shared_ptr<platform::PipeListener> listener_;
  std::set<std::shared_ptr<pipeClient>> clients_;
  std::function<void()> unsubscribe_;
  std::string securityDescriptor_;

  // The snapshot last answered to get_snapshot and its encoded text: a
  // client polling an unchanged state gets the same text without the
  // snapshot being encoded again.
  std::mutex snapshotTextMu_;
  std::optional<tunnel::Snapshot> lastSnapshot_;
  std::string lastSnapshotText_;

  // Every thread the server started, joined at Close (the accept loop) or
  // when it has finished or the server goes away (connections).
  struct Connection {
    std::thread thread;
    std::shared_ptr<pipeClient> client;
    std::shared_ptr<std::atomic<bool>> finished;
    std::optional<std::uint32_t> account;  // the peer's uid, when known
    bool admitted = false;                 // see admittedForChanges
  };
  // Per account: when its refusals were last traced and how many since.
  struct RefusalTrace {
    TimePoint tracedAt{};
    std::uint64_t untraced = 0;
  };
  std::map<std::uint32_t, RefusalTrace> refusalTraces_;
  std::mutex threadsMu_;
  std::thread acceptThread_;
  std::list<Connection> connections_;
};

}  // namespace qm::host
