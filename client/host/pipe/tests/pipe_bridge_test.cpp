/*
 * Runs a PipeBridge against a FakeTunnelService on a local socket and checks both ends: the frames
 * the service received, and the responses and events the caller got. A test scripts steps for
 * named methods first and then makes requests. The handshake that opens a connection takes an id
 * too, so on a new bridge raw replies and expected frames count on req_1 for it and req_2 for the
 * first real request. Where several requests are pending, WaitForFrames fixes their order before
 * the test goes on.
 */
#include "client/host/pipe/pipe_bridge.hpp"

#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/host/pipe/testing/fake_tunnel_service.hpp"
#include "client/host/pipe/testing/temp_root.hpp"

namespace qm::host {

// GoogleTest finds this by argument-dependent lookup, so it has to stand outside the unnamed
// namespace below. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const PipeError& e, std::ostream* os) {
  *os << e.code << ": " << e.message;
}

namespace {

namespace fs = std::filesystem;
using testing::FakeStep;
using testing::FakeTunnelService;
using testing::TempRoot;

const PipeError kDisconnected{"pipe_disconnected", "QuellmarkTunnelService pipe disconnected"};

class PipeBridgeTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

// One counter numbers handshakes and requests alike. The first snapshot costs req_1 and req_2, the
// second only req_3 because the pipe is open, and after Shutdown the third costs req_4 and req_5.
TEST_F(PipeBridgeTest, HandshakeFrameFirstThenRisingIdsAcrossReconnects) {
  FakeTunnelService service(root_.path());
  PipeBridge bridge(service.BridgeOptions());

  EXPECT_FALSE(bridge.GetSnapshot().error);
  EXPECT_FALSE(bridge.GetSnapshot().error);
  bridge.Shutdown();
  // The next request opens the pipe again; the ids go on rising.
  EXPECT_FALSE(bridge.GetSnapshot().error);

  const auto frames = service.Frames();
  ASSERT_GE(frames.size(), 5u);
  const std::string handshake =
      R"({"id":"req_1","method":"handshake","params":{"contract_major":1,"client_version":1}})";
  // A frame starts with the length of its body as four bytes, highest first: the handshake text
  // has 84 bytes, which is 0x54. The count 4 is needed because the string would otherwise end at
  // the first zero byte.
  EXPECT_EQ(FakeTunnelService::Frame(handshake).substr(0, 4), std::string("\x00\x00\x00\x54", 4));
  EXPECT_EQ(frames[0], handshake);
  EXPECT_EQ(frames[1], R"({"id":"req_2","method":"get_snapshot","params":{}})");
  // An open pipe is reused: no second handshake on the same connection.
  EXPECT_EQ(frames[2], R"({"id":"req_3","method":"get_snapshot","params":{}})");
  EXPECT_EQ(
      frames[3],
      R"({"id":"req_4","method":"handshake","params":{"contract_major":1,"client_version":1}})");
  EXPECT_EQ(frames[4], R"({"id":"req_5","method":"get_snapshot","params":{}})");
}

// The JSON is compared as text, so key order and spacing count too. Seven calls plus the handshake
// make the eight frames.
TEST_F(PipeBridgeTest, RequestTextsOfTheOperations) {
  FakeTunnelService service(root_.path());
  PipeBridge bridge(service.BridgeOptions());
  const std::string host = "";
  const std::string named = "a\"b";
  // The bundle is JSON text but travels as a string value, so it is escaped once more: each quote
  // gets a backslash, and the backslash before the n is doubled.
  bridge.Connect(R"({"a":"b\n"})");
  // A null host leaves the key out of params, while an empty one is sent as an empty string. The
  // negative duration is passed on unchanged; the bridge does not check its range.
  bridge.Pause(-5, "manual", nullptr);
  bridge.Pause(15, "manual", &host);
  bridge.Pause(15, "manual", &named);
  bridge.SetKillSwitch(true);
  bridge.SetKillSwitch(false);
  bridge.Resume();
  const auto frames = service.Frames();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(
      frames[1],
      R"({"id":"req_2","method":"connect","params":{"runtime_bundle_json":"{\"a\":\"b\\n\"}"}})");
  EXPECT_EQ(
      frames[2],
      R"({"id":"req_3","method":"connection.pause","params":{"duration_minutes":-5,"reason_code":"manual"}})");
  EXPECT_EQ(
      frames[3],
      R"({"id":"req_4","method":"connection.pause","params":{"duration_minutes":15,"reason_code":"manual","host":""}})");
  EXPECT_EQ(
      frames[4],
      R"({"id":"req_5","method":"connection.pause","params":{"duration_minutes":15,"reason_code":"manual","host":"a\"b"}})");
  EXPECT_EQ(frames[5], R"({"id":"req_6","method":"set_kill_switch","params":{"enabled":true}})");
  EXPECT_EQ(frames[6], R"({"id":"req_7","method":"set_kill_switch","params":{"enabled":false}})");
  EXPECT_EQ(frames[7], R"({"id":"req_8","method":"connection.resume","params":{}})");
}

