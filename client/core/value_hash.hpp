// Value hashes of the client's models: each model combines its fields in
// declaration order with hashAll and exposes the result as hash().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>

#include <QList>
#include <QString>

namespace qm::client {

// Shifting the seed makes the result depend on order, so mixing a then b generally differs from b
// then a.
inline std::size_t hashMix(std::size_t seed, std::size_t h) noexcept {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
std::size_t hashOf(const QString& s) noexcept;
inline std::size_t hashOf(bool b) noexcept {
  return b ? 1231 : 1237;
}
inline std::size_t hashOf(std::int64_t v) noexcept {
  return std::hash<std::int64_t>{}(v);
}
inline std::size_t hashOf(int v) noexcept {
  return std::hash<int>{}(v);
}
template <class Clock, class Dur>
std::size_t hashOf(std::chrono::time_point<Clock, Dur> t) noexcept {
  // Counts ticks in the time point's own unit, so one instant held in seconds and in milliseconds
  // generally hashes differently.
  return hashOf(static_cast<std::int64_t>(t.time_since_epoch().count()));
}
template <class T>
requires requires(const T& t) {
  t.hash();
}
std::size_t hashOf(const T& t) noexcept {
  return t.hash();
}
template <class T>
requires std::is_enum_v<T> std::size_t hashOf(T e)
noexcept {
  return hashOf(static_cast<int>(e));
}
// Declared ahead so that the optional overload below can find it for an optional list.
template <class T>
std::size_t hashOf(const QList<T>& list) noexcept;
template <class T>
std::size_t hashOf(const std::optional<T>& o) noexcept {
  // An absent value gives 0, and the seed 1 keeps a present value whose own hash is 0 apart from
  // it.
  return o ? hashMix(1, hashOf(*o)) : 0;
}
template <class T>
std::size_t hashOf(const QList<T>& list) noexcept {
  // The length is the starting seed, so an empty list hashes to 0.
  std::size_t h = static_cast<std::size_t>(list.size());
  for (const T& e : list) h = hashMix(h, hashOf(e));
  return h;
}
template <class... T>
std::size_t hashAll(const T&... fields) noexcept {
  std::size_t h = 0;
  ((h = hashMix(h, hashOf(fields))), ...);
  return h;
}

}  // namespace qm::client
