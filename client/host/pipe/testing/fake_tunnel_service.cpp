/*
 * Runs an in-process service on a Unix socket: one thread accepts, and each connection gets a
 * thread that reads length-prefixed frames, logs them and answers with the next scripted step or a
 * default. The test thread steers those threads through mu_, which guards the scripts, gates, log
 * and connection list. cv_ announces both logged frames and opened gates, so its waiters recheck
 * their own condition. stopFd_ wakes the threads that sleep in poll, and the destructor joins them
 * all before it closes the descriptors they use.
 */
#include "client/host/pipe/testing/fake_tunnel_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "client/host/pipe/json_text_readers.hpp"

namespace qm::host::testing {
namespace fs = std::filesystem;

// Shared by conns_ and the serving thread. The descriptor closes only with the last owner, so its
// number can't be reused while another thread still shuts it down or writes to it.
struct FakeTunnelService::Conn {
  int fd = -1;
  std::mutex writeMu;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // Holds writeMu for the whole buffer, because replies from the serving thread and events from
  // the test thread share the socket and would otherwise mix inside a frame.
  void Write(const std::string& bytes) {
    std::lock_guard lock(writeMu);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
      // the test process.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
};

namespace {

void WriteText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::trunc);
  out << text;
}

// Fills all n bytes, however recv splits them, or returns false on stop, end of stream or error.
// The stop descriptor is checked first, so pending data can't delay shutdown.
bool ReadAll(int fd, int stopFd, char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return false;
    if (fds[1].revents) return false;
    const ssize_t r = ::recv(fd, buf + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// The length goes out high byte first, as Serve reads it: a body of 300 bytes gets the prefix 00
// 00 01 2C.
std::string FakeTunnelService::Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(body);
  return out;
}

FakeTunnelService::FakeTunnelService(const fs::path& root, mode_t socketMode)
    : root_(root), socket_(root / "pipe" / "quellmark.tunnel.v1"), sim_(root / "sim") {
  fs::create_directories(socket_.parent_path());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  // The mode is set between bind and listen, so no client can connect while the socket still has
  // its initial permissions.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_.c_str(), socketMode) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("fake service cannot listen on " + socket_.native());
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  WriteText(sim_ / "services" / "QuellmarkTunnelService" / "registration.json",
            "{\"name\":\"QuellmarkTunnelService\"}");
  // The record names the process that owns the listening socket. It is written before the acceptor
  // starts, so it exists by the time a connection is served.
  SetStatus(4, ::getpid());
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeTunnelService::~FakeTunnelService() {
  {
    // Set under mu_ so that a thread about to wait on a gate can't check the flag, miss the
    // notification and sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable and this single write wakes every polling
  // thread.
  [[maybe_unused]] ssize_t w = ::write(stopFd_, &one, sizeof one);
  // Joined first: after this, no connection or thread can be added to the lists handled below.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Frees a thread blocked in send, which stopFd_ can't wake.
    for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // Joined without mu_, since serving threads may still need that lock to finish.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

PipeBridgeOptions FakeTunnelService::BridgeOptions() const {
  PipeBridgeOptions o;
  o.socketPath = socket_;
  o.simulationDirectory = sim_;
  // Safety nets only: every test ends its waits itself.
  o.instanceWaitMs = 3000;
  o.handshakeReadWaitMs = 30000;
  o.writeWaitMs = 30000;
  o.connectWaitMs = 60000;
  o.requestWaitMs = 60000;
  return o;
}

// Steps queue per method and each serves one request; once they run out, NextStep returns to its
// default.
void FakeTunnelService::Script(const std::string& method, FakeStep step) {
  std::lock_guard lock(mu_);
  scripts_[method].push_back(std::move(step));
}

// A gate stays open, so it may be opened before the held request arrives, and later steps naming
// it pass at once.
void FakeTunnelService::Open(const std::string& gate) {
  {
    std::lock_guard lock(mu_);
    gates_[gate] = true;
  }
  cv_.notify_all();
}

void FakeTunnelService::SendEvent(const std::string& payload) {
  SendRaw(Frame("{\"type\":\"snapshot\",\"payload\":" + payload + "}"));
}

void FakeTunnelService::SendRaw(const std::string& bytes) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Copied so the writes run without mu_: a blocked send would otherwise stall the threads that
    // log frames and pick steps.
    conns = conns_;
  }
  for (auto& c : conns) c->Write(bytes);
}

// Shuts down but doesn't close; the serving thread sees the end of stream and leaves its loop. The
// acceptor keeps running, so a client can connect again.
void FakeTunnelService::DropConnections() {
  std::lock_guard lock(mu_);
  for (auto& c : conns_) ::shutdown(c->fd, SHUT_RDWR);
}

void FakeTunnelService::SetStatus(std::uint32_t state, pid_t pid) {
  WriteText(sim_ / "services" / "QuellmarkTunnelService" / "status.json",
            "{\"state\":" + std::to_string(state) + ",\"pid\":" + std::to_string(pid) + "}");
}

void FakeTunnelService::Unregister() {
  fs::remove_all(sim_ / "services" / "QuellmarkTunnelService");
}

std::vector<std::string> FakeTunnelService::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

// False after 30 seconds. The count runs from construction and includes handshakes. A frame is
// logged before its step is chosen, so true doesn't mean that it was answered.
bool FakeTunnelService::WaitForFrames(std::size_t count) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_.size() >= count; });
}