// Each case gives the socket file a mode and perhaps the group users, then looks at the first
// request. Write access for others is refused (0666, 0602), and so is group access when the group
// is users (0660). With mode 0600 that group has no rights, so the socket is accepted.
TEST_F(PipeBridgeTest, RefusesSocketsOpenToBroadAccountsBeforeAnyFrame) {
  // Null when the system has no such group; the loop then skips the cases that need it.
  group* users = ::getgrnam("users");
  const struct {
    mode_t mode;
    bool usersGroup;
    bool accepted;
  } cases[] = {
      {0600, false, true},  {0660, false, true}, {0666, false, false},
      {0602, false, false}, {0660, true, false}, {0600, true, true},
  };
  for (const auto& c : cases) {
    if (c.usersGroup && !users) continue;
    TempRoot root;
    FakeTunnelService service(root.path(), c.mode);
    if (c.usersGroup) {
      ASSERT_EQ(::chown(service.socketPath().c_str(), -1, users->gr_gid), 0);
    }
    PipeBridge bridge(service.BridgeOptions());
    const PipeResponse r = bridge.GetSnapshot();
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " users=" << c.usersGroup);
    if (c.accepted) {
      EXPECT_FALSE(r.error);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(*r.error, (PipeError{"pipe_acl_verification_failed",
                                     "Named pipe has insecure ACL allowing broad access"}));
      // No frame may arrive, not even the handshake: the check has to come before the first write.
      EXPECT_TRUE(service.Frames().empty());
    }
  }
}

