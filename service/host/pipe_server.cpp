/*
 * Serves the local control pipe: it opens a listener limited to the console user, accepts
 * connections on one thread, gives each served connection its own thread, and turns framed JSON
 * requests into coordinator calls. A request passes framing, identity extraction, the handshake
 * gate, authorisation and dispatch before its response is written. After a successful handshake or
 * get_snapshot a connection can become a subscriber, and a second thread then writes its responses
 * and snapshot events from one queue. mu_ guards the listener and the subscriber set, threadsMu_
 * the connection list, and a client's queueMu its queue.
 */
#include "service/host/pipe_server.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text/text.hpp"
#include "service/host/diagnostics.hpp"
#include "service/host/logging.hpp"
#include "service/host/startup_trace.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/system_error.hpp"
#include "service/tunnel/coordinator.hpp"

namespace qm::host {

using nlohmann::ordered_json;

namespace {

// Snapshots leave the service with their last error text redacted.
ordered_json outgoingSnapshot(tunnel::Snapshot s) {
  // s is a copy, so the caller's snapshot keeps its full text. encodedSnapshot relies on this,
  // because it compares and stores the unredacted value.
  s.LastErrorMessage = redactSensitiveText(s.LastErrorMessage);
  return tunnel::snapshotToJson(s);
}

constexpr std::string_view kDevelopmentToolchainRoot = "c:/devtools/";

// A payload with its length header, to leave in one write: sent apart, the
// reader wakes for the four header bytes and then again for the rest.
Result<std::string> framed(std::string_view payload) {
  std::string frame;
  // The four extra bytes are the length header, so a 10-byte payload fills a 14-byte frame without
  // growing the string.
  frame.reserve(payload.size() + 4);
  auto s = writeFrame(
      [&](std::string_view bytes) {
        // writeFrame calls this once for the header and again for a non-empty payload. Appending
        // cannot report a failure, so an error here comes from writeFrame itself, as for a payload
        // above the size limit.
        frame.append(bytes);
        return qm::Status{};
      },
      payload);
  if (!s) return fail(s.error());
  return frame;
}

// The frame is shared and const so that one encoding can wait in the queues of many subscribers at
// once; each queue holds a pointer, and the text goes away with the last of them.
Result<std::shared_ptr<const std::string>> eventFrame(std::string_view type,
                                                      const tunnel::Snapshot& payload) {
  auto frame = framed(encodeEvent(type, outgoingSnapshot(payload)));
  if (!frame) return fail(frame.error());
  return std::make_shared<const std::string>(std::move(*frame));
}

// The refusal trace's key for a caller whose account the kernel did not
// tell (no account has this uid).
constexpr std::uint32_t kUnknownAccount = 0xFFFFFFFF;

}  // namespace

// The stand-by answer for get_physical_network when the options supply no network source. Every
// capability is false and the type is "none", so a client reads it as nothing supported and
// nothing connected.
ordered_json unavailablePhysicalNetworkReport() {
  ordered_json caps = ordered_json::object();
  for (const char* k :
       {"internet_validation_supported", "captive_portal_detection_supported",
        "monitoring_supported", "wifi_identity_supported", "background_auto_connect_supported"}) {
    caps[k] = false;
  }
  ordered_json j = ordered_json::object();
  j["platform"] = "windows";
  j["type"] = "none";
  j["identity"] = nullptr;
  j["available"] = false;
  j["validated"] = false;
  j["captive_portal"] = false;
  j["capabilities"] = std::move(caps);
  return j;
}

// Builds the caller paths that admission and attestation compare against. The entries are lower
// case with forward slashes, and new ones should keep that form. The constructor calls this once,
// so a later change of the environment variable has no effect on a running server.
std::vector<std::string> defaultCallerAllowlist() {
  std::vector<std::string> list = {
      "c:/program files/quellmark/",
      "c:/program files (x86)/quellmark/",
      fmt::format("c:/program files/windowsapps/quellmark.vpn_*__{}/*", kPackagePublisherID),
  };
  // The value must be exactly "1"; unset, "true" or "0" leaves the list at its three installed
  // locations.
  if (platform::getEnv("QUELLMARK_WINDOWS_LAB_ALLOW_DEV_CALLERS") == "1") {
    for (std::string_view e :
         {std::string_view("c:/src/"), std::string_view("c:/users/"), kDevelopmentToolchainRoot,
          std::string_view("/users/"),
          std::string_view("c:/windows/system32/windowspowershell/v1.0/powershell.exe"),
          std::string_view("c:/windows/syswow64/windowspowershell/v1.0/powershell.exe"),
          std::string_view("c:/program files/powershell/")}) {
      list.emplace_back(e);
    }
  }
  return list;
}

// ---- pipe security ----------------------------------------------------------------------

bool isNoActiveConsoleSessionError(const qm::Error& err) {
  if (qm::is(err, noActiveConsoleSession())) return true;
  auto code = platform::systemErrorCode(err);
  if (!code) return false;
  using namespace platform::sessionerr;
  return *code == kNoToken || *code == kSessionCredentialConflict || *code == kNotLoggedOn ||
         *code == kBadImpersonationLevel || *code == kWinstationNotFound;
}

// The SID is spliced into the descriptor as plain text, so its form is checked first.
// "S-1-5-21-7-8-9-1001" passes and becomes the last allow entry; a value with a bracket or
// semicolon, which could add entries of its own, does not match and is refused.
Result<std::string> buildPipeSecurityDescriptorForUserSID(std::string_view sid) {
  std::string trimmed = text::trimSpace(sid);
  if (trimmed.empty()) return fail("user sid is required");
  static const RE2 pattern(R"(^S-1-\d+(-\d+)*$)");
  if (!RE2::FullMatch(trimmed, pattern)) {
    return fail(fmt::format("invalid user sid {}: must match S-1-<subauthority> format",
                            text::quote(trimmed)));
  }
  // Windows evaluates entries in order, so the denial of network logons (NU) has to come before
  // the grants. P blocks inherited entries; full access then goes to the local system, the
  // administrators and the one user.
  return fmt::format("D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;{})", trimmed);
}

// The lookup is passed in, so this function holds just the decision: a missing console session
// gives the fallback descriptor, while other lookup failures and a malformed SID are passed up
// with context added.
Result<std::string> resolvePipeSecurityDescriptor(
    const std::function<Result<std::string>()>& lookupConsoleUserSID) {
  auto sid = lookupConsoleUserSID();
  if (!sid) {
    if (isNoActiveConsoleSessionError(sid.error())) return std::string(kInteractiveUsersDescriptor);
    return fail(wrapf(sid.error(), "lookup active console user SID: {}", sid.error().text()));
  }
  auto sddl = buildPipeSecurityDescriptorForUserSID(*sid);
  if (!sddl) {
    return fail(
        wrapf(sddl.error(), "failed to build pipe security descriptor: {}", sddl.error().text()));
  }
  return sddl;
}

// Finds the SID of the user at the console. Each step is logged before it runs, so the startup log
// shows how far a call that hangs or fails had come.
Result<std::string> lookupActiveConsoleUserSID(platform::SessionApi& sessions) {
  std::uint32_t session = sessions.activeConsoleSessionId();
  writeServiceStartupLog("pipe: active console session id={}", session);
  if (session == platform::kNoConsoleSession) return fail(noActiveConsoleSession());
  writeServiceStartupLog("pipe: query user token");
  auto sid = sessions.sessionUserSid(session);
  if (!sid) {
    writeServiceStartupLog("pipe: query user token failed: {}", sid.error());
    if (isNoActiveConsoleSessionError(sid.error())) {
      // Rewraps a raw system error as the no-session error, so callers can test for one condition,
      // while the text keeps the original cause.
      return fail(wrapf(noActiveConsoleSession(), "{}: {}", noActiveConsoleSession().text(),
                        sid.error().text()));
    }
    return fail(sid.error());
  }
  writeServiceStartupLog("pipe: query user token ok");
  writeServiceStartupLog("pipe: get token user");
  // An empty SID counts as a real failure and not as a missing session, so the pipe is not opened
  // with the fallback descriptor in this case.
  if (sid->empty()) return fail("active console token user sid is missing");
  writeServiceStartupLog("pipe: token user SID resolved");
  return sid;
}

Result<std::string> buildPipeSecurityDescriptor(platform::SessionApi& sessions) {
  writeServiceStartupLog("pipe: lookup active console user SID");
  auto sddl = resolvePipeSecurityDescriptor([&] { return lookupActiveConsoleUserSID(sessions); });
  if (!sddl) return sddl;
  // The resolver returns just the descriptor text, so comparing it with the constant is how the
  // log learns which way the decision went.
  if (*sddl == kInteractiveUsersDescriptor) {
    writeServiceStartupLog("pipe: no active console session, using Interactive Users fallback");
  } else {
    writeServiceStartupLog("pipe: active console user SID ok");
  }
  return sddl;
}

// ---- the server -------------------------------------------------------------------------

struct NamedPipeServer::pipeClient {
  pipeClient(std::unique_ptr<platform::PipeConn> c, Result<std::string> image)
      : conn(std::move(c)), imagePath(std::move(image)) {}

