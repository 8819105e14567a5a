// Feeds arbitrary argument lists (NUL-separated) to the updater's command
// line reader and validation, and each argument to the URI reader. A
// command line that validates must name an acceptable source; a URI that
// parses must read back to a form that parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updater/options.hpp"
#include "updater/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.emplace_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const std::string& a : args) {
    auto u = parseUri(a);
    if (u && !parseUri(u->toString())) std::abort();
  }
  ParsedOptions parsed = parseOptions(args);
  if (!parsed.error && validate(parsed.options)) {
    if (!validateSourceScheme(parsed.options.source)) std::abort();
    if (parsed.options.sha256.size() != 64) std::abort();
  }
  return 0;
}
