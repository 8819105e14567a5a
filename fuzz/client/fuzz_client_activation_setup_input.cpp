// Feeds arbitrary text, as a scanned, photographed or shared setup text, to
// the activation setup input parser and to the native import's screening. It
// must never crash, and any code it returns must be a whole activation code
// with nothing around it. The bytes are read twice: as UTF-8, and as UTF-16
// code units, which is the only way halves of surrogate pairs without their
// other half reach the pattern checks.
// Seeds: fuzz/client/seeds/activation_setup_input/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QString>

#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"
#include "client/app/features/onboarding/domain/client_native_setup_import.hpp"

using qm::client::onboarding::ActivationSetupInputParser;

namespace {

void checkText(const QString& text) {
  static const ActivationSetupInputParser parser(QStringLiteral("quellmark.net"));
  const auto code = parser.parseCode(text);
  if (code && !qm::client::onboarding::isActivationCode(*code)) std::abort();
  (void)qm::client::onboarding::isUnsafeNativeSetupPayload(text, parser.webHost());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkText(QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  QString units(static_cast<qsizetype>(size / 2), Qt::Uninitialized);
  std::memcpy(units.data(), data, (size / 2) * 2);
  checkText(units);
  return 0;
}
