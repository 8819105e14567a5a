/*
 * Drives WindowsTunnelControlApi against a scripted service, with the test thread in the part of
 * the UI thread. Workers send the slow requests, and their results come back as tasks on UiQueue,
 * so a test has to run the queue before it looks at callbacks or at what RecordingMessenger
 * received. Snapshots are stored in a shared delivery state apart from being pushed, and a pending
 * connect or pause holds the pushes back. Tests create such overlaps by holding a scripted reply
 * behind a named gate and waiting for request frames, not by sleeping. At the end the queue closes
 * before the API is destroyed.
 */
#include "client/host/tunnel/windows_tunnel_control_api.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "client/host/pipe/testing/fake_tunnel_service.hpp"
#include "client/host/pipe/testing/temp_root.hpp"
#include "client/host/tunnel/snapshot_mapping.hpp"
#include "client/tunnel_api/channels.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using host_api::EncodableList;
using host_api::EncodableValue;
using testing::FakeStep;
using testing::FakeTunnelService;
using testing::TempRoot;

// The UI thread's task queue as the tests drive it: the test thread runs the
// tasks, and the queue can be closed so later tasks are dropped. Detached
// workers may post after a test has ended, so the poster holds a share of
// the queue's state, as the main window's does.
class UiQueue {
 public:
  // The returned function may be called from any thread and after this object is gone, because it
  // captures the shared state and not `this`.
  UiTaskPoster poster() {
    return [state = state_](std::function<void()> task) {
      // The closed check and the push happen under one lock, so no task can slip in once Close has
      // returned.
      std::lock_guard lock(state->mu);
      if (state->closed) return;
      state->tasks.push_back(std::move(task));
      state->cv.notify_all();
    };
  }
  ~UiQueue() { Close(); }
  void Close() {
    // Declared before the lock, so it is destroyed after the lock is released. Destroying a task
    // destroys what it captured, and if that reached back into this queue under the lock it would
    // deadlock.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->tasks);
  }
  // Runs tasks until `done` holds; false when nothing happens for long
  // (a safety net against a hang, not a timing check).
  bool RunUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // The condition is tested before each task, so the loop stops as soon as it holds and may
      // leave later tasks queued. Tests that want to see an unwanted extra push call RunPending
      // afterwards.
      if (done()) return true;
      std::function<void()> task;
      {
        std::unique_lock lock(state_->mu);
        // The short wait is there because a condition can turn true without a task being posted,
        // for instance when a worker lowers the pending count. The loop therefore looks again at
        // least about every 5 ms.
        state_->cv.wait_for(lock, std::chrono::milliseconds(5),
                            [&] { return !state_->tasks.empty(); });
        if (!state_->tasks.empty()) {
          task = std::move(state_->tasks.front());
          state_->tasks.pop_front();
        }
      }
      // The task runs with the lock released, since it may post another task. The condition is
      // also evaluated unlocked, as Idle() takes the same mutex through Size().
      if (task) task();
      if (std::chrono::steady_clock::now() > limit) return false;
    }
  }
  // Also runs tasks that these tasks post, but does not wait for workers: an empty queue ends it
  // at once.
  void RunPending() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(state_->mu);
        if (state_->tasks.empty()) return;
        task = std::move(state_->tasks.front());
        state_->tasks.pop_front();
      }
      task();
    }
  }
  std::size_t Size() {
    std::lock_guard lock(state_->mu);
    return state_->tasks.size();
  }
  // Waits for `n` tasks to stand in the queue without running them, which lets a test build up a
  // backlog and then act before it is worked off.
  bool WaitForTasks(std::size_t n) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, std::chrono::seconds(30),
                               [&] { return state_->tasks.size() >= n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records the snapshots sent to the client module and keeps the channel
// handlers so tests can call them with encoded messages.
class RecordingMessenger : public host_api::BinaryMessenger {
 public:
  void send(const QString& channel, QByteArray message, Reply) override {
    // Decoding the encoded bytes tests the message as the client module would get it. The snapshot
    // is the first item of the argument list, and `at` throws if the list is empty.
    const EncodableValue v = host_api::TunnelHostApiCodec().decode(message);
    sent.emplace_back(channel.toStdString(),
                      host_api::CustomOf<TunnelSnapshot>(host_api::ListOf(v).at(0)));
  }
  void setMessageHandler(const QString& channel, Handler handler) override {
    // An empty handler means removal. Registering with a null API relies on this to clear its
    // channels.
    if (handler) {
      handlers[channel.toStdString()] = std::move(handler);
    } else {
      handlers.erase(channel.toStdString());
    }
  }
  // Plays the client module: encodes a call, gives it to the registered handler and runs the UI
  // queue until the reply arrives. It cannot be used while the reply is held behind a gate that
  // the test has yet to open.
  EncodableValue Call(const std::string& method, const EncodableValue& message, UiQueue& ui) {
    std::optional<QByteArray> reply;
    handlers.at(tunnel_api::hostApiChannelUtf8("TunnelControlApi", method, ""))(
        host_api::TunnelHostApiCodec().encode(message), [&](QByteArray r) { reply = r; });
    EXPECT_TRUE(ui.RunUntil([&] { return reply.has_value(); }));
    // Without a reply the result is a null value, so the caller's comparison fails instead of an
    // empty optional being dereferenced.
    return reply ? host_api::TunnelHostApiCodec().decode(*reply) : EncodableValue();
  }
  // There is no lock here, so sends have to happen on the test thread, as they do when queued
  // tasks make them.
  std::vector<std::pair<std::string, TunnelSnapshot>> sent;
  std::map<std::string, Handler> handlers;
};

// Writes no spaces after colons, because the snapshot parser does not read a phase that follows a
// space. The server id serves as a tag: tests give the event, the reply and the pause different
// ones to tell which of them was published.
std::string Snapshot(const std::string& phase, const std::string& server = "") {
  std::string s = "{\"phase\":\"" + phase + "\"";
  if (!server.empty()) s += ",\"server_id\":\"" + server + "\"";
  return s + ",\"bytes_up\":0,\"bytes_down\":0,\"kill_switch_armed\":false}";
}

std::string ServerOf(const TunnelSnapshot& s) {
  return s.server_id() ? *s.server_id() : "";
}

// A step the service answers only once `gate` opens.
FakeStep HeldStep(std::string gate, std::string result = "{}") {
  // The gate is a name the test later passes to Open. Steps held on "never" have no such call, so
  // their reply stays out for the whole test.
  FakeStep step;
  step.hold = std::move(gate);
  step.result = std::move(result);
  return step;
}

// Options for a service that is not running: its pipe was never made.
PipeBridgeOptions StoppedServiceOptions(const fs::path& root) {
  PipeBridgeOptions options;
  // The "none" directory is not created here, so opening the connection fails and the API reports
  // service_unavailable.
  options.socketPath = root / "none" / "quellmark.tunnel.v1";
  options.simulationDirectory = root / "sim";
  return options;
}

// One table case's own service, UI queue and API, so cases share nothing.
// The queue closes before the API goes.
struct CaseRig {
  // A destructor body runs before the members are destroyed, which is what puts the closing of the
  // queue first.
  ~CaseRig() { ui.Close(); }
  TempRoot root;
  FakeTunnelService service{root.path()};
  UiQueue ui;
  RecordingMessenger messenger;
  // Declared last and so destroyed first, while the queue, service and messenger still exist. It
  // is also built from the queue and the service, so they have to come earlier.
  WindowsTunnelControlApi api{ui.poster(), service.BridgeOptions()};
};

class TunnelControlApiTest : public ::testing::Test {
 protected:
  // The service is a local of each test, as its script differs, and its options are passed in
  // here. A starter is passed only to make the start of a worker fail.
  void MakeApi(PipeBridgeOptions options, WorkerStarter starter = {}) {
    api_ = std::make_unique<WindowsTunnelControlApi>(ui_.poster(), std::move(options),
                                                     std::move(starter));
    // Pushed snapshots and the registered call handlers share one messenger, so a test sees both
    // directions in one place.
    api_->SetTunnelEventApi(std::make_unique<host_api::TunnelEventApi>(&messenger_));
    RegisterAsyncTunnelHandlers(&messenger_, api_.get(), "");
  }
  void TearDown() override {
    // SilenceAfterDestruction has already destroyed the API by itself.
    if (api_) {
      // The order matters: close the queue so that late results are dropped, take away the
      // handlers that refer to the API, then destroy it. The service, a local of the test body, is
      // already gone by now.
      ui_.Close();
      RegisterAsyncTunnelHandlers(&messenger_, nullptr, "");
      api_.reset();
    }
  }
  // A pending count of zero is not enough, because a finished worker's result may still be waiting
  // in the queue.
  bool Idle() { return api_->snapshotDelivery()->pendingOperations.load() == 0 && ui_.Size() == 0; }

  TempRoot root_;
  UiQueue ui_;
  RecordingMessenger messenger_;
  std::unique_ptr<WindowsTunnelControlApi> api_;
};

TEST_F(TunnelControlApiTest, TwoQuickEventsPushOnlyTheSecond) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  // Events can arrive only over an open connection, and this call opens it. Its own push is waited
  // for and cleared so that the count below starts from zero.
  ASSERT_EQ(api_->Disconnect(), std::nullopt);  // opens the pipe
  ASSERT_TRUE(ui_.RunUntil([&] { return messenger_.sent.size() == 1; }));
  messenger_.sent.clear();
  service.SendRaw(
      FakeTunnelService::Frame(R"({"type":"snapshot","payload":)" + Snapshot("handshaking") + "}") +
      FakeTunnelService::Frame(R"({"type":"snapshot","payload":)" + Snapshot("connected") + "}"));
  ASSERT_TRUE(ui_.WaitForTasks(2));
  // Both tasks are queued before either runs, so by now the newer snapshot has replaced the older
  // one. One task sends and the other finds nothing left to send.
  ui_.RunPending();
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(messenger_.sent[0].second.phase(), TunnelPhase::kConnected);
  EXPECT_EQ(messenger_.sent[0].first,
            tunnel_api::hostApiChannelUtf8("TunnelEventApi", "onSnapshot", ""));
}

