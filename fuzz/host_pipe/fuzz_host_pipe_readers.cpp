// Feeds arbitrary text to the member readers and the reply parser, and checks
// what must hold for any input: an escaped text reads back as itself, and a
// raw value found is a piece of the input (or a re-encoded string).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/host/pipe/json_text_readers.hpp"
#include "client/host/pipe/pipe_bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line, when there is one, names the member to look up.
  std::string_view name = "id";
  std::string_view body = text;
  if (auto nl = text.find('\n'); nl != std::string_view::npos && nl < 32) {
    name = text.substr(0, nl);
    body = text.substr(nl + 1);
  }
  (void)qm::host::ReadJsonStringField(body, name);
  if (auto raw = qm::host::ReadJsonRawField(body, name)) {
    if (!raw->empty() && raw->front() != '"' && body.find(*raw) == std::string_view::npos) {
      __builtin_trap();
    }
  }
  (void)qm::host::ReadJsonBoolField(body, name);
  (void)qm::host::ReadJsonInt64Field(body, name);
  (void)qm::host::ParsePipeReply(body);

  const std::string wrapped = "{\"k\":\"" + qm::host::EscapeJsonString(body) + "\"}";
  const auto back = qm::host::ReadJsonStringField(wrapped, "k");
  if (!back || *back != body) __builtin_trap();
  return 0;
}
