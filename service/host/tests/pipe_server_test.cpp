// The pipe server over a real socket in a temporary directory, with a
// scripted coordinator, scripted caller facts and a fake clock for the
// connection deadlines.
#include "service/host/pipe_server.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/logging.hpp"
#include "service/host/startup_trace.hpp"
#include "service/host/tests/error_reply.hpp"
#include "service/host/tests/test_env.hpp"

namespace qm::host {
namespace {

using nlohmann::ordered_json;
using testing::errorOf;

// Stands in for the tunnel behind the server. Every operation is turned into a short text, which
// is recorded in calls and looked up in failures, so a test scripts an error by the exact text of
// the call it expects. Listeners get snapshots only on registration and through publish().
class FakeCoordinator final : public PipeCoordinator {
 public:
  std::mutex mu;
  tunnel::Snapshot snapshot;
  // The key is the whole text including the arguments, such as "connect x -"; a key that differs
  // by one space never matches and the call succeeds.
  std::map<std::string, qm::Error> failures;  // by operation
  std::vector<std::string> calls;
  // The time the operation had left when it arrived, not a point in time.
  std::optional<Duration> lastDeadline;
  std::map<int, std::function<void(tunnel::Snapshot)>> listeners;
  int nextListener = 0;
  std::string lastPause;

  SnapshotResult result(const Context& ctx, const std::string& op) {
    std::lock_guard lock(mu);
    calls.push_back(op);
    // Cleared first, so a call without a deadline does not show the one of the call before.
    lastDeadline = std::nullopt;
    // Measured on the context's own clock. The fake clock stands still between the server setting
    // the deadline and this line, so 45 seconds comes out as exactly 45.
    if (auto d = ctx.deadline()) lastDeadline = *d - ctx.clock().now();
    auto it = failures.find(op);
    // A default-made Error counts as false and means success; the snapshot is returned in both
    // cases.
    return {snapshot, it == failures.end() ? qm::Error() : it->second};
  }
  SnapshotResult Connect(const Context& ctx, const std::string& bundle,
                         const std::optional<std::string>& rules) override {
    // A missing rules argument is written as "-", which tells it from rules that were given; these
    // appear as their raw JSON text.
    return result(ctx, "connect " + bundle + " " + rules.value_or("-"));
  }
  SnapshotResult Reconnect(const Context& ctx) override { return result(ctx, "reconnect"); }
  SnapshotResult Disconnect(const Context& ctx) override { return result(ctx, "disconnect"); }
  SnapshotResult PrepareForFailover(const Context& ctx) override {
    return result(ctx, "prepare_for_failover");
  }
  SnapshotResult SetKillSwitch(const Context& ctx, bool enabled) override {
    return result(ctx, enabled ? "kill_switch on" : "kill_switch off");
  }
  SnapshotResult Pause(const Context& ctx, std::int64_t minutes, const std::string& reason,
                       const std::string& host) override {
    // Empty arguments still leave their spaces: a pause with null parameters becomes "pause 0"
    // followed by two spaces, and that is the key the test below uses.
    return result(ctx, fmt::format("pause {} {} {}", minutes, reason, host));
  }
  SnapshotResult ResumePause(const Context& ctx) override { return result(ctx, "resume"); }
  qm::Status ClearPersistedSession(const Context& ctx) override {
    auto r = result(ctx, "clear");
    if (r.second) return fail(r.second);
    return {};
  }
  tunnel::Snapshot GetSnapshot() override {
    std::lock_guard lock(mu);
    return snapshot;
  }
  tunnel::RuntimeReadiness GetReadiness() override { return GetSnapshot().Readiness; }
  tunnel::PermissionState GetPermissionState() override { return {true, false, true}; }
  std::function<void()> AddSnapshotListener(
      std::function<void(tunnel::Snapshot)> listener) override {
    int id;
    {
      std::lock_guard lock(mu);
      id = nextListener++;
      listeners[id] = listener;
    }
    // The listener gets the current snapshot at once, before this call returns. The lock is
    // released by then because GetSnapshot takes it again and std::mutex is not recursive.
    listener(GetSnapshot());
    // The returned function holds a pointer to the coordinator, so it must not be run after the
    // coordinator is gone. Running it twice does no harm, as ids are not reused and erasing a
    // missing one does nothing.
    return [this, id] {
      std::lock_guard lock(mu);
      listeners.erase(id);
    };
  }
  Result<std::string> ExportUserDiagnostics() override { return std::string("{\n  \"x\": 1\n}"); }

