// Feeds arbitrary text to the strict AmneziaWG decoder, in both its managed
// and its private-profile reading. Whatever it accepts must validate and
// must read back unchanged from its own JSON form; whatever it refuses must
// leave the record untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/runtime/awg_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool privateProfile : {false, true}) {
    desktopruntime::AWGConfig cfg;
    cfg.Jc = 7;  // a marker that a refused input must not overwrite
    if (!cfg.unmarshalJSON(input, privateProfile)) {
      if (!(cfg == desktopruntime::AWGConfig{.Jc = 7})) std::abort();
      continue;
    }
    if (!cfg.validate(privateProfile)) std::abort();
    desktopruntime::AWGConfig copy;
    if (!copy.unmarshalJSON(cfg.MarshalJSON(), privateProfile) || !(copy == cfg)) std::abort();
  }
  return 0;
}
