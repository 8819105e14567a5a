// Feeds arbitrary text to the reader of the stored session record (the vault
// entry "session_record_v1", which an older or damaged install may have
// left) and checks that an accepted record writes back to a text that reads
// as the same session. Seeds: fuzz/client/seeds/session_record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QString>

#include "client/app/features/session/domain/session_record.hpp"

using qm::client::session::encodeSessionRecordEnvelope;
using qm::client::session::parseSessionRecordEnvelope;
using qm::client::session::sameSession;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto record = parseSessionRecordEnvelope(text);
  if (!record) return 0;
  const auto again = parseSessionRecordEnvelope(encodeSessionRecordEnvelope(*record));
  if (!sameSession(again, record)) std::abort();
  return 0;
}