TEST_F(TunnelControlApiTest, ConnectAThenBPushesOnlyBAfterBoth) {
  FakeTunnelService service(root_.path());
  FakeStep a = HeldStep("a", Snapshot("connected", "A"));
  // This event carries its own server id, "event", so publishing it would be told apart from
  // publishing either reply.
  a.eventsBeforeReply = {Snapshot("handshaking", "event")};
  service.Script("connect", a);
  FakeStep b;
  b.result = Snapshot("connected", "B");
  service.Script("connect", b);
  MakeApi(service.BridgeOptions());
  int answered = 0;
  // The callback receives an optional error, so `!e` adds 1 for each success.
  api_->Connect("{\"bundle\":\"A\"}", [&](auto e) { answered += !e; });
  // A's request is on the wire before B is started.
  ASSERT_TRUE(service.WaitForFrames(2));
  // B starts while A's reply is still held, which makes A the older operation even though its
  // reply comes in later.
  api_->Connect("{\"bundle\":\"B\"}", [&](auto e) { answered += !e; });
  EXPECT_EQ(answered, 2) << "connect answers at once";
  ui_.RunPending();
  // Both operations may have stored snapshots by now, but A is still pending and that alone blocks
  // the push.
  EXPECT_TRUE(messenger_.sent.empty());
  service.Open("a");
  ASSERT_TRUE(ui_.RunUntil([&] { return Idle() && !messenger_.sent.empty(); }));
  // Gives a second, unwanted push the chance to show before the count is checked.
  ui_.RunPending();
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(ServerOf(messenger_.sent[0].second), "B");
}

