#include "client/host/pipe/pipe_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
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

// The frame of a request: the 4-byte big-endian length, then the text,
// built in one buffer so it leaves in one write.
std::string RequestFrame(std::string_view id, std::string_view method, std::string_view params) {
  std::string frame;
  frame.reserve(4 + id.size() + method.size() + params.size() + 32);
  frame.append(4, '\0');
  frame.append("{\"id\":\"").append(id).append("\",\"method\":\"").append(method);
  frame.append("\",\"params\":").append(params).append("}");
  return frame;
}

bool WriteFrame(PipeConnection& conn, std::string& frame, int waitMs) {
  const std::size_t size = frame.size() - 4;
  if (size > kMaxPipeFrameBytes) return false;
  const auto n = static_cast<std::uint32_t>(size);
  frame[0] = static_cast<char>((n >> 24) & 0xFF);
  frame[1] = static_cast<char>((n >> 16) & 0xFF);
  frame[2] = static_cast<char>((n >> 8) & 0xFF);
  frame[3] = static_cast<char>(n & 0xFF);
  return conn.WriteAll(frame.data(), frame.size(), waitMs) == IoResult::kOk;
}

// What one connection has received and not yet handed on as frames. A
// receive takes whatever has arrived, so a reply usually costs one receive
// rather than one for its header and one for its body. Bytes past a frame
// (an event right behind a reply) stay for whoever reads next: only the
// thread holding the connection's read turn touches the inbox.
class Inbox {
 public:
  enum class Take { kFrame, kNeedMore, kTooLarge };

  Take TakeFrame(std::string& out) {
    const std::size_t have = bytes_.size() - begin_;
    if (have < 4) return Take::kNeedMore;
    const std::uint32_t size = FrameSize();
    if (size > kMaxPipeFrameBytes) return Take::kTooLarge;
    if (have - 4 < size) return Take::kNeedMore;
    out.assign(bytes_, begin_ + 4, size);
    begin_ += 4 + std::size_t{size};
    if (begin_ == bytes_.size()) {
      bytes_.clear();
      begin_ = 0;
    }
    return Take::kFrame;
  }

  bool Empty() const { return begin_ == bytes_.size(); }

  // One receive into the inbox; `waitMs` and `waitFirst` as ReadSome's.
  IoResult Receive(PipeConnection& conn, int waitMs, bool waitFirst) {
    if (begin_ > 0) {
      bytes_.erase(0, begin_);
      begin_ = 0;
    }
    // The rest of a large frame goes straight into place; anything smaller
    // through a buffer on the stack, so no space is cleared for nothing.
    std::size_t missing = 0;
    if (bytes_.size() >= 4) {
      const std::uint32_t size = FrameSize();
      if (size <= kMaxPipeFrameBytes) missing = 4 + std::size_t{size} - bytes_.size();
    }
    std::size_t got = 0;
    if (missing > kChunk) {
      const std::size_t old = bytes_.size();
      bytes_.resize(old + missing);
      const IoResult r = conn.ReadSome(bytes_.data() + old, missing, waitMs, waitFirst, got);
      bytes_.resize(old + (r == IoResult::kOk ? got : 0));
      return r;
    }
    char chunk[kChunk];
    const IoResult r = conn.ReadSome(chunk, sizeof chunk, waitMs, waitFirst, got);
    if (r == IoResult::kOk) bytes_.append(chunk, got);
    return r;
  }

 private:
  static constexpr std::size_t kChunk = 16384;

  std::uint32_t FrameSize() const {
    const auto* h = reinterpret_cast<const unsigned char*>(bytes_.data() + begin_);
    return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
           std::uint32_t{h[3]};
  }

  std::string bytes_;
  std::size_t begin_ = 0;
};

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

// Where a request's outcome is left; guarded by the core's mutex. A plain
// slot rather than a promise: setting a promise costs a system call even
// when nobody waits, and the caller reading its own reply never waits.
struct PipeBridge::ReplySlot {
  std::optional<PipeResponse> response;
};

