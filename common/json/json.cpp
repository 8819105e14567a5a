// The reader: one pass over the text with an explicit stack of open
// containers, so the nesting cap, not the thread's stack, bounds how deep a
// document may go.
#include "common/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>

#include "common/text/text.hpp"

namespace qm::json {

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "unknown";
}

// ---- Value -------------------------------------------------------------------

const std::string& Value::emptyString() noexcept {
  // A function-local static is built once, on first use, so the returned reference does not depend
  // on any Value staying alive.
  static const std::string empty;
  return empty;
}

// Searches from the back so that the last of several equal names wins: in {"a":1,"a":2} the name a
// finds 2. A member holding null is still found; nullptr means there is no such member.
const Value* Value::find(std::string_view name) const noexcept {
  const auto ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

// Position beats spelling: in {"port":1,"PORT":2} the name "port" finds 2, although the first
// member matches exactly.
const Value* Value::findFolded(std::string_view name) const noexcept {
  const auto ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (qm::text::equalFold(it->name, name)) return &it->value;
  }
  return nullptr;
}

bool Value::hasDuplicate(std::string_view name) const noexcept {
  int seen = 0;
  for (const Member& m : members()) {
    if (m.name == name && ++seen > 1) return true;
  }
  return false;
}

// Returns the name whose repeat comes first, not the one that appears first: for the names a, b,
// b, a the answer is b.
std::optional<std::string> Value::firstDuplicateName() const {
  std::unordered_set<std::string_view> seen;
  for (const Member& m : members()) {
    if (!seen.insert(m.name).second) return m.name;
  }
  return std::nullopt;
}

namespace {

// Goes by spelling, not value: 1.0 and 1e3 are whole numbers but do not count as integers here.
bool isIntegerLexeme(std::string_view s) noexcept {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// Decimal exponent of the lexeme's leading significant digit, so that an
// out-of-range conversion can be told apart as overflow or underflow.
long magnitudeOf(std::string_view s) noexcept {
  // Worked values: "123.4" has three integer digits and gives 2; "0.05" has one zero after the
  // point and gives -2; "1e400" gives 400. The sign is skipped, as it does not affect size.
  std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  long intDigits = 0;
  long leadingFractionZeros = 0;
  bool seenNonZero = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0' || seenNonZero) {
      seenNonZero = true;
      ++intDigits;
    }
  }
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Once a significant digit has been seen, further fraction digits cannot change the
      // magnitude; the loop just has to reach the exponent.
      if (seenNonZero) continue;
      if (s[i] == '0') {
        ++leadingFractionZeros;
      } else {
        seenNonZero = true;
      }
    }
  }
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Further digits are dropped once the exponent has reached 1,000,000,000. asDouble tests
      // just whether the result is above zero, so the exact size of such an exponent does not
      // matter.
      if (exponent < 1'000'000'000L) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // A lexeme of zeros has no leading significant digit, whatever its exponent says.
  if (!seenNonZero) return 0;
  return intDigits > 0 ? intDigits - 1 + exponent : -(leadingFractionZeros + 1) + exponent;
}

}  // namespace

