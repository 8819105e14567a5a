/*
 * Turns the text of a build setting into a flag; text outside the four accepted spellings, empty
 * text included, reads as false.
 */
#include "client/app/core/platform/tv_mode_provider.hpp"

#include "client/core/unicode_text.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::platform {

bool tvModeFromSetting(const QString& setting) {
  // " On " matches as "on"; "enabled" does not.
  const QString v = trimUnicode(setting).toLower();
  return v == u"1" || v == u"true" || v == u"yes" || v == u"on";
}

const Provider<bool> tvModeProvider{"tvModeProvider", [](Ref) {
                                      const std::string_view s = build::kClientTvMode;
                                      // A string_view need not end in a null, so its length goes
                                      // along.
                                      return tvModeFromSetting(QString::fromUtf8(
                                          s.data(), static_cast<qsizetype>(s.size())));
                                    }};

}  // namespace qm::client::platform
