// Feeds arbitrary input to both forms of the client's local site rules
// reader: as a JSON document when it decodes as one, and as the text form in
// both modes. An accepted result must come back equal from its own JSON form,
// and its text form must read back to a fixed point.
// Seeds: testdata/local_site_rules/ and fuzz/mapping/seeds/local_site_rules/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/core/runtime/local_site_rules.hpp"

using qm::client::runtime::Json;
using qm::client::runtime::LocalSiteRules;
using qm::client::runtime::LocalSiteRulesMode;

namespace {

void checkRoundTrips(const LocalSiteRules& rules) {
  const auto fromJson = LocalSiteRules::fromJson(rules.toJson());
  if (!fromJson || !(*fromJson == rules)) std::abort();
  const auto fromText = LocalSiteRules::fromText(rules.toText(), rules.mode());
  if (!fromText) std::abort();
  // The text form merges neighbouring rules of one action, so it is its own
  // fixed point rather than the original's.
  const auto twice = LocalSiteRules::fromText(fromText->toText(), rules.mode());
  if (!twice || !(*twice == *fromText)) std::abort();
  (void)rules.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded()) {
    if (const auto rules = LocalSiteRules::fromJson(doc)) checkRoundTrips(*rules);
  }
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  for (const auto mode : {LocalSiteRulesMode::exceptions, LocalSiteRulesMode::onlySelected}) {
    if (const auto rules = LocalSiteRules::fromText(text, mode)) checkRoundTrips(*rules);
  }
  return 0;
}