  std::unique_ptr<platform::PipeConn> conn;
  // The caller's executable, read once when the connection was accepted and
  // kept for its life: a process that connects and then execs another
  // program, or hands the connection to a child, keeps the image it had.
  const Result<std::string> imagePath;
  // Held for a whole frame together with its write deadline, so two writers can neither mix their
  // bytes nor change each other's deadline.
  std::mutex writeMu;
  // Read and written only by the connection's own thread.
  bool handshakeComplete = false;
  // Empty until the first complete frame has arrived, then kept for the life of the connection.
  std::optional<CallerIdentity> callerIdentity;
  // The writing thread of a subscriber, started when it subscribes;
  // started and joined by the connection's own thread.
  std::thread writer;
  // The caller's process, set before the connection joins the subscribers.
  std::uint32_t pid = 0;

  // Once subscribed, every frame of the connection leaves through this
  // queue in order (events, and the connection's responses, whose writer
  // waits for them), so a response never overtakes an event queued before it.
  struct Outgoing {
    std::shared_ptr<const std::string> frame;
    // True for events, which count towards maxQueuedEvents; responses do not, so a full load of
    // events cannot keep a response out of the queue.
    bool event = false;
    std::uint64_t seq = 0;
  };
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::deque<Outgoing> queue;
  std::size_t queuedEvents = 0;
  // Numbers handed out and numbers finished. With events 1 and 2 waiting, a response gets 3, and
  // its sender sleeps until lastWritten reaches 3, by which time both events have gone out.
  std::uint64_t lastQueued = 0;
  std::uint64_t lastWritten = 0;
  // Nothing more is written: the connection ended, a write failed, or the
  // subscriber was dropped.
  bool writerDone = false;

