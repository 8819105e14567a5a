#include "client/host/pipe/pipe_bridge.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "client/host/pipe/json_text_readers.hpp"
#include "client/host/platform/pipe_connection.hpp"
#include "client/host/platform/pipe_security.hpp"
#include "client/host/platform/service_status.hpp"

namespace qm::host {
namespace {

using platform::PipeConnection;
using IoResult = PipeConnection::IoResult;

constexpr std::string_view kServiceName = "QuellmarkTunnelService";
constexpr std::string_view kSnapshotMarker = "\"type\":\"snapshot\"";

PipeResponse LocalFailure(std::string code, std::string message) {
  return PipeResponse{{}, {}, PipeError{std::move(code), std::move(message)}};
}

bool WriteFrame(PipeConnection& conn, std::string_view text, int waitMs) {
  if (text.size() > kMaxPipeFrameBytes) return false;
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string frame;
  frame.reserve(4 + text.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(text);
  return conn.WriteAll(frame.data(), frame.size(), waitMs) == IoResult::kOk;
}

// One frame; `timedOut` tells a read that waited too long from one that failed.
bool ReadFrame(PipeConnection& conn, std::string& out, int waitMs, bool* timedOut) {
  if (timedOut) *timedOut = false;
  unsigned char header[4];
  IoResult r = conn.ReadExact(header, 4, waitMs);
  if (r != IoResult::kOk) {
    if (timedOut) *timedOut = r == IoResult::kTimedOut;
    return false;
  }
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size > kMaxPipeFrameBytes) return false;
  out.assign(size, '\0');
  if (size == 0) return true;
  r = conn.ReadExact(out.data(), size, waitMs);
  if (r != IoResult::kOk) {
    if (timedOut) *timedOut = r == IoResult::kTimedOut;
    return false;
  }
  return true;
}

std::string RequestText(std::string_view id, std::string_view method, std::string_view params) {
  std::string text;
  text.reserve(id.size() + method.size() + params.size() + 32);
  text.append("{\"id\":\"").append(id).append("\",\"method\":\"").append(method);
  text.append("\",\"params\":").append(params).append("}");
  return text;
}

}  // namespace

struct PipeBridge::Core : std::enable_shared_from_this<PipeBridge::Core> {
  struct Pending {
    std::uint64_t order = 0;  // position in the connection's write order
    std::shared_ptr<std::promise<PipeResponse>> promise;
  };

  explicit Core(PipeBridgeOptions o) : options(std::move(o)) {
    if (options.socketPath.empty()) options.socketPath = platform::TunnelPipePath();
    if (options.simulationDirectory.empty()) {
      options.simulationDirectory = platform::SimulationDirectory();
    }
  }

  PipeBridgeOptions options;
  std::mutex mutex;
  std::shared_ptr<PipeConnection> pipe;
  std::thread reader;
  bool stopping = false;
  std::uint64_t generation = 0;
  std::uint64_t requestCounter = 1;
  EventCallback eventCallback;
  std::vector<std::string> queuedEvents;
  std::unordered_map<std::string, Pending> pending;

  // --- with the mutex held ---

  std::string NextRequestId() { return "req_" + std::to_string(requestCounter++); }

  void FailAllPending(const std::string& code, const std::string& message) {
    for (auto& [id, entry] : pending) {
      entry.promise->set_value(PipeResponse{id, {}, PipeError{code, message}});
    }
    pending.clear();
  }

  void ClosePipe() {
    if (pipe) {
      ++generation;
      // The reader keeps its own share: the descriptor closes once it has
      // left its wait.
      pipe->Cancel();
      pipe.reset();
    }
    queuedEvents.clear();
  }

  void DropPipe() {
    if (pipe) pipe->Cancel();
    pipe.reset();
  }

  bool ServerIdentityMatches() {
    const pid_t server = pipe->ServerProcessId();
    if (server <= 0) return false;
    const platform::ServiceStatusReader reader(options.simulationDirectory);
    const auto status = reader.Query(kServiceName);
    if (!status || status->state == platform::kServiceStopped || status->processId <= 0) {
      return false;
    }
    return status->processId == server;
  }

