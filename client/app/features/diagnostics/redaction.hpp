#pragma once
// Redaction of free text before it reaches a log or a report: device
// continuity proofs and device identity fields, and (for support logs) every
// other sensitive field. Pure; never throws.

#include <QString>

namespace qm::client::diagnostics {

// Replaces a flat `continuity` object by "continuity":"[REDACTED]", then the
// values of the device identity fields (continuity, continuity raw id, raw
// stable id, android id, machine guid, machine id, platform uuid, user sid;
// names compared lower-cased with everything but a-z and 0-9 dropped) by
// [REDACTED]. A list value becomes "[REDACTED]"; a value that already begins
// with [REDACTED stays.
QString redactDeviceContinuity(const QString& text);

// The support-log redaction of one line: bearer credentials and query
// secrets, then the device continuity rules, then the values of every
// sensitive field (tokens, session and device ids, keys, activation codes,
// subscription links, server names and addresses, device identity fields).
// A stand-in until the support log's own line rules exist; it masks at least
// what those rules mask.
QString redactUnstructuredDiagnostics(const QString& text);

}  // namespace qm::client::diagnostics
