/*
 * Runs tunnel operations over a PipeBridge and decides which tunnel snapshot the client module
 * sees. Connect, pause and resume open a bracket on the shared SnapshotDeliveryState, make the
 * pipe call on a worker, store the outcome if no newer bracket was opened, then close and publish.
 * Disconnect, reconnect and failover preparation send on the calling thread and store a transition
 * snapshot without a bracket. Snapshots from pipe events enter the same state, and
 * PublishLatestSnapshot holds pushes back while a bracket is open.
 */
#include "client/host/tunnel/windows_tunnel_control_api.hpp"

#include <thread>
#include <utility>

#include "client/host/pipe/json_text_readers.hpp"
#include "client/host/tunnel/snapshot_mapping.hpp"
#include "client/tunnel_api/channels.hpp"

namespace qm::host {
namespace {

using EventState = WindowsTunnelControlApi::EventDeliveryState;
using SnapshotState = WindowsTunnelControlApi::SnapshotDeliveryState;
using host_api::TunnelPhase;

HostApiError ErrorOf(const PipeError& e) {
  return HostApiError(e.code, e.message);
}

std::optional<HostApiError> VoidOutcome(const PipeResponse& r) {
  if (r.error) return ErrorOf(*r.error);
  return std::nullopt;
}

ErrorOr<std::string> TextOutcome(const PipeResponse& r) {
  if (r.error) return ErrorOf(*r.error);
  return r.result;
}

ErrorOr<std::string> AwgKeyOutcome(const PipeResponse& r) {
  if (r.error) return ErrorOf(*r.error);
  // 44 characters is a 32-byte key in padded base64; only the length is checked.
  auto key = ReadJsonStringField(r.result, "public_key");
  // A missing field or another length, such as 43 characters without the padding, ends in the
  // error below; a pipe error has already returned with its own code.
  if (key && key->size() == 44) return *key;
  return HostApiError("awg_device_key_failed", "Invalid AWG device public key response");
}

// Nobody joins the thread, so the work must own all it touches. A failed start throws out of here,
// which the catch blocks around startWorker_ rely on; an exception escaping the work itself would
// end the process.
void StartDetached(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

// Opens the operation bracket: the new generation is the operation's own.
std::uint64_t OpenBracket(SnapshotState& state) {
  // The atomic increment gives each call its own number, so comparing it with the counter later
  // tells whether another bracket was opened since.
  const std::uint64_t generation = ++state.operationGeneration;
  ++state.pendingOperations;
  return generation;
}

// Stores the operation's snapshot when it is still the newest operation,
// then closes its bracket.
void CloseBracket(SnapshotState& state, std::uint64_t generation,
                  const std::optional<TunnelSnapshot>& outcome) {
  // Example: connect A opens generation 1 and connect B generation 2, so two are pending. If B
  // ends first, it stores its outcome and leaves one pending; A then finds 2 instead of 1, stores
  // nothing and brings the count to zero, after which its publish pushes B's snapshot.
  if (outcome && state.operationGeneration.load() == generation) {
    std::lock_guard lock(state.mutex);
    state.latestSnapshot = *outcome;
    ++state.snapshotVersion;
  }
  // Comes after the store, so a publisher that sees zero pending finds the outcome in place. Each
  // OpenBracket needs exactly one such decrement, as the unsigned count would otherwise wrap or
  // stay above zero.
  --state.pendingOperations;
}

// Snapshot and version change under one lock, so a reader holding the mutex gets a matching pair.
// The version rises even when the new snapshot equals the old one.
void Store(SnapshotState& state, const TunnelSnapshot& snapshot) {
  std::lock_guard lock(state.mutex);
  state.latestSnapshot = snapshot;
  ++state.snapshotVersion;
}

std::optional<TunnelSnapshot> CopyLatest(SnapshotState& state) {
  std::lock_guard lock(state.mutex);
  return state.latestSnapshot;
}

}  // namespace

void PublishLatestSnapshot(const std::shared_ptr<EventState>& events,
                           const std::shared_ptr<SnapshotState>& state,
                           const UiTaskPoster& poster) {
  if (state->pendingOperations.load() != 0) return;
  // Remembered so the queued task can tell whether an operation began, even one that has already
  // ended, between this call and its turn on the UI thread.
  const std::uint64_t generation = state->operationGeneration.load();
  std::optional<TunnelSnapshot> snapshot;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(state->mutex);
    snapshot = state->latestSnapshot;
    version = state->snapshotVersion.load();
  }
  if (!snapshot) return;
  // With version 5 stored, 4 delivered leads to a post and 5 delivered does not. Two calls may
  // both pass before either task runs, so the task checks again.
  if (version <= state->deliveredVersion.load()) return;
  if (!poster) return;
  // A version counts as delivered only once it is sent: a push dropped here
  // because an operation began meanwhile is posted again when that ends.
  poster([events, state, generation, version, snapshot = std::move(*snapshot)] {
    // A push of version 5 is dropped once version 6 is stored, because it would show the client an
    // outdated state.
    if (!events->alive || state->pendingOperations.load() != 0 ||
        state->operationGeneration.load() != generation ||
        state->snapshotVersion.load() != version) {
      return;
    }
    std::uint64_t delivered = state->deliveredVersion.load();
    // Claims the version before sending. On failure compare_exchange_weak reloads delivered, so
    // the loop retries or leaves when an equal or newer version was claimed; deliveredVersion
    // never goes down.
    do {
      if (version <= delivered) return;
    } while (!state->deliveredVersion.compare_exchange_weak(delivered, version));
    // Held through the send, so SetTunnelEventApi cannot destroy the sender during the call.
    std::lock_guard lock(events->mutex);
    if (events->eventSender)
      events->eventSender->OnSnapshot(
          snapshot, [] {}, [](const auto&) {});
  });
}

WindowsTunnelControlApi::WindowsTunnelControlApi(UiTaskPoster poster, PipeBridgeOptions options,
                                                 WorkerStarter starter)
    : pipeBridge_(std::make_shared<PipeBridge>(std::move(options))),
      uiTaskPoster_(std::move(poster)),
      eventDelivery_(std::make_shared<EventDeliveryState>()),
      snapshotDelivery_(std::make_shared<SnapshotDeliveryState>()),
      startWorker_(starter ? std::move(starter) : WorkerStarter(StartDetached)) {
  // Captures shares of both states and a copy of the poster instead of this, so the callback does
  // not depend on the object's lifetime. The copy comes from the member because the parameter has
  // been moved from.
  pipeBridge_->SetEventCallback([state = snapshotDelivery_, events = eventDelivery_,
                                 poster = uiTaskPoster_](const std::string& payload) {
    // An event during an open bracket is stored but not pushed; the publish after the bracket
    // closes delivers it, unless the operation's own outcome has replaced it.
    Store(*state, ParseSnapshotJson(payload));
    PublishLatestSnapshot(events, state, poster);
  });
}

WindowsTunnelControlApi::~WindowsTunnelControlApi() {
  // Goes first, so answers already queued for the UI thread find it false and do nothing. Workers
  // still running keep the bridge alive through their own shares after Shutdown.
  eventDelivery_->alive = false;
  if (pipeBridge_) {
    pipeBridge_->SetEventCallback({});
    pipeBridge_->Shutdown();
  }
}

void WindowsTunnelControlApi::SetTunnelEventApi(std::unique_ptr<host_api::TunnelEventApi> sender) {
  std::lock_guard lock(eventDelivery_->mutex);
  eventDelivery_->eventSender = std::move(sender);
}

void WindowsTunnelControlApi::StoreLatestSnapshot(const TunnelSnapshot& snapshot) {
  Store(*snapshotDelivery_, snapshot);
}

// --- local answers ---------------------------------------------------------

ErrorOr<host_api::TunnelPermissionState> WindowsTunnelControlApi::GetPermissionState() {
  const auto s = pipeBridge_->QueryTunnelServiceState();
  // An installed but stopped service gives false for the first value; the other two are constant
  // here.
  return host_api::TunnelPermissionState(s.installed && s.running, false, true);
}

ErrorOr<host_api::TunnelInstallStatus> WindowsTunnelControlApi::InstallStatus() {
  const auto s = pipeBridge_->QueryTunnelServiceState();
  return host_api::TunnelInstallStatus(s.installed, s.running);
}

std::optional<HostApiError> WindowsTunnelControlApi::RequestPermission() {
  const auto s = pipeBridge_->QueryTunnelServiceState();
  // Tested before the running state, so a missing service is not reported as merely stopped.
  // Nothing is requested or started here.
  if (!s.installed) {
    return HostApiError("service_not_installed",
                        "QuellmarkTunnelService is not installed on this system");
  }
  if (!s.running) {
    return HostApiError("service_not_running",
                        "QuellmarkTunnelService is installed but not currently running");
  }
  return std::nullopt;
}

ErrorOr<host_api::AppleNetworkExtensionRepairResult>
WindowsTunnelControlApi::RepairAppleNetworkExtension() {
  host_api::AppleNetworkExtensionRepairResult r("Windows", false, "unsupported_platform", 0, 0,
                                                true, false);
  r.set_reason("windows_no_networkextension");
  return r;
}

ErrorOr<TunnelSnapshot> WindowsTunnelControlApi::GetSnapshot() {
  return HostApiError("snapshot_async_required",
                      "Snapshot reads require the asynchronous RPC channel");
}

// --- send-only operations ----------------------------------------------------

std::optional<HostApiError> WindowsTunnelControlApi::SendAndStoreTransition(
    std::optional<PipeError> sendError, TunnelPhase phase) {
  // The argument was evaluated before this call, so the send has already been tried. A failed one
  // leaves the stored snapshot as it was, and no transition is shown for it.
  if (sendError) return ErrorOf(*sendError);
  // No bracket is opened, so the push is posted at once unless a connect, pause or resume is
  // pending; then it waits until the last bracket closes.
  StoreLatestSnapshot(MakeTransitionSnapshot(CopyLatest(*snapshotDelivery_), phase));
  PublishLatestSnapshot(eventDelivery_, snapshotDelivery_, uiTaskPoster_);
  return std::nullopt;
}

std::optional<HostApiError> WindowsTunnelControlApi::Disconnect() {
  if (auto sendError = pipeBridge_->Disconnect()) return ErrorOf(*sendError);
  // The service stops only a tunnel that is up. From idle, a missing
  // permission or a block it only clears a pause and stays where it is,
  // without an event: "disconnecting" would then stand until someone reads
  // the service again, so the stored snapshot keeps the phase instead.
  const std::optional<TunnelSnapshot> latest = CopyLatest(*snapshotDelivery_);
  // Without a stored snapshot this is false, and the disconnecting phase is used.
  const bool nothingToStop = latest && (latest->phase() == TunnelPhase::kIdle ||
                                        latest->phase() == TunnelPhase::kPermissionRequired ||
                                        latest->phase() == TunnelPhase::kBlocked);
  TunnelSnapshot next =
      MakeTransitionSnapshot(latest, nothingToStop ? latest->phase() : TunnelPhase::kDisconnecting);
  // Mirrors the pause the service has cleared: a blocked tunnel stays blocked but loses its pause
  // end, which no event would otherwise remove.
  if (nothingToStop) next.set_pause_until_epoch_ms(nullptr);
  StoreLatestSnapshot(next);
  PublishLatestSnapshot(eventDelivery_, snapshotDelivery_, uiTaskPoster_);
  return std::nullopt;
}

std::optional<HostApiError> WindowsTunnelControlApi::Reconnect() {
  return SendAndStoreTransition(pipeBridge_->Reconnect(), TunnelPhase::kReconnecting);
}

ErrorOr<bool> WindowsTunnelControlApi::PrepareForFailover() {
  PipeBridge::PendingReply pending;
  if (auto error = SendAndStoreTransition(pipeBridge_->StartPrepareForFailover(pending),
                                          TunnelPhase::kDisconnecting)) {
    return *error;
  }
  // Blocks the calling thread until the wait ends. An error here does not undo the disconnecting
  // snapshot stored above.
  const PipeResponse r = pipeBridge_->AwaitReply(pending, pipeBridge_->options().requestWaitMs);
  if (r.error) return ErrorOf(*r.error);
  return true;
}

void WindowsTunnelControlApi::PrepareForFailoverAsync(BoolResult result) {
  PipeBridge::PendingReply pending;
  // The send stays on the calling thread, so it keeps its place before operations called later;
  // only the wait moves to the worker.
  if (auto error = SendAndStoreTransition(pipeBridge_->StartPrepareForFailover(pending),
                                          TunnelPhase::kDisconnecting)) {
    return result(*error);
  }
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  startWorker_([bridge = pipeBridge_, poster = uiTaskPoster_, events = eventDelivery_, pending,
                result = std::move(result)]() mutable {
    PipeResponse r = bridge->AwaitReply(pending, bridge->options().requestWaitMs);
    poster([events, r = std::move(r), result = std::move(result)] {
      if (!events->alive) return;
      if (r.error) return result(ErrorOf(*r.error));
      result(true);
    });
  });
}

// --- connect -----------------------------------------------------------------

void WindowsTunnelControlApi::Connect(const std::string& runtime_bundle_json, VoidResult result) {
  SnapshotState& state = *snapshotDelivery_;
  // Opened before the transition is stored: from here until the worker closes the bracket, pushes
  // are held and GetSnapshotAsync answers from the stored snapshot.
  const std::uint64_t generation = OpenBracket(state);
  const std::optional<TunnelSnapshot> latest = CopyLatest(state);
  TunnelPhase phase = TunnelPhase::kStartingHost;
  if (latest) {
    const auto index = static_cast<std::int32_t>(latest->phase());
    // Depends on the numeric order of TunnelPhase. Both ends count, so a connect during
    // kStartingHost is shown as kReconnecting; a phase outside the range, or no snapshot, gives
    // kStartingHost.
    if (index >= static_cast<std::int32_t>(TunnelPhase::kStartingHost) &&
        index <= static_cast<std::int32_t>(TunnelPhase::kReconnecting)) {
      phase = TunnelPhase::kReconnecting;
    }
  }
  StoreLatestSnapshot(MakeTransitionSnapshot(latest, phase));
  try {
    startWorker_([bridge = pipeBridge_, poster = uiTaskPoster_, events = eventDelivery_,
                  snapshots = snapshotDelivery_, generation, json = runtime_bundle_json] {
      const PipeResponse r = bridge->Connect(json);
      const TunnelSnapshot outcome = r.error ? MakeErrorSnapshot(r.error->code, r.error->message)
                                             : ParseSnapshotJson(r.result);
      CloseBracket(*snapshots, generation, outcome);
      PublishLatestSnapshot(events, snapshots, poster);
    });
  } catch (...) {
    // No worker: the bracket would stay open and stop every publication.
    CloseBracket(state, generation, std::nullopt);
    // Releases pushes held back by the bracket, such as the transition snapshot stored above. The
    // exception then goes on to the caller, and result is not called.
    PublishLatestSnapshot(eventDelivery_, snapshotDelivery_, uiTaskPoster_);
    throw;
  }
  // Says only that the worker was started. Whether the connect succeeded shows in the snapshot the
  // worker stores, which is an error snapshot when the pipe call fails.
  result(std::nullopt);
}

// --- pause and resume --------------------------------------------------------

void WindowsTunnelControlApi::RunPauseResumeRequest(
    std::function<PipeResponse(PipeBridge&)> request, VoidResult result) {
  // Checked before the bracket opens, so this early return leaves no pending count behind.
  if (!uiTaskPoster_) return result(HostApiError("pause_dispatch_unavailable", ""));
  const std::uint64_t generation = OpenBracket(*snapshotDelivery_);
  try {
    startWorker_([bridge = pipeBridge_, poster = uiTaskPoster_, events = eventDelivery_,
                  snapshots = snapshotDelivery_, generation, request = std::move(request),
                  result = std::move(result)]() mutable {
      const PipeResponse r = request(*bridge);
      std::optional<HostApiError> outcome;
      if (r.error) {
        outcome = ErrorOf(*r.error);
        // A failed request stores no snapshot: the last known one stays, and the error goes only
        // to the caller.
        CloseBracket(*snapshots, generation, std::nullopt);
      } else {
        CloseBracket(*snapshots, generation, ParseSnapshotJson(r.result));
      }
      PublishLatestSnapshot(events, snapshots, poster);
      // Posted after the snapshot push, so with a poster that keeps order the client has the new
      // snapshot before the answer to its request.
      poster([events, outcome = std::move(outcome), result = std::move(result)] {
        if (events->alive) result(outcome);
      });
    });
  } catch (...) {
    CloseBracket(*snapshotDelivery_, generation, std::nullopt);
    PublishLatestSnapshot(eventDelivery_, snapshotDelivery_, uiTaskPoster_);
    throw;
  }
}

void WindowsTunnelControlApi::Pause(std::int64_t duration_minutes, const std::string& reason_code,
                                    const std::string* host, VoidResult result) {
  // The pointer belongs to the caller and may be null. The worker can outlast this call, so it
  // gets its own copy, and an empty optional becomes a null pointer again.
  std::optional<std::string> hostCopy;
  if (host) hostCopy = *host;
  RunPauseResumeRequest(
      [duration_minutes, reason_code, hostCopy](PipeBridge& bridge) {
        return bridge.Pause(duration_minutes, reason_code, hostCopy ? &*hostCopy : nullptr);
      },
      std::move(result));
}

void WindowsTunnelControlApi::Resume(VoidResult result) {
  RunPauseResumeRequest([](PipeBridge& bridge) { return bridge.Resume(); }, std::move(result));
}

// --- snapshot reads ------------------------------------------------------------

void WindowsTunnelControlApi::GetSnapshotAsync(SnapshotResult result) {
  SnapshotState& state = *snapshotDelivery_;
  // A service read now could return the state from before the operation, so the stored snapshot
  // answers at once. The error arises when, say, a pause comes first and nothing has been stored
  // yet.
  if (state.pendingOperations.load() != 0) {
    auto latest = CopyLatest(state);
    if (latest) return result(std::move(*latest));
    return result(HostApiError("snapshot_unavailable",
                               "The active tunnel operation has not published a snapshot"));
  }
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  std::uint64_t generation = 0, version = 0;
  {
    // Joining and starting a read are decided under one lock: three calls in a row leave three
    // waiting replies but start a single pipe request.
    std::lock_guard lock(state.mutex);
    state.waitingReplies.push_back(std::move(result));
    if (state.readInFlight) return;
    state.readInFlight = true;
    // Marks the state the read starts from. If that is version 7 and a pipe event stores version 8
    // before the reply is handled, the reply is discarded and the callers get version 8.
    generation = state.operationGeneration.load();
    version = state.snapshotVersion.load();
  }
  try {
    startWorker_([bridge = pipeBridge_, poster = uiTaskPoster_, events = eventDelivery_,
                  snapshots = snapshotDelivery_, generation, version] {
      PipeResponse r = bridge->GetSnapshot();
      poster([events, snapshots, generation, version, r = std::move(r)] {
        std::vector<SnapshotResult> callbacks;
        std::optional<ErrorOr<TunnelSnapshot>> answer;
        {
          std::lock_guard lock(snapshots->mutex);
          // Cleared under the same lock that takes the callbacks, so a later call starts a new
          // read instead of waiting for an answer already given.
          snapshots->readInFlight = false;
          callbacks.swap(snapshots->waitingReplies);
          if (!events->alive) return;
          if (snapshots->operationGeneration.load() == generation &&
              snapshots->snapshotVersion.load() == version) {
            if (r.error) {
              answer.emplace(ErrorOf(*r.error));
            } else {
              TunnelSnapshot s = ParseSnapshotJson(r.result);
              snapshots->latestSnapshot = s;
              // Makes a push still queued for an older version drop itself. The waiting callers
              // get this snapshot as their reply, not as a push.
              ++snapshots->snapshotVersion;
              answer.emplace(std::move(s));
            }
          } else if (snapshots->latestSnapshot) {
            answer.emplace(*snapshots->latestSnapshot);
          } else {
            answer.emplace(HostApiError("snapshot_superseded",
                                        "A newer tunnel operation superseded the snapshot read"));
          }
        }
        // Runs after the mutex is released, since a callback that calls GetSnapshotAsync again
        // would lock the same mutex.
        for (auto& callback : callbacks) callback(*answer);
      });
    });
  } catch (const std::exception& e) {
    // No worker: end the read so later reads are not left waiting on it,
    // and answer everyone who joined it with the thread error.
    std::vector<SnapshotResult> callbacks;
    {
      std::lock_guard lock(state.mutex);
      state.readInFlight = false;
      callbacks.swap(state.waitingReplies);
    }
    for (auto& callback : callbacks) callback(HostApiError(e.what(), "Error"));
  }
}

// --- plain background calls ----------------------------------------------------

void WindowsTunnelControlApi::StartPlainCall(std::function<PipeResponse(PipeBridge&)> call,
                                             std::function<void(const PipeResponse&)> answer) {
  // Opens no bracket and stores no snapshot, so pushes go on during the call. A failed thread
  // start throws through to the caller.
  startWorker_([bridge = pipeBridge_, poster = uiTaskPoster_, events = eventDelivery_,
                call = std::move(call), answer = std::move(answer)]() mutable {
    PipeResponse r = call(*bridge);
    // The answer is dropped without a poster, which is why the callers test uiTaskPoster_ first
    // and reply with an error.
    if (!poster) return;
    poster([events, r = std::move(r), answer = std::move(answer)] {
      if (events->alive) answer(r);
    });
  });
}

void WindowsTunnelControlApi::GetPhysicalNetwork(
    std::function<void(ErrorOr<std::string> reply)> result) {
  // The window always gives a poster; without one no answer could come back.
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  StartPlainCall([](PipeBridge& b) { return b.GetPhysicalNetwork(); },
                 [result = std::move(result)](const PipeResponse& r) {
                   // The pipe's own code is not passed on here.
                   if (r.error) return result(HostApiError("network_identity_unavailable", ""));
                   result(r.result);
                 });
}

void WindowsTunnelControlApi::ForgetResumableRuntimeProfileAsync(VoidResult result) {
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  StartPlainCall([](PipeBridge& b) { return b.ForgetResumableRuntimeProfile(); },
                 [result = std::move(result)](const PipeResponse& r) { result(VoidOutcome(r)); });
}

void WindowsTunnelControlApi::GetOrCreateAwgClientPublicKeyAsync(TextResult result) {
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  StartPlainCall([](PipeBridge& b) { return b.GetOrCreateAwgClientPublicKey(); },
                 [result = std::move(result)](const PipeResponse& r) { result(AwgKeyOutcome(r)); });
}

void WindowsTunnelControlApi::SetKillSwitchEnabledAsync(bool enabled, VoidResult result) {
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  StartPlainCall([enabled](PipeBridge& b) { return b.SetKillSwitch(enabled); },
                 [result = std::move(result)](const PipeResponse& r) { result(VoidOutcome(r)); });
}

void WindowsTunnelControlApi::ExportDiagnosticsAsync(TextResult result) {
  if (!uiTaskPoster_) return result(HostApiError("rpc_dispatch_unavailable", ""));
  StartPlainCall([](PipeBridge& b) { return b.ExportDiagnostics(); },
                 [result = std::move(result)](const PipeResponse& r) { result(TextOutcome(r)); });
}

// Slot forms: the same pipe calls on the calling thread.
std::optional<HostApiError> WindowsTunnelControlApi::ForgetResumableRuntimeProfile() {
  return VoidOutcome(pipeBridge_->ForgetResumableRuntimeProfile());
}
ErrorOr<std::string> WindowsTunnelControlApi::GetOrCreateAwgClientPublicKey() {
  // Blocks for the pipe call, then applies the same key check as the asynchronous form, so both
  // reject the same replies.
  return AwgKeyOutcome(pipeBridge_->GetOrCreateAwgClientPublicKey());
}
std::optional<HostApiError> WindowsTunnelControlApi::SetKillSwitchEnabled(bool enabled) {
  return VoidOutcome(pipeBridge_->SetKillSwitch(enabled));
}
ErrorOr<std::string> WindowsTunnelControlApi::ExportDiagnostics() {
  return TextOutcome(pipeBridge_->ExportDiagnostics());
}

// --- channel handlers ------------------------------------------------------------

void RegisterAsyncTunnelHandlers(host_api::BinaryMessenger* messenger, WindowsTunnelControlApi* api,
                                 const std::string& suffix) {
  using host_api::AsyncHandler;
  using host_api::EncodableValue;
  using host_api::ReplyFunction;
  using host_api::WrapResult;
  const auto& codec = host_api::TunnelHostApiCodec();
  auto bind = [&](std::string_view method, host_api::BinaryMessenger::Handler handler) {
    // With a null api the handlers below are still built, but an empty one is bound in their
    // place, so the null pointer is never used.
    host_api::BindChannel(*messenger,
                          tunnel_api::hostApiChannelUtf8("TunnelControlApi", method, suffix),
                          api ? std::move(handler) : host_api::BinaryMessenger::Handler{});
  };
  // Keeps a raw api pointer, so the binding must be removed before the api is destroyed. The reply
  // function is copied because the answer can come after the handler returns.
  bind("getSnapshot", AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->GetSnapshotAsync([reply](ErrorOr<TunnelSnapshot> r) { reply(WrapResult(r)); });
       }));
  bind("forgetResumableRuntimeProfile",
       AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->ForgetResumableRuntimeProfileAsync(
             [reply](std::optional<HostApiError> e) { reply(WrapResult(e)); });
       }));
  bind("getOrCreateAwgClientPublicKey",
       AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->GetOrCreateAwgClientPublicKeyAsync(
             [reply](ErrorOr<std::string> r) { reply(WrapResult(r)); });
       }));
  bind("setKillSwitchEnabled",
       AsyncHandler(codec, [api](const EncodableValue& message, ReplyFunction reply) {
         const auto& args = host_api::ArgumentList(message);
         const EncodableValue& enabled = host_api::ArgumentAt(args, 0);
         // Tested before BoolOf, so a null argument gets an error reply and no pipe call is made.
         if (enabled.isNull())
           return reply(host_api::MakeErrorReply("enabled_arg unexpectedly null."));
         api->SetKillSwitchEnabledAsync(
             host_api::BoolOf(enabled),
             [reply](std::optional<HostApiError> e) { reply(WrapResult(e)); });
       }));
  bind("exportDiagnostics", AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->ExportDiagnosticsAsync([reply](ErrorOr<std::string> r) { reply(WrapResult(r)); });
       }));
  bind("prepareForFailover", AsyncHandler(codec, [api](const EncodableValue&, ReplyFunction reply) {
         api->PrepareForFailoverAsync([reply](ErrorOr<bool> r) { reply(WrapResult(r)); });
       }));
}

}  // namespace qm::host
