// Feeds arbitrary bytes to the tray stand-in's readers: as one request line
// from its socket, and as an icon file. A menu request always names a key;
// an icon file that passes holds its directory and at least one image.
// Seeds: fuzz/host_shell/seeds/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "client/host/shell/tray_requests.hpp"

using qm::host::shell::TrayRequest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto parsed = qm::host::shell::parseTrayRequest(bytes);
  if (const auto* request = std::get_if<TrayRequest>(&parsed)) {
    if ((request->kind == TrayRequest::Kind::menu) == request->key.isEmpty()) std::abort();
  } else if (std::get<QString>(parsed).isEmpty()) {
    std::abort();
  }
  if (!qm::host::shell::iconFileProblem(bytes) && bytes.size() < 6 + 16 + 1) std::abort();
  return 0;
}
