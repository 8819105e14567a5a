// The checks and canonical forms of routing selectors: host names, domain
// suffixes, addresses and routes, and machine tokens. Pure functions of one
// text; lengths in UTF-16 units. Shared by the routing block, its geo asset
// descriptor and the local site rules.
#pragma once

#include <QString>
#include <QStringView>

namespace qm::client::runtime {

// A dot-separated list of labels of a-z, 0-9 and "-" (1 to 63 characters,
// not beginning or ending with "-"), with no "*", "_" or "..". At least two
// labels unless allowSingleLabel. Upper case is refused: callers lower-case
// first where they mean to ignore case.
bool isValidRoutingLabels(QStringView value, bool allowSingleLabel);

// An IPv4 or IPv6 literal, optionally followed by "/" and a prefix length
// read by the forgiving integer reader (0-32 or 0-128). Host bits under the
// prefix are not tested. The value is used untrimmed.
bool isValidAllowedIpRoute(QStringView value);

// A route with an explicit prefix length.
bool isValidIpCidrRoute(QStringView value);

// An exact host name of at least two labels (trimmed and lower-cased first);
// never an address, never with a port.
bool isValidRoutingExactHost(QStringView value);
QString canonicalizeRoutingExactHost(QStringView value);

// A domain suffix, optionally written with a leading "*." or "."; one label is
// enough.
bool isValidRoutingDomainSuffixPattern(QStringView value);
// Trimmed and lower-cased; a leading "*." is kept, otherwise one leading "."
// is dropped.
QString canonicalizeRoutingDomainSuffix(QStringView value);

// The trimmed value is not empty and is made of A-Z, a-z, 0-9, ".", "_", ":"
// and "-".
bool isSafeRoutingToken(QStringView value);

}  // namespace qm::client::runtime