TEST_F(TunnelControlApiTest, ConnectThenPauseKeepsOnlyThePausesOutcome) {
  FakeTunnelService service(root_.path());
  // The connect would report server "C". Its reply is released after the pause has begun, so it
  // has to lose to the pause's result.
  service.Script("connect", HeldStep("connect", Snapshot("connected", "C")));
  FakeStep pause;
  pause.result = Snapshot("connected", "paused");
  service.Script("connection.pause", pause);
  MakeApi(service.BridgeOptions());
  api_->Connect("{}", [](auto) {});
  ASSERT_TRUE(service.WaitForFrames(2));
  // The outer optional tells whether the callback ran; the inner one is the error it got, empty on
  // success. The same pair is used for the other calls that answer with an optional error.
  std::optional<std::optional<HostApiError>> paused;
  api_->Pause(15, "manual", nullptr, [&](auto e) { paused = e; });
  service.Open("connect");
  // Either worker may end last; the last one publishes.
  ASSERT_TRUE(
      ui_.RunUntil([&] { return paused.has_value() && Idle() && !messenger_.sent.empty(); }));
  EXPECT_EQ(*paused, std::nullopt);
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(ServerOf(messenger_.sent[0].second), "paused");
}

TEST_F(TunnelControlApiTest, ConnectThenDisconnectPublishesTheConnectsReply) {
  FakeTunnelService service(root_.path());
  service.Script("connect", HeldStep("connect", Snapshot("connected", "C")));
  MakeApi(service.BridgeOptions());
  api_->Connect("{}", [](auto) {});
  ASSERT_TRUE(service.WaitForFrames(2));
  EXPECT_EQ(api_->Disconnect(), std::nullopt);
  // Disconnect stores its expected phase before it returns, but the pending connect keeps that
  // from being pushed.
  EXPECT_EQ(api_->snapshotDelivery()->latestSnapshot->phase(), TunnelPhase::kDisconnecting);
  ui_.RunPending();
  EXPECT_TRUE(messenger_.sent.empty());
  service.Open("connect");
  ASSERT_TRUE(ui_.RunUntil([&] { return Idle() && !messenger_.sent.empty(); }));
  ASSERT_EQ(messenger_.sent.size(), 1u);
  // The connect's reply is stored later than the disconnecting snapshot and replaces it.
  // Disconnect therefore does not outdate a running connect in the way that a pause or a second
  // connect does.
  EXPECT_EQ(messenger_.sent[0].second.phase(), TunnelPhase::kConnected);
}

// The service stops only a tunnel that is up; from any other phase it clears
// a pause, stays where it is and sends no event. The snapshot stored for a
// disconnect follows it, so nothing stands at "disconnecting" waiting for an
// event that never comes (a sign-out's disconnect while idle did).
TEST_F(TunnelControlApiTest, DisconnectStoresThePhaseTheServiceWillReach) {
  // An error phase counts as up and gives disconnecting, while idle, permission_required and
  // blocked stay as they are.
  const struct {
    const char* latest;
    TunnelPhase expected;
  } cases[] = {
      {R"({"phase":"connected","server_id":"S","pause_until_epoch_ms":null})",
       TunnelPhase::kDisconnecting},
      {R"({"phase":"error"})", TunnelPhase::kDisconnecting},
      {R"({"phase":"idle"})", TunnelPhase::kIdle},
      {R"({"phase":"idle","pause_until_epoch_ms":4102444800000})", TunnelPhase::kIdle},
      {R"({"phase":"permission_required"})", TunnelPhase::kPermissionRequired},
      {R"({"phase":"blocked"})", TunnelPhase::kBlocked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    CaseRig rig;
    rig.api.SetTunnelEventApi(std::make_unique<host_api::TunnelEventApi>(&rig.messenger));
    // Stored directly, so a row can start from any phase without the service having to reach it.
    rig.api.StoreLatestSnapshot(ParseSnapshotJson(c.latest));
    ASSERT_EQ(rig.api.Disconnect(), std::nullopt);
    ASSERT_TRUE(rig.service.WaitForFrames(2));  // the handshake, then the disconnect
    ASSERT_TRUE(rig.ui.RunUntil([&] { return !rig.messenger.sent.empty(); }));
    const TunnelSnapshot& shown = rig.messenger.sent.back().second;
    EXPECT_EQ(shown.phase(), c.expected);
    // The pause deadline must go in every row, also where the phase does not change.
    // MakeTransitionSnapshot keeps the deadline, so the clearing is a step of its own.
    EXPECT_FALSE(shown.pause_until_epoch_ms());
  }
}

// A hand-off whose request would pass the frame limit (a big inlined
// routing asset) is not written; the connect ends as an error snapshot.
TEST_F(TunnelControlApiTest, HandOffOverTheFrameLimitFailsTheConnect) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  // The content alone fills the frame limit, so any wrapping pushes the request over it.
  const std::string handoff =
      R"({"routing_asset":{"content_base64":")" + std::string(kMaxPipeFrameBytes, 'A') + "\"}}";
  api_->Connect(handoff, [](auto) {});
  ASSERT_TRUE(ui_.RunUntil([&] { return Idle() && !messenger_.sent.empty(); }));
  const TunnelSnapshot& s = messenger_.sent.back().second;
  // The connect's callback is not checked here: the failure arrives through the pushed snapshot.
  EXPECT_EQ(s.phase(), TunnelPhase::kError);
  EXPECT_EQ(*s.last_error_code(), "pipe_write_failed");
  EXPECT_EQ(*s.last_error_message(), "failed to write request to named pipe");
  // The handshake shows that the connection did open; the connect itself did not reach the
  // service.
  EXPECT_EQ(service.Methods(), std::vector<std::string>{"handshake"});
}

