/*
 * Tells from a map of named flags, or from a health status text, whether the entry must not be
 * chosen. Both checks trim and lower-case the text and look it up in fixed word lists; words
 * outside the lists have no effect.
 */
#include "client/app/features/vpn/application/vpn_capabilities.hpp"

#include <algorithm>
#include <initializer_list>

#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

bool isOneOf(const QString& value, std::initializer_list<const char16_t*> members) {
  return std::any_of(members.begin(), members.end(),
                     [&](const char16_t* m) { return value == QStringView(m); });
}

}  // namespace

// One blocking entry is enough. The first list blocks when its flag is false, the second when it
// is true, so "connectable" = false and "Draining " = true both block; an empty map does not.
bool hasBlockingCapability(const VpnCapabilityMap& capabilities) {
  for (const auto& [rawName, enabled] : capabilities) {
    const QString name = trimUnicode(rawName).toLower();
    if (!enabled && isOneOf(name, {u"accepting_new_clients", u"accepts_new_clients",
                                   u"capacity_available", u"connectable", u"enabled",
                                   u"new_clients_allowed", u"runtime_eligible", u"selectable"})) {
      return true;
    }
    if (enabled && isOneOf(name, {u"blocked", u"disabled", u"draining", u"hidden", u"maintenance",
                                  u"quarantined", u"saturated", u"suspended"})) {
      return true;
    }
  }
  return false;
}

// An absent status gives false.
bool hasUnselectableHealthStatus(const std::optional<QString>& status) {
  return status && isOneOf(trimUnicode(*status).toLower(),
                           {u"blocked", u"critical", u"disabled", u"draining", u"down", u"error",
                            u"failed", u"failure", u"maintenance", u"offline", u"quarantined",
                            u"saturated", u"unavailable", u"unhealthy"});
}

}  // namespace qm::client::vpn