// The fake serves the socket from this process, so getpid() is the id that matches the peer. Each
// case breaks one condition: another process, a stopped state, no process id, or no registered
// service. All end in the same error before any frame is sent.
TEST_F(PipeBridgeTest, RefusesAServerThatIsNotTheRunningService) {
  const struct {
    const char* name;
    std::uint32_t state;
    pid_t pid;
    bool unregister;
  } cases[] = {
      {"other process", 4, 1, false},
      {"stopped", 1, ::getpid(), false},
      {"running without process", 4, 0, false},
      {"not installed", 4, ::getpid(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    FakeTunnelService service(root.path());
    service.SetStatus(c.state, c.pid);
    if (c.unregister) service.Unregister();
    PipeBridge bridge(service.BridgeOptions());
    const PipeResponse r = bridge.GetSnapshot();
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error,
              (PipeError{"pipe_server_identity_failed",
                         "Named pipe server process does not match QuellmarkTunnelService"}));
    EXPECT_TRUE(service.Frames().empty());
  }
}

TEST_F(PipeBridgeTest, NoSocketIsServiceUnavailable) {
  PipeBridgeOptions options;
  options.socketPath = root_.path() / "pipe" / "quellmark.tunnel.v1";
  options.simulationDirectory = root_.path() / "sim";
  PipeBridge bridge(options);
  const auto want = PipeError{
      "service_unavailable",
      "QuellmarkTunnelService pipe was not found; service is not installed or not running"};
  EXPECT_EQ(bridge.GetSnapshot().error, want);
  EXPECT_EQ(bridge.Disconnect(), want);
  // A socket file nobody listens on reads the same.
  fs::create_directories(options.socketPath.parent_path());
  { FakeTunnelService gone(root_.path()); }
  EXPECT_EQ(bridge.GetSnapshot().error, want);
}

// Here the socket exists and has a listener, so the error is a time-out and not
// service_unavailable as in the test above. With instanceWaitMs at 1 the bridge gives up almost at
// once.
TEST_F(PipeBridgeTest, NoFreeInstanceWithinTheWaitIsATimeout) {
  // A listener that accepts nobody, its queue already full.
  const fs::path socket = root_.path() / "quellmark.tunnel.v1";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect to a full queue would hang the test here. The first
    // connect that fails shows that the queue is full and ends the loop.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
    if (rc != 0) break;
  }
  PipeBridgeOptions options;
  options.socketPath = socket;
  options.simulationDirectory = root_.path() / "sim";
  options.instanceWaitMs = 1;
  PipeBridge bridge(options);
  EXPECT_EQ(
      bridge.GetSnapshot().error,
      (PipeError{"pipe_timeout", "timed out while waiting for QuellmarkTunnelService named pipe"}));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// A scripted step serves one request. The first handshake is refused, so its get_snapshot is never
// written. The second call finds the bridge closed, makes a new handshake, gets the fake's default
// answer and goes through.
TEST_F(PipeBridgeTest, HandshakeErrorIsPassedThroughAndLeavesTheBridgeClosed) {
  FakeTunnelService service(root_.path());
  FakeStep refuse;
  refuse.error = PipeError{"incompatible_service_version",
                           "client version 1 is incompatible with service version 1"};
  service.Script("handshake", refuse);
  PipeBridge bridge(service.BridgeOptions());
  EXPECT_EQ(bridge.GetSnapshot().error, refuse.error);
  EXPECT_FALSE(bridge.GetSnapshot().error);
  EXPECT_EQ(service.Methods(),
            (std::vector<std::string>{"handshake", "handshake", "get_snapshot"}));
}

// The event arrives while the bridge still waits for the handshake reply. It must be kept and
// handed over on the thread that made the request, before that call returns: the test compares the
// thread id and does not wait for the event.
TEST_F(PipeBridgeTest, EventBeforeHandshakeReplyIsDeliveredAfterTheOpeningWrite) {
  FakeTunnelService service(root_.path());
  FakeStep handshake;
  handshake.result = "{}";
  handshake.eventsBeforeReply = {R"({"phase":"connected"})"};
  service.Script("handshake", handshake);
  PipeBridge bridge(service.BridgeOptions());
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> events;
  bridge.SetEventCallback([&](const std::string& payload) {
    std::lock_guard lock(mu);
    events.emplace_back(payload, std::this_thread::get_id());
  });
  EXPECT_FALSE(bridge.Disconnect());
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, R"({"phase":"connected"})");
  EXPECT_EQ(events[0].second, std::this_thread::get_id());
}

// With the pipe already open, the event has no request to travel with, so the bridge's reader must
// pick it up by itself. If it never came, the test would block in get() rather than fail.
TEST_F(PipeBridgeTest, EventsReachTheCallbackFromTheReader) {
  FakeTunnelService service(root_.path());
  PipeBridge bridge(service.BridgeOptions());
  std::promise<std::string> got;
  bridge.SetEventCallback([&](const std::string& payload) { got.set_value(payload); });
  ASSERT_FALSE(bridge.GetSnapshot().error);
  service.SendEvent(R"({"phase":"handshaking","readiness":{"x":[1]}})");
  EXPECT_EQ(got.get_future().get(), R"({"phase":"handshaking","readiness":{"x":[1]}})");
}

// A receive takes whatever has arrived: frames behind a reply in the same
// write, and a frame cut in two, still reach the callback, in order.
TEST_F(PipeBridgeTest, FramesBehindAReplyInOneWriteAreDeliveredInOrder) {
  // The ids in the raw replies are fixed, so the handshake must be req_1 and the snapshot req_2:
  // the bridge has to be new, with nothing else asked before.
  FakeTunnelService service(root_.path());
  const auto event = [](const std::string& n) {
    return FakeTunnelService::Frame(R"({"type":"snapshot","payload":{"n":)" + n + "}}");
  };
  FakeStep handshake;
  handshake.rawReply = FakeTunnelService::Frame(R"({"id":"req_1","result":{}})") + event("1");
  service.Script("handshake", handshake);
  // The cut after 9 bytes leaves the 4 header bytes and 5 bytes of the body behind the snapshot
  // reply. The rest is sent only after that reply was taken, so the bridge has to keep the partial
  // frame between receives.
  const std::string split = event("4");
  FakeStep snapshot;
  snapshot.rawReply = FakeTunnelService::Frame(R"({"id":"req_2","result":{"mine":2}})") +
                      event("3") + split.substr(0, 9);
  service.Script("get_snapshot", snapshot);
  PipeBridge bridge(service.BridgeOptions());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bridge.SetEventCallback([&](const std::string& payload) {
    std::lock_guard lock(mu);
    events.push_back(payload);
    cv.notify_all();
  });
  const PipeResponse r = bridge.GetSnapshot();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result, R"({"mine":2})");
  service.SendRaw(split.substr(9));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{R"({"n":1})", R"({"n":3})", R"({"n":4})"}));
  }
  EXPECT_FALSE(bridge.GetSnapshot().error);
}