// With no session under way (nothing stored, error, idle or disconnecting) a connect shows
// starting_host. From connected, degraded or starting_host it shows reconnecting.
TEST_F(TunnelControlApiTest, ConnectStoresAnOptimisticSnapshotByTheLatestPhase) {
  const struct {
    std::optional<TunnelPhase> latest;
    TunnelPhase want;
  } cases[] = {
      {std::nullopt, TunnelPhase::kStartingHost},
      {TunnelPhase::kConnected, TunnelPhase::kReconnecting},
      {TunnelPhase::kDegraded, TunnelPhase::kReconnecting},
      {TunnelPhase::kStartingHost, TunnelPhase::kReconnecting},
      {TunnelPhase::kError, TunnelPhase::kStartingHost},
      {TunnelPhase::kIdle, TunnelPhase::kStartingHost},
      {TunnelPhase::kDisconnecting, TunnelPhase::kStartingHost},
  };
  for (const auto& c : cases) {
    CaseRig rig;
    // The reply is held so that the service's result cannot replace the snapshot this test wants
    // to read.
    rig.service.Script("connect", HeldStep("never"));
    // The byte counts 5 and 6 are there to be wiped; bytes up must read 0 below.
    if (c.latest) rig.api.StoreLatestSnapshot(TunnelSnapshot(*c.latest, 5, 6, false, false, false));
    rig.api.Connect("{}", [](auto) {});
    std::optional<ErrorOr<TunnelSnapshot>> read;
    rig.api.GetSnapshotAsync([&](auto r) { read = r; });
    // Nothing has run the queue since the call, so the answer must have come from the stored
    // snapshot before the call returned.
    ASSERT_TRUE(read && !read->has_error());
    EXPECT_EQ(read->value().phase(), c.want);
    EXPECT_EQ(read->value().bytes_up(), 0);
  }
}

TEST_F(TunnelControlApiTest, ThreeSnapshotCallsShareOneRead) {
  FakeTunnelService service(root_.path());
  // Holding the one read keeps it in flight while the second and third calls arrive and join it.
  service.Script("get_snapshot", HeldStep("read", Snapshot("connected", "R")));
  MakeApi(service.BridgeOptions());
  std::vector<std::pair<int, std::string>> answers;
  for (int i = 0; i < 3; ++i) {
    api_->GetSnapshotAsync([&, i](ErrorOr<TunnelSnapshot> r) {
      answers.emplace_back(i, r.has_error() ? r.error().code() : ServerOf(r.value()));
    });
  }
  ASSERT_TRUE(service.WaitForFrames(2));
  service.Open("read");
  ASSERT_TRUE(ui_.RunUntil([&] { return answers.size() == 3; }));
  // Waiters are answered in the order they called, all with the same result.
  EXPECT_EQ(answers, (std::vector<std::pair<int, std::string>>{{0, "R"}, {1, "R"}, {2, "R"}}));
  // Two requests for three calls: a second get_snapshot here would mean that the calls did not
  // share.
  EXPECT_EQ(service.Methods(), (std::vector<std::string>{"handshake", "get_snapshot"}));
  // The result of the read also becomes the latest stored snapshot.
  EXPECT_EQ(ServerOf(*api_->snapshotDelivery()->latestSnapshot), "R");
  ui_.RunPending();
  EXPECT_TRUE(messenger_.sent.empty()) << "a read is stored, not published";
}

