// Shared helpers of the control-plane record tests: JSON from text and
// expectations on the two reading errors.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QString>

#include "client/core/errors.hpp"

namespace qm::client::network::testing {

using Json = nlohmann::ordered_json;

// An optional text as a plain string, "<none>" when absent.
inline std::string str(const std::optional<QString>& v) {
  return v ? v->toStdString() : std::string("<none>");
}

inline Json J(const char* text) {
  return Json::parse(text);
}

// The format error's message, "<accepted>" when nothing was raised, or
// "<TypeError>" for a type mismatch.
inline std::string formatMessage(const std::function<void()>& read) {
  try {
    read();
  } catch (const FormatException& e) {
    return e.message().toStdString();
  } catch (const TypeMismatchError&) {
    return "<TypeError>";
  }
  return "<accepted>";
}

// Applies edits (JSON pointer -> JSON text, or nullptr to remove) to a copy.
struct Change {
  const char* path;
  const char* value;
};

inline Json edited(Json doc, std::initializer_list<Change> changes) {
  for (const Change& c : changes) {
    const Json::json_pointer p(c.path);
    if (c.value == nullptr) {
      doc.at(p.parent_pointer()).erase(p.back());
    } else {
      doc[p] = Json::parse(c.value);
    }
  }
  return doc;
}

}  // namespace qm::client::network::testing
