// The canonical writer and equality as written. Both see an object as its
// members sorted by decoded name, a repeated name counting with its last
// value, which is also how the signer's side reads a document.
#include <algorithm>

#include "common/json/json.hpp"
#include "common/text/text.hpp"

namespace qm::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first: 0x1f with two digits is shifted by 4, then by 0, and gives "1f".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Members sorted by name (bytes), one per name: the last one written.
std::vector<const Member*> effectiveMembers(const Value& object) {
  std::vector<const Member*> sorted;
  sorted.reserve(object.members().size());
  for (const Member& m : object.members()) sorted.push_back(&m);
  // The sort must be stable: members of one name keep their document order, so the last of each
  // run is the last one written.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  std::vector<const Member*> out;
  out.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // Skips a member when the next has the same name. {"a":1,"b":2,"a":3} sorts to a=1, a=3, b=2
    // and leaves a=3, b=2.
    if (i + 1 < sorted.size() && sorted[i + 1]->name == sorted[i]->name) continue;
    out.push_back(sorted[i]);
  }
  return out;
}

// Quotes a string value. Bytes that need no change are copied in runs: run marks the first byte
// not yet written, and each escape flushes up to itself and restarts the run behind it. Escaping <
// > & and the separators U+2028 and U+2029 goes beyond what JSON asks for, but it is part of the
// canonical bytes, so changing it changes the output.
void appendValueString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  const auto flushTo = [&](std::size_t end) { out.append(s.data() + run, end - run); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flushTo(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:  // other control characters and < > &
          out += "\\u00";
          appendHex(out, b, 2);
      }
      run = ++i;
      continue;
    }
    const qm::text::DecodedRune r = qm::text::decodeRune(s, i);
    // A valid sequence starting at 0x80 or above has at least two bytes, so length 1 means a
    // broken one. That single byte is replaced and reading resumes at the next.
    if (r.length == 1) {
      flushTo(i);
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      flushTo(i);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.length;
      run = i;
      continue;
    }
    i += r.length;
  }
  flushTo(i);
  out.push_back('"');
}

// Member names are quoted like a message's "%q" text: the same escapes,
// printable characters kept as they are.
void appendMemberName(std::string& out, std::string_view s) { out += qm::text::quote(s); }

void appendCanonical(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.boolean() ? "true" : "false";
      return;
    case Kind::Number:
      // Numbers keep their spelling: 1.0 and 1 give different canonical texts.
      out += v.numberText();
      return;
    case Kind::String:
      appendValueString(out, v.string());
      return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendCanonical(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member* m : effectiveMembers(v)) {
        if (!first) out.push_back(',');
        first = false;
        appendMemberName(out, m->name);
        out.push_back(':');
        appendCanonical(out, m->value);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string canonicalize(const Value& v) {
  std::string out;
  // An estimate: dropped white space shortens the result, added escapes can lengthen it.
  out.reserve(v.rawText().size());
  appendCanonical(out, v);
  return out;
}

std::string quoteValueString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendValueString(out, s);
  return out;
}

std::string quoteMemberName(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendMemberName(out, s);
  return out;
}

bool equalAsWritten(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.boolean() == b.boolean();
    case Kind::Number:
      return a.numberText() == b.numberText();
    case Kind::String:
      return a.string() == b.string();
    case Kind::Array:
      // With both end iterators given, std::equal returns false for lists of different length
      // instead of reading past the shorter one.
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        [](const Value& x, const Value& y) { return equalAsWritten(x, y); });
    case Kind::Object: {
      // Reducing both sides first makes member order and overridden repeats irrelevant:
      // {"a":1,"a":2} equals {"a":2}.
      const auto ma = effectiveMembers(a);
      const auto mb = effectiveMembers(b);
      return std::equal(ma.begin(), ma.end(), mb.begin(), mb.end(),
                        [](const Member* x, const Member* y) {
                          return x->name == y->name && equalAsWritten(x->value, y->value);
                        });
    }
  }
  return false;
}

}  // namespace qm::json