TEST_F(TunnelControlApiTest, AFailedCurrentReadAnswersEveryWaiterWithThePipesError) {
  MakeApi(StoppedServiceOptions(root_.path()));
  std::vector<std::string> codes;
  for (int i = 0; i < 2; ++i) {
    api_->GetSnapshotAsync([&](ErrorOr<TunnelSnapshot> r) {
      codes.push_back(r.has_error() ? r.error().code() : "value");
    });
  }
  ASSERT_TRUE(ui_.RunUntil([&] { return codes.size() == 2; }));
  // The second caller gets the error too, whether it joined the first read or began its own after
  // a quick failure.
  EXPECT_EQ(codes, (std::vector<std::string>{"service_unavailable", "service_unavailable"}));
  // A failed read reports to its callers and leaves the store empty, instead of storing an error
  // snapshot as a failed connect does.
  EXPECT_FALSE(api_->snapshotDelivery()->latestSnapshot);
  // If this stayed set, later calls would wait for a read that has already ended.
  EXPECT_FALSE(api_->snapshotDelivery()->readInFlight);
}

TEST_F(TunnelControlApiTest, StaleReadWithNothingStoredIsSuperseded) {
  FakeTunnelService service(root_.path());
  // The held reply is an empty object, which would parse as an error record. It must not be
  // stored, as the last check confirms.
  service.Script("get_snapshot", HeldStep("read"));
  FakeStep pause;
  pause.error = PipeError{"pause_no_active_session", "pause_no_active_session"};
  service.Script("connection.pause", pause);
  MakeApi(service.BridgeOptions());
  std::optional<ErrorOr<TunnelSnapshot>> answer;
  std::optional<std::optional<HostApiError>> paused;
  api_->GetSnapshotAsync([&](auto r) { answer = r; });
  ASSERT_TRUE(service.WaitForFrames(2));
  // Starting the pause makes the read already on the wire stale, even though the pause itself will
  // fail.
  api_->Pause(15, "manual", nullptr, [&](auto e) { paused = e; });
  service.Open("read");
  ASSERT_TRUE(ui_.RunUntil([&] { return answer && paused; }));
  ASSERT_TRUE(answer->has_error());
  // A stale read may answer with a stored snapshot if there is one. Here the failed pause stored
  // none, so the caller gets an error that tells it the read was overtaken.
  EXPECT_EQ(answer->error().code(), "snapshot_superseded");
  EXPECT_EQ(answer->error().message(), "A newer tunnel operation superseded the snapshot read");
  ASSERT_TRUE(*paused);
  EXPECT_EQ((*paused)->code(), "pause_no_active_session");
  EXPECT_EQ((*paused)->message(), "pause_no_active_session");
  EXPECT_FALSE(api_->snapshotDelivery()->latestSnapshot);
}

TEST_F(TunnelControlApiTest, AFailedPauseStillClosesItsBracket) {
  FakeTunnelService service(root_.path());
  FakeStep pause;
  // The event comes in while the pause is pending, so it is stored and its push is held back.
  pause.eventsBeforeReply = {Snapshot("connected", "event")};
  pause.error = PipeError{"pause_no_active_session", "pause_no_active_session"};
  service.Script("connection.pause", pause);
  MakeApi(service.BridgeOptions());
  std::optional<std::optional<HostApiError>> paused;
  api_->Pause(15, "manual", nullptr, [&](auto e) { paused = e; });
  // Waits for both the answer and the end of the operation, as the callback alone does not show
  // that the pending count is back to zero.
  ASSERT_TRUE(ui_.RunUntil([&] { return paused.has_value() && Idle(); }));
  ASSERT_TRUE(*paused);
  EXPECT_EQ((*paused)->code(), "pause_no_active_session");
  // The event stored while the pause was pending goes out once it ended.
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(ServerOf(messenger_.sent[0].second), "event");
}

TEST_F(TunnelControlApiTest, AnEventOvertakenByAFailedPauseIsStillPushed) {
  FakeTunnelService service(root_.path());
  FakeStep pause;
  pause.error = PipeError{"pause_no_active_session", "pause_no_active_session"};
  service.Script("connection.pause", pause);
  MakeApi(service.BridgeOptions());
  ASSERT_EQ(api_->Disconnect(), std::nullopt);  // opens the pipe
  ASSERT_TRUE(ui_.RunUntil([&] { return messenger_.sent.size() == 1; }));
  messenger_.sent.clear();
  service.SendRaw(FakeTunnelService::Frame(R"({"type":"snapshot","payload":)" +
                                           Snapshot("connected", "event") + "}"));
  // The event's push is queued; the pause starts before it runs and drops it.
  ASSERT_TRUE(ui_.WaitForTasks(1));
  std::optional<std::optional<HostApiError>> paused;
  api_->Pause(15, "manual", nullptr, [&](auto e) { paused = e; });
  ASSERT_TRUE(ui_.RunUntil([&] { return paused.has_value() && Idle(); }));
  ASSERT_TRUE(*paused);
  // Exactly one push: the event's own task gave way to the pause, and the end of the pause sent
  // the stored snapshot in its place. Without that second chance the client would miss the event.
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(ServerOf(messenger_.sent[0].second), "event");
}

TEST_F(TunnelControlApiTest, SnapshotWhilePauseIsPendingWithNothingStored) {
  FakeTunnelService service(root_.path());
  service.Script("connection.pause", HeldStep("never"));
  MakeApi(service.BridgeOptions());
  api_->Pause(15, "manual", nullptr, [](auto) {});
  std::optional<ErrorOr<TunnelSnapshot>> answer;
  api_->GetSnapshotAsync([&](auto r) { answer = r; });
  // Answered inside the call, with no task run. While an operation is pending no read is started,
  // so an empty store leaves nothing but an error to return.
  ASSERT_TRUE(answer && answer->has_error());
  // This code differs from snapshot_superseded, which is for a read that had begun and was then
  // overtaken.
  EXPECT_EQ(answer->error().code(), "snapshot_unavailable");
  EXPECT_EQ(answer->error().message(), "The active tunnel operation has not published a snapshot");
}

