/*
 * Judges whether a capability flag or a health status rules a server out, by matching it against
 * fixed lists of lower-case words. Both checks first pass the text through trimmedLower, which
 * hands back a view either of the input or of a string the caller supplies. Words outside the
 * lists have no effect, so an unknown flag or status does not rule a server out.
 */
#include "client/app/features/catalog/domain/vpn_capabilities.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "client/core/unicode_text.hpp"

namespace qm::client::vpn {
namespace {

bool isOneOf(QStringView value, std::initializer_list<std::u16string_view> members) {
  return std::any_of(members.begin(), members.end(),
                     [&](std::u16string_view m) { return value == QStringView(m); });
}

// trimUnicode(raw).toLower() without making a string when raw already is
// that: ASCII, no upper case, nothing to trim at either end (the usual flag
// name, so judging a catalogue allocates nothing per flag).
QStringView trimmedLower(QStringView raw, QString& storage) {
  const auto isAsciiSpace = [](char16_t c) { return c == u' ' || (c >= 0x09 && c <= 0x0D); };
  bool plain = raw.isEmpty() ||
               (!isAsciiSpace(raw.front().unicode()) && !isAsciiSpace(raw.back().unicode()));
  for (qsizetype i = 0; plain && i < raw.size(); ++i) {
    const char16_t c = raw[i].unicode();
    plain = c < 0x80 && !(c >= u'A' && c <= u'Z');
  }
  // The returned view points into the caller's text or into storage, so both must outlive it:
  // "Draining" has an upper-case letter and comes back as "draining" held in storage.
  if (plain) return raw;
  storage = trimUnicode(raw).toLower();
  return storage;
}

}  // namespace

bool hasBlockingCapability(const VpnCapabilityMap& capabilities) {
  for (const auto& [rawName, enabled] : capabilities) {
    QString storage;
    const QStringView name = trimmedLower(rawName, storage);
    // The flag's value picks the list: "enabled" counts only when off, "blocked" only when on, and
    // the first match settles the answer.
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

bool hasUnselectableHealthStatus(const std::optional<QString>& status) {
  QString storage;
  return status && isOneOf(trimmedLower(*status, storage),
                           {u"blocked", u"critical", u"disabled", u"draining", u"down", u"error",
                            u"failed", u"failure", u"maintenance", u"offline", u"quarantined",
                            u"saturated", u"unavailable", u"unhealthy"});
}

}  // namespace qm::client::vpn