  void endWriting() {
    std::lock_guard lock(queueMu);
    endWritingLocked();
  }
  // The same, for a caller that holds queueMu.
  void endWritingLocked() {
    // The flag is final: nothing sets it back. Clearing the queue drops unsent frames, and the
    // wake-up reaches both the writer waiting for work and a sender waiting for its response,
    // which then reports a closed pipe.
    writerDone = true;
    queue.clear();
    queuedEvents = 0;
    queueCv.notify_all();
  }
};

// Fills each unset option with its host default. The order matters: the clock and the session API
// come first because the defaults for listening and identity extraction capture them.
NamedPipeServer::NamedPipeServer(std::string name, std::shared_ptr<PipeCoordinator> coordinator,
                                 PipeServerOptions options)
    : name_(std::move(name)),
      coordinator_(std::move(coordinator)),
      options_(std::move(options)),
      callerAllowlist_(defaultCallerAllowlist()) {
  if (!options_.clock) options_.clock = systemClock();
  if (!options_.sessions) options_.sessions = platform::hostSessionApi();
  if (!options_.extractCallerIdentity) {
    options_.extractCallerIdentity = [sessions = options_.sessions](platform::PipeConn& conn) {
      return ExtractCallerIdentity(conn, *sessions);
    };
  }
  if (!options_.physicalNetwork) {
    options_.physicalNetwork = [](const Context&) { return unavailablePhysicalNetworkReport(); };
  }
  if (!options_.listen) {
    options_.listen = [clock = options_.clock](std::string_view pipePath, const std::string& sddl) {
      platform::PipeListenOptions o;
      o.securityDescriptor = sddl;
      o.clock = clock;
      return platform::listenPipe(platform::pipeSocketPath(pipePath), std::move(o));
    };
  }
  if (!options_.startThread) {
    options_.startThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
  }
  // The authoriser gets the session API after the default is in place, so both it and the identity
  // extraction work from the same one.
  authz_.ActiveSessionID = options_.activeSessionID;
  authz_.sessions = options_.sessions;
}

// Close comes first because it stops the accept thread; after that no new connection can join the
// list that is emptied here. The threads use this server through a plain pointer, so they have to
// end before its members go.
NamedPipeServer::~NamedPipeServer() {
  (void)Close();
  // Connections that never subscribed end with the server.
  std::list<Connection> all;
  {
    std::lock_guard lock(threadsMu_);
    all.swap(connections_);
  }
  // All connections are closed before the first join, so their threads wind down side by side and
  // not one after another.
  for (auto& c : all) c.client->conn->close();
  for (auto& c : all) {
    // A connection's thread can be the one that destroys the server, if it drops the last
    // reference. A thread cannot join itself, and destroying a joinable std::thread ends the
    // process, so it is detached.
    if (c.thread.get_id() == std::this_thread::get_id()) {
      c.thread.detach();
    } else if (c.thread.joinable()) {
      c.thread.join();
    }
  }
}

std::string NamedPipeServer::securityDescriptor() const {
  std::lock_guard lock(mu_);
  return securityDescriptor_;
}

// Reaps first, so connections whose threads have finished are not counted. The call may therefore
// wait briefly while those threads are joined.
std::size_t NamedPipeServer::connectionCount() {
  reapFinishedConnections();
  std::lock_guard lock(threadsMu_);
  return connections_.size();
}

std::size_t NamedPipeServer::subscriberCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

Result<std::unique_ptr<platform::PipeListener>> NamedPipeServer::listenNamedPipe() {
  writeServiceStartupLog("pipe: build security descriptor");
  // Built anew for each listen, so the descriptor names whoever is at the console at that moment.
  auto sddl = buildPipeSecurityDescriptor(*options_.sessions);
  if (!sddl) {
    writeServiceStartupLog("pipe: build security descriptor failed: {}", sddl.error());
    return fail(wrapf(sddl.error(), "pipe security descriptor: {}", sddl.error().text()));
  }
  writeServiceStartupLog("pipe: build security descriptor ok");
  writeServiceStartupLog("pipe: listen {}", name_);
  auto listener = options_.listen(name_, *sddl);
  if (!listener) {
    writeServiceStartupLog("pipe: listen failed: {}", listener.error());
    return listener;
  }
  writeServiceStartupLog("pipe: listen ok");
  std::lock_guard lock(mu_);
  // Stored after the listen succeeded, so securityDescriptor() reports the descriptor of a pipe
  // that was really opened and keeps the earlier one after a failure.
  securityDescriptor_ = *sddl;
  return listener;
}

qm::Status NamedPipeServer::Start(const Context& runCtx) {
  auto listener = listenNamedPipe();
  if (!listener) return fail(listener.error());
  return Serve(runCtx, std::move(*listener));
}

// Publishes the listener, subscribes to the coordinator once, then starts the accept thread and
// returns without waiting for it. The server must be owned by a shared_ptr, otherwise
// weak_from_this gives an empty pointer and snapshot events go nowhere.
qm::Status NamedPipeServer::Serve(const Context& runCtx,
                                  std::unique_ptr<platform::PipeListener> listener) {
  std::shared_ptr<platform::PipeListener> served(std::move(listener));
  bool registered = false;
  {
    std::lock_guard lock(mu_);
    listener_ = served;
    registered = static_cast<bool>(unsubscribe_);
  }
  if (!registered) {
    // A strong reference here would let the coordinator's listener keep the server alive; with a
    // weak one, a callback that comes after the server's end does nothing.
    std::weak_ptr<NamedPipeServer> weak = weak_from_this();
    // Registered without holding mu_, because broadcast takes mu_ and a callback made during the
    // registration would otherwise block on it.
    auto unsubscribe = coordinator_->AddSnapshotListener([weak](tunnel::Snapshot s) {
      if (auto self = weak.lock()) self->broadcast("snapshot", s);
    });
    bool keep = false;
    {
      std::lock_guard lock(mu_);
      // The lock was free during registration, so Close or a second Serve may have run meanwhile.
      // The new subscription is kept if this listener is still current and no other subscription
      // exists; otherwise it is undone below.
      if (listener_ == served && !unsubscribe_) {
        unsubscribe_ = unsubscribe;
        keep = true;
      }
    }
    if (!keep && unsubscribe) unsubscribe();
  }
  std::lock_guard lock(threadsMu_);
  if (acceptThread_.joinable()) acceptThread_.join();
  // The loop holds its own reference to the listener, so Close can clear listener_ while an accept
  // is still running on it.
  acceptThread_ = std::thread([this, runCtx, served] { acceptLoop(runCtx, served); });
  return {};
}

// Takes the shared state out under mu_ and acts on it after releasing the lock, since connection
// and accept threads need mu_ to finish. A second call finds nothing left and returns success.
// Connections that are not subscribed stay open.
qm::Status NamedPipeServer::Close() {
  std::vector<std::shared_ptr<pipeClient>> subscribers;
  std::shared_ptr<platform::PipeListener> listener;
  std::function<void()> unsubscribe;
  {
    std::lock_guard lock(mu_);
    subscribers.assign(clients_.begin(), clients_.end());
    listener = std::move(listener_);
    unsubscribe = std::move(unsubscribe_);
    // An empty listener_ no longer equals the one the accept loop holds, which is how the loop
    // learns that it has to end.
    listener_.reset();
    unsubscribe_ = nullptr;
    clients_.clear();
  }
  if (unsubscribe) unsubscribe();
  for (auto& c : subscribers) c->conn->close();
  qm::Status closed;
  if (listener) closed = listener->close();
  std::thread accept;
  {
    std::lock_guard lock(threadsMu_);
    accept = std::move(acceptThread_);
  }
  if (accept.joinable()) {
    if (accept.get_id() == std::this_thread::get_id()) {
      accept.detach();
    } else {
      accept.join();
    }
  }
  return closed;
}

// Moves finished connections to a local list under the lock and joins them outside it, so
// accepting and counting need not wait for a thread to exit. The finished flag is set as a
// thread's last step, so each join is short.
void NamedPipeServer::reapFinishedConnections() {
  std::list<Connection> done;
  {
    std::lock_guard lock(threadsMu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->finished->load()) {
        // The successor is taken before the splice: the spliced node belongs to the other list
        // afterwards, and stepping from it would walk through that list.
        auto next = std::next(it);
        done.splice(done.end(), connections_, it);
        it = next;
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c.thread.joinable()) c.thread.join();
  }
}

// Accepts until the listener is replaced or closed, or the run context ends a retry wait. Each
// connection is identified, checked against the limits and given a thread; refusing one does not
// stop the loop.
void NamedPipeServer::acceptLoop(Context runCtx, std::shared_ptr<platform::PipeListener> listener) {
  constexpr Duration kFirstRetry = std::chrono::milliseconds(5);
  constexpr Duration kLastRetry = std::chrono::seconds(1);
  Duration retry = kFirstRetry;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (listener_ != listener) return;
    }
    auto conn = listener->accept();
    if (!conn) {
      if (qm::is(conn.error(), platform::pipeClosed())) return;
      // Running out of descriptors or memory passes; the pipe must not stay
      // deaf until the service restarts, so wait a little and accept again.
      writeServiceStartupLog("pipe: accept failed: {}", conn.error());
      if (runCtx.clock().sleep(runCtx, retry)) {
        // The waits run 5, 10, 20 and so on up to 640 ms, then stay at 1 s, because doubling 640
        // would pass the limit. One successful accept takes them back to 5 ms.
        retry = std::min(retry * 2, kLastRetry);
        continue;
      }
      return;
    }
    retry = kFirstRetry;
    // Done before the limits are checked, so ended connections no longer occupy places.
    reapFinishedConnections();
    std::unique_ptr<platform::PipeConn> accepted = std::move(*conn);
    auto peer = accepted->peerCredentials();
    std::optional<std::uint32_t> account;
    if (peer) account = peer->uid;
    // The caller's executable as it is now, before anything else of the
    // connection happens (see pipeClient::imagePath).
    Result<std::string> image = fail("peer credentials are not available");
    if (peer) image = GetProcessImagePath(*options_.sessions, peer->pid);
    // Decides just which share of the places the connection counts against. Every request other
    // than the handshake is still authorised on its own later.
    const bool admitted = peer && admittedForChanges(*peer, image);
    {
      std::lock_guard lock(threadsMu_);
      // A refusal closes the connection at once; the trace says so once a
      // minute per account, however many connections it tries.
      auto refuse = [&](std::string_view why) {
        accepted->close();
        RefusalTrace& trace = refusalTraces_[account.value_or(kUnknownAccount)];
        ++trace.untraced;
        const TimePoint now = options_.clock->now();
        // The first refusal of an account is traced at once. If 40 more follow within the minute
        // they are counted silently, and the next one after it is traced as "41 refused".
        if (trace.tracedAt != TimePoint{} && now - trace.tracedAt < std::chrono::minutes(1)) return;
        writeServiceStartupLog("pipe: connections refused: account {} {} ({} refused)",
                               account ? std::to_string(*account) : "unknown", why, trace.untraced);
        trace.tracedAt = now;
        trace.untraced = 0;
      };
      // Callers that may change state find a place however many others
      // hold: the last places are theirs alone.
      const std::size_t served = connections_.size();
      const std::size_t others =
          static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                 [](const Connection& c) { return !c.admitted; }));
      // Capped at maxConnections so the subtraction below cannot wrap around. With 10 places and 2
      // reserved, callers that are not admitted are refused once 8 of them are served; if all
      // places are reserved, they are refused always.
      const std::size_t reserved = std::min(options_.reservedForAdmitted, options_.maxConnections);
      if (served >= options_.maxConnections ||
          (!admitted && others >= options_.maxConnections - reserved)) {
        refuse(fmt::format("finds no free place: {} connections are being served", served));
        continue;
      }
      // An account's admitted and other connections have shares of their
      // own, so its stray programs cannot crowd out its own client.
      const auto held =
          std::count_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
            // A caller without a known account matches nothing here, so its count stays 0 and just
            // the overall limits apply to it.
            return account && c.account == account && c.admitted == admitted;
          });
      if (static_cast<std::size_t>(held) >= options_.maxConnectionsPerAccount) {
        refuse(fmt::format("holds {} connections", held));
        continue;
      }
    }
    auto client = std::make_shared<pipeClient>(std::move(accepted), std::move(image));
    // Shared with the thread, which may end before its entry is in the list. The flag then already
    // says finished when the entry is first seen, and the next reaping collects it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(threadsMu_);
    try {
      connections_.push_back(Connection{options_.startThread([this, runCtx, client, finished] {
                                          serveConn(runCtx, client);
                                          finished->store(true);
                                        }),
                                        client, finished, account, admitted});
    } catch (const std::system_error& e) {
      // The thread never started, so nothing else would close this connection. No entry was added
      // to the list, and the loop goes on accepting.
      client->conn->close();
      writeServiceStartupLog("pipe: connection refused: cannot start its thread: {}", e.what());
    }
  }
}

