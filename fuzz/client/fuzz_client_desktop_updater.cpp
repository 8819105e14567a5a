// Feeds arbitrary input to the readers of the updater's stored records (the
// progress state and the preferences, when the input decodes as a JSON
// object) and to the error text sanitiser, as UTF-8 and as UTF-16. A record
// read must come back equal from its own JSON form; a sanitised text is never
// longer than its limit. Seeds: testdata/desktop_updater/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QString>

#include "client/app/features/updates/domain/desktop_updater_errors.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"

using qm::client::settings::DesktopUpdaterPhase;
using qm::client::settings::DesktopUpdaterPreferences;
using qm::client::settings::DesktopUpdaterUxState;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_object()) {
    const auto state = DesktopUpdaterUxState::fromJson(doc);
    if (!(DesktopUpdaterUxState::fromJson(state.toJson()) == state)) std::abort();
    (void)state.effectiveTargetVersion();
    (void)state.hash();
    const auto moved = state.copyWith({.phase = DesktopUpdaterPhase::downloading});
    if (moved.errorMessage && state.phase == DesktopUpdaterPhase::error) std::abort();
    const auto preferences = DesktopUpdaterPreferences::fromJson(doc);
    if (!(DesktopUpdaterPreferences::fromJson(preferences.toJson()) == preferences)) std::abort();
  }
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString message = qm::client::vpn::sanitizeDesktopUpdaterErrorMessage(text);
  if (message.isEmpty() || message.size() > qm::client::vpn::kDesktopUpdaterMessageLimit + 3) {
    std::abort();
  }
  (void)qm::client::vpn::classifyDesktopUpdaterErrorKind(message);
  // The same bytes as UTF-16, which may hold half a surrogate pair.
  std::u16string units(size / 2, u'\0');
  std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
  const QString wide = qm::client::vpn::sanitizeDesktopUpdaterErrorMessage(
      QString::fromUtf16(units.data(), static_cast<qsizetype>(units.size())));
  if (wide.isEmpty() || wide.size() > qm::client::vpn::kDesktopUpdaterMessageLimit + 3) {
    std::abort();
  }
  return 0;
}
