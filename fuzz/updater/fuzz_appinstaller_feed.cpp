// Feeds arbitrary text to the AppInstaller feed checks, as a feed fetched
// over HTTPS and as a local one, required or not. Whatever passes must have
// a declared publisher and addresses that read back as HTTPS or file URIs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* source :
       {"https://dl.example/quellmark.appinstaller", "/srv/quellmark.appinstaller"}) {
    for (bool required : {false, true}) {
      SignatureOutcome out =
          validateAppInstallerFeedText(input, source, "CN=Quellmark", "1.4.2", required);
      const bool valid = out.result.status == "AppInstallerFeedValid";
      if (valid == static_cast<bool>(out.error)) std::abort();
      if (valid) {
        auto feed = parseAppInstallerFeed(input);
        if (!feed || !parseHTTPSOrFileURI("x", feed->uri) ||
            !parseHTTPSOrFileURI("x", feed->mainPackage.uri))
          std::abort();
        if (out.result.subject != feed->mainPackage.publisher) std::abort();
      }
    }
  }
  return 0;
}
