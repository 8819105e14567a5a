#pragma once
// Shared rules of the two gates that read activation text from outside the
// keyboard (the setup input parser and the native setup import): pattern
// compilation with script-language semantics and the strict percent-decoders.

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

namespace qm::client::onboarding {

// Compiles a pattern written for the script-language regular expressions the
// setup links were designed with, so that it matches the same texts here (see
// compileEcmaPattern): with `ignoreCase` only ASCII letters are folded.
// Patterns must not use `\S` inside a character class.
QRegularExpression compileSetupPattern(QStringView pattern, bool ignoreCase);

// The percent-decoding of a URI component: each "%" followed by two
// hexadecimal digits becomes one byte and the bytes are read as UTF-8. None
// when the text holds a character outside ASCII, a "%" without two
// hexadecimal digits, or escapes that are not valid UTF-8. `plusAsSpace`
// turns "+" into a space (a query component); otherwise it stays.
std::optional<QString> decodeSetupComponent(QStringView text, bool plusAsSpace);

// The text with every half of a surrogate pair that has no other half
// replaced by U+FFFD: the regular expression engine refuses a subject that is
// not well-formed UTF-16 as a whole, and would then find nothing.
QString withWellFormedSurrogates(QStringView text);

// The bare host of the build's web domain, trimmed and lower-cased.
QString buildWebHost();

}  // namespace qm::client::onboarding
