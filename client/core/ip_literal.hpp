// IP address literals and the integer reader used for route prefixes.
//
// IPv4 is dotted decimal: exactly four parts of 1 to 3 decimal digits, each 0
// to 255, without leading zeros (so "010.0.0.1" is no address and can never be
// read as octal). IPv6 is the text form of RFC 4291 section 2.2: up to eight
// groups of 1 to 4 hex digits, at most one "::", an optional dotted IPv4 tail;
// no brackets, prefix length or zone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringView>

namespace qm::client {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

std::optional<Ipv4Bytes> parseIpv4(QStringView s);
std::optional<Ipv6Bytes> parseIpv6(QStringView s);

// An IPv4 or IPv6 literal as above.
bool isIpLiteral(QStringView s);

// "a.b.c.d".
QString formatIpv4(const Ipv4Bytes& b);
// RFC 5952 text without its dotted IPv4 forms: lower-case groups without
// leading zeros, the longest run of two or more zero groups (the first of
// equal runs) written as "::".
QString formatIpv6(const Ipv6Bytes& b);

// The forgiving integer reader: surrounding trim-set white space, an optional
// "+" or "-", then decimal digits or "0x"/"0X" and hex digits. Values that do
// not fit a signed 64-bit integer give nothing.
std::optional<std::int64_t> parseLooseInteger(QStringView s);

}  // namespace qm::client