TEST_F(TunnelControlApiTest, AwgKeyIsCheckedByLength) {
  // One key of the accepted length serves all rows: substr(1) drops a character to give 43, and
  // adding a "k" gives 45.
  const std::string k44(44, 'k');
  const struct {
    const char* name;
    // A number in place of the string counts as a missing key, and both fail in the same way as a
    // wrong length.
    std::string result;
    std::optional<PipeError> pipeError;
    std::optional<std::string> want;
    std::string wantCode;
  } cases[] = {
      {"44", R"({"public_key":")" + k44 + "\"}", std::nullopt, k44, ""},
      {"43", R"({"public_key":")" + k44.substr(1) + "\"}", std::nullopt, std::nullopt,
       "awg_device_key_failed"},
      {"45", R"({"public_key":")" + k44 + "k\"}", std::nullopt, std::nullopt,
       "awg_device_key_failed"},
      {"number", R"({"public_key":5})", std::nullopt, std::nullopt, "awg_device_key_failed"},
      {"missing", R"({})", std::nullopt, std::nullopt, "awg_device_key_failed"},
      {"pipe error", "{}", PipeError{"awg_device_key_failed", "awg_device_key_failed"},
       std::nullopt, "awg_device_key_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseRig rig;
    FakeStep step;
    step.result = c.result;
    step.error = c.pipeError;
    rig.service.Script("get_or_create_awg_client_public_key", step);
    std::optional<ErrorOr<std::string>> answer;
    rig.api.GetOrCreateAwgClientPublicKeyAsync([&](auto r) { answer = r; });
    ASSERT_TRUE(rig.ui.RunUntil([&] { return answer.has_value(); }));
    if (c.want) {
      ASSERT_FALSE(answer->has_error());
      EXPECT_EQ(answer->value(), *c.want);
    } else {
      ASSERT_TRUE(answer->has_error());
      EXPECT_EQ(answer->error().code(), c.wantCode);
      // The fixed message belongs to replies that the API itself rejects. In the pipe-error row
      // the error came from the service, so its message is not held to this text.
      if (!c.pipeError) {
        EXPECT_EQ(answer->error().message(), "Invalid AWG device public key response");
      }
    }
  }
}

TEST_F(TunnelControlApiTest, PhysicalNetworkWithTheServiceStopped) {
  MakeApi(StoppedServiceOptions(root_.path()));
  std::optional<ErrorOr<std::string>> answer;
  api_->GetPhysicalNetwork([&](auto r) { answer = r; });
  ASSERT_TRUE(ui_.RunUntil([&] { return answer.has_value(); }));
  ASSERT_TRUE(answer->has_error());
  // The network call replaces the pipe's service_unavailable with a code of its own and an empty
  // message, unlike the disconnect that follows.
  EXPECT_EQ(answer->error().code(), "network_identity_unavailable");
  EXPECT_EQ(answer->error().message(), "");
  // Disconnect with the service stopped: the open failure, nothing stored.
  const auto e = api_->Disconnect();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code(), "service_unavailable");
  EXPECT_FALSE(api_->snapshotDelivery()->latestSnapshot);
}

TEST_F(TunnelControlApiTest, ResultsPassThroughUnchanged) {
  FakeTunnelService service(root_.path());
  FakeStep diag;
  diag.result = R"({"diagnostics":"line1\nline2 \u003c"})";
  service.Script("export_diagnostics", diag);
  FakeStep net;
  net.result = R"({"platform":"windows","type":"none","identity":null})";
  service.Script("get_physical_network", net);
  MakeApi(service.BridgeOptions());
  std::optional<ErrorOr<std::string>> d, n;
  api_->ExportDiagnosticsAsync([&](auto r) { d = r; });
  api_->GetPhysicalNetwork([&](auto r) { n = r; });
  ASSERT_TRUE(ui_.RunUntil([&] { return d && n; }));
  // The comparison is with the very text given to the service, so any re-encoding on the way would
  // fail it.
  EXPECT_EQ(d->value(), diag.result);
  EXPECT_EQ(n->value(), net.result);
}

TEST_F(TunnelControlApiTest, NullKillSwitchArgumentMakesNoCall) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  const EncodableValue reply =
      messenger_.Call("setKillSwitchEnabled", EncodableValue(EncodableList{EncodableValue()}), ui_);
  // A failed call is answered by a list of three: here the message, "Error" and a null. A
  // successful call without a result is a list holding one null, as the second half of the test
  // shows.
  EXPECT_EQ(reply, EncodableValue(EncodableList{EncodableValue("enabled_arg unexpectedly null."),
                                                EncodableValue("Error"), EncodableValue()}));
  // No frames at all, not even a handshake: the argument is refused before the connection is
  // opened.
  EXPECT_TRUE(service.Frames().empty());
  const EncodableValue ok = messenger_.Call(
      "setKillSwitchEnabled", EncodableValue(EncodableList{EncodableValue(true)}), ui_);
  EXPECT_EQ(ok, EncodableValue(EncodableList{EncodableValue()}));
  // The handshake was the first request on this connection, so the kill-switch call is number 2.
  EXPECT_EQ(service.Frames().back(),
            R"({"id":"req_2","method":"set_kill_switch","params":{"enabled":true}})");
}

