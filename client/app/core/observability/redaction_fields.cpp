// The scrubber's field pass: the values of sensitive JSON and key=value
// fields (arrays included) are replaced, found by a trie of the field names.

#include "client/app/core/observability/redaction.hpp"
#include "client/app/core/observability/redaction_rules.hpp"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace qm::client::diagnostics::redaction {
namespace {

// The sensitive names read backwards, one node per character (a-z, 0-9):
// whether a run of key characters ends with a sensitive name after
// normalising is a walk from the run's last character that stops as soon as
// no name continues, a few steps for an ordinary word.
class NameSuffixTrie {
 public:
  explicit NameSuffixTrie(const QSet<QString>& names) {
    nodes_.emplace_back();
    for (const QString& name : names) {
      std::size_t node = 0;
      for (qsizetype i = name.size() - 1; i >= 0; --i) {
        const int slot = slotOf(name[i].unicode());
        Q_ASSERT(slot >= 0);
        if (nodes_[node].next[static_cast<std::size_t>(slot)] == 0) {
          nodes_[node].next[static_cast<std::size_t>(slot)] =
              static_cast<std::uint16_t>(nodes_.size());
          nodes_.emplace_back();
        }
        node = nodes_[node].next[static_cast<std::size_t>(slot)];
      }
      nodes_[node].endsName = true;
    }
    Q_ASSERT(nodes_.size() <= 0xFFFF);
  }

  // Whether some run of key characters (letters, digits, "_", "." and "-")
  // in `text`, cut anywhere before its end, normalises to a name: every key
  // the field pass reads is such a cut, since a key is always followed by
  // something other than a key character (a separator, white space, a
  // backslash or a quote).
  bool anyRunEndsWithName(QStringView text) const {
    const char16_t* chars = text.utf16();
    bool afterRun = true;  // the character after the current one is no key character
    for (qsizetype end = text.size(); end > 0; --end) {
      const int kind = kindOf(chars[end - 1]);
      const bool endsRun = afterRun && kind != kNotKey;
      afterRun = kind == kNotKey;
      if (!endsRun) continue;
      std::size_t node = 0;
      for (qsizetype i = end - 1; i >= 0; --i) {
        const int slot = kindOf(chars[i]);
        if (slot == kNotKey) break;
        if (slot == kNoSlot) continue;  // "_", "." and "-" normalise away
        node = nodes_[node].next[static_cast<std::size_t>(slot)];
        if (node == 0) break;
        if (nodes_[node].endsName) return true;
      }
    }
    return false;
  }

 private:
  struct Node {
    std::array<std::uint16_t, 36> next{};
    bool endsName = false;
  };

  static constexpr int kNotKey = -1;
  static constexpr int kNoSlot = -2;

  static constexpr int slotOf(char16_t u) {
    if (u >= u'a' && u <= u'z') return u - u'a';
    if (u >= u'A' && u <= u'Z') return u - u'A';
    if (u >= u'0' && u <= u'9') return 26 + (u - u'0');
    return kNotKey;
  }
  // A slot, kNoSlot for the key characters that normalise away, or kNotKey.
  static int kindOf(char16_t u) {
    static constexpr auto kinds = [] {
      std::array<std::int8_t, 128> out{};
      for (char16_t c = 0; c < 128; ++c) {
        const int slot = slotOf(c);
        out[c] = static_cast<std::int8_t>(slot >= 0                               ? slot
                                          : (c == u'_' || c == u'.' || c == u'-') ? kNoSlot
                                                                                  : kNotKey);
      }
      return out;
    }();
    return u < 128 ? kinds[u] : kNotKey;
  }

  std::vector<Node> nodes_;
};

const NameSuffixTrie& namesTrie(const QSet<QString>* onlyFields) {
  static const NameSuffixTrie all(normalizedRedactedFieldNames());
  static const NameSuffixTrie continuity(deviceContinuityNames());
  Q_ASSERT(!onlyFields || onlyFields == &deviceContinuityNames());
  return onlyFields ? continuity : all;
}

bool qualifies(QStringView key, const QSet<QString>* onlyFields) {
  const QString normalized = normalizedFieldName(key);
  if (!normalizedRedactedFieldNames().contains(normalized)) return false;
  return !onlyFields || onlyFields->contains(normalized);
}

// How many backslashes stand right before `at`.
qsizetype backslashesBefore(QStringView text, qsizetype at) {
  qsizetype run = 0;
  while (at - run > 0 && text[at - run - 1] == u'\\') ++run;
  return run;
}

// Where a bracketed list that opens before `from` ends (the index of its
// closing bracket), scanning as a backtracking matcher of
// (?:"[^"]*"|[^\]])*\] would: a closed quoted item is preferred over its
// characters and the first closing bracket outside an item ends the list.
// Unlike that matcher, a closed item is never read again character by
// character when no bracket follows it: the list counts as cut off. Only a
// quote that no closing quote follows is read as a character. Items in
// single quotes count as well, and an item ends only at its real closing
// quote: after an even number of backslashes when it opened unescaped, or
// after as many backslashes as opened it (a list of JSON written escaped,
// [\"a]\", \"b\"]). A bracket inside an item thus never ends the list
// early; reading further only masks more. The answer depends on the position
// alone, so it is computed once for the whole text, from the end, in linear
// time.
class ListEnds {
 public:
  explicit ListEnds(QStringView text) : text_(text) {}

