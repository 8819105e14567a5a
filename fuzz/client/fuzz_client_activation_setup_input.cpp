// Feeds arbitrary text, as a scanned, photographed or shared setup text, to
// the activation setup input parser and to the native import's screening. It
// must never crash, and any code it returns must be a whole activation code
// with nothing around it.
// Seeds: fuzz/client/seeds/activation_setup_input/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"
#include "client/app/features/onboarding/domain/client_native_setup_import.hpp"

using qm::client::onboarding::ActivationSetupInputParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  static const ActivationSetupInputParser parser(QStringLiteral("quellmark.net"));
  const auto code = parser.parseCode(text);
  if (code && !qm::client::onboarding::isActivationCode(*code)) std::abort();
  (void)qm::client::onboarding::isUnsafeNativeSetupPayload(text, parser.webHost());
  return 0;
}
