#pragma once
// PipeBridge: the client executable's one connection to the tunnel service's
// pipe. It opens the pipe lazily inside the first request that finds it
// closed, proves it belongs to the service (access list, server process,
// version handshake), frames requests, routes replies to their waiting
// requests by id on a reader thread, and hands snapshot events to one
// callback. Free of Qt: it runs on workers, the UI thread and its reader.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::host {

namespace platform {
struct AccessEntry;
}

struct PipeError {
  std::string code;
  std::string message;
  bool operator==(const PipeError&) const = default;
};

// The outcome of one pipe call.
struct PipeResponse {
  std::string id;      // the reply's id; empty for outcomes made locally
  std::string result;  // raw JSON text of the reply's result; empty when none
  std::optional<PipeError> error;
};

// Longest frame body either side writes or accepts.
inline constexpr std::size_t kMaxPipeFrameBytes = 4194304;

// Waits in milliseconds; the defaults are the product's.
struct PipeBridgeOptions {
  std::filesystem::path socketPath;           // empty: the tunnel pipe's path
  std::filesystem::path simulationDirectory;  // empty: the stand-in's default
  int instanceWaitMs = 3000;
  int handshakeReadWaitMs = 45000;
  int writeWaitMs = 10000;
  // Longer than the service's own 45 s connect deadline, so a connect that
  // uses all of it still ends with the service's answer.
  int connectWaitMs = 50000;
  int requestWaitMs = 30000;
};

class PipeBridge {
  struct ReplySlot;

 public:
  using EventCallback = std::function<void(const std::string& payload)>;

  struct ServiceState {
    bool installed = false;
    bool running = false;
  };

  // A request written to the pipe whose reply is awaited later.
  class PendingReply {
   public:
    const std::string& id() const { return id_; }

   private:
    friend class PipeBridge;
    std::string id_;
    std::shared_ptr<ReplySlot> slot_;
  };

  explicit PipeBridge(PipeBridgeOptions options = {});
  ~PipeBridge();
  PipeBridge(const PipeBridge&) = delete;
  PipeBridge& operator=(const PipeBridge&) = delete;

  ServiceState QueryTunnelServiceState() const;
  void SetEventCallback(EventCallback callback);

  // Waits for the reply (connectWaitMs for "connect", requestWaitMs else).
  PipeResponse PipeRequest(std::string_view method, std::string_view params);
  // Returns once the frame is written; the reply is dropped when it comes.
  std::optional<PipeError> PipeSend(std::string_view method, std::string_view params);
  // Writes the request and registers it; the reply is taken with AwaitReply.
  // On a connection or write failure the error comes back instead.
  std::optional<PipeError> StartRequest(std::string_view method, std::string_view params,
                                        PendingReply& pending);
  PipeResponse AwaitReply(const PendingReply& pending, int waitMs);

  PipeResponse Connect(std::string_view handoffJson);
  std::optional<PipeError> Disconnect();
  std::optional<PipeError> Reconnect();
  std::optional<PipeError> StartPrepareForFailover(PendingReply& pending);
  PipeResponse GetSnapshot();
  PipeResponse ExportDiagnostics();
  PipeResponse ForgetResumableRuntimeProfile();
  PipeResponse GetOrCreateAwgClientPublicKey();
  PipeResponse GetPhysicalNetwork();
  PipeResponse SetKillSwitch(bool enabled);
  PipeResponse Pause(std::int64_t durationMinutes, std::string_view reasonCode,
                     const std::string* host);
  PipeResponse Resume();

  // Fails every waiting request with pipe_disconnected, closes the pipe and
  // ends the reader. A later request opens the pipe again.
  void Shutdown();

  const PipeBridgeOptions& options() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

PipeError MapPipeOpenError(std::uint32_t error);
std::string FormatSystemErrorText(std::uint32_t error);
PipeResponse ParsePipeReply(std::string_view frame);
// True accepts the pipe: no allow entry for Everyone, Authenticated Users or
// the local Users group, and no entry of a kind it cannot judge.
bool VerifyPipeAcl(const std::optional<std::vector<platform::AccessEntry>>& entries);

}  // namespace qm::host