// True when the caller's executable is on the allowlist and its token would be authorised to
// connect. Failing to read the image or the token counts as not admitted, which costs the caller a
// reserved place and not the connection itself.
bool NamedPipeServer::admittedForChanges(const platform::PeerCredentials& peer,
                                         const Result<std::string>& image) {
  if (!image || !IsAllowedCaller(*image, callerAllowlist_)) return false;
  auto token = options_.sessions->callerToken(peer.pid, peer.uid, peer.gid);
  if (!token) return false;
  CallerIdentity identity;
  identity.UserSID = token->userSid;
  identity.SessionID = token->sessionId;
  identity.ProcessID = peer.pid;
  identity.Interactive = token->interactive;
  identity.Admin = token->admin;
  identity.TokenAttested = true;
  // CheckAuthorization returns the refusal, so an empty result means allowed.
  return !authz_.CheckAuthorization(&identity, "connection.connect");
}

// Runs one connection from its first byte to its end, handling one request at a time: the next
// frame is taken after the previous response was written. Leaving the loop by whatever path leads
// to the same clean-up at the bottom.
void NamedPipeServer::serveConn(const Context& runCtx, std::shared_ptr<pipeClient> client) {
  auto& conn = *client->conn;
  bool subscribed = false;
  auto now = [this] { return options_.clock->now(); };
  // Bytes read from the connection and not yet taken by a frame. A read
  // takes whatever has arrived (up to the buffer's size), so a request
  // costs one receive rather than one for its first byte, one for the rest
  // of its header and one for its payload. A payload larger than the
  // buffer is read straight into the frame.
  constexpr std::size_t kReadAhead = 4096;
  std::array<char, kReadAhead> ahead{};
  std::size_t aheadBegin = 0, aheadEnd = 0;
  auto takeAhead = [&](std::span<char> buf) {
    const std::size_t n = std::min(buf.size(), aheadEnd - aheadBegin);
    std::copy_n(ahead.data() + aheadBegin, n, buf.data());
    aheadBegin += n;
    return n;
  };
  for (;;) {
    // Skipped when the last read also brought in the start of the next frame; waiting for new
    // bytes then could block on a request that is already here.
    if (aheadBegin == aheadEnd) {
      // The wait for a frame's first byte.
      if (!client->handshakeComplete) conn.setReadDeadline(now() + options_.readTimeout);
      auto got = conn.read(std::span<char>(ahead));
      if (!got) break;
      aheadBegin = 0;
      aheadEnd = *got;
    }
    // One deadline covers the rest of the frame, not each read, so sending a byte now and then
    // does not stretch it.
    conn.setReadDeadline(now() + options_.readTimeout);
    auto frame = readFrame(
        [&](std::span<char> buf) -> Result<std::size_t> {
          if (aheadBegin < aheadEnd) return takeAhead(buf);
          // A small frame of 104 bytes can arrive in one read and be served from the buffer. With
          // 5908 payload bytes still wanted, the read goes directly into the frame, which saves a
          // copy; a remainder below 4096 goes through the buffer again.
          if (buf.size() >= ahead.size()) return conn.read(buf);
          auto got = conn.read(std::span<char>(ahead));
          if (!got) return got;
          aheadBegin = 0;
          aheadEnd = *got;
          return takeAhead(buf);
        },
        kMaxFrameSize);
    conn.setReadDeadline(std::nullopt);
    // After a failed read or a refused length the start of the next frame is unknown, so the
    // connection ends without a response.
    if (!frame) break;

    // Done once, after the first frame, so that a refusal can carry that frame's id and the client
    // can match it to its request.
    if (!client->callerIdentity) {
      auto identity = options_.extractCallerIdentity(conn);
      if (!identity) {
        std::string id = requestIDForRefusal(*frame);
        writeServiceStartupLog("pipe: extract caller identity failed: {}", identity.error());
        LogSecurityEvent("ipc_identity_extract_failed",
                         {{"remote", conn.remoteAddress()}, {"error", identity.error().text()}});
        (void)write(*client, errorResponse(std::move(id), "permission_denied",
                                           "failed to verify caller identity"));
        break;
      }
      client->callerIdentity = *identity;
      LogSecurityEvent("ipc_client_connected", {{"pid", identity->ProcessID},
                                                {"session", identity->SessionID},
                                                {"sid", identity->UserSID}});
    }

    auto request = decodeRequestFrame(*frame);
    // The request holds what it needs of the frame: a params member that
    // waits for its turn at the large decode costs its own bytes, not the
    // frame's as well.
    std::string().swap(*frame);
    if (!request) {
      // The id is empty because the envelope that holds it could not be decoded. The frame itself
      // was read whole, so the stream is still in step and the next request can be served.
      if (!write(*client, errorResponse("", "invalid_request", request.error().text()))) break;
      continue;
    }
    ResponseEnvelope response = handleClientRequest(runCtx, *client, *request);
    if (!write(*client, response)) break;
    if (!subscribed) {
      // Called after the response was written, so the client sees the answer to its handshake or
      // get_snapshot before the first event.
      maybeRegisterSnapshotClient(client, request->method, response);
      std::lock_guard lock(mu_);
      // Asks the set instead of assuming success, since registration may have been refused or the
      // subscriber already dropped. While this is false, a later handshake or get_snapshot tries
      // again.
      subscribed = clients_.count(client) > 0;
    }
  }
  if (subscribed) unregisterClient(client);
  if (client->callerIdentity) {
    LogSecurityEvent("ipc_client_disconnected", {{"pid", client->callerIdentity->ProcessID}});
  } else {
    LogSecurityEvent("ipc_client_disconnected", {});
  }
  conn.close();
  // Wakes a writer that is waiting on an empty queue; without it the join below would wait for
  // ever.
  client->endWriting();
  if (client->writer.joinable()) client->writer.join();
}

