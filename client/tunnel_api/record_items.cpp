/*
 * Reads a record's fields out of an item list by position. The constructor checks the length once;
 * after that each reader checks the type of its own item, and the required readers build on the
 * optional ones by refusing null. The list and the record name are only referenced, so both must
 * outlive the reader.
 */
#include "client/tunnel_api/record_items.hpp"

namespace qm::tunnel_api {

RecordItems::RecordItems(const EncodableList& items, const char* record, std::size_t minimum)
    : items_(items), record_(record) {
  // Only the lower bound is checked; surplus items are ignored.
  if (items.size() < minimum) {
    throw MessageDecodeException(QStringLiteral("%1 has %2 items; at least %3 are required")
                                     .arg(QLatin1String(record))
                                     .arg(items.size())
                                     .arg(minimum));
  }
}

const EncodableValue& RecordItems::at(std::size_t i) const {
  // Static because at() returns a reference. With a list of four items, at(4) yields this null.
  static const EncodableValue kNull;
  return i < items_.size() ? items_[i] : kNull;
}

// Never returns, which is why callers dereference right after their check. Positions count from
// zero, as in "DeviceMetadata item 2 has the wrong type".
void RecordItems::fail(std::size_t i, const char* what) const {
  throw MessageDecodeException(
      QStringLiteral("%1 item %2 %3").arg(QLatin1String(record_)).arg(i).arg(QLatin1String(what)));
}

std::optional<QString> RecordItems::optString(std::size_t i) const {
  const EncodableValue& v = at(i);
  if (v.isNull()) return std::nullopt;
  const auto* text = v.as<std::string>();
  if (!text) fail(i, "has the wrong type");
  return QString::fromStdString(*text);
}

QString RecordItems::string(std::size_t i) const {
  auto v = optString(i);
  // Null and a missing item both end here; a wrong type has already failed in optString().
  if (!v) fail(i, "is required");
  return *v;
}

std::optional<std::int64_t> RecordItems::optInt(std::size_t i) const {
  const EncodableValue& v = at(i);
  if (v.isNull()) return std::nullopt;
  if (!v.isInteger()) fail(i, "has the wrong type");
  return v.integer();
}

std::int64_t RecordItems::integer(std::size_t i) const {
  auto v = optInt(i);
  if (!v) fail(i, "is required");
  return *v;
}

std::optional<bool> RecordItems::optBool(std::size_t i) const {
  const EncodableValue& v = at(i);
  if (v.isNull()) return std::nullopt;
  const auto* flag = v.as<bool>();
  if (!flag) fail(i, "has the wrong type");
  return *flag;
}

bool RecordItems::boolean(std::size_t i) const {
  auto v = optBool(i);
  if (!v) fail(i, "is required");
  return *v;
}

std::int64_t enumIndex(const EncodableValue& value, std::int64_t count, const char* enumName) {
  if (!value.isInteger()) {
    throw MessageDecodeException(
        QStringLiteral("%1 index is not an integer").arg(QLatin1String(enumName)));
  }
  const std::int64_t index = value.integer();
  // `count` is one past the last index: with a count of 3, 0 to 2 pass while -1 and 3 throw.
  if (index < 0 || index >= count) {
    throw MessageDecodeException(
        QStringLiteral("%1 index %2 is out of range").arg(QLatin1String(enumName)).arg(index));
  }
  return index;
}

}  // namespace qm::tunnel_api