struct PipeBridge::Core : std::enable_shared_from_this<PipeBridge::Core> {
  struct Pending {
    std::uint64_t order = 0;  // position in the connection's write order
    std::shared_ptr<ReplySlot> slot;
  };

  // The receiving side of one connection. One thread at a time reads it,
  // the holder of its read turn: the reader thread, or a caller reading its
  // own reply. A caller that finds the turn free takes it and switches the
  // reader thread's watch off, so the reply wakes only the thread waiting
  // for it rather than the reader thread, which then wakes the caller.
  struct Inbound {
    explicit Inbound(std::shared_ptr<PipeConnection> c) : conn(std::move(c)) {}
    std::shared_ptr<PipeConnection> conn;
    Inbox inbox;              // touched only by the turn's holder
    bool turnTaken = false;   // guarded by the mutex
    bool callerTurn = false;  // guarded by the mutex: a caller holds it
  };

  // A read turn a caller holds.
  struct Turn {
    std::shared_ptr<Inbound> inbound;
    std::uint64_t generation = 0;
  };

  explicit Core(PipeBridgeOptions o) : options(std::move(o)) {
    if (options.socketPath.empty()) options.socketPath = platform::TunnelPipePath();
    if (options.simulationDirectory.empty()) {
      options.simulationDirectory = platform::SimulationDirectory();
    }
  }

  PipeBridgeOptions options;
  std::mutex mutex;
  std::condition_variable answered;  // a slot was filled
  std::shared_ptr<PipeConnection> pipe;
  std::shared_ptr<Inbound> inbound;  // of `pipe`
  std::thread reader;
  bool stopping = false;
  std::uint64_t generation = 0;
  std::uint64_t requestCounter = 1;
  EventCallback eventCallback;
  std::vector<std::string> queuedEvents;
  std::unordered_map<std::string, Pending> pending;
  // The connection being opened, reachable without `mutex`, which its opener
  // holds for the whole handshake: a shutdown cancels it at once instead of
  // waiting out the handshake's read. A request that began before a
  // shutdown, or while one runs, ends with it rather than open a connection
  // of its own behind the one cancelled.
  std::mutex openingMutex;
  std::shared_ptr<PipeConnection> opening;  // guarded by openingMutex
  std::uint64_t shutdowns = 0;              // guarded by openingMutex
  int shutdownsRunning = 0;                 // guarded by openingMutex

  std::uint64_t ShutdownsSoFar() {
    std::lock_guard lock(openingMutex);
    return shutdowns;
  }

  // With openingMutex held.
  bool ShutDownSince(std::uint64_t seen) const { return shutdowns != seen || shutdownsRunning > 0; }

  // --- with the mutex held ---

  std::string NextRequestId() { return "req_" + std::to_string(requestCounter++); }

  void FailAllPending(const std::string& code, const std::string& message) {
    for (auto& [id, entry] : pending) {
      entry.slot->response = PipeResponse{id, {}, PipeError{code, message}};
    }
    pending.clear();
    answered.notify_all();
  }

  void ClosePipe() {
    if (pipe) {
      ++generation;
      // The reader keeps its own share: the descriptor closes once it has
      // left its wait.
      pipe->Cancel();
      pipe.reset();
      inbound.reset();
    }
    queuedEvents.clear();
  }

  void DropPipe() {
    if (pipe) pipe->Cancel();
    pipe.reset();
    inbound.reset();
  }

  // A caller takes the turn only once the reader thread's watch is off.
  bool TakeTurn(Inbound& in, bool caller) {
    if (in.turnTaken || (caller && !in.conn->WatchInbound(false))) return false;
    in.turnTaken = true;
    in.callerTurn = caller;
    return true;
  }

