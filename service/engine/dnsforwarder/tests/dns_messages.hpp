// Hand-built DNS messages for the forwarder's tests, and a UDP client that
// sends them to a forwarder on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qm::engine::dnsforwarder::testing {

// Most significant byte first, as DNS wants it; bits above the low 16 are dropped. 0x1234 becomes
// the bytes 12 34, and the length is two even when a byte is zero.
inline std::string be16(unsigned v) {
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

// Six 16-bit fields make 12 bytes, so the first question's name starts at offset 12.
inline std::string header(unsigned id, unsigned flags, unsigned qd, unsigned an = 0,
                          unsigned ns = 0, unsigned ar = 0) {
  return be16(id) + be16(flags) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}

// Each label follows its length byte and a zero byte ends the name: {"example", "com"} takes 1 + 7
// + 1 + 3 + 1 = 13 bytes. Lengths are not checked.
inline std::string name(std::initializer_list<std::string> labels) {
  std::string out;
  for (const auto& l : labels) out += static_cast<char>(l.size()) + l;
  out += '\0';
  return out;
}

inline std::string typeClass(unsigned type, unsigned klass) {
  return be16(type) + be16(klass);
}

// Flags 0x0100 set only RD. The same question is repeated to match the count; 0 leaves a bare
// header.
inline std::string query(unsigned id, std::initializer_list<std::string> labels,
                         unsigned questions = 1) {
  std::string q = header(id, 0x0100, questions);
  for (unsigned i = 0; i < questions; ++i) q += name(labels) + typeClass(1, 1);
  return q;
}

inline std::string option(unsigned code, const std::string& data) {
  return be16(code) + be16(static_cast<unsigned>(data.size())) + data;
}

inline std::string ede(unsigned info) {
  return option(15, be16(info));
}

// An answer to q with the given rcode, one A record (by pointer to the
// question's name) and, when options are given, an OPT record holding them.
inline std::string answer(const std::string& q, unsigned rcode, std::vector<std::string> options,
                          unsigned id = 0x10000) {
  // The default id does not fit in 16 bits, so it can mean "take q's id". The casts stop bytes
  // from 0x80 up from being sign-extended.
  const unsigned qid =
      id == 0x10000 ? (static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1])
                    : id;
  std::string out = header(qid, 0x8180 | rcode, 1, 1, 0, options.empty() ? 0 : 1);
  out += q.substr(12);
  // The pointer c0 0c leads to offset 12. Explicit lengths keep the zero bytes of the TTL (60 s)
  // and the address 10.0.0.1.
  out += std::string("\xc0\x0c", 2) + typeClass(1, 1) + std::string("\x00\x00\x00\x3c", 4) +
         be16(4) + std::string("\x0a\x00\x00\x01", 4);
  if (!options.empty()) {
    std::string data;
    for (const auto& o : options) data += o;
    // In an OPT record the class field holds the UDP payload size, here 1232.
    out += std::string("\x00", 1) + typeClass(41, 1232) + std::string(4, '\0') +
           be16(static_cast<unsigned>(data.size())) + data;
  }
  return out;
}

class UDPClient {
 public:
  explicit UDPClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UDPClient() { ::close(fd_); }
  UDPClient(const UDPClient&) = delete;
  UDPClient& operator=(const UDPClient&) = delete;

  void send(const std::string& m) { (void)::send(fd_, m.data(), m.size(), 0); }
  // The next reply; a real-time bound only guards against a hang.
  std::string receive(int waitMs = 30000) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a failed receive both end as an empty string.
    if (::poll(&p, 1, waitMs) != 1) return {};
    std::string buf(65535, '\0');
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buf;
  }
  std::string ask(const std::string& m) {
    send(m);
    return receive();
  }

 private:
  int fd_ = -1;
};

}  // namespace qm::engine::dnsforwarder::testing