  void publish(tunnel::Snapshot s) {
    std::vector<std::function<void(tunnel::Snapshot)>> copy;
    {
      // The snapshot is stored and the listeners are copied under one lock, but called after it is
      // released, so a listener may ask for a snapshot or remove itself. One removed after the
      // copy still gets this snapshot.
      std::lock_guard lock(mu);
      snapshot = s;
      for (auto& [id, l] : listeners) copy.push_back(l);
    }
    for (auto& l : copy) l(s);
  }
  std::size_t listenerCount() {
    std::lock_guard lock(mu);
    return listeners.size();
  }
};

// Caller facts from a script: every caller is an interactive user at the
// console whose executable is `image`.
class ConsoleSessions final : public platform::SessionApi {
 public:
  std::string image = R"(C:\Program Files\Quellmark\QuellmarkClient.exe)";
  std::uint32_t activeConsoleSessionId() override { return 1; }
  Result<std::string> sessionUserSid(std::uint32_t) override {
    return fail(platform::sessionError(platform::sessionerr::kNoToken));
  }
  // The same session as the active console session above, so by default a caller is at the
  // console. A test that wants an outsider changes the server's idea of the active session
  // instead.
  Result<std::uint32_t> processSessionId(std::uint32_t) override { return 1u; }
  Result<platform::CallerToken> callerToken(std::uint32_t, std::uint32_t uid,
                                            std::uint32_t) override {
    return platform::CallerToken{platform::userSidForUid(uid), 1, true, false};
  }
  Result<std::string> processImagePath(std::uint32_t) override {
    // The server asks from its own threads while a test may be replacing the path.
    std::lock_guard lock(imageMu);
    return image;
  }
  void setImage(std::string path) {
    std::lock_guard lock(imageMu);
    image = std::move(path);
  }
  std::mutex imageMu;
};

// The client end of the protocol, used from the test's thread. It has no queue and does not sort
// replies from events: whatever frame comes next is what the caller gets.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket) {
    auto c = platform::dialPipe(socket);
    // An ASSERT cannot be used in a constructor because it returns from the function, so a failed
    // dial is only recorded and conn_ stays null.
    EXPECT_TRUE(c) << c.error().text();
    if (c) conn_ = std::move(*c);
  }
  void sendRaw(std::string_view bytes) { ASSERT_TRUE(conn_->write(bytes)); }
  void send(std::string_view payload) {
    ASSERT_TRUE(writeFrame([&](std::string_view b) { return conn_->write(b); }, payload));
  }
  void request(std::string_view id, std::string_view method,
               std::optional<std::string_view> params = std::nullopt) {
    // The doubled brace is how fmt writes a single one, and the object is closed only when it is
    // sent. The id and the method are put in unescaped, so they must not hold quotes; params is
    // inserted as raw JSON, which lets a test send any value there.
    std::string body = fmt::format(R"({{"id":"{}","method":"{}")", id, method);
    if (params) body += fmt::format(R"(,"params":{})", *params);
    send(body + "}");
  }
  // The next frame; the deadline is only a safety net against a hung test.
  Result<ordered_json> next() {
    // This deadline is on the system clock, while the server under test runs on the fake one.
    // Moving the fake clock by an hour therefore does not end this read.
    conn_->setReadDeadline(systemClock()->now() + std::chrono::seconds(20));
    auto frame = readFrame([&](std::span<char> b) { return conn_->read(b); }, kMaxFrameSize);
    if (!frame) return fail(frame.error());
    return ordered_json::parse(*frame);
  }
  ordered_json call(std::string_view id, std::string_view method,
                    std::optional<std::string_view> params = std::nullopt) {
    request(id, method, params);
    // Takes the next frame as the answer without comparing ids. A pending event must be read with
    // next() beforehand, or it is returned in place of the response.
    auto r = next();
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r ? *r : ordered_json();
  }
  ordered_json handshake(std::string_view id = "h") {
    // A caller that may read state gets a snapshot event right after this response, which is why
    // most tests follow with a next().
    return call(id, "handshake", R"({"contract_major":1,"client_version":1})");
  }
  // True when the server ended the connection (the rest of what it sent is
  // read and dropped).
  bool closedByServer() {
    for (;;) {
      auto r = next();
      // Only an end of the stream counts. Another error, such as the 20-second deadline running
      // out, gives false, so a server that keeps the connection open is not mistaken for one that
      // closed it.
      if (!r) return r.error().text() == "EOF" || r.error().text() == "unexpected EOF";
    }
  }
  platform::PipeConn& conn() { return *conn_; }

 private:
  std::unique_ptr<platform::PipeConn> conn_;
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = qm::test_support::makeTempDir("qm-pipe");
    socket = dir / "pipe" / "quellmark.tunnel.v1";
    // The security log is one output for the whole process. It is pointed at this test's buffer
    // before the server starts and moved to a fresh one in TearDown, so later lines do not land
    // here.
    SetSecurityOutput(security);
    coordinator->snapshot.KillSwitchCapability = "desktop";
  }
  void TearDown() override {
    // The server goes first, while the socket's folder still exists.
    server.reset();
    SetSecurityOutput(std::make_shared<BufferWriter>());
    qm::test_support::removeTempDir(dir);
  }

  // Fills in what every test shares: the clock and the caller facts are always replaced, the
  // active session only when the test has not chosen one.
  void start(PipeServerOptions options = {}) {
    options.clock = clock;
    options.sessions = sessions;
    if (!options.activeSessionID)
      options.activeSessionID = [] { return Result<std::uint32_t>(1u); };
    server = std::make_shared<NamedPipeServer>("\\\\.\\pipe\\quellmark.tunnel.v1", coordinator,
                                               std::move(options));
    platform::PipeListenOptions lo;
    // The listener, the server and the context must share one clock; a deadline set on another
    // would not move with advance().
    lo.clock = clock;
    auto listener = platform::listenPipe(socket, lo);
    ASSERT_TRUE(listener) << listener.error().text();
    // Serve takes over the listener and returns while connections are accepted in the background,
    // so a test can connect right after start().
    ASSERT_TRUE(server->Serve(Context::background(clock), std::move(*listener)));
  }
  std::unique_ptr<Client> connect() { return std::make_unique<Client>(socket); }
  // A client can read a frame before the server has dropped that write's
  // deadline; waiting for no armed timer makes the next one the test's own.
  void waitForNoTimers() {
    while (clock->waiters() != 0) std::this_thread::yield();
  }

  std::filesystem::path dir, socket;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeCoordinator> coordinator = std::make_shared<FakeCoordinator>();
  std::shared_ptr<ConsoleSessions> sessions = std::make_shared<ConsoleSessions>();
  std::shared_ptr<BufferWriter> security = std::make_shared<BufferWriter>();
  std::shared_ptr<NamedPipeServer> server;
};

