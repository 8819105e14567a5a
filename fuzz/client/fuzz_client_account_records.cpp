// Feeds arbitrary text to the readers of the account's records: the cached
// account snapshot (the vault entry "qm_account_snapshot", which an older or
// damaged install may have left) and the device, add-on and referral replies
// of the backend. A cached snapshot that is accepted must write back to a text
// that reads as the same snapshot; a reply is either read or refused with a
// client error. Seeds: fuzz/client/seeds/account_records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/network/subscription_wire_records.hpp"
#include "fuzz/client/read_reply.hpp"

namespace {

using qm::client::account::AccountSnapshot;
using qm::client::account::decodeAccountCacheText;
using qm::client::account::encodeAccountCache;
namespace records = qm::client::subscription;
using qm::fuzz::readReply;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto quiet = [](const QString&) {};
  const QString session = QStringLiteral("session-1");
  if (const auto snapshot = decodeAccountCacheText(text, session, quiet)) {
    const auto again =
        decodeAccountCacheText(encodeAccountCache(session, *snapshot), session, quiet);
    if (!again || *again != *snapshot) std::abort();
  }

  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  readReply(reply, [](const auto& j) { records::DevicesSnapshot::fromJson(j); });
  readReply(reply, [](const auto& j) { records::DeviceReleaseResult::fromJson(j); });
  readReply(reply, [](const auto& j) { records::DeviceAddonPackage::fromJson(j); });
  readReply(reply, [](const auto& j) { records::DeviceAddonQuote::fromJson(j); });
  readReply(reply, [](const auto& j) { records::DeviceAddonPurchaseResult::fromJson(j); });
  readReply(reply, [](const auto& j) { records::ClientReferral::fromJson(j); });
  return 0;
}