TEST_F(PipeBridgeTest, FramesUpToTheLimitPassBothWays) {
  FakeTunnelService service(root_.path());
  PipeBridge bridge(service.BridgeOptions());
  // A reply body of exactly the limit.
  const std::string head = R"({"id":"req_2","result":")";
  // The head is 24 bytes with its opening quote, and the closing quote and brace add 2, so the
  // letters fill the limit less 26.
  const std::string bigResult(kMaxPipeFrameBytes - head.size() - 2, 'a');
  FakeStep big;
  big.result = "\"" + bigResult + "\"";
  service.Script("get_snapshot", big);
  const PipeResponse r = bridge.GetSnapshot();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.result.size(), bigResult.size() + 2);

  // A request text of exactly the limit.
  const std::string reqHead = R"({"id":"req_3","method":"echo","params":")";
  const std::string params =
      "\"" + std::string(kMaxPipeFrameBytes - reqHead.size() - 2, 'b') + "\"";
  ASSERT_FALSE(bridge.PipeRequest("echo", params).error);
  ASSERT_TRUE(service.WaitForFrames(3));
  EXPECT_EQ(service.Frames()[2].size(), kMaxPipeFrameBytes);
}

// Taking off 1 where the test above takes off 2 makes the request one byte too long. Nothing of it
// reaches the service, which still has two frames. The failure also closes the pipe, and the
// waiting snapshot gets a different error from the request that caused it.
TEST_F(PipeBridgeTest, OneByteOverTheLimitFailsTheWriteAndEveryWaiter) {
  FakeTunnelService service(root_.path());
  FakeStep silent;
  silent.silent = true;
  service.Script("get_snapshot", silent);
  PipeBridge bridge(service.BridgeOptions());
  auto waiter = std::async(std::launch::async, [&] { return bridge.GetSnapshot(); });
  // The snapshot must be pending when the pipe closes, and must have taken req_2 so that the next
  // request is req_3 with the size worked out below.
  ASSERT_TRUE(service.WaitForFrames(2));
  const std::string reqHead = R"({"id":"req_3","method":"echo","params":")";
  const std::string params =
      "\"" + std::string(kMaxPipeFrameBytes - reqHead.size() - 1, 'b') + "\"";
  EXPECT_EQ(bridge.PipeRequest("echo", params).error,
            (PipeError{"pipe_write_failed", "failed to write request to named pipe"}));
  EXPECT_EQ(
      waiter.get().error,
      (PipeError{"pipe_disconnected", "QuellmarkTunnelService pipe closed after write failure"}));
  EXPECT_EQ(service.Frames().size(), 2u);
}