TEST_F(PipeServerTest, HandshakeGatesRequestsAndSubscribesAfterItsResponse) {
  start();
  auto c = connect();
  EXPECT_EQ(
      c->call("1", "get_snapshot"),
      errorOf("1", "handshake_required", "version handshake must succeed before other requests"));
  auto hs = c->handshake("2");
  EXPECT_EQ(hs["result"].dump(),
            R"({"contract_major":1,"contract_id":"quellmark.tunnel.v1","service_version":1,)"
            R"("min_compatible_client_version":1,"max_compatible_client_version":2})");
  // call() has already taken the response, so finding the event here proves the order: first the
  // answer, then the subscription.
  auto event = c->next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["type"], "snapshot");
  EXPECT_EQ((*event)["payload"]["phase"], "idle");
  EXPECT_FALSE(event->contains("id"));

  // A later get_snapshot answers but does not subscribe again.
  EXPECT_EQ(c->call("3", "get_snapshot")["result"]["kill_switch_capability"], "desktop");
  EXPECT_EQ(c->call("4", "get_readiness")["result"]["xray_available"], false);
  EXPECT_EQ(server->subscriberCount(), 1u);

  tunnel::Snapshot s;
  s.Phase = tunnel::TunnelPhase::error;
  s.LastErrorCode = "runtime_bundle_invalid";
  s.LastErrorMessage = "runtime_bundle_invalid: bad vless://user@host:443 token=abc";
  coordinator->publish(s);
  auto published = c->next();
  ASSERT_TRUE(published);
  // The text is redacted on its way out, for the event here and for the reply to get_snapshot
  // below alike.
  EXPECT_EQ((*published)["payload"]["last_error_message"],
            "runtime_bundle_invalid: bad <redacted-vpn-uri> token=<redacted>");
  EXPECT_EQ(c->call("5", "get_snapshot")["result"]["last_error_message"],
            "runtime_bundle_invalid: bad <redacted-vpn-uri> token=<redacted>");
  EXPECT_EQ(coordinator->snapshot.LastErrorMessage, s.LastErrorMessage)
      << "the coordinator's copy is not changed";
}

TEST_F(PipeServerTest, MalformedRequestsAreAnsweredAndTheConnectionStays) {
  start();
  auto c = connect();
  struct Case {
    std::string payload;
    ordered_json want;
  };
  // Where no id can be read the reply carries an empty one, so the client still learns why. All
  // four go over the same connection, which shows that none of these errors closes it.
  const Case cases[] = {
      {"", errorOf("", "invalid_request", "empty request payload")},
      {"[1]", errorOf("", "invalid_request", "request payload must be a JSON object")},
      {R"({"id":"","method":"handshake"})",
       errorOf("", "invalid_request", "request id is required")},
      {R"({"id":"x","method":"handshake","params":{"contract_major":2,"client_version":1}})",
       errorOf("x", "unsupported_contract_major", "unsupported contract major 2")},
  };
  for (const auto& cs : cases) {
    c->send(cs.payload);
    auto r = c->next();
    ASSERT_TRUE(r) << cs.payload;
    EXPECT_EQ(*r, cs.want) << cs.payload;
  }
  c->handshake();
  ASSERT_TRUE(c->next());  // the subscription event
  // A method name in another case is an unknown method. It is reported as a lack of permission and
  // leaves a line in the security log.
  EXPECT_EQ(c->call("7", "Get_Snapshot"),
            errorOf("7", "permission_denied", "method is not registered for authorization"));
  EXPECT_NE(security->contents().find("ipc_method_mapping_missing map[method:Get_Snapshot]"),
            std::string::npos);
  // A failing later handshake leaves the connection usable.
  EXPECT_EQ(c->call("8", "handshake", "{}")["error"]["code"], "unsupported_contract_major");
  EXPECT_TRUE(c->call("9", "get_snapshot").contains("result"));
}

