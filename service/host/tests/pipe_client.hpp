// A test client of the service's socket: the pipe probe program started
// as a child, fed request lines and read line by line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"

namespace qm::host::testing {

using json = nlohmann::ordered_json;

// Reads lines from a descriptor; the wait is a safety net against a hung
// service, not a timing check.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
      char buf[65536];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

class Probe {
 public:
  Probe(const std::string& path, const std::filesystem::path& socket) {
    process::Options o;
    o.path = path;
    o.args = {socket.native()};
    o.stdinMode = process::Stdio::Pipe;
    o.stdoutMode = process::Stdio::Pipe;
    auto p = process::Process::start(Context::background(), o);
    EXPECT_TRUE(p) << p.error().text();
    proc_ = std::move(*p);
    in_ = proc_->takeStdin();
    out_ = proc_->takeStdout();
    reader_ = std::make_unique<LineReader>(out_.get());
  }
  ~Probe() {
    in_.reset();
    (void)proc_->wait();
  }
  void sendLine(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_.get(), l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::string nextLine() { return reader_->next().value_or("<nothing>"); }
  // The response to the request with this id; events before it are kept.
  json call(const std::string& id, const std::string& method, const std::string& params = "") {
    json req = {{"id", id}, {"method", method}};
    if (!params.empty()) req["params"] = json::parse(params);
    sendLine(req.dump());
    for (;;) {
      std::string line = nextLine();
      if (line == "<nothing>" || line == "EOF") return json{{"closed", line}};
      json j = json::parse(line);
      if (j.contains("type")) {
        events.push_back(j);
        continue;
      }
      return j;
    }
  }
  std::vector<json> events;

 private:
  std::unique_ptr<process::Process> proc_;
  process::UniqueFd in_, out_;
  std::unique_ptr<LineReader> reader_;
};

}  // namespace qm::host::testing
