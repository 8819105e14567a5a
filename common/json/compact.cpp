// The compact writer: source texts re-joined without white space. Nesting is
// bounded by the reader's depth limit, so the recursion is too.
#include "common/json/json.hpp"

namespace qm::json {

namespace {

void appendCompact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendCompact(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        out.append(m.rawName);
        out.push_back(':');
        appendCompact(out, m.value);
      }
      out.push_back('}');
      return;
    }
    default:
      // Scalars carry no inner white space: their source text is the token.
      out.append(v.rawText());
      return;
  }
}

}  // namespace

std::string compact(const Value& v) {
  std::string out;
  out.reserve(v.rawText().size());
  appendCompact(out, v);
  return out;
}

}  // namespace qm::json
