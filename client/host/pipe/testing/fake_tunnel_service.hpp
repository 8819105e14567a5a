#pragma once
// A scriptable stand-in of the tunnel service's pipe for tests: a Unix
// socket of a chosen mode, the simulated service manager's records of the
// service (registration and status with this process's id), one request at
// a time per connection, per-method scripts and a log of every frame read.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/host/pipe/pipe_bridge.hpp"

namespace qm::host::testing {

// What the service does with the next request of one method.
struct FakeStep {
  std::string result = "{}";                       // raw JSON of the result
  std::optional<PipeError> error;                  // answer with this error instead
  std::optional<std::string> rawReply;             // write these bytes instead of a reply
  std::vector<std::string> eventsBeforeReply;      // snapshot payloads sent first
  bool silent = false;                             // read on, never answer
  std::string hold;                                // answer only once this gate opens
};

// The service's default snapshot.
inline constexpr const char* kIdleSnapshot =
    "{\"phase\":\"idle\",\"bytes_up\":0,\"bytes_down\":0,\"kill_switch_armed\":false,"
    "\"kill_switch_enabled\":false,\"kill_switch_capability\":\"\",\"readiness\":{}}";

class FakeTunnelService {
 public:
  // Creates <root>/pipe/quellmark.tunnel.v1 with `socketMode` and the
  // service's records under <root>/sim, state running with this process.
  explicit FakeTunnelService(const std::filesystem::path& root, mode_t socketMode = 0600);
  ~FakeTunnelService();
  FakeTunnelService(const FakeTunnelService&) = delete;
  FakeTunnelService& operator=(const FakeTunnelService&) = delete;

  const std::filesystem::path& socketPath() const { return socket_; }
  const std::filesystem::path& simulationDirectory() const { return sim_; }
  // Bridge options for this service with test-sized waits.
  PipeBridgeOptions BridgeOptions() const;

  void Script(const std::string& method, FakeStep step);
  void Open(const std::string& gate);
  // Sends a snapshot event to every open connection.
  void SendEvent(const std::string& payload);
  // Writes bytes as they are to every open connection.
  void SendRaw(const std::string& bytes);
  // Ends every open connection.
  void DropConnections();

  // The status record of the simulated manager.
  void SetStatus(std::uint32_t state, pid_t pid);
  void Unregister();

  std::vector<std::string> Frames() const;
  // Waits (as a safety net, not a timing check) until `count` frames were read.
  bool WaitForFrames(std::size_t count) const;
  // The methods of the logged frames, in order.
  std::vector<std::string> Methods() const;
  std::size_t Connections() const;

  static std::string Frame(std::string_view body);

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  FakeStep NextStep(const std::string& method);

  std::filesystem::path root_, socket_, sim_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<FakeStep>> scripts_;
  std::map<std::string, bool> gates_;
  std::vector<std::string> frames_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::host::testing
