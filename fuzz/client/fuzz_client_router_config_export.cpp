// Feeds arbitrary text to the router configuration exporter as a downloaded
// router configuration. Every target it offers must export; a script must
// never carry a character that a router's shell would read as more than the
// value (quotes aside, which the scripts place themselves), and ".conf" must
// hand back the text unchanged. Seeds: fuzz/client/seeds/router_config_export.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/private_servers/domain/router_config_exporter.hpp"

using qm::client::private_servers::RouterConfigExporter;
using qm::client::private_servers::RouterExportTarget;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto targets = RouterConfigExporter::supportedTargets(text);
  if (targets.isEmpty() || targets.first() != RouterExportTarget::standardConf) std::abort();
  for (RouterExportTarget target : targets) {
    const QString out = RouterConfigExporter::exportConfig(text, target);
    if (target == RouterExportTarget::standardConf) {
      if (out != text) std::abort();
      continue;
    }
    for (QChar c : out) {
      const char16_t u = c.unicode();
      if (u == u'$' || u == u'`' || u == u'\\' || u == u';' || u == u'\r' || u == u'|' ||
          u == u'&' || u > 0x7e) {
        std::abort();
      }
    }
    // Quotes come in the scripts' own pairs only.
    if (out.count(QLatin1Char('\'')) % 2 != 0 || out.count(QLatin1Char('"')) % 2 != 0) std::abort();
  }
  return 0;
}
