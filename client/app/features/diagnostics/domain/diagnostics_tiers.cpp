/*
 * Builds the small JSON blocks that describe diagnostics at three depths. The functions hold no
 * state and depend only on their arguments; wrongly shaped JSON is skipped, not refused. The quick
 * and support builders share sanitizeSupportSummary, while the deep one derives its state from the
 * diagnostics document itself. Keys keep their insertion order, so the order of the assignments is
 * the order in the output.
 */
#include "client/app/features/diagnostics/domain/diagnostics_tiers.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;

// Trimmed, empty ones and later repeats dropped, first-seen order kept.
json normalizedList(const QStringList& items) {
  // Starts as an array so that an empty result is written as [] and not as null.
  json out = json::array();
  QStringList seen;
  for (const QString& item : items) {
    const QString t = item.trimmed();
    // Compared after trimming and with case: " a", "a", "", "A" gives ["a","A"].
    if (t.isEmpty() || seen.contains(t)) continue;
    seen.append(t);
    out.push_back(t.toStdString());
  }
  return out;
}

// Also guards the callers' use of [] on const objects, which is undefined for a missing key.
bool isText(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

std::optional<json> sanitizeSupportSummary(const json& value) {
  if (!value.is_object()) return std::nullopt;
  json out = json::object();
  for (const char* key :
       {"category", "severity", "support_topic", "primary_signal", "needs_support"}) {
    const auto it = value.find(key);
    // Numbers, nulls, arrays and objects are dropped: {"category":"sync","severity":3} keeps only
    // the category. The output follows the order of this list, not that of the input.
    if (it != value.end() && (it->is_string() || it->is_boolean())) out[key] = *it;
  }
  // None instead of {}, so callers leave "support_summary" out altogether.
  if (out.empty()) return std::nullopt;
  return out;
}

json buildQuickDiagnosticsSnapshot(const QStringList& attention, const QString& currentState,
                                   const QString& lastSyncFreshness,
                                   const std::optional<QString>& nextAction,
                                   const QStringList& stableCheckIds, const json& supportSummary) {
  json out = json::object();
  out["format"] = "quellmark.diagnostics_tier.quick.v1";
  out["tier"] = "quick";
  out["current_state"] = currentState.toStdString();
  out["last_sync_freshness"] = lastSyncFreshness.toStdString();
  out["stable_check_ids"] = normalizedList(stableCheckIds);
  out["attention"] = normalizedList(attention);
  // Only the next action and the summary are optional; the other keys are written even when empty.
  if (nextAction && !nextAction->isEmpty()) out["next_action"] = nextAction->toStdString();
  if (auto summary = sanitizeSupportSummary(supportSummary)) out["support_summary"] = *summary;
  return out;
}

json buildSupportTierMetadata(const json& attachments, const QString& correlationHandle,
                              const QString& issueType, const json& supportSummary,
                              const QString& supportTag) {
  json out = json::object();
  out["format"] = "quellmark.diagnostics_tier.support.v1";
  out["tier"] = "support";
  out["issue_type"] = issueType.toStdString();
  out["support_tag"] = supportTag.toStdString();
  out["correlation_handle"] = correlationHandle.toStdString();
  json list = json::array();
  // Anything but an array counts as no attachments and gives a count of 0.
  if (attachments.is_array()) {
    for (const json& attachment : attachments) {
      json entry = json::object();
      if (attachment.is_object()) {
        for (const char* key : {"name", "source", "kind"}) {
          if (isText(attachment, key)) entry[key] = attachment[key];
        }
      }
      // Pushed even when nothing was kept, so a malformed attachment appears as {} and the count
      // still matches the input.
      list.push_back(std::move(entry));
    }
  }
  // Read before the move below empties `list`.
  out["attachment_count"] = list.size();
  out["attachments"] = std::move(list);
  if (auto summary = sanitizeSupportSummary(supportSummary)) out["support_summary"] = *summary;
  return out;
}

// Lists the sections reported as unavailable and derives the overall state from whether there are
// any.
json buildDeepDiagnosticsTierMetadata(const json& document) {
  json sections = json::array();
  // The placeholder iterator belongs to no document and must not be compared; the is_object test
  // comes first below for that reason.
  const auto availability =
      document.is_object() ? document.find("section_availability") : json::const_iterator{};
  if (document.is_object() && availability != document.end() && availability->is_array()) {
    for (const json& entry : *availability) {
      // The text checks stand before entry["state"] is read, and short-circuiting relies on that
      // order. Entries in any other state are left out.
      if (!entry.is_object() || !isText(entry, "section") || !isText(entry, "state") ||
          !isText(entry, "check_id") || entry["state"] != "unavailable") {
        continue;
      }
      json out = json::object();
      out["section"] = entry["section"];
      out["state"] = entry["state"];
      out["check_id"] = entry["check_id"];
      // A missing, empty or non-text reason is omitted without dropping the entry.
      if (isText(entry, "reason") && !entry["reason"].get_ref<const std::string&>().empty()) {
        out["reason"] = entry["reason"];
      }
      sections.push_back(std::move(out));
    }
  }
  bool structuredLogs = false;
  if (document.is_object()) {
    const auto ring = document.find("ring_log");
    const auto host = document.find("host_diagnostics");
    // Either source is enough, but an empty array or object does not count.
    structuredLogs = (ring != document.end() && ring->is_array() && !ring->empty()) ||
                     (host != document.end() && host->is_object() && !host->empty());
  }
  json out = json::object();
  out["format"] = "quellmark.diagnostics_tier.deep.v1";
  out["tier"] = "deep";
  // Decided before `sections` is moved: one unavailable section is enough for "degraded", none
  // gives "available" without a list.
  out["availability_state"] = sections.empty() ? "available" : "degraded";
  out["includes_structured_logs"] = structuredLogs;
  if (!sections.empty()) out["section_availability"] = std::move(sections);
  return out;
}

}  // namespace qm::client::diagnostics