  bool PipeHandshake(PipeError& error) {
    const std::string id = NextRequestId();
    const std::string text =
        RequestText(id, "handshake", "{\"contract_major\":1,\"client_version\":1}");
    if (!WriteFrame(*pipe, text, options.writeWaitMs)) {
      error = {"pipe_write_failed", "failed to write handshake request to named pipe"};
      return false;
    }
    for (;;) {
      std::string frame;
      bool timedOut = false;
      if (!ReadFrame(*pipe, frame, options.handshakeReadWaitMs, &timedOut)) {
        error = timedOut ? PipeError{"pipe_timeout", "QuellmarkTunnelService handshake timed out"}
                         : PipeError{"pipe_disconnected",
                                     "QuellmarkTunnelService pipe closed during handshake"};
        queuedEvents.clear();
        return false;
      }
      if (frame.find(kSnapshotMarker) != std::string::npos) {
        if (auto payload = ReadJsonRawField(frame, "payload")) {
          queuedEvents.push_back(std::move(*payload));
        }
        continue;
      }
      PipeResponse reply = ParsePipeReply(frame);
      if (reply.id.empty()) {
        error = {"parse_error", "Received malformed response with missing id during handshake"};
        ClosePipe();
        return false;
      }
      if (reply.id != id) continue;
      if (reply.error) {
        error = *reply.error;
        queuedEvents.clear();
        return false;
      }
      return true;
    }
  }

  bool EnsureConnected(PipeError& error) {
    if (pipe) return true;
    std::uint32_t openError = 0;
    auto conn = PipeConnection::Open(options.socketPath, options.instanceWaitMs, openError);
    if (!conn) {
      error = MapPipeOpenError(openError);
      return false;
    }
    pipe = std::move(conn);
    if (!VerifyPipeAcl(platform::ReadPipeAccessList(pipe->path()))) {
      DropPipe();
      error = {"pipe_acl_verification_failed", "Named pipe has insecure ACL allowing broad access"};
      return false;
    }
    if (!ServerIdentityMatches()) {
      DropPipe();
      error = {"pipe_server_identity_failed",
               "Named pipe server process does not match QuellmarkTunnelService"};
      return false;
    }
    if (!PipeHandshake(error)) {
      ClosePipe();
      return false;
    }
    stopping = false;
    if (reader.joinable()) reader.detach();
    ++generation;
    reader = std::thread(&Core::ReaderLoop, shared_from_this(), generation);
    return true;
  }

  // --- the reader thread ---

  void ReaderLoop(std::uint64_t myGeneration) {
    for (;;) {
      EventCallback callback;
      std::shared_ptr<PipeConnection> conn;
      {
        std::lock_guard lock(mutex);
        if (stopping || generation != myGeneration || !pipe) return;
        callback = eventCallback;
        conn = pipe;
      }
      std::string frame;
      if (!ReadFrame(*conn, frame, -1, nullptr)) {
        std::lock_guard lock(mutex);
        if (generation == myGeneration) {
          FailAllPending("pipe_disconnected", "QuellmarkTunnelService pipe closed");
          ClosePipe();
        }
        return;
      }
      {
        std::lock_guard lock(mutex);
        if (generation != myGeneration) return;
      }
      if (frame.find(kSnapshotMarker) != std::string::npos) {
        if (callback) {
          if (auto payload = ReadJsonRawField(frame, "payload")) callback(*payload);
        }
        continue;
      }
      PipeResponse reply = ParsePipeReply(frame);
      std::lock_guard lock(mutex);
      if (generation != myGeneration) return;
      if (reply.id.empty()) {
        FailAllPending("parse_error", "Received malformed response with missing id from service");
        ClosePipe();
        return;
      }
      auto it = pending.find(reply.id);
      if (it != pending.end()) {
        auto promise = std::move(it->second.promise);
        pending.erase(it);
        promise->set_value(std::move(reply));
      }
    }
  }

