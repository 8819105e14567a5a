// Feeds arbitrary bytes to the reader of the development backend's reply
// files (--script and --queue). A file is either refused with a message or
// gives replies that the server can send as they are: a status from 100 to
// 599, a method token, a path of its own, and a cut-off point within the body.
// Seeds: fuzz/dev_backend/seeds/script.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include <QByteArray>

#include "tools/dev_backend/dev_backend_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray text(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto parsed = qm::dev_backend::parseScript(text);
  const auto* replies = std::get_if<QList<qm::dev_backend::ScriptedReply>>(&parsed);
  if (replies == nullptr) {
    if (std::get<QString>(parsed).isEmpty()) std::abort();
    return 0;
  }
  for (const auto& scripted : *replies) {
    const auto& reply = scripted.reply;
    if (scripted.method.isEmpty() || !scripted.path.startsWith('/')) std::abort();
    if (reply.status < 100 || reply.status > 599) std::abort();
    if (reply.chunkBytes < 0 || reply.pause.count() < 0) std::abort();
    if (reply.bodyBytesBeforeEnd < 0 || reply.bodyBytesBeforeEnd > reply.body.size()) std::abort();
  }
  return 0;
}