// Applies two tests in turn: whether the caller's identity may use the method, then whether its
// executable may. Returns the refusal to send, or nothing when both pass.
std::optional<RPCError> NamedPipeServer::authorizeClientMethod(pipeClient& client,
                                                               std::string_view method) {
  const MethodSpec* spec = findMethod(method);
  // The handshake has an empty authorisation name and would be refused here, which is why
  // handleClientRequest does not send it through this check.
  if (!spec || spec->authorization.empty()) {
    LogSecurityEvent("ipc_method_mapping_missing", {{"method", std::string(method)}});
    return RPCError{"permission_denied", "method is not registered for authorization"};
  }
  const CallerIdentity* identity = client.callerIdentity ? &*client.callerIdentity : nullptr;
  const std::uint32_t pid = identity ? identity->ProcessID : 0;
  const std::uint32_t session = identity ? identity->SessionID : 0;
  if (auto refusal = authz_.CheckAuthorization(identity, spec->authorization)) {
    LogSecurityEvent("ipc_authorization_denied", {{"method", std::string(method)},
                                                  {"pid", pid},
                                                  {"session", session},
                                                  {"error", refusal->text()}});
    return RPCError{"permission_denied", refusal->text()};
  }
  // The executable read when the connection was accepted, never re-read:
  // the process behind the pid may have exec'd another program since.
  auto refusal = checkCallerAttestationWithPathLookup(
      identity, spec->authorization, callerAllowlist_,
      [&client](std::uint32_t) { return client.imagePath; }, IsAllowedCaller);
  if (refusal) {
    LogSecurityEvent("ipc_caller_denied",
                     {{"method", std::string(method)}, {"pid", pid}, {"error", refusal->text()}});
    return RPCError{"permission_denied", refusal->text()};
  }
  return std::nullopt;
}