TEST_F(PipeServerTest, MethodsReachTheCoordinatorWithTheirDeadlinesAndCodes) {
  start();
  auto c = connect();
  c->handshake();
  ASSERT_TRUE(c->next());
  // These keys are the texts that the fake builds from the decoded parameters, so a failure is met
  // only when the server passes on exactly the arguments expected.
  coordinator->failures["connect x -"] =
      qm::Error("runtime_bundle_invalid: runtime bundle JSON is invalid");
  coordinator->failures["connect y -"] =
      wrap(contextDeadlineExceeded(), "context deadline exceeded");
  coordinator->failures["connect z {\"a\":1}"] = qm::Error("bearer trouble token=abc");
  coordinator->failures["pause 0  "] = qm::Error("pause_duration_invalid");
  coordinator->failures["pause 15 manual "] = qm::Error("pause_no_active_session: nothing");
  coordinator->failures["disconnect"] = qm::Error("stop engine: timeout");
  coordinator->failures["resume"] = qm::Error("resume: broken");

  struct Case {
    std::string method, params;
    ordered_json want;  // the error, or the result
    // Set only for cases that reach the coordinator. For a request refused earlier, lastDeadline
    // would still be that of a previous call.
    std::optional<Duration> deadline = std::nullopt;
  };
  using std::chrono::seconds;
  // Without a known code in the failure each method falls back on its own: disconnect gives
  // disconnect_failed, connect gives runtime_bundle_invalid. Pause and resume replace the message
  // with the code as well, so "resume: broken" does not reach the client. Connect and disconnect
  // keep the message, with tokens blanked out.
  const Case cases[] = {
      {"connect", "", errorOf("c", "invalid_params", "unexpected end of JSON input")},
      {"connect", R"({"runtime_bundle_json":"x"})",
       errorOf("c", "runtime_bundle_invalid",
               "runtime_bundle_invalid: runtime bundle JSON is invalid"),
       seconds(45)},
      {"connect", R"({"runtime_bundle_json":"y"})",
       errorOf("c", "handshake_timeout", "context deadline exceeded"), seconds(45)},
      {"connect", R"({"runtime_bundle_json":"z","local_site_rules":{"a":1}})",
       errorOf("c", "runtime_bundle_invalid", "bearer trouble token=<redacted>")},
      {"set_kill_switch", "{}", errorOf("c", "invalid_params", "enabled boolean is required")},
      {"set_kill_switch", R"({"enabled":"yes"})",
       errorOf("c", "invalid_params", "kill switch params: member \"enabled\" has the wrong type")},
      {"connection.pause", R"({"duration_minutes":15,"reason_code":"manual","extra":1})",
       errorOf("c", "pause_params_invalid", "pause_params_invalid")},
      {"connection.pause", "null", errorOf("c", "pause_duration_invalid", "pause_duration_invalid"),
       seconds(30)},
      {"connection.pause", R"({"duration_minutes":15,"reason_code":"manual"})",
       errorOf("c", "pause_failed", "pause_failed")},
      {"connection.resume", "", errorOf("c", "pause_resume_failed", "pause_resume_failed"),
       seconds(45)},
      {"disconnect", "", errorOf("c", "disconnect_failed", "stop engine: timeout"), seconds(12)},
      {"export_diagnostics", R"({"a":1})",
       errorOf("c", "invalid_params", "diagnostics export takes no parameters")},
      {"get_or_create_awg_client_public_key", "",
       errorOf("c", "awg_device_key_failed", "awg_device_key_failed")},
  };
  for (const auto& cs : cases) {
    // An empty text means that the request has no params member at all, which is not the same as
    // sending null.
    auto r = cs.params.empty() ? c->call("c", cs.method)
                               : c->call("c", cs.method, std::string_view(cs.params));
    EXPECT_EQ(r, cs.want) << cs.method << " " << cs.params;
    if (cs.deadline) {
      EXPECT_EQ(coordinator->lastDeadline, cs.deadline) << cs.method;
    }
  }

  // The export is multi-line text, and it must come back as one string, character for character.
  EXPECT_EQ(c->call("d", "export_diagnostics", "{}")["result"],
            ordered_json({{"diagnostics", "{\n  \"x\": 1\n}"}}));
  EXPECT_EQ(c->call("f", "forget_resumable_runtime_profile")["result"],
            ordered_json({{"forgot", true}}));
  // Belongs to the forget request just above, which was the last call to reach the coordinator.
  EXPECT_EQ(coordinator->lastDeadline, seconds(30));
  EXPECT_EQ(c->call("p", "get_permission_state")["result"].dump(),
            R"({"granted":true,"can_request":false,"strict_mode_available":true})");
  // The network answer is a fixed shape: the identity is present as null and the unsupported
  // capabilities are listed as false, not left out.
  EXPECT_EQ(c->call("n", "get_physical_network")["result"].dump(),
            R"({"platform":"windows","type":"none","identity":null,"available":false,)"
            R"("validated":false,"captive_portal":false,"capabilities":{)"
            R"("internet_validation_supported":false,"captive_portal_detection_supported":false,)"
            R"("monitoring_supported":false,"wifi_identity_supported":false,)"
            R"("background_auto_connect_supported":false}})");
  EXPECT_EQ(c->call("k", "set_kill_switch", R"({"enabled":true})")["result"]["phase"], "idle");
}

TEST_F(PipeServerTest, ACallerOutsideTheAllowlistMayOnlyReadState) {
  // Set before the connection is made, because the server takes the caller's executable on
  // accepting it.
  sessions->image = R"(C:\Users\me\Downloads\client.exe)";
  start();
  auto c = connect();
  c->handshake();
  ASSERT_TRUE(c->next()) << "reading state needs no executable check, so it subscribes";
  for (std::string_view m : {"get_snapshot", "get_readiness", "get_permission_state",
                             "request_permission", "get_physical_network"}) {
    EXPECT_TRUE(c->call("r", m).contains("result")) << m;
  }
  for (std::string_view m : {"connect", "disconnect", "set_kill_switch", "export_diagnostics",
                             "forget_resumable_runtime_profile"}) {
    EXPECT_EQ(c->call("w", m, "{}"),
              errorOf("w", "permission_denied",
                      "permission_denied: caller executable is not allowlisted"))
        << m;
  }
  // Refusing is not enough: the check must come before the operation, or the caller would get an
  // error for something that had already happened.
  EXPECT_TRUE(coordinator->calls.empty()) << "no operation ran";
  EXPECT_NE(security->contents().find("ipc_caller_denied map[error:permission_denied: caller "
                                      "executable is not allowlisted method:connect"),
            std::string::npos);
}

TEST_F(PipeServerTest, ACallerOutsideTheConsoleSessionIsNotSubscribed) {
  PipeServerOptions o;
  // The scripted caller is in session 1, so an active session of 2 puts it outside the console.
  // The handshake itself is still answered.
  o.activeSessionID = [] { return Result<std::uint32_t>(2u); };
  start(std::move(o));
  auto c = connect();
  EXPECT_TRUE(c->handshake().contains("result"));
  EXPECT_EQ(c->call("1", "get_snapshot"),
            errorOf("1", "permission_denied",
                    "permission_denied: caller is outside the active console session"))
      << "the next frame is this response, not an event";
  EXPECT_EQ(server->subscriberCount(), 0u);
  EXPECT_NE(security->contents().find("ipc_snapshot_subscription_denied"), std::string::npos);
}