  // Steps shared by every request: connect, take the queued events, write.
  // `promise` null: nothing is registered (an unawaited send).
  std::optional<PipeError> Write(std::string_view method, std::string_view params,
                                 const std::shared_ptr<std::promise<PipeResponse>>& promise,
                                 std::string* idOut) {
    EventCallback callback;
    std::vector<std::string> events;
    {
      std::lock_guard lock(mutex);
      PipeError error;
      if (!EnsureConnected(error)) return error;
      callback = eventCallback;
      events = std::move(queuedEvents);
      queuedEvents.clear();
      const std::uint64_t order = requestCounter;
      std::string id = NextRequestId();
      if (promise) pending.emplace(id, Pending{order, promise});
      if (!WriteFrame(*pipe, RequestText(id, method, params), options.writeWaitMs)) {
        pending.erase(id);
        FailAllPending("pipe_disconnected", "QuellmarkTunnelService pipe closed after write failure");
        ClosePipe();
        return PipeError{"pipe_write_failed", "failed to write request to named pipe"};
      }
      if (idOut) *idOut = std::move(id);
    }
    if (callback) {
      for (const auto& payload : events) callback(payload);
    }
    return std::nullopt;
  }

  PipeResponse Await(const std::string& id, const std::shared_future<PipeResponse>& future,
                     int waitMs) {
    if (future.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready) {
      return future.get();
    }
    std::unique_lock lock(mutex);
    auto it = pending.find(id);
    if (it == pending.end()) {
      // Answered or failed while the wait ended: that outcome stands.
      lock.unlock();
      return future.get();
    }
    const std::uint64_t order = it->second.order;
    pending.erase(it);
    // The service answers one request at a time, in order. A request with an
    // older one still pending may only be queued behind it, so it fails
    // alone; only when the oldest request gets no answer is the connection
    // itself taken to be stuck.
    const bool oldest = std::none_of(pending.begin(), pending.end(),
                                     [&](const auto& kv) { return kv.second.order < order; });
    if (oldest) {
      FailAllPending("pipe_disconnected",
                     "QuellmarkTunnelService pipe closed after request timeout");
      ClosePipe();
    }
    return LocalFailure("pipe_timeout", "timed out waiting for response from named pipe");
  }
};

PipeBridge::PipeBridge(PipeBridgeOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

PipeBridge::~PipeBridge() {
  Shutdown();
}

const PipeBridgeOptions& PipeBridge::options() const {
  return core_->options;
}

PipeBridge::ServiceState PipeBridge::QueryTunnelServiceState() const {
  const platform::ServiceStatusReader reader(core_->options.simulationDirectory);
  ServiceState state;
  if (!reader.IsRegistered(kServiceName)) return state;
  state.installed = true;
  const auto status = reader.Query(kServiceName);
  state.running = status && status->state == platform::kServiceRunning;
  return state;
}

void PipeBridge::SetEventCallback(EventCallback callback) {
  std::lock_guard lock(core_->mutex);
  core_->eventCallback = std::move(callback);
}

std::optional<PipeError> PipeBridge::StartRequest(std::string_view method,
                                                  std::string_view params,
                                                  PendingReply& pending) {
  auto promise = std::make_shared<std::promise<PipeResponse>>();
  pending.future_ = promise->get_future().share();
  return core_->Write(method, params, promise, &pending.id_);
}

PipeResponse PipeBridge::AwaitReply(const PendingReply& pending, int waitMs) {
  return core_->Await(pending.id_, pending.future_, waitMs);
}

PipeResponse PipeBridge::PipeRequest(std::string_view method, std::string_view params) {
  PendingReply pending;
  if (auto error = StartRequest(method, params, pending)) return PipeResponse{{}, {}, *error};
  const int wait = method == "connect" ? core_->options.connectWaitMs : core_->options.requestWaitMs;
  return AwaitReply(pending, wait);
}

std::optional<PipeError> PipeBridge::PipeSend(std::string_view method, std::string_view params) {
  return core_->Write(method, params, nullptr, nullptr);
}

PipeResponse PipeBridge::Connect(std::string_view handoffJson) {
  return PipeRequest("connect",
                     "{\"runtime_bundle_json\":\"" + EscapeJsonString(handoffJson) + "\"}");
}
std::optional<PipeError> PipeBridge::Disconnect() {
  return PipeSend("disconnect", "{}");
}
std::optional<PipeError> PipeBridge::Reconnect() {
  return PipeSend("reconnect", "{}");
}
std::optional<PipeError> PipeBridge::StartPrepareForFailover(PendingReply& pending) {
  return StartRequest("prepare_for_failover", "{}", pending);
}
PipeResponse PipeBridge::GetSnapshot() {
  return PipeRequest("get_snapshot", "{}");
}
PipeResponse PipeBridge::ExportDiagnostics() {
  return PipeRequest("export_diagnostics", "{}");
}
PipeResponse PipeBridge::ForgetResumableRuntimeProfile() {
  return PipeRequest("forget_resumable_runtime_profile", "{}");
}
PipeResponse PipeBridge::GetOrCreateAwgClientPublicKey() {
  return PipeRequest("get_or_create_awg_client_public_key", "{}");
}
PipeResponse PipeBridge::GetPhysicalNetwork() {
  return PipeRequest("get_physical_network", "{}");
}
PipeResponse PipeBridge::SetKillSwitch(bool enabled) {
  return PipeRequest("set_kill_switch", enabled ? "{\"enabled\":true}" : "{\"enabled\":false}");
}
PipeResponse PipeBridge::Pause(std::int64_t durationMinutes, std::string_view reasonCode,
                               const std::string* host) {
  std::string params = "{\"duration_minutes\":" + std::to_string(durationMinutes) +
                       ",\"reason_code\":\"" + EscapeJsonString(reasonCode) + "\"";
  if (host) params += ",\"host\":\"" + EscapeJsonString(*host) + "\"";
  params += "}";
  return PipeRequest("connection.pause", params);
}
PipeResponse PipeBridge::Resume() {
  return PipeRequest("connection.resume", "{}");
}

void PipeBridge::Shutdown() {
  std::shared_ptr<PipeConnection> conn;
  std::thread reader;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    ++core_->generation;
    conn = std::move(core_->pipe);
    core_->pipe.reset();
    core_->FailAllPending("pipe_disconnected", "QuellmarkTunnelService pipe disconnected");
    reader = std::move(core_->reader);
  }
  if (conn) {
    conn->Cancel();
    conn.reset();
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id()) {
      reader.detach();
    } else {
      reader.join();
    }
  }
}

