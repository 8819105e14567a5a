// Pastes arbitrary text into the site rules sheet's model, in both modes and
// with the Direct chip off and on, over a list that already holds entries.
// Whatever the text, no entry is listed twice or in both groups, a refused
// paste leaves the lists as they were, and the sheet's text form always
// reads back as rules (so a save can only fail for an empty Only these).
// Seeds: fuzz/client/seeds/site_rules_paste/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <QSet>
#include <QString>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/features/settings/presentation/site_rules_sheet.hpp"

using qm::client::platform::testing::FakeClipboard;
using qm::client::runtime::LocalSiteRules;
using qm::client::runtime::LocalSiteRulesMode;
using qm::client::settings::SiteRulesSheetModel;

namespace {

void checkLists(const SiteRulesSheetModel& model) {
  const QStringList& vpn = model.vpnSites();
  const QStringList& direct = model.directSites();
  const QSet<QString> vpnSet(vpn.begin(), vpn.end());
  const QSet<QString> directSet(direct.begin(), direct.end());
  if (vpnSet.size() != vpn.size() || directSet.size() != direct.size()) std::abort();
  if (vpnSet.intersects(directSet)) std::abort();
  if (!LocalSiteRules::fromText(model.asText(), model.mode())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  auto clipboard = std::make_shared<FakeClipboard>();
  for (const auto mode : {LocalSiteRulesMode::exceptions, LocalSiteRulesMode::onlySelected}) {
    const auto opening = LocalSiteRules::fromText(mode == LocalSiteRulesMode::exceptions
                                                      ? QStringLiteral("a.example\n!b.example")
                                                      : QStringLiteral("a.example"),
                                                  mode);
    if (!opening) std::abort();
    for (const bool direct : {false, true}) {
      SiteRulesSheetModel model(*opening, clipboard, nullptr, false);
      model.setAddAsDirect(direct);
      const QStringList vpnBefore = model.vpnSites();
      const QStringList directBefore = model.directSites();
      clipboard->value = text;
      model.paste();
      if (!model.errorText().isEmpty() &&
          (model.vpnSites() != vpnBefore || model.directSites() != directBefore)) {
        std::abort();
      }
      checkLists(model);
      model.setInput(text);
      model.addTyped();
      checkLists(model);
    }
  }
  return 0;
}