TEST_F(PipeServerTest, AnUnverifiableCallerGetsOneRefusalAndLosesTheConnection) {
  PipeServerOptions o;
  // Replaces the lookup of the caller by one that fails, for every connection of this server.
  o.extractCallerIdentity = [](platform::PipeConn&) {
    return Result<CallerIdentity>(fail("get named pipe client process id: gone"));
  };
  start(std::move(o));
  auto c = connect();
  c->request("first", "handshake");
  auto r = c->next();
  ASSERT_TRUE(r);
  // The reply bears the id of the client's first request, so the server reads that frame before it
  // refuses. The client gets a general message and the cause goes to the security log only.
  EXPECT_EQ(*r, errorOf("first", "permission_denied", "failed to verify caller identity"));
  EXPECT_TRUE(c->closedByServer());
  EXPECT_NE(security->contents().find("ipc_identity_extract_failed map[error:get named pipe "
                                      "client process id: gone remote:" +
                                      socket.native() + "]"),
            std::string::npos)
      << security->contents();
}

TEST_F(PipeServerTest, FrameSizeLimitIsExact) {
  start();
  auto ok = connect();
  // "pad" is a member the request decoder does not know and skips, so it can stretch the body to
  // any size without changing the request.
  std::string body = R"({"id":"big","method":"handshake","params":{"contract_major":1,)"
                     R"("client_version":2},"pad":")";
  // The 2 taken off is the room for the closing quote and brace, so the body ends up at exactly
  // the limit.
  body += std::string(kMaxFrameSize - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), kMaxFrameSize);
  ok->send(body);
  auto r = ok->next();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["result"]["max_compatible_client_version"], 2);

  auto over = connect();
  // 0x00400001 is 4194305, one byte above the limit of 4194304.
  const char header[4] = {0x00, 0x40, 0x00, 0x01};
  over->sendRaw(std::string_view(header, 4));
  EXPECT_TRUE(over->closedByServer()) << "no response, the connection is closed";
}

TEST_F(PipeServerTest, SilentAndSlowClientsAreDroppedOnTheReadDeadline) {
  start();
  auto silent = connect();
  // The server arms its read deadline on its own thread. Moving the clock before that would let
  // the 30 seconds pass unseen and the client would never be dropped.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(silent->closedByServer());

  auto idle = connect();
  idle->handshake();
  ASSERT_TRUE(idle->next());
  // No read deadline is armed while a client sits between frames after its handshake, so even an
  // hour ends nothing.
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(idle->call("1", "get_snapshot").contains("result"))
      << "after the handshake a client may stay idle";

  waitForNoTimers();
  const char partial[2] = {0x00, 0x00};
  // Two of the four header bytes are enough to begin a frame, and with it the limit on how long
  // the rest may take.
  idle->sendRaw(std::string_view(partial, 2));
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::seconds(30));
  EXPECT_TRUE(idle->closedByServer()) << "a frame once begun must arrive within 30 s";
}

TEST_F(PipeServerTest, ASubscriberWhoseWritePassesItsDeadlineIsDropped) {
  start();
  auto stalled = connect();
  stalled->handshake();
  ASSERT_TRUE(stalled->next());
  waitForNoTimers();

  // An event far larger than the socket can hold blocks on the client that
  // does not read; its write deadline is the only timer.
  tunnel::Snapshot big;
  // 3 MiB stays under the 4 MiB frame limit, so the event is written and not refused for its size.
  big.LastErrorMessage = std::string(3 << 20, 'x');
  // Published on a thread of its own, so that the test can go on to move the clock should
  // publish() have to wait for the stalled write.
  std::thread publisher([&] { coordinator->publish(big); });
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::seconds(1));

  // A reader subscribing meanwhile writes on deadlines that end later.
  auto reader = connect();
  reader->handshake();
  auto first = reader->next();
  // This first snapshot is the big one, because publish() stores it before it calls the listeners.
  // The reader has to take it off the socket before its own write deadline matters.
  ASSERT_TRUE(first);
  // Together with the second above this makes 5 seconds since the stalled write was armed, which
  // ends it. Writes to the reader were armed a second later and do not run out at this point.
  clock->advance(std::chrono::seconds(4));
  publisher.join();
  EXPECT_TRUE(stalled->closedByServer());
  while (server->subscriberCount() != 1) std::this_thread::yield();

  tunnel::Snapshot next;
  next.Phase = tunnel::TunnelPhase::connected;
  coordinator->publish(next);
  auto event = reader->next();
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["phase"], "connected");
}

