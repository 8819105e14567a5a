// Feeds arbitrary bytes to the pipe server's reading path: the bytes are a
// stream of frames, each frame is decoded as a request envelope, and its
// parameters go through every method's decoder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "service/host/pipe_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  qm::host::ReadSome reader = [&](std::span<char> buf) -> qm::Result<std::size_t> {
    if (pos == input.size()) return qm::fail("EOF");
    // Short reads, as a socket gives them.
    std::size_t n = std::min({buf.size(), input.size() - pos, std::size_t{7}});
    std::memcpy(buf.data(), input.data() + pos, n);
    pos += n;
    return n;
  };
  for (int i = 0; i < 8; ++i) {
    auto frame = qm::host::readFrame(reader, 1 << 16);
    if (!frame) break;
    (void)qm::host::requestIDForRefusal(*frame);
    auto request = qm::host::decodeRequestFrame(*frame);
    if (!request) continue;
    (void)qm::host::checkHandshake(request->params);
    (void)qm::host::decodeConnectParams(request->params);
    (void)qm::host::decodeKillSwitchParams(request->params);
    (void)qm::host::decodePauseParams(request->params);
    (void)qm::host::diagnosticsParamsAcceptable(request->params);
    (void)qm::host::findMethod(request->method);
    qm::host::ResponseEnvelope response{request->id, "", qm::host::RPCError{"x", request->method}};
    (void)qm::host::encodeResponse(response);
  }
  return 0;
}
