// Host-name checks shared by the server, Xray and DNS blocks.
#pragma once

#include <QStringView>

namespace qm::client::runtime {

// A lower-cased text of at most 253 characters without ":" whose labels,
// split at every ".", are 1 to 63 characters of a-z, 0-9 and "-" and neither
// begin nor end with "-". One label alone is a host name.
bool isValidDnsHostname(QStringView lowered);

// A host name as above with at least two labels that is not an IP literal
// (the REALITY server name and the plain DNS host names of resolver checks).
bool isDottedDnsHostname(QStringView lowered);

}  // namespace qm::client::runtime