// Local programs that subscribe and never read cost the client nothing:
// every event reaches it while their writes still wait (the clock that
// would end those waits never moves), and each of them is dropped once its
// queue is full.
TEST_F(PipeServerTest, SubscribersThatNeverReadHoldBackNoEvent) {
  testing::ServiceEnv env;  // the start-up trace, in a folder of this test's
  PipeServerOptions o;
  // All clients of the test belong to one account, which needs nine places here: eight that stall
  // and the one that reads.
  o.maxConnectionsPerAccount = 16;
  o.maxQueuedEvents = 16;
  // Kept aside because the options are moved into the server on the next line.
  const std::size_t queueLimit = o.maxQueuedEvents;
  start(std::move(o));
  constexpr int kStalled = 8;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(connect());
    stalled.back()->handshake();
    ASSERT_TRUE(stalled.back()->next()) << "subscribed; it reads nothing from here on";
  }
  auto reader = connect();
  reader->handshake();
  ASSERT_TRUE(reader->next());
  ASSERT_EQ(server->subscriberCount(), kStalled + 1u);

  // Events large enough that a socket's buffer holds only a few, so the
  // stalled connections stop taking them early. Each is published once the
  // reader has the one before, until the stalled ones are gone (on a thread
  // of its own, so that a server which waits for them fails the test
  // instead of hanging it).
  constexpr int kMostEvents = 1000;
  // Guards received and stop, which the reading loop and the publisher both use. published is
  // atomic because it is polled without the lock.
  std::mutex mu;
  std::condition_variable cv;
  int received = 0;
  bool stop = false;
  bool gaveUp = false;
  std::atomic<bool> published{false};
  std::thread publisher([&] {
    for (int i = 1; i <= kMostEvents; ++i) {
      {
        std::unique_lock lock(mu);
        // Event i goes out only when the reader has i - 1: the first at once, the second after the
        // reader has confirmed the first. So the reader's own queue cannot fill up, and only the
        // stalled ones are dropped.
        cv.wait(lock, [&] { return stop || received == i - 1; });
        if (stop) break;
      }
      tunnel::Snapshot s;
      // The counter carries the number of the event, so the reader can see a gap, a repeat or a
      // change of order.
      s.BytesUp = static_cast<std::uint64_t>(i);
      s.LastErrorMessage = std::string(16 << 10, 'x');
      // Called without the lock held; the reading loop needs it to confirm an event.
      coordinator->publish(s);
    }
    published = true;
  });
  int events = 0;
  // Ends as soon as the reader is the only subscriber left, or after 1000 events if the stalled
  // ones are never dropped.
  while (events < kMostEvents && server->subscriberCount() > 1) {
    auto event = reader->next();
    const bool arrived = event && (*event)["payload"]["bytes_up"] == events + 1;
    EXPECT_TRUE(arrived) << "event " << events + 1 << ": "
                         << (event ? event->dump(-1).substr(0, 200) : event.error().text());
    std::lock_guard lock(mu);
    if (!arrived) {
      gaveUp = true;
      break;
    }
    // The number of events seen is also what lets the publisher send the next one.
    received = ++events;
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  // A server that waits for the stalled writes is let go, one deadline at
  // a time, so the test ends either way.
  while (gaveUp && !published) {
    clock->advance(std::chrono::seconds(5));
    std::this_thread::yield();
  }
  publisher.join();

  // A stalled client has at least 16 events waiting before it is dropped, besides what its socket
  // has taken, so no drop can come within the first 16 events.
  EXPECT_GT(events, static_cast<int>(queueLimit)) << "their queues filled first";
  EXPECT_EQ(server->subscriberCount(), 1u) << "the stalled ones were dropped, the reader kept";
  for (auto& c : stalled) EXPECT_TRUE(c->closedByServer());
  const std::string trace = testing::readFile(env.stateDir() / "service-startup.log");
  std::size_t dropped = 0;
  // Each search starts one character after the last match, so it counts the drop lines in the
  // trace: one for each stalled client, not one for each event it missed.
  for (std::size_t at = 0;
       (at = trace.find("pipe: subscriber dropped: pid ", at)) != std::string::npos; ++at) {
    ++dropped;
  }
  EXPECT_EQ(dropped, static_cast<std::size_t>(kStalled)) << trace;
  EXPECT_NE(trace.find(fmt::format("has {} events waiting to be written", queueLimit)),
            std::string::npos)
      << trace;

  // The publisher may have sent one more before it stopped; the reader
  // still gets everything, in order.
  tunnel::Snapshot last;
  last.Phase = tunnel::TunnelPhase::connected;
  coordinator->publish(last);
  auto event = reader->next();
  // The publisher may already have been past its check of stop, and then one numbered event lies
  // ahead of this snapshot. It must be the next number in the row.
  if (event && (*event)["payload"]["phase"] != "connected") {
    EXPECT_EQ((*event)["payload"]["bytes_up"], events + 1);
    event = reader->next();
  }
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"]["phase"], "connected");
}

TEST_F(PipeServerTest, CloseDisconnectsSubscribersAndStopsListening) {
  start();
  auto c = connect();
  c->handshake();
  ASSERT_TRUE(c->next());
  EXPECT_EQ(coordinator->listenerCount(), 1u);
  ASSERT_TRUE(server->Close());
  // Close also takes the server's listener off the coordinator, so a later publish does not call
  // into a server that has stopped.
  EXPECT_EQ(coordinator->listenerCount(), 0u);
  EXPECT_TRUE(c->closedByServer());
  // Dialling fails because nothing listens on the socket any more.
  EXPECT_FALSE(platform::dialPipe(socket));
}

// A listener whose first accept fails with a passing error.
class FlakyListener final : public platform::PipeListener {
 public:
  std::mutex mu;
  std::condition_variable cv;
  int accepts = 0;
  bool closed = false;
  Result<std::unique_ptr<platform::PipeConn>> accept() override {
    std::unique_lock lock(mu);
    ++accepts;
    cv.notify_all();
    // Only the first call fails in this way. The second waits until close() and then reports the
    // pipe as closed, which is how the accept loop learns that it should end.
    if (accepts == 1) return fail("accept: Too many open files");
    cv.wait(lock, [&] { return closed; });
    return fail(platform::pipeClosed());
  }
  qm::Status close() override {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
    return {};
  }
  std::string address() const override { return ""; }
};

TEST_F(PipeServerTest, APassingAcceptErrorDoesNotEndTheAcceptLoop) {
  PipeServerOptions o;
  o.clock = clock;
  // Builds the server by hand because start() would give it a real listener.
  server = std::make_shared<NamedPipeServer>("x", coordinator, std::move(o));
  auto listener = std::make_unique<FlakyListener>();
  // The server owns the listener from the next lines on; the plain pointer is used only before
  // Close.
  auto* raw = listener.get();
  ASSERT_TRUE(server->Serve(Context::background(clock), std::move(listener)));
  ASSERT_TRUE(clock->blockUntilWaiters(1)) << "the loop waits before accepting again";
  clock->advance(std::chrono::milliseconds(5));
  std::unique_lock lock(raw->mu);
  // A second accept after 5 ms shows that the loop took the error as passing and tried again.
  raw->cv.wait(lock, [&] { return raw->accepts == 2; });
  // Close ends in the listener's close(), which takes the same mutex; holding it here would block
  // both.
  lock.unlock();
  ASSERT_TRUE(server->Close());
}