PipeError MapPipeOpenError(std::uint32_t error) {
  switch (error) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      return {"service_unavailable",
              "QuellmarkTunnelService pipe was not found; service is not installed or not running"};
    case platform::kErrorAccessDenied:
      return {"pipe_access_denied",
              "access denied while connecting to QuellmarkTunnelService named pipe"};
    case platform::kErrorSemTimeout:
      return {"pipe_timeout", "timed out while waiting for QuellmarkTunnelService named pipe"};
    case platform::kErrorPipeBusy:
      return {"pipe_busy", "QuellmarkTunnelService named pipe is busy"};
    default:
      return {"pipe_unavailable", FormatSystemErrorText(error)};
  }
}

std::string FormatSystemErrorText(std::uint32_t error) {
  std::string text = platform::SystemErrorText(error);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return "failed to connect to QuellmarkTunnelService named pipe";
  return text;
}

PipeResponse ParsePipeReply(std::string_view frame) {
  PipeResponse reply;
  reply.id = ReadJsonStringField(frame, "id").value_or("");
  const auto error = ReadJsonRawField(frame, "error");
  if (!error || *error == "null") {
    reply.result = ReadJsonRawField(frame, "result").value_or("");
    return reply;
  }
  reply.error = PipeError{ReadJsonStringField(*error, "code").value_or("unknown_error"),
                          ReadJsonStringField(*error, "message").value_or("request failed")};
  return reply;
}

bool VerifyPipeAcl(const std::optional<std::vector<platform::AccessEntry>>& entries) {
  if (!entries) return false;
  for (const auto& entry : *entries) {
    switch (entry.type) {
      case 0:
      case 5:
      case 9:
      case 11:
        break;
      case 1:
      case 6:
      case 10:
      case 12:
        continue;
      default:
        return false;
    }
    if (!entry.sid.starts_with("S-1-")) return false;
    if (entry.sid == "S-1-1-0" || entry.sid == "S-1-5-11" || entry.sid == "S-1-5-32-545") {
      return false;
    }
  }
  return true;
}

}  // namespace qm::host
