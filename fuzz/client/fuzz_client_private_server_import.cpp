// Feeds arbitrary text to the private server importer (pasted text or a
// picked file) and to the reader of a stored profile. An accepted import must
// store and read back as the same profile, and its host envelope must be
// writable. The bytes are also read as the vault's whole profile record,
// which must encode and read back to the same text. Seeds: fuzz/client/seeds/private_server_import.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/private_servers/domain/private_server_parser.hpp"

using qm::client::UtcMicros;
using qm::client::private_servers::PrivateServerImportException;
using qm::client::private_servers::PrivateServerParser;
using qm::client::private_servers::PrivateServerProfile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const PrivateServerParser parser(
      [] { return UtcMicros{std::chrono::seconds{1767225600}}; },
      [] { return QStringLiteral("0f0e0d0c-0b0a-4908-8706-050403020100"); });
  try {
    const PrivateServerProfile profile = parser.parse(text);
    const auto stored = profile.toJson();
    if (PrivateServerProfile::fromJson(stored).toJson() != stored) std::abort();
    (void)profile.toHostEnvelopeJson(QStringLiteral("private-fuzz"));
  } catch (const PrivateServerImportException&) {
  }
  // The same bytes as a stored profile record.
  const auto json =
      nlohmann::ordered_json::parse(reinterpret_cast<const char*>(data),
                                    reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (!json.is_discarded()) {
    try {
      const auto profile = PrivateServerProfile::fromJson(json);
      if (PrivateServerProfile::fromJson(profile.toJson()).toJson() != profile.toJson()) {
        std::abort();
      }
    } catch (const PrivateServerImportException&) {
    }
  }
  try {
    const auto record = qm::client::private_servers::decodePrivateServerRecord(text);
    const QString encoded = qm::client::private_servers::encodePrivateServerRecord(record);
    if (qm::client::private_servers::encodePrivateServerRecord(
            qm::client::private_servers::decodePrivateServerRecord(encoded)) != encoded) {
      std::abort();
    }
  } catch (const qm::client::ClientException&) {
  }
  return 0;
}
