#pragma once
// Every enumeration of the product truth prints as "<Enumeration>.<value>"
// from one table of value names per enumeration, indexed by declaration
// order; the bare value name is what the support packet writes.

#include <QString>

#include <array>
#include <cstddef>

namespace qm::client::product_truth::detail {

template <typename E, std::size_t N>
QString valueName(const std::array<const char*, N>& names, E value) {
  return QString::fromLatin1(names.at(static_cast<std::size_t>(value)));
}

template <typename E, std::size_t N>
QString dottedName(const char* enumeration, const std::array<const char*, N>& names, E value) {
  return QString::fromLatin1(enumeration) + QLatin1Char('.') + valueName(names, value);
}

}  // namespace qm::client::product_truth::detail