  qsizetype endFrom(qsizetype from) {
    if (ends_.empty()) build();
    return ends_[static_cast<std::size_t>(from)];
  }

 private:
  // The closing quotes after the current position, for each quote kind
  // (0 double, 1 single): the nearest one after an even number of
  // backslashes, and the nearest one after each odd or even count of one or
  // more.
  struct Closers {
    qsizetype evenRun = -1;
    std::unordered_map<qsizetype, qsizetype> byRun;
  };

  void build() {
    const qsizetype n = text_.size();
    ends_.assign(static_cast<std::size_t>(n) + 1, -1);
    std::array<Closers, 2> closers;
    for (qsizetype i = n - 1; i >= 0; --i) {
      const QChar c = text_[i];
      const auto idx = static_cast<std::size_t>(i);
      if (c == u']') {
        ends_[idx] = i;
      } else if (c == u'"' || c == u'\'') {
        Closers& kind = closers[c == u'"' ? 0 : 1];
        const qsizetype run = backslashesBefore(text_, i);
        qsizetype close = kind.evenRun;
        if (run > 0) {
          const auto found = kind.byRun.find(run);
          close = found == kind.byRun.end() ? -1 : found->second;
        }
        // A closed item is never read again character by character: with
        // no bracket after it the list is cut off, and is masked to its line
        // end, not ended at a bracket inside the item.
        ends_[idx] = close >= 0 ? ends_[static_cast<std::size_t>(close) + 1] : ends_[idx + 1];
        if (run % 2 == 0) kind.evenRun = i;
        if (run > 0) kind.byRun[run] = i;
      } else {
        ends_[idx] = ends_[idx + 1];
      }
    }
  }

  QStringView text_;
  std::vector<qsizetype> ends_;
};

QString redactArrayFields(const QString& text, const QSet<QString>* onlyFields) {
  const QRegularExpression& head = patterns().arrayFieldHead;
  if (!text.contains(u'[')) return text;
  ListEnds ends(text);
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  bool changed = false;
  while (from < text.size()) {
    const QRegularExpressionMatch m =
        head.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
    if (!m.hasMatch()) break;
    const qsizetype open = m.capturedEnd(0) - 1;
    const qsizetype close = ends.endFrom(open + 1);
    const QString key = m.captured(2).isEmpty() ? m.captured(3) : m.captured(2);
    const bool masks = qualifies(key, onlyFields) &&
                       !QStringView(text).mid(open).startsWith(QLatin1String("[REDACTED"));
    if (close < 0 && !masks) {
      from = m.capturedStart(0) + 1;
      continue;
    }
    if (masks) {
      // A list cut off before its closing bracket (a truncated line) is
      // masked to the end of its line.
      const qsizetype end = close >= 0 ? close + 1 : lineEnd(text, open);
      out += QStringView(text).mid(copied, open - copied);
      out += QStringLiteral("\"[REDACTED]\"");
      copied = end;
      changed = true;
      from = end;
      continue;
    }
    // The list of a key that does not qualify may itself hold a key with a
    // list ({"items":[{"hwid":["..."]}]}), and the outer list ends at the
    // inner one's bracket: scanning goes on inside it.
    from = open + 1;
  }
  if (!changed) return text;
  out += QStringView(text).mid(copied);
  return out;
}

bool isFieldKeyCharacter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
         u == u'_' || u == u'.' || u == u'-';
}

struct NestedPair {
  qsizetype maskFrom = -1;  // where the value to mask starts; it ends with the outer value
  qsizetype resumeAt = 0;   // where the search for pairs goes on
};

// The first pair with a qualifying key inside the bare value [start, end)
// of a key that does not qualify, found as the field pattern would find it
// when run again from the value's start. Inside such a value there is no
// blank, quote, comma, brace or bracket, so a nested pair is a run of key
// characters right before ":" or "=", and its value runs to `end`: the
// value is scanned once instead of once per pair it holds. Only the value's
// last run may belong to a pair that reaches past `end` (blanks before the
// separator, or a value after it); the pattern takes over from that run.
NestedPair nestedPairIn(const QString& text, qsizetype start, qsizetype end,
                        const QSet<QString>* onlyFields) {
  qsizetype p = start;
  while (p < end) {
    if (!isFieldKeyCharacter(text[p])) {
      ++p;
      continue;
    }
    qsizetype keyEnd = p;
    while (keyEnd < end && isFieldKeyCharacter(text[keyEnd])) ++keyEnd;
    if (keyEnd == end) return {-1, p};
    const QChar separator = text[keyEnd];
    if (separator != u':' && separator != u'=') {
      p = keyEnd + 1;
      continue;
    }
    if (keyEnd + 1 == end) return {-1, p};
    if (qualifies(QStringView(text).mid(p, keyEnd - p), onlyFields)) return {keyEnd + 1, end};
    p = keyEnd + 1;
  }
  return {-1, end};
}