TEST_F(TunnelControlApiTest, RegistrationWithoutApiRemovesOnlyItsChannels) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  EXPECT_EQ(messenger_.handlers.size(), 6u);
  // The same function registers and removes. A null API clears the handlers for the given suffix.
  RegisterAsyncTunnelHandlers(&messenger_, nullptr, "");
  EXPECT_TRUE(messenger_.handlers.empty());
  // The suffix is part of each channel name, so these handlers live apart from those registered
  // with an empty suffix.
  RegisterAsyncTunnelHandlers(&messenger_, api_.get(), "s1");
  EXPECT_TRUE(messenger_.handlers.count(
      tunnel_api::hostApiChannelUtf8("TunnelControlApi", "getSnapshot", "s1")));
}

TEST_F(TunnelControlApiTest, SilenceAfterDestruction) {
  FakeTunnelService service(root_.path());
  service.Script("connect", HeldStep("never"));
  MakeApi(service.BridgeOptions());
  api_->Connect("{}", [](auto) {});
  ASSERT_TRUE(service.WaitForFrames(2));
  // Holds a share of the delivery state, so that it can still be read after the API is destroyed.
  auto snapshots = api_->snapshotDelivery();
  bool answered = false;
  api_->ExportDiagnosticsAsync([&](auto) { answered = true; });
  // Handlers go first, as they were registered with a pointer to the API that the next line
  // destroys.
  RegisterAsyncTunnelHandlers(&messenger_, nullptr, "");
  api_.reset();
  // The shutdown answered the connect's wait; its worker still stores.
  ASSERT_TRUE(ui_.RunUntil([&] { return snapshots->pendingOperations.load() == 0; }));
  // The queue is deliberately still open, so a late push or callback would run here and be
  // noticed, not be dropped.
  ui_.RunUntil([&] { return ui_.Size() == 0; });
  ui_.RunPending();
  EXPECT_TRUE(messenger_.sent.empty());
  EXPECT_FALSE(answered);
  // The worker writes its result to the shared state even with the API gone, which is why that
  // state must not belong to the API alone.
  ASSERT_TRUE(snapshots->latestSnapshot);
  EXPECT_EQ(*snapshots->latestSnapshot->last_error_code(), "pipe_disconnected");
}

TEST_F(TunnelControlApiTest, ServiceStates) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  const struct {
    const char* name;
    // The rows change one shared service in turn, and unregistering comes last because no row
    // registers it again.
    std::function<void()> arrange;
    bool granted, installed, running;
    std::optional<std::string> requestError;
  } cases[] = {
      {"running", [&] { service.SetStatus(4, ::getpid()); }, true, true, true, std::nullopt},
      {"stopped", [&] { service.SetStatus(1, 0); }, false, true, false, "service_not_running"},
      {"not installed", [&] { service.Unregister(); }, false, false, false,
       "service_not_installed"},
  };
  // The same API object answers for all rows, so a status remembered from an earlier row would
  // show up as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(api_->GetPermissionState().value(),
              host_api::TunnelPermissionState(c.granted, false, true));
    EXPECT_EQ(api_->InstallStatus().value(), host_api::TunnelInstallStatus(c.installed, c.running));
    const auto e = api_->RequestPermission();
    // Turns the optional error into an optional code, so that one comparison covers both the
    // granted and the refused rows.
    EXPECT_EQ(e ? std::optional<std::string>(e->code()) : std::nullopt, c.requestError);
  }
}

// A request made during a slow connect waits behind it in the service. Its
// time-out must not tear the connect down.
TEST_F(TunnelControlApiTest, KillSwitchTimeoutDuringASlowConnectLeavesTheConnect) {
  FakeTunnelService service(root_.path());
  service.Script("connect", HeldStep("connect", Snapshot("connected", "C")));
  PipeBridgeOptions options = service.BridgeOptions();
  // A wait of 1 ms makes the kill-switch request time out while the service is still held up by
  // the connect.
  options.requestWaitMs = 1;
  MakeApi(options);
  api_->Connect("{}", [](auto) {});
  ASSERT_TRUE(service.WaitForFrames(2));
  std::optional<std::optional<HostApiError>> toggled;
  api_->SetKillSwitchEnabledAsync(true, [&](auto e) { toggled = e; });
  ASSERT_TRUE(ui_.RunUntil([&] { return toggled.has_value(); }));
  ASSERT_TRUE(*toggled);
  EXPECT_EQ((*toggled)->code(), "pipe_timeout");
  // Released only after the time-out has been reported, so the connect's reply has to travel over
  // a connection that survived it.
  service.Open("connect");
  ASSERT_TRUE(ui_.RunUntil([&] { return Idle() && !messenger_.sent.empty(); }));
  ASSERT_EQ(messenger_.sent.size(), 1u);
  EXPECT_EQ(messenger_.sent[0].second.phase(), TunnelPhase::kConnected);
  // The time-out went to its own callback and must leave no trace in the published snapshot.
  EXPECT_EQ(messenger_.sent[0].second.last_error_code(), nullptr);
}

