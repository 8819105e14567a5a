#pragma once
// Reading and writing record item lists, shared by the client module's API
// groups. Every failure is a MessageDecodeException naming the record and item.

#include "client/tunnel_api/standard_codec.hpp"

#include <QString>

#include <cstdint>
#include <optional>

namespace qm::tunnel_api {

class RecordItems {
 public:
  // `minimum` items must be present; positions past the list's end (up to
  // the record's full length) read as null.
  RecordItems(const EncodableList& items, const char* record, std::size_t minimum);

  std::optional<QString> optString(std::size_t i) const;
  QString string(std::size_t i) const;
  std::optional<std::int64_t> optInt(std::size_t i) const;
  std::int64_t integer(std::size_t i) const;
  std::optional<bool> optBool(std::size_t i) const;
  bool boolean(std::size_t i) const;
  // A custom value of type T, or nullopt when the item is null.
  template <typename T>
  std::optional<T> optCustom(std::size_t i) const {
    const EncodableValue& v = at(i);
    if (v.isNull()) return std::nullopt;
    const auto* custom = v.custom();
    const T* value = custom ? custom->get<T>() : nullptr;
    if (!value) fail(i, "has the wrong type");
    return *value;
  }
  template <typename T>
  T custom(std::size_t i) const {
    auto v = optCustom<T>(i);
    if (!v) fail(i, "is required");
    return *v;
  }

 private:
  const EncodableValue& at(std::size_t i) const;
  [[noreturn]] void fail(std::size_t i, const char* what) const;

  const EncodableList& items_;
  const char* record_;
};

inline EncodableValue itemOf(const std::optional<QString>& v) {
  return v ? EncodableValue(v->toStdString()) : EncodableValue();
}
inline EncodableValue itemOf(const QString& v) {
  return EncodableValue(v.toStdString());
}
// Integers always travel in the 64-bit form from the client module.
inline EncodableValue itemOf(std::int64_t v) {
  return EncodableValue(v);
}
inline EncodableValue itemOf(const std::optional<std::int64_t>& v) {
  return v ? EncodableValue(*v) : EncodableValue();
}
inline EncodableValue itemOf(bool v) {
  return EncodableValue(v);
}
inline EncodableValue itemOf(const std::optional<bool>& v) {
  return v ? EncodableValue(*v) : EncodableValue();
}

// A list of values. Coroutines build their argument lists through this
// function: a braced list inside a coroutine body miscompiles with g++ 12.
template <typename... Items>
EncodableList listOf(Items&&... items) {
  EncodableList list;
  list.reserve(sizeof...(Items));
  (list.emplace_back(std::forward<Items>(items)), ...);
  return list;
}

// An enum index read from either integer form; out of range fails.
std::int64_t enumIndex(const EncodableValue& value, std::int64_t count, const char* enumName);

}  // namespace qm::tunnel_api
