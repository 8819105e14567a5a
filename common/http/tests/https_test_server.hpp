// A loopback HTTPS server for tests, with a CA made at test time: it
// answers each request with what the test's handler returns, and a handler
// may hold a request open until release() or the server's end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::http::testing {

struct Recorded {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The raw response to write, or hang to keep the request open.
struct Reply {
  std::string raw;
  bool hang = false;
};

// A listening TCP socket on 127.0.0.1 and its port.
std::pair<int, std::uint16_t> listenLoopback();
// Accepts on listener until the event descriptor stop turns readable (-1).
int acceptOrStop(int listener, int stop);

Reply httpOK(const std::string& contentType, const std::string& body);
Reply httpStatus(int status, const std::string& extraHeaders = {});

// Serves HTTPS on 127.0.0.1 with a certificate for 127.0.0.1 and the given
// DNS names (the first is its common name), issued by a CA written to
// caFile.
class HttpsTestServer {
 public:
  using Handler = std::function<Reply(const Recorded&)>;
  // maxTlsVersion: 0 for the library's newest, else e.g. TLS1_1_VERSION.
  HttpsTestServer(std::string caFile, const std::vector<std::string>& names, Handler handler,
                  int maxTlsVersion = 0);
  ~HttpsTestServer();

  std::uint16_t port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  std::vector<Recorded> requests();
  int connections();
  // Waits (bounded by a real limit, against a hang) until n requests came.
  bool waitForRequests(std::size_t n);
  // Ends the requests held open.
  void release();

 private:
  struct Tls;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Tls> tls_;
  std::string caFile_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> requests_;
  std::set<int> open_;
  int connections_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::http::testing