// Checks the id, the handshake and the authorisation before looking at parameters, so a caller
// without rights learns nothing about how its parameters were judged. Each path returns exactly
// one response carrying the request's id.
ResponseEnvelope NamedPipeServer::handleClientRequest(const Context& runCtx, pipeClient& client,
                                                      const RequestEnvelope& request) {
  const std::string& id = request.id;
  const std::string& method = request.method;
  if (id.empty()) return errorResponse("", "invalid_request", "request id is required");
  if (method != "handshake" && !client.handshakeComplete) {
    return errorResponse(id, "handshake_required",
                         "version handshake must succeed before other requests");
  }
  if (method != "handshake") {
    if (auto refusal = authorizeClientMethod(client, method)) {
      return errorResponse(id, refusal->code, refusal->message);
    }
  }

  const MethodSpec* spec = findMethod(method);
  Context ctx = spec && spec->deadline > Duration::zero()
                    ? Context::withTimeout(runCtx, spec->deadline)
                    : runCtx;
  // For operations whose failures can have several codes: a recognised code goes to the client and
  // the fallback covers the rest. A connect failure that matches no rule is reported as
  // "runtime_bundle_invalid", with its own text as the message.
  auto snapshotResult = [&](const PipeCoordinator::SnapshotResult& r,
                            std::string_view fallback) -> ResponseEnvelope {
    if (r.second) return errorResponse(id, classifyError(r.second, fallback), r.second.text());
    return resultResponse(id, marshalResult(outgoingSnapshot(r.first)));
  };
  // For operations that report one code whatever the cause; the cause remains visible in the
  // message.
  auto fixedFailure = [&](const PipeCoordinator::SnapshotResult& r,
                          std::string_view code) -> ResponseEnvelope {
    if (r.second) return errorResponse(id, std::string(code), r.second.text());
    return resultResponse(id, marshalResult(outgoingSnapshot(r.first)));
  };

  if (method == "handshake") {
    if (auto err = checkHandshake(request.params)) {
      return errorResponse(id, err->code, err->message);
    }
    // Opens the gate for other methods. A later handshake that fails returns above and leaves the
    // flag set.
    client.handshakeComplete = true;
    return resultResponse(id, marshalResult(handshakeResultJson()));
  }
  if (method == "connect") {
    auto params = decodeConnectParams(request.params);
    if (!params) return errorResponse(id, "invalid_params", params.error().text());
    return snapshotResult(
        coordinator_->Connect(ctx, params->runtime_bundle_json, params->local_site_rules),
        "runtime_bundle_invalid");
  }
  if (method == "reconnect")
    return snapshotResult(coordinator_->Reconnect(ctx), "no_active_session");
  if (method == "disconnect")
    return fixedFailure(coordinator_->Disconnect(ctx), "disconnect_failed");
  if (method == "prepare_for_failover") {
    return fixedFailure(coordinator_->PrepareForFailover(ctx), "disconnect_failed");
  }
  if (method == "get_snapshot") {
    return resultResponse(id, encodedSnapshot(coordinator_->GetSnapshot()));
  }
  if (method == "get_readiness") {
    return resultResponse(id, marshalResult(tunnel::readinessToJson(coordinator_->GetReadiness())));
  }
  if (method == "set_kill_switch") {
    auto params = decodeKillSwitchParams(request.params);
    if (!params) return errorResponse(id, "invalid_params", params.error().text());
    // An absent value is kept apart from false: {"enabled": false} is passed to the coordinator,
    // while {} is refused and does not count as switching off.
    if (!params->enabled) return errorResponse(id, "invalid_params", "enabled boolean is required");
    return snapshotResult(coordinator_->SetKillSwitch(ctx, *params->enabled),
                          "kill_switch_arm_failed");
  }
  if (method == "connection.pause") {
    auto params = decodePauseParams(request.params);
    // The pause methods send the code as the message too, so neither the decoder's nor the
    // coordinator's text reaches the client.
    if (!params) return errorResponse(id, "pause_params_invalid", "pause_params_invalid");
    auto r = coordinator_->Pause(ctx, params->duration_minutes, params->reason_code, params->host);
    if (r.second) {
      std::string code = tunnel::classifyPauseError(r.second);
      return errorResponse(id, code, code);
    }
    return resultResponse(id, marshalResult(outgoingSnapshot(r.first)));
  }
  if (method == "connection.resume") {
    auto r = coordinator_->ResumePause(ctx);
    if (r.second) return errorResponse(id, "pause_resume_failed", "pause_resume_failed");
    return resultResponse(id, marshalResult(outgoingSnapshot(r.first)));
  }
  if (method == "request_permission" || method == "get_permission_state") {
    return resultResponse(
        id, marshalResult(tunnel::permissionToJson(coordinator_->GetPermissionState())));
  }
  if (method == "get_physical_network") {
    return resultResponse(id, marshalResult(options_.physicalNetwork(ctx)));
  }
  if (method == "export_diagnostics" || method == "diagnostics.getUserSummary") {
    if (!diagnosticsParamsAcceptable(request.params)) {
      return errorResponse(id, "invalid_params", "diagnostics export takes no parameters");
    }
    auto text = coordinator_->ExportUserDiagnostics();
    if (!text) return errorResponse(id, "diagnostics_failed", text.error().text());
    ordered_json j = ordered_json::object();
    j["diagnostics"] = *text;
    return resultResponse(id, marshalResult(j));
  }
  if (method == "forget_resumable_runtime_profile") {
    if (auto s = coordinator_->ClearPersistedSession(ctx); !s) {
      return errorResponse(id, "forget_resumable_runtime_profile_failed", s.error().text());
    }
    ordered_json j = ordered_json::object();
    j["forgot"] = true;
    return resultResponse(id, marshalResult(j));
  }
  if (method == "get_or_create_awg_client_public_key") {
    // A service without a key source gives the same answer as a failed key request, so a client
    // handles both in one way.
    if (!options_.awgClientPublicKey) {
      return errorResponse(id, "awg_device_key_failed", "awg_device_key_failed");
    }
    auto key = options_.awgClientPublicKey(ctx);
    if (!key) return errorResponse(id, "awg_device_key_failed", "awg_device_key_failed");
    ordered_json j = ordered_json::object();
    j["public_key"] = *key;
    return resultResponse(id, marshalResult(j));
  }
  // Unreachable: authorisation refuses every method outside the table.
  return errorResponse(id, "permission_denied", "method is not registered for authorization");
}

