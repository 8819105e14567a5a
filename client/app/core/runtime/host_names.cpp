/*
 * Checks host-name text label by label without changing it, so an upper-case letter fails and the
 * caller has to lower the text first.
 */
#include "client/app/core/runtime/host_names.hpp"

#include "client/core/ip_literal.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::runtime {

bool isValidDnsHostname(QStringView s) {
  if (s.isEmpty() || s.size() > 253 || s.contains(u':')) return false;
  for (QStringView label : s.tokenize(u'.')) {
    if (label.isEmpty() || label.size() > 63) return false;
    if (label.front() == u'-' || label.back() == u'-') return false;
    for (QChar c : label) {
      if (!isAsciiLower(c.unicode()) && !isAsciiDigit(c.unicode()) && c != u'-') return false;
    }
  }
  return true;
}

bool isDottedDnsHostname(QStringView s) {
  // The literal test is needed because digits and dots alone also satisfy the label rules.
  return s.contains(u'.') && isValidDnsHostname(s) && !isIpLiteral(s);
}

}  // namespace qm::client::runtime
