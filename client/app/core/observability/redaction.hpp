#pragma once
// The client module's one scrubber for free text and decoded JSON documents:
// a log-line pass over an ordered list of patterns (secrets, personal data,
// network identifiers), a field-value pass that masks the values of sensitive
// field names, masking of a whole document and the clean proof that every
// support artifact must pass before it leaves the machine. Pure; never throws.
//
// The patterns follow ECMAScript semantics: white space is the full Unicode
// set, digit and word classes and word boundaries are ASCII. Every pattern is
// compiled once and bounded in the work it does per character, so no input
// can exhaust the matcher; text the matcher cannot read (unpaired UTF-16
// surrogates) is replaced whole by "[REDACTED]" and is never proven clean.

#include <QString>
#include <QStringView>
#include <nlohmann/json_fwd.hpp>

namespace qm::client::diagnostics {

// Every replacement is one of these fixed texts.
inline constexpr char16_t kRedacted[] = u"[REDACTED]";

// The log-line pass.
QString redactLogLine(const QString& text);
// The log-line pass, then the field-value pass over every sensitive name.
QString redactUnstructuredDiagnostics(const QString& text);
// The device-continuity objects, then the field-value pass restricted to the
// device-continuity names (continuity, continuity raw id, raw stable id,
// android id, machine guid, machine id, platform uuid, user sid).
QString redactDeviceContinuity(const QString& text);
// Lower-cased, everything but a-z and 0-9 dropped, in the sensitive set.
bool isDiagnosticsRedactedFieldName(QStringView name);

// A masked copy of a decoded object (a value that is not an object comes
// back masked the same way).
nlohmann::ordered_json redactHostDiagnostics(const nlohmann::ordered_json& document);
// True when the value still holds a sensitive value anywhere, or is nested
// 33 deep, or holds more than 5,000 objects and lists.
bool diagnosticsHasUnredactedSensitiveFields(const nlohmann::ordered_json& value);

}  // namespace qm::client::diagnostics