// Subscribes a connection after a successful handshake or get_snapshot. A refusal is logged but
// not sent, and the connection goes on serving requests.
void NamedPipeServer::maybeRegisterSnapshotClient(const std::shared_ptr<pipeClient>& client,
                                                  std::string_view method,
                                                  const ResponseEnvelope& response) {
  if (!client->handshakeComplete || response.error) return;
  if (method != "handshake" && method != "get_snapshot") return;
  // The handshake passed no authorisation, so the right to read snapshots is checked here before
  // events start to flow.
  if (auto refusal = authorizeClientMethod(*client, "get_snapshot")) {
    const auto& id = client->callerIdentity;
    LogSecurityEvent("ipc_snapshot_subscription_denied", {{"pid", id ? id->ProcessID : 0},
                                                          {"session", id ? id->SessionID : 0},
                                                          {"error", refusal->message}});
    return;
  }
  registerClient(client);
}

// The writer is started before the client joins the set, so an event queued by a broadcast has a
// thread to send it. If the thread cannot start, the connection is closed.
void NamedPipeServer::registerClient(const std::shared_ptr<pipeClient>& client) {
  client->pid = client->callerIdentity ? client->callerIdentity->ProcessID : 0;
  try {
    client->writer = options_.startThread([this, client] { writeQueued(client); });
  } catch (const std::system_error& e) {
    writeServiceStartupLog("pipe: subscriber refused: cannot start its writer: {}", e.what());
    client->endWriting();
    client->conn->close();
    return;
  }
  {
    std::lock_guard lock(mu_);
    clients_.insert(client);
  }
  // Taken after joining the set: a change before this point is in the snapshot, and a change after
  // joining is broadcast, so none falls between the two.
  auto frame = eventFrame("snapshot", coordinator_->GetSnapshot());
  if (frame) queueEvent(client, *frame);
}

void NamedPipeServer::unregisterClient(const std::shared_ptr<pipeClient>& client) {
  std::lock_guard lock(mu_);
  clients_.erase(client);
}

// Also runs on the writer thread itself, so it does not join the writer; the connection's own
// thread does that when it ends.
void NamedPipeServer::dropSubscriber(const std::shared_ptr<pipeClient>& client) {
  unregisterClient(client);
  client->endWriting();
  client->conn->close();
}