// The snapshot waits on a silent step, then the raw answer to export_diagnostics breaks the
// stream. The broken frame names no request, so both callers have to get the same error.
TEST_F(PipeBridgeTest, ReaderFailuresFailEveryWaiter) {
  // The first row is a header alone, 0x00400001, announcing 4,194,305 bytes: the reader has to
  // fail on the length without waiting for a body.
  const struct {
    const char* name;
    std::string raw;
    PipeError want;
  } cases[] = {
      {"frame over the limit",
       std::string("\x00\x40\x00\x01", 4),
       {"pipe_disconnected", "QuellmarkTunnelService pipe closed"}},
      {"reply without id",
       FakeTunnelService::Frame(R"({"result":{}})"),
       {"parse_error", "Received malformed response with missing id from service"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    FakeTunnelService service(root.path());
    FakeStep silent;
    silent.silent = true;
    service.Script("get_snapshot", silent);
    FakeStep raw;
    raw.rawReply = c.raw;
    service.Script("export_diagnostics", raw);
    PipeBridge bridge(service.BridgeOptions());
    auto waiter = std::async(std::launch::async, [&] { return bridge.GetSnapshot(); });
    ASSERT_TRUE(service.WaitForFrames(2));
    EXPECT_EQ(bridge.ExportDiagnostics().error, c.want);
    EXPECT_EQ(waiter.get().error, c.want);
    // The pipe was closed: the next request opens it again.
    EXPECT_FALSE(bridge.GetSnapshot().error);
    EXPECT_EQ(service.Methods().back(), "get_snapshot");
    EXPECT_EQ(service.Methods()[service.Methods().size() - 2], "handshake");
  }
}

// The reply for req_99 matches no waiting request and is dropped without closing the pipe. The
// second frame of the same write still reaches its caller.
TEST_F(PipeBridgeTest, RepliesAreRoutedByIdAndStrayRepliesDropped) {
  FakeTunnelService service(root_.path());
  FakeStep stray;
  stray.rawReply = FakeTunnelService::Frame(R"({"id":"req_99","result":{"x":1}})") +
                   FakeTunnelService::Frame(R"({"id":"req_2","result":{"mine":true}})");
  service.Script("export_diagnostics", stray);
  PipeBridge bridge(service.BridgeOptions());
  const PipeResponse r = bridge.ExportDiagnostics();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.id, "req_2");
  EXPECT_EQ(r.result, R"({"mine":true})");
}

TEST_F(PipeBridgeTest, ShutdownAnswersEveryWaiter) {
  FakeTunnelService service(root_.path());
  FakeStep silent;
  silent.silent = true;
  // One silent step for each waiter; the snapshot after Shutdown finds none left and is answered.
  for (int i = 0; i < 3; ++i) service.Script("get_snapshot", silent);
  PipeBridge bridge(service.BridgeOptions());
  std::vector<std::future<PipeResponse>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return bridge.GetSnapshot(); }));
  }
  ASSERT_TRUE(service.WaitForFrames(4));
  bridge.Shutdown();
  for (auto& w : waiters) EXPECT_EQ(w.get().error, kDisconnected);
  // Shutdown does not forbid later use.
  EXPECT_FALSE(bridge.GetSnapshot().error);
}