std::optional<std::int64_t> Value::asInt64() const noexcept {
  if (kind_ != Kind::Number || !isIntegerLexeme(raw_)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  // Both tests are needed: ec catches values out of range, such as 9223372036854775808, and end
  // catches a lexeme that was not read to its last character.
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Value::asUint64() const noexcept {
  // The minus sign is refused before conversion, so "-0" gives nullopt here although asInt64 reads
  // it as 0.
  if (kind_ != Kind::Number || !isIntegerLexeme(raw_) || raw_.starts_with('-')) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::asDouble() const noexcept {
  if (kind_ != Kind::Number) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(raw_.data(), raw_.data() + raw_.size(), v);
  // from_chars reports the same code for too large and too small and leaves v unchanged, so the
  // lexeme itself has to tell them apart: 1e400 has magnitude 400 and gives nullopt, 1e-400 has
  // -400 and gives zero.
  if (ec == std::errc::result_out_of_range) {
    // Too large is no number; too small rounds to zero.
    if (magnitudeOf(raw_) > 0) return std::nullopt;
    // The sign survives the rounding: -1e-400 reads as -0.0.
    return raw_.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != raw_.data() + raw_.size()) return std::nullopt;
  return v;
}

// ---- Document ----------------------------------------------------------------

std::string_view Document::trailing() const noexcept {
  const std::string_view s = source();
  // end_ lies directly behind the value, so white space before any further text is part of the
  // result.
  return end_ < s.size() ? s.substr(end_) : std::string_view();
}

// ---- Parser ------------------------------------------------------------------

namespace {

// How many items, members and strings the text holds, and how many children
// of still open containers are waiting at most, from a quick scan that
// decodes and checks nothing. The reader sizes its lists from it once; a
// text it miscounts (a broken one) only costs the lists a regrowth.
struct Census {
  std::size_t items = 0;
  std::size_t members = 0;
  // String values alone: member names are stored in the members and take no place in the strings
  // list.
  std::size_t strings = 0;
  // Peaks over all containers open at one time. A nested container is counted here when it opens,
  // but the parser adds it to the scratch list when it closes, so the peak may be higher than
  // needed: [[1,2],[3]] gives 5 items and a peak of 3, while the scratch list reaches 2.
  std::size_t pendingItems = 0;
  std::size_t pendingMembers = 0;
};

// Counts with a small stack that mirrors the open brackets and records for each whether it is an
// object and how many children it has. It stops at the end of the first value, since later text is
// not stored in the lists.
Census takeCensus(std::string_view s, const ParseOptions& opts) {
  Census c;
  struct Open {
    bool object;
    std::size_t children;
  };
  std::vector<Open> open;
  // Children of the containers open right now. A closing bracket subtracts its own container's
  // children again.
  std::size_t pendingItems = 0;
  std::size_t pendingMembers = 0;
  bool expectName = false;
  // Counts one child of the innermost open container. The root has no container and is counted in
  // neither list.
  const auto child = [&] {
    if (open.empty()) return;
    Open& top = open.back();
    ++top.children;
    if (top.object) {
      ++c.members;
      c.pendingMembers = std::max(c.pendingMembers, ++pendingMembers);
    } else {
      ++c.items;
      c.pendingItems = std::max(c.pendingItems, ++pendingItems);
    }
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // The counts only size lists: past the caps the reader fails anyway.
    if (open.size() > opts.maxDepth || c.items + c.members + c.strings > opts.maxValues) break;
    const char ch = s[i];
    if (ch == '"') {
      // A backslash takes the following byte with it, so an escaped quote does not end the string.
      // In a text cut short j can pass n, which merely ends the outer loop.
      std::size_t j = i + 1;
      while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // A string is a name right after '{' or after a comma in an object; the colon clears
      // expectName, so the string behind it counts as a value.
      const bool name = !open.empty() && open.back().object && expectName;
      if (name) {
        child();
        expectName = false;
      } else {
        // A value in an object was already counted through its name, so just array elements and
        // the root call child here. The same rule holds for brackets and literals below.
        if (open.empty() || !open.back().object) child();
        ++c.strings;
      }
      i = j + 1;
      if (open.empty()) break;
      continue;
    }
    switch (ch) {
      case '{':
      case '[':
        if (!open.empty() && !open.back().object) child();
        open.push_back({ch == '{', 0});
        expectName = ch == '{';
        break;
      case '}':
      case ']':
        if (open.empty()) return c;
        (open.back().object ? pendingMembers : pendingItems) -= open.back().children;
        open.pop_back();
        if (open.empty()) return c;
        break;
      case ',':
        expectName = !open.empty() && open.back().object;
        break;
      case ':':
        expectName = false;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        // A number or a literal.
        if (!open.empty() && !open.back().object) child();
        // Moves to the token's last character, so that 12345 counts as one value and not five. The
        // delimiter is left for the next round.
        while (i + 1 < n && s[i + 1] != ',' && s[i + 1] != ']' && s[i + 1] != '}' &&
               s[i + 1] != ' ' && s[i + 1] != '\n' && s[i + 1] != '\r' && s[i + 1] != '\t') {
          ++i;
        }
        if (open.empty()) return c;
    }
    ++i;
  }
  return c;
}

}  // namespace

// The three lists of a document in one block: items, then members, then
// strings. Values are handed out as positions while the document is read, so
// a list that outgrows its count can move to a larger block.
struct Document::Storage {
  template <class T>
  struct List {
    T* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static_assert(alignof(Member) <= alignof(std::max_align_t));
  // The lists follow each other without padding. These size rules make each list end at an address
  // that suits the next type; a changed Value or Member that breaks them must not compile.
  static_assert(sizeof(Value) % alignof(Member) == 0 && sizeof(Member) % alignof(std::string) == 0);

  Storage(std::size_t items, std::size_t members, std::size_t strings) {
    allocate(items, members, strings);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() { release(); }

  // Room for n more in the list, moving everything to a larger block when
  // there is none.
  template <class T>
  void reserveMore(List<T>& list, std::size_t n) {
    // Every growth moves all three lists, so pointers and references into them become invalid.
    // That is why values hold positions until Parser::finish.
    if (list.capacity - list.size >= n) return;
    std::size_t wanted = list.size + n;
    // At least doubling keeps the total cost of moving low when a list grows one element at a
    // time, as the strings do.
    if (wanted < list.capacity * 2) wanted = list.capacity * 2;
    // The lists have different element types, so their addresses are compared as void pointers to
    // find the one that grows. The other two keep their capacity.
    Storage bigger(&list == static_cast<void*>(&items) ? wanted : items.capacity,
                   &list == static_cast<void*>(&members) ? wanted : members.capacity,
                   &list == static_cast<void*>(&strings) ? wanted : strings.capacity);
    moveInto(items, bigger.items);
    moveInto(members, bigger.members);
    moveInto(strings, bigger.strings);
    // Comes after the moves, as it destroys the moved-from elements, and before block_ is
    // replaced, as the old block would otherwise leak.
    release();
    // Taking the block and lists out of bigger leaves it empty, so its destructor has nothing to
    // destroy or free.
    block_ = std::exchange(bigger.block_, nullptr);
    items = std::exchange(bigger.items, {});
    members = std::exchange(bigger.members, {});
    strings = std::exchange(bigger.strings, {});
  }

  List<Value> items;
  List<Member> members;
  List<std::string> strings;

 private:
  void allocate(std::size_t nItems, std::size_t nMembers, std::size_t nStrings) {
    const std::size_t itemBytes = nItems * sizeof(Value);
    const std::size_t memberBytes = nMembers * sizeof(Member);
    const std::size_t bytes = itemBytes + memberBytes + nStrings * sizeof(std::string);
    if (bytes == 0) return;
    // This is raw memory: no element exists until it is built with placement new, and size counts
    // the built ones, while capacity counts the places.
    block_ = static_cast<std::byte*>(::operator new(bytes));
    items = {reinterpret_cast<Value*>(block_), 0, nItems};
    members = {reinterpret_cast<Member*>(block_ + itemBytes), 0, nMembers};
    strings = {reinterpret_cast<std::string*>(block_ + itemBytes + memberBytes), 0, nStrings};
  }

  template <class T>
  static void moveInto(List<T>& from, List<T>& to) {
    for (std::size_t i = 0; i < from.size; ++i) new (to.data + i) T(std::move(from.data[i]));
    to.size = from.size;
  }

  // Destroys the built elements before freeing their memory. The lists are then reset, so the call
  // that follows from the destructor finds nothing left.
  void release() noexcept {
    std::destroy_n(items.data, items.size);
    std::destroy_n(members.data, members.size);
    std::destroy_n(strings.data, strings.size);
    ::operator delete(block_);
    block_ = nullptr;
    items = {};
    members = {};
    strings = {};
  }

  std::byte* block_ = nullptr;
};

// Reads one text in three steps: the constructor sizes the lists, run parses, and finish hands the
// result to a Document. finish may follow only a successful run, and only once, because it moves
// the lists away. The text must outlive the parser and the values, which hold views into it.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opts) : s_(text), opts_(opts) {
    const Census c = takeCensus(text, opts);
    store_ = std::make_shared<Document::Storage>(c.items, c.members, c.strings);
    itemScratch_.reserve(c.pendingItems);
    memberScratch_.reserve(c.pendingMembers);
  }

  // Reads the first value; on success end_ is just past it.
  bool run(Value& root) {
    skipSpace();
    if (!parseValue(root)) return false;
    // Set before the white space behind the value is skipped, so that Document::trailing starts
    // right after the value.
    end_ = pos_;
    if (!opts_.allowTrailing) {
      skipSpace();
      if (pos_ < s_.size()) {
        err_ = errorf("invalid JSON: trailing data after the value at byte {}", pos_);
        return false;
      }
    }
    return true;
  }

  std::size_t end() const noexcept { return end_; }
  Error error() const { return err_; }

  // Hands the lists to the document and turns every value's positions in
  // them into pointers, now that they no longer move.
  void finish(Document& d, std::unique_ptr<std::string> src, const Value& root) {
    d.source_ = std::move(src);
    d.end_ = end_;
    Document::Storage& st = *store_;
    // Replaces a position by a pointer according to the value's kind; numbers, booleans and null
    // refer to no list.
    const auto link = [&st](Value& v) {
      switch (v.kind_) {
        case Kind::String:
          v.ref_.string = st.strings.data + v.ref_.index;
          break;
        case Kind::Array:
          // An empty container never passes through close and so has no position; its count of 0
          // decides here.
          v.ref_.items = v.count_ == 0 ? nullptr : st.items.data + v.ref_.index;
          break;
        case Kind::Object:
          v.ref_.members = v.count_ == 0 ? nullptr : st.members.data + v.ref_.index;
          break;
        default:
          break;
      }
    };
    for (std::size_t i = 0; i < st.items.size; ++i) link(st.items.data[i]);
    for (std::size_t i = 0; i < st.members.size; ++i) link(st.members.data[i].value);
    // The root lies in neither list, so it is copied and linked on its own.
    d.root_ = root;
    link(d.root_);
    d.storage_ = std::move(store_);
  }

 private:
  struct Frame {
    Value value;
    std::size_t base = 0;  // where this container's children start in the scratch lists
    std::string name;      // the member whose value is being read (objects)
    std::string_view rawName;
  };

  // Children are gathered on scratch lists and moved side by side onto the
  // document's lists when their container closes.
  void close(Frame& f) {
    // pos_ must already be past the closing bracket, so that the source text includes both
    // brackets.
    f.value.raw_ = s_.substr(f.value.offset_, pos_ - f.value.offset_);
    Document::Storage& st = *store_;
    if (f.value.kind_ == Kind::Object) {
      // Inner containers have taken their own children off the scratch list by now, so whatever
      // lies from base to the end belongs to this one.
      const std::size_t n = memberScratch_.size() - f.base;
      st.reserveMore(st.members, n);
      // Inner containers close first and get the lower positions. In [[1,2],[3]] the list [1,2]
      // starts at 0, [3] at 2 and the outer one at 3, so the children of each lie side by side.
      f.value.ref_.index = st.members.size;
      f.value.count_ = n;
      for (std::size_t i = f.base; i < memberScratch_.size(); ++i) {
        new (st.members.data + st.members.size) Member(std::move(memberScratch_[i]));
        ++st.members.size;
      }
      memberScratch_.resize(f.base);
    } else {
      const std::size_t n = itemScratch_.size() - f.base;
      st.reserveMore(st.items, n);
      f.value.ref_.index = st.items.size;
      f.value.count_ = n;
      std::uninitialized_copy(itemScratch_.begin() + static_cast<std::ptrdiff_t>(f.base),
                              itemScratch_.end(), st.items.data + st.items.size);
      st.items.size += n;
      // Drops this container's children but keeps the capacity for the next ones.
      itemScratch_.resize(f.base);
    }
  }

  static bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

  void skipSpace() noexcept {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool failEnd() {
    err_ = Error("unexpected end of JSON input");
    return false;
  }
  bool failAt(std::size_t at, std::string_view what) {
    err_ = errorf("invalid JSON at byte {}: {}", at, what);
    return false;
  }
  // Chooses the message for a byte that does not fit: past the end the input is cut short,
  // printable ASCII is shown as it is, and other bytes appear in hexadecimal.
  bool unexpected(std::size_t at) {
    if (at >= s_.size()) return failEnd();
    const auto c = static_cast<unsigned char>(s_[at]);
    if (c >= 0x20 && c < 0x7F) return failAt(at, fmt::format("unexpected character '{}'", s_[at]));
    return failAt(at, fmt::format("unexpected byte 0x{:02x}", c));
  }

  // The value starting at pos_ (white space already skipped).
  bool parseValue(Value& out) {
    // Each round of the outer loop starts one value. A non-empty container is pushed and the loop
    // goes on with its first child; a scalar or empty container falls through to the inner loop,
    // which attaches it to its parent.
    std::vector<Frame> stack;
    Value done;
    for (;;) {
      // Expecting the start of a value.
      if (pos_ >= s_.size()) return failEnd();
      // Tested before counting, so exactly maxValues values are allowed. Containers count as well
      // as scalars; member names do not.
      if (values_ >= opts_.maxValues) {
        err_ = errorf("invalid JSON: more than {} values", opts_.maxValues);
        return false;
      }
      ++values_;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= opts_.maxDepth) {
          err_ = errorf("invalid JSON: nesting deeper than {}", opts_.maxDepth);
          return false;
        }
        Frame& f = stack.emplace_back();
        f.value.kind_ = c == '{' ? Kind::Object : Kind::Array;
        f.value.offset_ = pos_;
        // The scratch lists are shared by all open containers, so each frame remembers where its
        // own part begins.
        f.base = c == '{' ? memberScratch_.size() : itemScratch_.size();
        ++pos_;
        skipSpace();
        // Handled here because the loop would otherwise demand a value or name. After a comma
        // there is no such exit, which is why [1,] is refused.
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          f.value.raw_ = s_.substr(f.value.offset_, pos_ - f.value.offset_);
          done = std::move(f.value);
          stack.pop_back();
        } else if (c == '{') {
          if (!parseMemberName(f)) return false;
          continue;
        } else {
          continue;
        }
      } else {
        // Starting from a fresh Value keeps the count or position of the previous one from being
        // carried over.
        done = Value();
        if (!parseScalar(done)) return false;
      }

      // A value is complete: hand it to the enclosing container, closing as
      // many containers as end here.
      for (;;) {
        if (stack.empty()) {
          out = std::move(done);
          return true;
        }
        Frame& top = stack.back();
        const bool isObject = top.value.kind_ == Kind::Object;
        if (isObject) {
          memberScratch_.push_back(Member{std::move(top.name), top.rawName, done});
        } else {
          itemScratch_.push_back(done);
        }
        skipSpace();
        if (pos_ >= s_.size()) return failEnd();
        const char next = s_[pos_];
        if (next == ',') {
          ++pos_;
          skipSpace();
          // In an object a comma must be followed by a name, so {"a":1,} fails at the closing
          // brace.
          if (isObject && !parseMemberName(top)) return false;
          break;
        }
        if (next != (isObject ? '}' : ']')) return unexpected(pos_);
        ++pos_;
        close(top);
        // The closed container becomes the finished value for the next round of this loop. It has
        // to be moved out before pop_back, since top refers to the frame being removed.
        done = std::move(top.value);
        stack.pop_back();
      }
      skipSpace();
    }
  }

  // A member name, the colon after it and the white space before its value.
  bool parseMemberName(Frame& f) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return unexpected(pos_);
    const std::size_t start = pos_;
    // parseString appends, and the previous name was moved into its member, which leaves this
    // string in an unspecified state.
    f.name.clear();
    if (!parseString(f.name)) return false;
    // Keeps the quotes and escapes as written; the compact writer copies this text unchanged.
    f.rawName = s_.substr(start, pos_ - start);
    skipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ':') return unexpected(pos_);
    ++pos_;
    skipSpace();
    return true;
  }

  bool parseScalar(Value& v) {
    const std::size_t start = pos_;
    v.offset_ = start;
    const char c = s_[pos_];
    bool ok = false;
    switch (c) {
      case '"':
        v.kind_ = Kind::String;
        // The string is decoded in its final list. The reference stays valid because parseString
        // adds nothing to that list.
        ok = parseString(newString(v));
        break;
      case 't':
        v.kind_ = Kind::Bool;
        v.bool_ = true;
        ok = parseLiteral("true");
        break;
      case 'f':
        v.kind_ = Kind::Bool;
        ok = parseLiteral("false");
        break;
      case 'n':
        v.kind_ = Kind::Null;
        ok = parseLiteral("null");
        break;
      default:
        if (c == '-' || isDigit(c)) {
          v.kind_ = Kind::Number;
          ok = parseNumber();
        } else {
          return unexpected(pos_);
        }
    }
    if (!ok) return false;
    v.raw_ = s_.substr(start, pos_ - start);
    return true;
  }

  // A new empty string at the end of the document's strings, for v.
  std::string& newString(Value& v) {
    Document::Storage& st = *store_;
    // Room is made first, since this can move the list and the address below must be in the new
    // block.
    st.reserveMore(st.strings, 1);
    v.ref_.index = st.strings.size;
    std::string* s = new (st.strings.data + st.strings.size) std::string();
    ++st.strings.size;
    return *s;
  }

  // Compares byte by byte so that the error names the first one that differs: "trux" fails at its
  // fourth byte. What follows the word is left to the caller.
  bool parseLiteral(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) return failEnd();
      if (s_[pos_ + i] != word[i]) return unexpected(pos_ + i);
    }
    pos_ += word.size();
    return true;
  }

  // Requires at least one digit, which is what refuses "-", "1." and "1e".
  bool parseDigits() {
    if (pos_ >= s_.size()) return failEnd();
    if (!isDigit(s_[pos_])) return failAt(pos_, "invalid number");
    while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    return true;
  }

  // Checks the spelling alone; conversion waits until asInt64, asUint64 or asDouble is called on
  // the source text.
  bool parseNumber() {
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return failEnd();
    }
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading 0 must stand alone before the point or exponent: 0.5 passes, 012 fails at the 1.
      if (pos_ < s_.size() && isDigit(s_[pos_])) return failAt(pos_, "leading zero in number");
    } else if (!parseDigits()) {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!parseDigits()) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!parseDigits()) return false;
    }
    return true;
  }

  // Four hexadecimal digits at `at`; -1 when they are not there.
  long hex4(std::size_t at) const noexcept {
    if (at + 4 > s_.size()) return -1;
    long v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int h = text::hexDigitValue(s_[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // The \u escape whose 'u' is at pos_.
  bool parseUnicodeEscape(std::string& out) {
    // Checking the digits one by one names the exact bad byte and makes sure that hex4 below
    // cannot return -1.
    for (std::size_t i = 1; i <= 4; ++i) {
      if (pos_ + i >= s_.size()) return failEnd();
      if (text::hexDigitValue(s_[pos_ + i]) < 0)
        return failAt(pos_ + i, "invalid \\u escape in string");
    }
    auto unit = static_cast<char32_t>(hex4(pos_ + 1));
    pos_ += 5;
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A high surrogate joins a low one written right after it; any other
      // surrogate stands alone and reads as U+FFFD.
      if (unit < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
        // If the second escape is malformed, low is -1 and fails the range test. Nothing of it is
        // consumed, so the main loop reads it again and reports the error.
        const long low = hex4(pos_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          qm::text::appendUtf8(
              out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00));
          pos_ += 6;
          return true;
        }
      }
      unit = 0xFFFD;
    }
    qm::text::appendUtf8(out, unit);
    return true;
  }

  // The string starting at pos_ (the opening quote), decoded into out.
  bool parseString(std::string& out) {
    // Decodes with runs: plain bytes are passed over and copied in one piece when an escape, a
    // broken byte or the closing quote is met. flush copies up to pos_, so it has to be called
    // before pos_ moves on.
    ++pos_;
    std::size_t run = pos_;  // start of bytes not yet copied
    const auto flush = [&] { out.append(s_.data() + run, pos_ - run); };
    for (;;) {
      if (pos_ >= s_.size()) return failEnd();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++pos_;
        if (pos_ >= s_.size()) return failEnd();
        switch (s_[pos_]) {
          case '"':
          case '\\':
          case '/':
            out.push_back(s_[pos_]);
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u':
            if (!parseUnicodeEscape(out)) return false;
            // parseUnicodeEscape has already moved past its digits, so continue skips the common
            // step below, which would drop a byte.
            run = pos_;
            continue;
          default:
            return failAt(pos_, "invalid escape in string");
        }
        ++pos_;
        run = pos_;
        continue;
      }
      if (c < 0x20) return failAt(pos_, fmt::format("control character 0x{:02x} in string", c));
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const qm::text::DecodedRune r = qm::text::decodeRune(s_, pos_);
      // Length 1 for a byte of 0x80 or above marks broken UTF-8. It is not an error: the decoded
      // string gets U+FFFD for the byte, while the value's source text keeps the original.
      if (r.length == 1) {
        flush();
        qm::text::appendUtf8(out, 0xFFFD);
        ++pos_;
        run = pos_;
        continue;
      }
      // A valid sequence stays in the run and is copied unchanged later.
      pos_ += r.length;
    }
  }

  std::string_view s_;
  ParseOptions opts_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;  // values begun so far
  std::size_t end_ = 0;
  Error err_;
  // The document's lists, and the children of containers still open.
  std::shared_ptr<Document::Storage> store_;
  // Both lists work as stacks: children of outer containers lie below those of inner ones, and
  // close removes from the end.
  std::vector<Value> itemScratch_;
  std::vector<Member> memberScratch_;
};

Result<Document> parse(std::string text, const ParseOptions& opts) {
  // The text sits in its own heap object because the values hold views into it. Passing on the
  // unique_ptr leaves the characters where they are, whereas moving a short std::string could
  // relocate them.
  auto src = std::make_unique<std::string>(std::move(text));
  Parser p(*src, opts);
  Value root;
  if (!p.run(root)) return fail(p.error());
  Document doc;
  p.finish(doc, std::move(src), root);
  return doc;
}

// Runs the same parser under the default options but skips finish, so the text is not copied and
// need only last for the call.
bool valid(std::string_view text) {
  Parser p(text, ParseOptions{});
  Value root;
  return p.run(root);
}

}  // namespace qm::json
