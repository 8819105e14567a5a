// Feeds arbitrary text, as a deep link or pasted e-mail trial text, to the
// browser sign-in's link readers and the web base check. A callback that is
// accepted must carry a code and a state that pass their own rules, a token
// must be 43 URL-safe characters, and an accepted web base must be https or
// loopback http.
// Seeds: fuzz/client/seeds/browser_auth_links/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"

namespace session = qm::client::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    const auto callback = session::parseBrowserAuthCallback(text);
    if (callback.code.isEmpty() || callback.code.size() > 512 ||
        !session::isPkceState(callback.state) || !session::isBrowserAuthCallbackUri(text)) {
      std::abort();
    }
  } catch (const session::BrowserAuthInvalidCallbackException&) {
  }
  if (const auto token = session::tryParseEmailTrialTokenOrLink(text)) {
    if (token->size() != 43) std::abort();
  }
  (void)session::loggedLinkForm(text);
  for (const bool prod : {true, false}) {
    try {
      const QUrl base = session::validatedWebBaseUri(text, prod, [](const QString&) {});
      const QString scheme = base.scheme();
      if (scheme != QLatin1String("https") && (prod || scheme != QLatin1String("http"))) {
        std::abort();
      }
    } catch (const session::BrowserAuthLaunchException&) {
    }
  }
  return 0;
}