void NamedPipeServer::broadcast(std::string_view type, const tunnel::Snapshot& payload) {
  std::vector<std::shared_ptr<pipeClient>> targets;
  {
    // Copied so that the lock is free during queueing: dropping a subscriber takes mu_ again, and
    // this mutex cannot be locked twice by one thread.
    std::lock_guard lock(mu_);
    targets.assign(clients_.begin(), clients_.end());
  }
  if (targets.empty()) return;
  // Encoded and redacted once for every subscriber.
  auto frame = eventFrame(type, payload);
  for (auto& c : targets) {
    if (frame) {
      queueEvent(c, *frame);
    } else {
      // Without a frame the subscriber would miss a change without knowing it; closing the
      // connection makes the gap visible.
      dropSubscriber(c);
    }
  }
}

// Hands a frame to the writer without waiting for the pipe, so a slow subscriber does not hold up
// the coordinator. With a limit of 3 and three events waiting, a fourth drops the subscriber.
void NamedPipeServer::queueEvent(const std::shared_ptr<pipeClient>& client,
                                 const std::shared_ptr<const std::string>& frame) {
  {
    std::lock_guard lock(client->queueMu);
    if (client->writerDone) return;
    if (client->queuedEvents < options_.maxQueuedEvents) {
      client->queue.push_back({frame, true, ++client->lastQueued});
      ++client->queuedEvents;
      client->queueCv.notify_all();
      return;
    }
    // Full: whoever finds it so first drops it, once.
    client->endWritingLocked();
  }
  writeServiceStartupLog("pipe: subscriber dropped: pid {} has {} events waiting to be written",
                         client->pid, options_.maxQueuedEvents);
  // Done after queueMu is released, so mu_ and queueMu are not held together and their order
  // cannot cause a deadlock.
  unregisterClient(client);
  client->conn->close();
}

// Sends queued frames one by one until writing ends. The lock is released during the write, so
// others can queue meanwhile; the frame in hand no longer counts, so one event more than the limit
// can be outstanding.
void NamedPipeServer::writeQueued(const std::shared_ptr<pipeClient>& client) {
  for (;;) {
    pipeClient::Outgoing next;
    {
      std::unique_lock lock(client->queueMu);
      client->queueCv.wait(lock, [&] { return client->writerDone || !client->queue.empty(); });
      if (client->writerDone) return;
      next = std::move(client->queue.front());
      client->queue.pop_front();
      if (next.event) --client->queuedEvents;
    }
    const bool ok = static_cast<bool>(writeFrameTo(*client, *next.frame));
    if (!ok) {
      // The connection is closed; its own thread then ends at its next read.
      dropSubscriber(client);
      return;
    }
    std::lock_guard lock(client->queueMu);
    // Set after the write succeeded, which is what lets a waiting sender treat its response as
    // sent.
    client->lastWritten = next.seq;
    client->queueCv.notify_all();
  }
}

// Sends one response and returns once it is written or the connection has failed. The connection's
// own thread calls it, which is why the writer handle can be read without a lock.
qm::Status NamedPipeServer::write(pipeClient& client, const ResponseEnvelope& response) {
  auto frame = [&] {
    if (!response.error) return framed(encodeResponse(response));
    ResponseEnvelope out = response;
    // Error messages may carry text from deeper layers, so they are redacted at this single exit.
    // The copy is made just for errors; a success is encoded without it.
    out.error->message = redactSensitiveText(out.error->message);
    return framed(encodeResponse(out));
  }();
  if (!frame) return fail(frame.error());
  // Before the connection subscribed nothing else writes to it.
  if (!client.writer.joinable()) return writeFrameTo(client, *frame);
  std::unique_lock lock(client.queueMu);
  if (client.writerDone) return fail(platform::pipeClosed());
  const std::uint64_t seq = ++client.lastQueued;
  client.queue.push_back({std::make_shared<const std::string>(std::move(*frame)), false, seq});
  client.queueCv.notify_all();
  // Waits for this very frame, so the connection thread does not take the next request while its
  // answer is still queued.
  client.queueCv.wait(lock, [&] { return client.writerDone || client.lastWritten >= seq; });
  // Tested before reporting failure: writing may have ended just after this frame went out, and
  // the response then still counts as sent.
  if (client.lastWritten >= seq) return {};
  return fail(platform::pipeClosed());
}

// Remembers the text of the latest snapshot, so repeated requests for an unchanged state skip
// redaction and encoding. The encoding runs outside the lock: two threads may both do it, and the
// later one stores its pair. A failed encoding is returned but not remembered.
Result<std::string> NamedPipeServer::encodedSnapshot(const tunnel::Snapshot& snapshot) {
  {
    std::lock_guard lock(snapshotTextMu_);
    if (lastSnapshot_ && *lastSnapshot_ == snapshot) return lastSnapshotText_;
  }
  auto text = marshalResult(outgoingSnapshot(snapshot));
  if (text) {
    std::lock_guard lock(snapshotTextMu_);
    // Both are set under one lock, so a reader cannot pair one snapshot with the text of another.
    lastSnapshot_ = snapshot;
    lastSnapshotText_ = *text;
  }
  return text;
}

qm::Status NamedPipeServer::writeFrameTo(pipeClient& client, const std::string& frame) {
  std::lock_guard lock(client.writeMu);
  auto& conn = *client.conn;
  // Computed after writeMu was taken, so time spent waiting for another frame does not shorten
  // this one's allowance.
  conn.setWriteDeadline(options_.clock->now() + options_.writeTimeout);
  auto s = conn.write(frame);
  conn.setWriteDeadline(std::nullopt);
  return s;
}

}  // namespace qm::host
