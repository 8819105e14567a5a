// Shared helpers of the runtime model tests: JSON edits by pointer and
// format-error expectations.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime::testing {

// Marks a change that removes the member.
inline constexpr const char* kRemove = nullptr;

struct Change {
  const char* path;   // JSON pointer
  const char* value;  // JSON text, or kRemove
};

inline Json edited(Json doc, std::initializer_list<Change> changes) {
  for (const Change& c : changes) {
    const Json::json_pointer p(c.path);
    if (c.value == kRemove) {
      doc.at(p.parent_pointer()).erase(p.back());
    } else {
      doc[p] = Json::parse(c.value);
    }
  }
  return doc;
}

inline Json edited(const Json& doc, const Change& c) {
  return edited(doc, {c});
}

template <class T>
std::string errorText(const qm::Result<T>& r) {
  return r ? std::string("<accepted>") : r.error().text();
}

}  // namespace qm::client::runtime::testing