std::vector<std::string> FakeTunnelService::Methods() const {
  std::vector<std::string> out;
  // A frame without a method adds an empty string, which keeps the indexes equal to those of
  // Frames().
  for (const auto& f : Frames()) out.push_back(ReadJsonStringField(f, "method").value_or(""));
  return out;
}

// Ended connections stay in conns_, so this is the number accepted so far.
std::size_t FakeTunnelService::Connections() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void FakeTunnelService::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard lock(mu_);
    // Stopping may begin after poll returned; the new connection then closes as conn goes out of
    // scope.
    if (stopping_) return;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

FakeStep FakeTunnelService::NextStep(const std::string& method) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[method];
  if (!queue.empty()) {
    FakeStep step = std::move(queue.front());
    queue.pop_front();
    return step;
  }
  // Without a script, the handshake gets a contract record, the four methods named below keep the
  // "{}" of FakeStep, and any other name, even an empty one, gets the idle snapshot.
  FakeStep step;
  if (method == "handshake") {
    step.result =
        "{\"contract_major\":1,\"contract_id\":\"quellmark.tunnel.v1\",\"service_version\":1,"
        "\"min_compatible_client_version\":1,\"max_compatible_client_version\":2}";
  } else if (method != "export_diagnostics" && method != "get_physical_network" &&
             method != "get_or_create_awg_client_public_key" &&
             method != "forget_resumable_runtime_profile") {
    step.result = kIdleSnapshot;
  }
  return step;
}

void FakeTunnelService::Serve(std::shared_ptr<Conn> conn) {
  for (;;) {
    char header[4];
    if (!ReadAll(conn->fd, stopFd_, header, 4)) break;
    // The unsigned cast matters where char is signed: a byte C8 would otherwise widen to FFFFFFC8
    // instead of 200.
    const std::uint32_t size = (std::uint32_t{static_cast<unsigned char>(header[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(header[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(header[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(header[3])};
    // Checked before the body is allocated; exactly kMaxPipeFrameBytes still passes.
    if (size > kMaxPipeFrameBytes) break;
    std::string body(size, '\0');
    if (size > 0 && !ReadAll(conn->fd, stopFd_, body.data(), size)) break;
    {
      std::lock_guard lock(mu_);
      frames_.push_back(body);
    }
    cv_.notify_all();
    const std::string id = ReadJsonStringField(body, "id").value_or("");
    const std::string method = ReadJsonStringField(body, "method").value_or("");
    FakeStep step = NextStep(method);
    // Holding blocks this connection's later requests too, while other connections go on.
    if (!step.hold.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || gates_[step.hold]; });
      if (stopping_) break;
    }
    // Events are sent once the gate is open, and also when the step is silent or has a raw reply.
    for (const auto& e : step.eventsBeforeReply) {
      conn->Write(Frame("{\"type\":\"snapshot\",\"payload\":" + e + "}"));
    }
    if (step.silent) continue;
    // Takes precedence over error and result, and goes out without a length prefix; a script that
    // wants a valid frame passes its bytes through Frame first.
    if (step.rawReply) {
      conn->Write(*step.rawReply);
      continue;
    }
    std::string reply = "{\"id\":\"" + EscapeJsonString(id) + "\"";
    if (step.error) {
      reply += ",\"error\":{\"code\":\"" + EscapeJsonString(step.error->code) +
               "\",\"message\":\"" + EscapeJsonString(step.error->message) + "\"}}";
    } else {
      reply += ",\"result\":" + step.result + "}";
    }
    conn->Write(Frame(reply));
  }
  ::shutdown(conn->fd, SHUT_RDWR);
}

}  // namespace qm::host::testing
