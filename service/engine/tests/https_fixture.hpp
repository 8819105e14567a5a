// A loopback HTTPS server for the engine's tests, with a CA made at test
// time: it answers each request with what the test's handler returns, and a
// handler may hold a request open until the server ends.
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
#include <vector>

namespace qm::engine::testing {

struct HTTPSRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// The raw response to write, or hang to keep the request open.
struct HTTPSReply {
  std::string raw;
  bool hang = false;
};

HTTPSReply httpOK(const std::string& contentType, const std::string& body);
HTTPSReply httpStatus(int status, const std::string& extraHeaders = {});

class HTTPSFixture {
 public:
  using Handler = std::function<HTTPSReply(const HTTPSRequest&)>;
  // dir: where ca.pem goes; names: the certificate's DNS names.
  HTTPSFixture(const std::string& dir, const std::vector<std::string>& names, Handler handler);
  ~HTTPSFixture();

  std::uint16_t port() const { return port_; }
  const std::string& caFile() const { return caFile_; }
  std::vector<HTTPSRequest> requests();
  int connections();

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
  std::vector<HTTPSRequest> requests_;
  std::set<int> open_;
  int connections_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::engine::testing