TEST_F(PipeServerTest, TheExecutableIsTheOneTheCallerHadWhenAccepted) {
  start();
  auto admitted = connect();
  admitted->handshake();
  // Receiving the snapshot also proves that the server has already taken this caller's facts, so
  // the change of path below comes after the accept.
  ASSERT_TRUE(admitted->next());  // the subscription's snapshot
  // The process behind the connection now runs another program (it exec'd,
  // or handed the connection to a child): the connection keeps its facts.
  sessions->setImage(R"(C:\Users\me\Downloads\client.exe)");
  EXPECT_TRUE(admitted->call("1", "disconnect").contains("result"));

  auto outside = connect();
  outside->handshake();
  ASSERT_TRUE(outside->next());
  EXPECT_EQ(
      outside->call("2", "disconnect"),
      errorOf("2", "permission_denied", "permission_denied: caller executable is not allowlisted"));
  sessions->setImage(R"(C:\Program Files\Quellmark\QuellmarkClient.exe)");
  EXPECT_EQ(outside->call("3", "disconnect")["error"]["code"], "permission_denied")
      << "nor does a later exec of an admitted program help a connection";
}

TEST_F(PipeServerTest, ConnectionsAboveTheCapAreRefusedAndTheServerKeepsServing) {
  PipeServerOptions o;
  o.maxConnections = 2;
  start(std::move(o));
  auto a = connect();
  auto b = connect();
  // A finished handshake proves that a connection has been accepted and counted. Without the two,
  // the third client could arrive while a place still looked free.
  a->handshake();
  b->handshake();
  auto refused = connect();
  EXPECT_TRUE(refused->closedByServer());
  EXPECT_EQ(server->connectionCount(), 2u);

  // The server notices the closed socket on a thread of its own, hence the wait for the count
  // before the next client tries.
  a.reset();
  while (server->connectionCount() > 1) std::this_thread::yield();
  auto next = connect();
  EXPECT_TRUE(next->handshake().contains("result")) << "a freed place is used again";
}

TEST_F(PipeServerTest, OneAccountHoldsOnlyItsShareOfTheConnections) {
  PipeServerOptions o;
  // Every client runs under the user of the test process, so they all share one account. The limit
  // on the whole server is left alone, which makes the account's share the only thing that can
  // refuse them.
  o.maxConnectionsPerAccount = 2;
  start(std::move(o));
  auto a = connect();
  auto b = connect();
  a->handshake();
  b->handshake();
  for (int i = 0; i < 3; ++i) {
    auto refused = connect();
    EXPECT_TRUE(refused->closedByServer()) << "the account's share is taken, not the server";
  }
  // The three refused attempts have not used up places.
  EXPECT_EQ(server->connectionCount(), 2u);

  a.reset();
  while (server->connectionCount() > 1) std::this_thread::yield();
  auto next = connect();
  EXPECT_TRUE(next->handshake().contains("result")) << "a freed place is the account's again";
}

TEST_F(PipeServerTest, PlacesAreKeptForCallersThatMayChangeState) {
  PipeServerOptions o;
  o.maxConnections = 4;
  // Of the 4 places 2 are kept back, so callers outside the allowlist can fill only the other 2.
  o.reservedForAdmitted = 2;
  o.maxConnectionsPerAccount = 2;
  start(std::move(o));
  const std::string admitted = sessions->image;
  // Programs outside the install folder take every place they may.
  sessions->setImage(R"(C:\Users\me\Downloads\client.exe)");
  auto a = connect();
  auto b = connect();
  a->handshake();
  b->handshake();
  auto refused = connect();
  EXPECT_TRUE(refused->closedByServer()) << "the other places are kept";

  // The client finds them, with a share of its own beside its account's
  // stray connections; the server's cap still holds.
  sessions->setImage(admitted);
  // Although the account already holds its 2 connections, the admitted program gets 2 of its own:
  // 2 and 2 make the cap of 4, and the fifth is refused whoever asks.
  auto client = connect();
  auto second = connect();
  EXPECT_TRUE(client->handshake().contains("result"));
  EXPECT_TRUE(second->handshake().contains("result"));
  auto full = connect();
  EXPECT_TRUE(full->closedByServer());
  EXPECT_EQ(server->connectionCount(), 4u);
}

TEST_F(PipeServerTest, AThreadThatCannotStartCostsOnlyItsConnection) {
  PipeServerOptions o;
  // Shared, because a std::function may be copied and all copies must use up the same single
  // failure.
  auto failNext = std::make_shared<std::atomic<bool>>(true);
  o.startThread = [failNext](std::function<void()> fn) -> std::thread {
    // exchange returns the old value, so only the first request for a thread throws, with the kind
    // of exception std::thread itself throws when the system has none to give.
    if (failNext->exchange(false)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(fn));
  };
  start(std::move(o));
  auto first = connect();
  EXPECT_TRUE(first->closedByServer());
  auto second = connect();
  EXPECT_TRUE(second->handshake().contains("result"));
}