// The failover preparation's answer is the service's outcome, not an
// optimistic true.
TEST_F(TunnelControlApiTest, PrepareForFailoverAnswersTheServicesOutcome) {
  const struct {
    const char* name;
    std::optional<PipeError> serviceError;
  } cases[] = {
      {"success", std::nullopt},
      {"refused", PipeError{"disconnect_failed", "firewall busy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaseRig rig;
    // Holding the reply separates the two stages: the transition shown at once and the answer
    // given after the service has replied.
    FakeStep step = HeldStep("reply");
    step.error = c.serviceError;
    rig.service.Script("prepare_for_failover", step);
    rig.api.SetTunnelEventApi(std::make_unique<host_api::TunnelEventApi>(&rig.messenger));
    RegisterAsyncTunnelHandlers(&rig.messenger, &rig.api, "");
    std::optional<QByteArray> reply;
    // The handler is called directly because RecordingMessenger::Call would run the queue until a
    // reply, and this one cannot come before the gate opens.
    rig.messenger.handlers.at(
        tunnel_api::hostApiChannelUtf8("TunnelControlApi", "prepareForFailover", ""))(
        host_api::TunnelHostApiCodec().encode(EncodableValue()), [&](QByteArray r) { reply = r; });
    // Sent and the transition published at once; the answer waits.
    ASSERT_TRUE(rig.service.WaitForFrames(2));
    // The result is not checked here, as the count on the next line fails if nothing was sent.
    rig.ui.RunUntil([&] { return !rig.messenger.sent.empty(); });
    ASSERT_EQ(rig.messenger.sent.size(), 1u);
    EXPECT_EQ(rig.messenger.sent[0].second.phase(), TunnelPhase::kDisconnecting);
    EXPECT_FALSE(reply);
    rig.service.Open("reply");
    ASSERT_TRUE(rig.ui.RunUntil([&] { return reply.has_value(); }));
    const EncodableValue got = host_api::TunnelHostApiCodec().decode(*reply);
    if (c.serviceError) {
      // The service's code comes first and its message second, and both reach the client
      // unchanged.
      EXPECT_EQ(got, EncodableValue(EncodableList{EncodableValue(c.serviceError->code),
                                                  EncodableValue(c.serviceError->message),
                                                  EncodableValue()}));
    } else {
      EXPECT_EQ(got, EncodableValue(EncodableList{EncodableValue(true)}));
    }
    // Done by hand because the handlers hold the address of this row's API, which ends with the
    // row.
    rig.ui.Close();
    RegisterAsyncTunnelHandlers(&rig.messenger, nullptr, "");
  }
}

TEST_F(TunnelControlApiTest, WorkersThatCannotStartCloseWhatTheyOpened) {
  FakeTunnelService service(root_.path());
  // Throws as std::thread does when the system cannot give it another thread.
  MakeApi(service.BridgeOptions(), [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  api_->StoreLatestSnapshot(TunnelSnapshot(TunnelPhase::kIdle, 0, 0, false, false, false));
  // The exception leaves Connect, yet the operation it had opened must be closed. A count stuck at
  // 1 would hold back every later push.
  EXPECT_THROW(api_->Connect("{}", [](auto) {}), std::system_error);
  EXPECT_EQ(api_->snapshotDelivery()->pendingOperations.load(), 0u);
  EXPECT_THROW(api_->Pause(5, "manual", nullptr, [](auto) {}), std::system_error);
  EXPECT_EQ(api_->snapshotDelivery()->pendingOperations.load(), 0u);
  std::vector<std::string> answers;
  // Unlike Connect and Pause, this call turns the failure into an answer, and does so before it
  // returns, as no task is run before the check.
  api_->GetSnapshotAsync([&](ErrorOr<TunnelSnapshot> r) {
    answers.push_back(r.has_error() ? r.error().message() : "value");
  });
  EXPECT_EQ(answers, std::vector<std::string>{"Error"});
  // A flag left set would make the next caller wait for a read that no worker is doing.
  EXPECT_FALSE(api_->snapshotDelivery()->readInFlight);
  // Publication still works: the brackets were closed.
  ASSERT_EQ(api_->Disconnect(), std::nullopt);
  ui_.RunPending();
  // Disconnect succeeds although no worker can start, and its push goes out because no operation
  // is left pending.
  ASSERT_FALSE(messenger_.sent.empty());
}

// These answers do not depend on what the service does, so nothing is scripted for it.
TEST_F(TunnelControlApiTest, FixedAnswers) {
  FakeTunnelService service(root_.path());
  MakeApi(service.BridgeOptions());
  const auto r = api_->RepairAppleNetworkExtension().value();
  EXPECT_EQ(r.platform(), "Windows");
  EXPECT_FALSE(r.supported());
  EXPECT_EQ(r.action(), "unsupported_platform");
  EXPECT_EQ(*r.reason(), "windows_no_networkextension");
  EXPECT_TRUE(r.third_party_profiles_untouched());
  EXPECT_EQ(r.error_code(), nullptr);
  // The direct form of the snapshot call refuses with an error, even with a service running;
  // callers have to use GetSnapshotAsync.
  EXPECT_EQ(api_->GetSnapshot().error().code(), "snapshot_async_required");
}

}  // namespace
}  // namespace qm::host
