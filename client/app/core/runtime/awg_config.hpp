// The client's model of the bundle's "awg" block: the AmneziaWG interface and
// peer of one session with the obfuscation parameters of that WireGuard
// variant. The private, preshared and header protection keys are the
// session's secret material: toJson writes them back unchanged (it is the
// wire form), but no text form of the model shows them. No key is built into
// the client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include <QList>
#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

// The AmneziaWG keys of a WireGuard configuration, beyond the plain
// WireGuard ones, in the order they are checked. The runtime bundle's "awg"
// block and a private server profile both take them.
inline constexpr std::array<const char*, 25> kAmneziaWgKeys = {"header_protection_key",
                                                               "s1",
                                                               "s2",
                                                               "s3",
                                                               "s4",
                                                               "h1",
                                                               "h2",
                                                               "h3",
                                                               "h4",
                                                               "random_trailers",
                                                               "disable_cookies",
                                                               "jc",
                                                               "jmin",
                                                               "jmax",
                                                               "i1",
                                                               "i2",
                                                               "i3",
                                                               "i4",
                                                               "i5",
                                                               "content_padding_addition",
                                                               "rekey_after_time",
                                                               "rekey_timeout",
                                                               "reject_after_time",
                                                               "keepalive_timeout",
                                                               "max_handshake_attempts"};

// A lower and an upper integer, lower not above upper.
struct AwgIntPair {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::size_t hash() const noexcept { return hashAll(min, max); }
  friend bool operator==(const AwgIntPair&, const AwgIntPair&) = default;
};

class AwgConfig {
 public:
  static qm::Result<AwgConfig> fromJson(const Json& obj);
  Json toJson() const;

  const QString& privateKey() const noexcept { return privateKey_; }
  const QString& publicKey() const noexcept { return publicKey_; }
  const std::optional<QString>& presharedKey() const noexcept { return presharedKey_; }
  const QList<QString>& addresses() const noexcept { return addresses_; }
  const QList<QString>& dns() const noexcept { return dns_; }
  const QString& headerProtectionKey() const noexcept { return headerProtectionKey_; }
  bool randomTrailers() const noexcept { return randomTrailers_; }
  bool disableCookies() const noexcept { return disableCookies_; }
  const AwgIntPair& contentPaddingAddition() const noexcept { return contentPaddingAddition_; }
  const AwgIntPair& rekeyAfterTime() const noexcept { return rekeyAfterTime_; }
  const AwgIntPair& rekeyTimeout() const noexcept { return rekeyTimeout_; }
  const AwgIntPair& rejectAfterTime() const noexcept { return rejectAfterTime_; }
  const AwgIntPair& keepaliveTimeout() const noexcept { return keepaliveTimeout_; }
  const AwgIntPair& maxHandshakeAttempts() const noexcept { return maxHandshakeAttempts_; }
  const AwgIntPair& persistentKeepalive() const noexcept { return persistentKeepalive_; }
  const AwgIntPair& h1() const noexcept { return h_[0]; }
  const AwgIntPair& h2() const noexcept { return h_[1]; }
  const AwgIntPair& h3() const noexcept { return h_[2]; }
  const AwgIntPair& h4() const noexcept { return h_[3]; }
  std::int64_t s1() const noexcept { return s_[0]; }
  std::int64_t s2() const noexcept { return s_[1]; }
  std::int64_t s3() const noexcept { return s_[2]; }
  std::int64_t s4() const noexcept { return s_[3]; }
  // i1 to i5 by number (1-5).
  const std::optional<QString>& i(int n) const noexcept { return i_[n - 1]; }
  std::int64_t jc() const noexcept { return jc_; }
  const std::optional<std::int64_t>& jmin() const noexcept { return jmin_; }
  const std::optional<std::int64_t>& jmax() const noexcept { return jmax_; }

  // A fixed text without any field: the keys never reach a log this way.
  QString toString() const;
  std::size_t hash() const noexcept;
  friend bool operator==(const AwgConfig&, const AwgConfig&) = default;

 private:
  AwgConfig() = default;
  QString privateKey_;
  QString publicKey_;
  std::optional<QString> presharedKey_;
  QList<QString> addresses_;
  QList<QString> dns_;
  QString headerProtectionKey_;
  bool randomTrailers_ = false;
  bool disableCookies_ = false;
  AwgIntPair contentPaddingAddition_;
  AwgIntPair rekeyAfterTime_;
  AwgIntPair rekeyTimeout_;
  AwgIntPair rejectAfterTime_;
  AwgIntPair keepaliveTimeout_;
  AwgIntPair maxHandshakeAttempts_;
  AwgIntPair persistentKeepalive_;
  AwgIntPair h_[4];
  std::int64_t s_[4] = {};
  std::optional<QString> i_[5];
  std::int64_t jc_ = 0;
  std::optional<std::int64_t> jmin_;
  std::optional<std::int64_t> jmax_;
};

std::ostream& operator<<(std::ostream& os, const AwgConfig& v);

// An IPv4 literal with a prefix of 0-32 or an IPv6 literal with 0-128,
// exactly one "/", no white space.
bool isValidAwgCidr(QStringView s);

}  // namespace qm::client::runtime