// However the bytes of requests arrive (several frames in one write, a frame
// cut anywhere, a frame larger than what the server reads at once), each
// request is answered once, in order.
TEST_F(PipeServerTest, RequestsSentTogetherOrInPiecesAreAnsweredInOrder) {
  start();
  auto frame = [](std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)} +
           std::string(body);
  };
  // About 20 KB of padding, so that this one request is spread over several reads.
  const std::string padded =
      R"({"id":"4","method":"get_readiness","pad":")" + std::string(20000, 'p') + "\"}";
  const std::string bytes =
      frame(R"({"id":"1","method":"handshake","params":{"contract_major":1,"client_version":1}})") +
      frame(R"({"id":"2","method":"get_snapshot"})") + frame(R"({"id":"3","method":"nope"})") +
      frame(padded) + frame(R"({"id":"5","method":"get_snapshot"})");
  // All at once, then cut inside a header, inside a payload and between
  // frames.
  const std::vector<std::vector<std::size_t>> cuts = {
      {}, {2, 90, bytes.size() - 30}, {120, 5000, 20150}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.size());
    auto conn = connect();
    std::size_t from = 0;
    for (std::size_t at : cut) {
      // The first cut, at 2, splits the header of the first frame. That frame is 84 bytes long, so
      // the cut at 90 falls 2 bytes into the payload of the second.
      conn->sendRaw(std::string_view(bytes).substr(from, at - from));
      from = at;
    }
    conn->sendRaw(std::string_view(bytes).substr(from));
    std::vector<std::string> got;
    // Six frames for five requests, because the handshake adds one snapshot event.
    for (int i = 0; i < 6; ++i) {
      auto r = conn->next();
      ASSERT_TRUE(r) << i;
      got.push_back(r->contains("id") ? (*r)["id"].get<std::string>() + ":" +
                                            (r->contains("result") ? "result" : "error")
                                      : (*r)["type"].get<std::string>());
    }
    // The event stands directly behind the handshake's answer although the next requests were
    // already waiting, and the unknown method does not hold up those after it.
    EXPECT_EQ(got, (std::vector<std::string>{"1:result", "snapshot", "2:result", "3:error",
                                             "4:result", "5:result"}));
  }
}

TEST_F(PipeServerTest, AnAnnouncedFrameIsNotAllocatedBeforeItArrives) {
  start();
  auto c = connect();
  c->handshake();
  ASSERT_TRUE(c->next());
  // A header announcing the largest frame, then a small part of it: the
  // connection waits for the rest (and is not answered), the server stays up.
  const std::uint32_t n = kMaxFrameSize;
  std::string header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                        static_cast<char>(n >> 8), static_cast<char>(n)};
  // 1000 bytes of the 4194304 announced. The second client below is then served while this
  // connection still waits.
  c->sendRaw(header + std::string(1000, ' '));
  auto other = connect();
  EXPECT_TRUE(other->handshake().contains("result"));
}

TEST(PipeSecurity, DescriptorForTheConsoleUserOrInteractiveUsers) {
  // Spaces around the SID are trimmed. The entries deny network logons and grant full access to
  // the system, the administrators and this one user; P keeps inherited entries out.
  EXPECT_EQ(buildPipeSecurityDescriptorForUserSID(" S-1-5-21-1-2-3-1001 ").value(),
            "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-1-2-3-1001)");
  EXPECT_EQ(buildPipeSecurityDescriptorForUserSID("").error().text(), "user sid is required");
  // The SID is pasted into the descriptor text, so its whole form is checked: a closing
  // parenthesis in it would end the entry and begin another, here one for everyone.
  EXPECT_EQ(buildPipeSecurityDescriptorForUserSID("S-1-5--1)(A;;GA;;;WD").error().text(),
            R"(invalid user sid "S-1-5--1)(A;;GA;;;WD": must match S-1-<subauthority> format)");

  struct Case {
    Result<std::string> lookup;
    std::string want;
  };
  // Only "nobody is logged on at the console" falls back to the descriptor for interactive users.
  // Any other lookup failure, or a SID that does not have the right form, is returned as an error,
  // so a fault does not widen the access.
  const Case cases[] = {
      {std::string("S-1-22-1-1000"),
       "D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-22-1-1000)"},
      {fail(noActiveConsoleSession()), std::string(kInteractiveUsersDescriptor)},
      {fail(platform::sessionError(platform::sessionerr::kNotLoggedOn)),
       std::string(kInteractiveUsersDescriptor)},
      {fail(platform::sessionError(5)), "lookup active console user SID: Access is denied."},
      {std::string("s-1-5"),
       "failed to build pipe security descriptor: invalid user sid \"s-1-5\": must match "
       "S-1-<subauthority> format"},
  };
  for (const auto& c : cases) {
    auto r = resolvePipeSecurityDescriptor([&] { return c.lookup; });
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
}

TEST(CallerAllowlist, DevelopmentRootsOnlyForExactlyOne) {
  // The value must be exactly "1": neither "true" nor a 1 with a space behind it adds anything to
  // the three standard roots.
  for (const char* v : {"true", "1 ", "0"}) {
    ::setenv("QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS", v, 1);
    EXPECT_EQ(defaultCallerAllowlist().size(), 3u) << v;
  }
  ::setenv("QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS", "1", 1);
  // The list is taken while the variable is set, and the variable is removed before the ASSERT, so
  // a failure there does not leave it behind for other tests.
  auto lab = defaultCallerAllowlist();
  ::unsetenv("QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS");
  ASSERT_EQ(lab.size(), 10u);
  // The seven development roots come after the three standard ones, at positions 3 to 9.
  EXPECT_EQ(lab[3], "c:/src/");
  EXPECT_EQ(lab[9], "c:/program files/powershell/");
  // The package folder's name holds a version number, so it cannot be a fixed root; the path given
  // here carries the package's publisher id and is accepted.
  EXPECT_TRUE(IsAllowedCaller("C:/Program Files/WindowsApps/Quellmark.VPN_1.2.3.0_x64__" +
                                  std::string(kPackagePublisherID) + "/QuellmarkClient.exe",
                              lab));
}

}  // namespace
}  // namespace qm::host
