#pragma once
// Patterns written for ECMAScript's regular expressions, compiled for Qt's
// engine so that they match the same texts: `\s` and `\S` stand for
// ECMAScript's white space (its line terminators and the Unicode space
// separators); digit and word classes and word boundaries are ASCII in both.

#include <QRegularExpression>
#include <QStringView>

namespace qm::client {

// How letters match letters of the other case.
enum class EcmaCase {
  // Exactly as written.
  exact,
  // Only ASCII letters fold (as ECMAScript's `i` flag without `u`): PCRE2's
  // own folding would also let KELVIN SIGN match "k" and LONG S match "s".
  // Every ASCII letter outside an escape is written as both its cases, so a
  // pattern must not use letters in names (named groups, \p{...}).
  asciiFolded,
  // The engine's caseless matching, whose folding reaches beyond ASCII.
  engineFolded,
};

// The pattern compiled and optimised. `\s` may stand inside a class; `\S`
// must not.
QRegularExpression compileEcmaPattern(QStringView pattern, EcmaCase letterCase);

}  // namespace qm::client