  void ReleaseTurn(Inbound& in) {
    if (in.callerTurn) in.conn->WatchInbound(true);
    in.turnTaken = false;
    in.callerTurn = false;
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

  // Runs before the reader thread exists, so the inbox is the caller's.
  bool PipeHandshake(PipeError& error) {
    const std::string id = NextRequestId();
    std::string request =
        RequestFrame(id, "handshake", "{\"contract_major\":1,\"client_version\":1}");
    if (!WriteFrame(*pipe, request, options.writeWaitMs)) {
      error = {"pipe_write_failed", "failed to write handshake request to named pipe"};
      return false;
    }
    Inbox& inbox = inbound->inbox;
    for (;;) {
      std::string frame;
      const Inbox::Take take = inbox.TakeFrame(frame);
      if (take != Inbox::Take::kFrame) {
        const IoResult r = take == Inbox::Take::kNeedMore
                               ? inbox.Receive(*pipe, options.handshakeReadWaitMs, true)
                               : IoResult::kFailed;
        if (r == IoResult::kOk) continue;
        error = r == IoResult::kTimedOut
                    ? PipeError{"pipe_timeout", "QuellmarkTunnelService handshake timed out"}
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

  // `shutdownsAtStart`: ShutdownsSoFar() when the request began.
  bool EnsureConnected(std::uint64_t shutdownsAtStart, PipeError& error) {
    if (pipe) return true;
    {
      std::lock_guard lock(openingMutex);
      if (ShutDownSince(shutdownsAtStart)) {
        error = {"pipe_disconnected", "QuellmarkTunnelService pipe disconnected"};
        return false;
      }
    }
    std::uint32_t openError = 0;
    auto conn = PipeConnection::Open(options.socketPath, options.instanceWaitMs, openError);
    if (!conn) {
      error = MapPipeOpenError(openError);
      return false;
    }
    bool cancelled = false;
    {
      std::lock_guard lock(openingMutex);
      cancelled = ShutDownSince(shutdownsAtStart);
      if (!cancelled) opening = conn;
    }
    struct ClearOpening {
      Core& core;
      ~ClearOpening() {
        std::lock_guard lock(core.openingMutex);
        core.opening.reset();
      }
    } clearOpening{*this};
    if (cancelled) {
      error = {"pipe_disconnected", "QuellmarkTunnelService pipe disconnected"};
      return false;
    }
    const bool opened = OpenConnection(std::move(conn), error);
    std::lock_guard lock(openingMutex);
    if (!opened && ShutDownSince(shutdownsAtStart)) {
      error = {"pipe_disconnected", "QuellmarkTunnelService pipe disconnected"};
    }
    return opened;
  }

  bool OpenConnection(std::shared_ptr<PipeConnection> conn, PipeError& error) {
    pipe = std::move(conn);
    inbound = std::make_shared<Inbound>(pipe);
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
    reader = std::thread(&Core::ReaderLoop, shared_from_this(), generation, inbound);
    return true;
  }

  // --- the holder of a read turn, without the mutex ---

  void ConnectionFailed(std::uint64_t myGeneration) {
    std::lock_guard lock(mutex);
    if (generation == myGeneration) {
      FailAllPending("pipe_disconnected", "QuellmarkTunnelService pipe closed");
      ClosePipe();
    }
  }

  // Hands one frame on: an event to the callback, a reply to its waiting
  // request (a reply nobody waits for is dropped). False when the
  // connection is gone or the frame ended it. `ownAnswered` is set when the
  // reply filled the slot `own`.
  bool Dispatch(const std::string& frame, std::uint64_t myGeneration, const ReplySlot* own,
                bool& ownAnswered) {
    if (frame.find(kSnapshotMarker) != std::string::npos) {
      EventCallback callback;
      {
        std::lock_guard lock(mutex);
        if (generation != myGeneration) return false;
        callback = eventCallback;
      }
      // Called while the turn is held, so events arrive in their order.
      if (callback) {
        if (auto payload = ReadJsonRawField(frame, "payload")) callback(*payload);
      }
      return true;
    }
    PipeResponse reply = ParsePipeReply(frame);
    std::lock_guard lock(mutex);
    if (generation != myGeneration) return false;
    if (reply.id.empty()) {
      FailAllPending("parse_error", "Received malformed response with missing id from service");
      ClosePipe();
      return false;
    }
    auto it = pending.find(reply.id);
    if (it != pending.end()) {
      const std::shared_ptr<ReplySlot> slot = std::move(it->second.slot);
      pending.erase(it);
      slot->response = std::move(reply);
      if (slot.get() == own) {
        ownAnswered = true;
      } else {
        answered.notify_all();
      }
    }
    return true;
  }

  // Hands on every whole frame received. False when the connection ended.
  bool DrainInbox(Inbound& in, std::uint64_t myGeneration, const ReplySlot* own = nullptr,
                  bool* ownAnswered = nullptr) {
    bool ignored = false;
    bool& mine = ownAnswered ? *ownAnswered : ignored;
    std::string frame;
    for (;;) {
      switch (in.inbox.TakeFrame(frame)) {
        case Inbox::Take::kNeedMore:
          return true;
        case Inbox::Take::kTooLarge:
          ConnectionFailed(myGeneration);
          return false;
        case Inbox::Take::kFrame:
          if (!Dispatch(frame, myGeneration, own, mine)) return false;
          break;
      }
    }
  }

  // The reader thread's read: what has arrived, and a frame begun to its
  // end without limit. Nothing there (a caller took it) is no failure.
  bool ReadAvailable(Inbound& in, std::uint64_t myGeneration) {
    int waitMs = 0;
    for (;;) {
      const IoResult r = in.inbox.Receive(*in.conn, waitMs, false);
      if (r == IoResult::kTimedOut) return true;
      if (r != IoResult::kOk) {
        ConnectionFailed(myGeneration);
        return false;
      }
      if (!DrainInbox(in, myGeneration)) return false;
      if (in.inbox.Empty()) return true;
      waitMs = -1;
    }
  }

  // A caller's read: until its own reply is in, its wait runs out or the
  // connection ends. Frames ahead of the reply (other requests' replies,
  // events) are handed on as the reader thread would.
  void ReadOwnReply(Inbound& in, std::uint64_t myGeneration, const ReplySlot& own,
                    std::chrono::steady_clock::time_point deadline) {
    bool replied = false;
    for (;;) {
      if (!DrainInbox(in, myGeneration, &own, &replied) || replied) return;
      const int left = MillisecondsLeft(deadline);
      if (left == 0) return;
      const IoResult r = in.inbox.Receive(*in.conn, left, true);
      if (r == IoResult::kTimedOut) return;
      if (r != IoResult::kOk) {
        ConnectionFailed(myGeneration);
        return;
      }
    }
  }

  // --- the reader thread ---

  void ReaderLoop(std::uint64_t myGeneration, std::shared_ptr<Inbound> in) {
    // Bytes the handshake received past its reply come first.
    bool haveBytes = true;
    for (;;) {
      if (!haveBytes && !in->conn->WaitForInbound()) return;  // cancelled: closed
      haveBytes = false;
      {
        std::lock_guard lock(mutex);
        if (stopping || generation != myGeneration) return;
        // A caller holds the turn (it switched the watch off after this
        // wait had already woken): the bytes are its to read, and the watch
        // is back on, waking this wait again if any are left, once it is done.
        if (!TakeTurn(*in, false)) continue;
      }
      const bool open = DrainInbox(*in, myGeneration) && ReadAvailable(*in, myGeneration);
      {
        std::lock_guard lock(mutex);
        ReleaseTurn(*in);
      }
      if (!open) return;
    }
  }

  // Steps shared by every request: connect, take the queued events, write.
  // `slot` null: nothing is registered (an unawaited send). `lead`: the
  // read turn, taken when free, so the caller reads its own reply.
  std::optional<PipeError> Write(std::string_view method, std::string_view params,
                                 const std::shared_ptr<ReplySlot>& slot, std::string* idOut,
                                 Turn* lead) {
    EventCallback callback;
    std::vector<std::string> events;
    const std::uint64_t shutdownsAtStart = ShutdownsSoFar();
    {
      std::lock_guard lock(mutex);
      PipeError error;
      if (!EnsureConnected(shutdownsAtStart, error)) return error;
      callback = eventCallback;
      events = std::move(queuedEvents);
      queuedEvents.clear();
      const std::uint64_t order = requestCounter;
      std::string id = NextRequestId();
      if (slot) pending.emplace(id, Pending{order, slot});
      std::string frame = RequestFrame(id, method, params);
      // The turn is taken before the write: a reply quicker than this
      // thread's return from it must not wake the reader thread.
      const std::shared_ptr<Inbound> in = inbound;
      const bool leading = lead && TakeTurn(*in, true);
      if (!WriteFrame(*pipe, frame, options.writeWaitMs)) {
        if (leading) ReleaseTurn(*in);
        pending.erase(id);
        FailAllPending("pipe_disconnected",
                       "QuellmarkTunnelService pipe closed after write failure");
        ClosePipe();
        return PipeError{"pipe_write_failed", "failed to write request to named pipe"};
      }
      if (leading) *lead = Turn{in, generation};
      if (idOut) *idOut = std::move(id);
    }
    if (callback) {
      for (const auto& payload : events) callback(payload);
    }
    return std::nullopt;
  }

  PipeResponse Await(const std::string& id, const std::shared_ptr<ReplySlot>& slot, int waitMs,
                     Turn lead) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    if (!lead.inbound) {
      std::lock_guard lock(mutex);
      // A request still pending was written on the current connection.
      if (inbound && pending.count(id) != 0 && TakeTurn(*inbound, true)) {
        lead = Turn{inbound, generation};
      }
    }
    if (lead.inbound) ReadOwnReply(*lead.inbound, lead.generation, *slot, deadline);
    std::unique_lock lock(mutex);
    if (lead.inbound) ReleaseTurn(*lead.inbound);
    answered.wait_until(lock, deadline, [&] { return slot->response.has_value(); });
    // Answered or failed, also while the wait ended: that outcome stands.
    if (slot->response) return *slot->response;
    auto it = pending.find(id);
    if (it == pending.end()) {
      return LocalFailure("pipe_timeout", "timed out waiting for response from named pipe");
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

  PipeResponse Request(std::string_view method, std::string_view params, int waitMs) {
    auto slot = std::make_shared<ReplySlot>();
    std::string id;
    Turn lead;
    if (auto error = Write(method, params, slot, &id, &lead)) return PipeResponse{{}, {}, *error};
    return Await(id, slot, waitMs, std::move(lead));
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

std::optional<PipeError> PipeBridge::StartRequest(std::string_view method, std::string_view params,
                                                  PendingReply& pending) {
  pending.slot_ = std::make_shared<ReplySlot>();
  return core_->Write(method, params, pending.slot_, &pending.id_, nullptr);
}

PipeResponse PipeBridge::AwaitReply(const PendingReply& pending, int waitMs) {
  // A request never started has nothing to wait for.
  if (!pending.slot_) {
    return LocalFailure("pipe_timeout", "timed out waiting for response from named pipe");
  }
  return core_->Await(pending.id_, pending.slot_, waitMs, Core::Turn{});
}

PipeResponse PipeBridge::PipeRequest(std::string_view method, std::string_view params) {
  const int wait =
      method == "connect" ? core_->options.connectWaitMs : core_->options.requestWaitMs;
  return core_->Request(method, params, wait);
}

std::optional<PipeError> PipeBridge::PipeSend(std::string_view method, std::string_view params) {
  return core_->Write(method, params, nullptr, nullptr, nullptr);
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
  {
    std::lock_guard lock(core_->openingMutex);
    ++core_->shutdowns;
    ++core_->shutdownsRunning;
    if (core_->opening) core_->opening->Cancel();
  }
  struct Done {
    Core& core;
    ~Done() {
      std::lock_guard lock(core.openingMutex);
      --core.shutdownsRunning;
    }
  } done{*core_};
  std::shared_ptr<PipeConnection> conn;
  std::thread reader;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    ++core_->generation;
    conn = std::move(core_->pipe);
    core_->pipe.reset();
    core_->inbound.reset();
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