TEST_F(PipeBridgeTest, ShutdownCancelsAConnectionWhoseHandshakeIsUnanswered) {
  FakeTunnelService service(root_.path());
  FakeStep silent;
  silent.silent = true;
  service.Script("handshake", silent);
  PipeBridgeOptions options = service.BridgeOptions();
  // Twice the 10 seconds allowed below, so a Shutdown that sat out the handshake's read would miss
  // the limit.
  options.handshakeReadWaitMs = 20000;
  PipeBridge bridge(options);
  auto request = std::async(std::launch::async, [&] { return bridge.GetSnapshot(); });
  ASSERT_TRUE(service.WaitForFrames(1));
  // Shutdown must not wait out the handshake's read (the limit is a safety
  // net far below it).
  auto shutdown = std::async(std::launch::async, [&] { bridge.Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(request.get().error, kDisconnected);
}

// Requests queued behind that handshake were made before the shutdown too:
// none of them may open a connection of its own and hold the shutdown (or
// itself) for another handshake's wait.
TEST_F(PipeBridgeTest, ShutdownAlsoEndsRequestsWaitingBehindAnUnansweredHandshake) {
  FakeTunnelService service(root_.path());
  FakeStep silent;
  silent.silent = true;
  // One silent step for each of the four requests: one that wrongly opened its own connection
  // would meet an unanswered handshake too, and would raise the count checked at the end.
  for (int i = 0; i < 4; ++i) service.Script("handshake", silent);
  PipeBridgeOptions options = service.BridgeOptions();
  options.handshakeReadWaitMs = 20000;
  PipeBridge bridge(options);
  auto first = std::async(std::launch::async, [&] { return bridge.GetSnapshot(); });
  ASSERT_TRUE(service.WaitForFrames(1));
  std::vector<std::future<PipeResponse>> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(std::async(std::launch::async, [&] { return bridge.ExportDiagnostics(); }));
  }
  // Let them reach the bridge (they wait on the opening connection).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto shutdown = std::async(std::launch::async, [&] { bridge.Shutdown(); });
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(first.get().error, kDisconnected);
  for (auto& request : behind) {
    ASSERT_EQ(request.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(request.get().error, kDisconnected);
  }
  EXPECT_EQ(service.Connections(), 1u);
}

// The service answers one request at a time: a request written behind a
// slow one may time out while the slow one is still being served. It fails
// alone and the connection stays.
TEST_F(PipeBridgeTest, TimeoutBehindAnOlderRequestFailsAlone) {
  FakeTunnelService service(root_.path());
  FakeStep slow;
  slow.hold = "connect";
  slow.result = R"({"phase":"connected"})";
  service.Script("connect", slow);
  PipeBridge bridge(service.BridgeOptions());
  PipeBridge::PendingReply connect, read;
  ASSERT_FALSE(bridge.StartRequest("connect", "{}", connect));
  ASSERT_FALSE(bridge.StartRequest("get_snapshot", "{}", read));
  // One millisecond is enough here, because the service is still held on connect and cannot answer
  // the read yet.
  EXPECT_EQ(bridge.AwaitReply(read, 1).error,
            (PipeError{"pipe_timeout", "timed out waiting for response from named pipe"}));
  service.Open("connect");
  const PipeResponse done = bridge.AwaitReply(connect, 60000);
  EXPECT_FALSE(done.error);
  EXPECT_EQ(done.result, R"({"phase":"connected"})");
  // Same connection: the late reply to the read was dropped.
  EXPECT_FALSE(bridge.GetSnapshot().error);
  EXPECT_EQ(service.Methods(),
            (std::vector<std::string>{"handshake", "connect", "get_snapshot", "get_snapshot"}));
}

// The counterpart of the test above: no older request explains the delay, so the whole pipe is
// closed. The younger request fails with it, under an error that names the time-out as the cause.
TEST_F(PipeBridgeTest, TimeoutOfTheOldestRequestClosesThePipe) {
  FakeTunnelService service(root_.path());
  FakeStep silent;
  silent.silent = true;
  service.Script("get_snapshot", silent);
  FakeStep held;
  held.hold = "never";
  service.Script("export_diagnostics", held);
  PipeBridge bridge(service.BridgeOptions());
  PipeBridge::PendingReply oldest, younger;
  ASSERT_FALSE(bridge.StartRequest("get_snapshot", "{}", oldest));
  ASSERT_FALSE(bridge.StartRequest("export_diagnostics", "{}", younger));
  // Both requests reach the service before the time-out closes the pipe: a
  // busy machine could otherwise let the reconnected pipe's read take the
  // silent step meant for the first one.
  ASSERT_TRUE(service.WaitForFrames(3));
  EXPECT_EQ(bridge.AwaitReply(oldest, 1).error,
            (PipeError{"pipe_timeout", "timed out waiting for response from named pipe"}));
  EXPECT_EQ(
      bridge.AwaitReply(younger, 60000).error,
      (PipeError{"pipe_disconnected", "QuellmarkTunnelService pipe closed after request timeout"}));
  EXPECT_FALSE(bridge.GetSnapshot().error);
  EXPECT_EQ(service.Methods()[3], "handshake");
}

// Running needs both state 4 and a process id other than 0; state 2 does not count even with one.
// The cases share one service, so the one that unregisters it comes last.
TEST_F(PipeBridgeTest, QueryTunnelServiceState) {
  FakeTunnelService service(root_.path());
  PipeBridge bridge(service.BridgeOptions());
  const struct {
    std::uint32_t state;
    pid_t pid;
    bool unregister;
    bool installed, running;
  } cases[] = {
      {4, ::getpid(), false, true, true},  {1, 0, false, true, false},
      {4, 0, false, true, false},  // the process is gone: stopped
      {2, ::getpid(), false, true, false}, {4, ::getpid(), true, false, false},
  };
  for (const auto& c : cases) {
    service.SetStatus(c.state, c.pid);
    if (c.unregister) service.Unregister();
    const auto s = bridge.QueryTunnelServiceState();
    EXPECT_EQ(s.installed, c.installed) << c.state;
    EXPECT_EQ(s.running, c.running) << c.state;
  }
}

}  // namespace
}  // namespace qm::host
