// get_snapshot through PipeBridge against the real QuellmarkTunnelService
// (installed and started through the simulated service manager in a
// temporary folder), beside the floor of the same exchange: a raw Unix
// socket echo that reads a frame of the request's size and writes one of
// the reply's size.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "client/host/pipe/pipe_bridge.hpp"

namespace {

namespace fs = std::filesystem;

// Owns one installed service for the length of the run: the constructor installs and starts it in
// its own folder, the destructor stops it and deletes the folder. Cases must check ok before
// talking to it.
struct Service {
  fs::path root;
  bool ok = false;
  std::size_t requestBytes = 0;
  // Written by the bridge case and read by the echo case, so the order in which the cases are
  // registered matters.
  std::size_t replyBytes = 0;

  // Runs the service binary with one verb and waits for it. Returns its exit code, or -1 when a
  // signal ended it. The shell gets the path and verb as $0 and $1 and replaces itself with the
  // binary, so the status is the binary's own; 127 means the shell could not be started.
  static int Verb(const char* verb) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A console user for the service, so its pipe grants one user only.
      ::execl("/bin/sh", "sh", "-c",
              "{ echo 1000 > /proc/self/loginuid; } 2>/dev/null; exec \"$0\" \"$1\" >/dev/null",
              QM_TUNNEL_SERVICE_PATH, verb, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  Service() {
    // mkdtemp writes the final name over the X's in place, so it needs a string of its own that
    // can be changed.
    std::string tmpl = (fs::temp_directory_path() / "qm-bench-pipe-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
    ::setenv("PROGRAMDATA", (root / "ProgramData").c_str(), 1);
    ::setenv("QUELLMARK_PIPE_DIR", (root / "pipe").c_str(), 1);
    ::setenv("ProgramFiles", (root / "ProgramFiles").c_str(), 1);
    ::unsetenv("QUELLMARK_SIM_DIR");
    // Runs after the environment is set, because the child processes inherit it. A failed install
    // skips the start and leaves ok false.
    ok = Verb("install") == 0 && Verb("start") == 0;
    // The length of the body alone, 50 bytes. The four-byte length in front is added where the
    // frame is built.
    requestBytes = std::string(R"({"id":"req_2","method":"get_snapshot","params":{}})").size();
  }
  ~Service() {
    // The service has to stop before its folder is deleted. The error_code form of remove_all
    // reports trouble without throwing from the destructor.
    if (ok) Verb("stop");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Service& TheService() {
  static Service service;
  return service;
}

void BM_BridgeGetSnapshot(benchmark::State& state) {
  Service& service = TheService();
  if (!service.ok) return state.SkipWithError("the service did not start");
  qm::host::PipeBridge bridge;
  // The first exchange is made before timing. It shows that the bridge works and provides the size
  // of a reply.
  auto first = bridge.GetSnapshot();
  if (first.error) return state.SkipWithError(first.error->message.c_str());
  // The reply's frame: {"id":"req_N","result":<snapshot>}.
  service.replyBytes = first.result.size() + 23;
  for (auto _ : state) {
    auto r = bridge.GetSnapshot();
    if (r.error) return state.SkipWithError(r.error->message.c_str());
    benchmark::DoNotOptimize(r.result.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(service.replyBytes);
}
// Most of a round trip is spent waiting for another process, which this thread's CPU time would
// not show, so wall time is used.
BENCHMARK(BM_BridgeGetSnapshot)->UseRealTime();

bool WriteAll(int fd, const char* p, std::size_t n);
bool ReadAll(int fd, char* p, std::size_t n);

// Puts the body's length in front as four bytes, highest first. The 50-byte snapshot request gets
// 00 00 00 32 and makes a frame of 54 bytes.
std::string Frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string f{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
  return f + body;
}

bool ReadFrame(int fd, std::string& body) {
  unsigned char h[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(h), 4)) return false;
  // Each byte is widened before the shift, so a top byte of 0x80 or more does not run into the
  // sign bit of an int. An empty body needs no read, and ReadAll returns true at once.
  body.resize((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) |
              h[3]);
  return ReadAll(fd, body.data(), body.size());
}

// The service's own share: the same request over a plain blocking socket,
// without the bridge's reader thread and reply routing.
void BM_RawServiceGetSnapshot(benchmark::State& state) {
  Service& service = TheService();
  if (!service.ok) return state.SkipWithError("the service did not start");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const fs::path path = service.root / "pipe" / "quellmark.tunnel.v1";
  // The address was zeroed and the copy stops one byte short, so the path stays terminated even
  // when it is cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return state.SkipWithError("connect failed");
  }
  std::string body;
  // 88 is the 84-byte handshake body plus its four-byte length; a change to the text changes this
  // number too.
  WriteAll(fd, Frame(R"({"id":"req_1","method":"handshake","params":{"contract_major":1,"client_version":1}})")
                   .c_str(), 88);
  // Both frames must be taken off the stream before timing. A frame left behind would be read as
  // the reply to the first request, and each later read would be one behind.
  ReadFrame(fd, body);  // the reply
  ReadFrame(fd, body);  // the subscription's first event
  const std::string request = Frame(R"({"id":"req_2","method":"get_snapshot","params":{}})");
  for (auto _ : state) {
    if (!WriteAll(fd, request.data(), request.size()) || !ReadFrame(fd, body)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_RawServiceGetSnapshot)->UseRealTime();

// send may accept only part of the data, so the loop goes on until all is written. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE would end the benchmark.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
bool ReadAll(int fd, char* p, std::size_t n) {
  while (n > 0) {
    // Zero means the peer closed the stream, which counts as failure because the caller asked for
    // exactly n bytes.
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void BM_RawSocketEcho(benchmark::State& state) {
  Service& service = TheService();
  const std::size_t request = service.requestBytes;
  // The bridge case runs first and measures the reply; fall back to the
  // size of an idle snapshot of this service when it did not.
  const std::size_t reply = service.replyBytes ? service.replyBytes : 512;
  // The process number keeps parallel runs apart. An old socket file of that name is removed
  // first, since bind fails on an existing path.
  const fs::path path = fs::temp_directory_path() / ("qm-bench-echo-" + std::to_string(::getpid()));
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // Serves a single client with fixed sizes, so no length has to be parsed: with a 50-byte request
  // and the fallback reply it reads 54 bytes and writes 516. It uses this function's locals by
  // reference and must be joined before they go away.
  std::thread server([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::string in(4 + request, '\0'), out(4 + reply, 'x');
    for (;;) {
      if (!ReadAll(fd, in.data(), in.size())) break;
      if (!WriteAll(fd, out.data(), out.size())) break;
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string req(4 + request, 'r'), rep(4 + reply, '\0');
  for (auto _ : state) {
    if (!WriteAll(fd, req.data(), req.size()) || !ReadAll(fd, rep.data(), rep.size())) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  // The client end is closed first: the thread's pending read then returns zero and its loop ends.
  // Joining with the connection still open would wait forever.
  server.join();
  ::close(listener);
  ::unlink(path.c_str());
  state.counters["reply_bytes"] = static_cast<double>(reply);
}
BENCHMARK(BM_RawSocketEcho)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