// Where the value that starts at `from` after an opening `quote` ends: at
// the first closing quote not escaped by a backslash. A value whose opening
// quote was itself escaped (`escapes` backslashes, as in JSON written into
// a log line as a string) ends at the first quote after as many
// backslashes, where the closing run starts; a quote with more is escaped
// inside it. A value cut off before it (a truncated line) runs to the end of
// its line.
qsizetype quotedValueEnd(QStringView text, qsizetype from, QChar quote, qsizetype escapes) {
  qsizetype i = from;
  while (i < text.size()) {
    const QChar c = text[i];
    if (isLineTerminator(c)) return i;
    if (escapes == 0) {
      if (c == quote) return i;
      if (c == u'\\' && i + 1 < text.size() && !isLineTerminator(text[i + 1])) {
        i += 2;
        continue;
      }
    } else if (c == u'\\') {
      qsizetype run = 0;
      while (i + run < text.size() && text[i + run] == u'\\') ++run;
      if (run == escapes && i + run < text.size() && text[i + run] == quote) return i;
      i += run;
      continue;
    }
    ++i;
  }
  return i;
}

// Masks the values of qualifying keys: a quoted value whole, up to its real
// closing quote; a bare value up to white space, a comma, a quote, a brace
// or a bracket. A match whose key does not qualify is not skipped whole: its
// value may itself hold a pair ("Error: access_token=..."), so scanning
// resumes where the value starts.
QString redactScalarFields(const QString& text, const QSet<QString>* onlyFields) {
  const QRegularExpression& pattern = patterns().scalarField;
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  bool changed = false;
  const auto mask = [&](qsizetype start, qsizetype end) {
    out += QStringView(text).mid(copied, start - copied);
    out += QString::fromUtf16(kRedacted);
    copied = end;
    changed = true;
  };
  while (from < text.size()) {
    const QRegularExpressionMatch m =
        pattern.match(text, from, QRegularExpression::NormalMatch, kSubjectAlreadyChecked);
    if (!m.hasMatch()) break;
    const QString key = m.capturedStart(2) >= 0 ? m.captured(2) : m.captured(3);
    const bool keyQualifies = qualifies(key, onlyFields);
    if (m.capturedStart(5) >= 0) {
      if (!keyQualifies) {
        const NestedPair nested =
            nestedPairIn(text, m.capturedStart(5), m.capturedEnd(5), onlyFields);
        if (nested.maskFrom >= 0) mask(nested.maskFrom, m.capturedEnd(5));
        from = nested.resumeAt;
        continue;
      }
      // A bare value never begins with a bracket, so never with a marker.
      mask(m.capturedStart(5), m.capturedEnd(5));
      from = m.capturedEnd(0);
      continue;
    }
    const qsizetype valueStart = m.capturedEnd(4);
    if (!keyQualifies) {
      from = valueStart;
      continue;
    }
    const qsizetype valueEnd =
        quotedValueEnd(text, valueStart, text[valueStart - 1], m.capturedLength(4) - 1);
    const QStringView value = QStringView(text).mid(valueStart, valueEnd - valueStart);
    if (value.isEmpty() || value.startsWith(QLatin1String("[REDACTED"))) {
      from = valueStart;
      continue;
    }
    // Scanning goes on at the closing quote, not after it: a second pass
    // skips the masked value from its start and reaches the quote as a
    // possible opening quote of a key, so the first pass must as well.
    mask(valueStart, valueEnd);
    from = valueEnd;
  }
  if (!changed) return text;
  out += QStringView(text).mid(copied);
  return out;
}

}  // namespace

QString redactFieldValues(const QString& text, const QSet<QString>* onlyFields) {
  // Only a key that qualifies changes anything, and most lines hold none.
  if (!namesTrie(onlyFields).anyRunEndsWithName(text)) return text;
  return redactScalarFields(redactArrayFields(text, onlyFields), onlyFields);
}

QString deviceContinuityPass(const QString& text) {
  const QString out = replaceAllWith(text, patterns().continuityObject,
                                     QStringLiteral("\"continuity\":\"[REDACTED]\""));
  return redactFieldValues(out, &deviceContinuityNames());
}
}  // namespace qm::client::diagnostics::redaction
