// Feeds arbitrary text to the reader of the stored subscription record (the
// vault entry "qm_subscription_snapshot", which an older or damaged install
// may have left), for a session and for none, and checks that an accepted
// record written back and read again stays the same from then on.
// Seeds: fuzz/client/seeds/subscription_cache.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/core/network/subscription_snapshot.hpp"

using namespace qm::client;
using namespace qm::client::subscription;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  // The diagnostic log would queue its console lines for an event loop
  // that never runs here.
  const SubscriptionLogSink quiet = [](const QString&) {};
  const UtcMicros now = *parseIso8601(u"2026-03-01T12:00:00Z");
  const QString session = QStringLiteral("session-1");
  for (const std::optional<QString>& id :
       {std::optional<QString>(session), std::optional<QString>()}) {
    const auto entry = decodeSubscriptionCacheText(text, id, now, quiet);
    if (!entry) continue;
    // The first write may drop what the cache form does not keep; after it
    // the form is stable.
    const auto once = decodeSubscriptionCacheText(
        encodeSubscriptionCache(now, session, entry->snapshot), session, now, quiet);
    if (!once) std::abort();
    const auto twice = decodeSubscriptionCacheText(
        encodeSubscriptionCache(now, session, once->snapshot), session, now, quiet);
    if (!twice || twice->snapshot != once->snapshot || once->fetchedAt != now) std::abort();
  }
  return 0;
}
