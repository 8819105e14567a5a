// AmneziaWG 3.1 parameters of one connection: keys, addresses, DNS servers
// and the obfuscation settings (header protection, header ranges, packet
// sizes, junk packets, instruction strings and timer ranges).
//
// The record arrives as the JSON object "awg" of a managed runtime bundle or
// inside an "amneziawg" private profile, and is always read by the strict
// decoder below: unknown or null members are refused, every required member
// must be present, and the decoded values must validate before the record is
// replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace desktopruntime {

struct RuntimeConfig;

struct AWGConfig {
  std::string PrivateKey{};                            // "private_key"
  std::string PublicKey{};                             // "public_key"
  std::string PresharedKey{};                          // "preshared_key", optional
  std::vector<std::string> Addresses{};                // "addresses"
  std::vector<std::string> DNS{};                      // "dns"
  std::string HeaderProtectionKey{};                   // "header_protection_key"
  std::vector<std::int64_t> H1{};                      // "h1" [start, end]
  std::vector<std::int64_t> H2{};                      // "h2"
  std::vector<std::int64_t> H3{};                      // "h3"
  std::vector<std::int64_t> H4{};                      // "h4"
  std::int64_t S1 = 0;                                 // "s1"
  std::int64_t S2 = 0;                                 // "s2"
  std::int64_t S3 = 0;                                 // "s3"
  std::int64_t S4 = 0;                                 // "s4"
  std::string I1{};                                    // "i1", optional
  std::string I2{};                                    // "i2", optional
  std::string I3{};                                    // "i3", optional
  std::string I4{};                                    // "i4", optional
  std::string I5{};                                    // "i5", optional
  std::int64_t Jc = 0;                                 // "jc"
  std::int64_t Jmin = 0;                               // "jmin", optional
  std::int64_t Jmax = 0;                               // "jmax", optional
  std::optional<bool> RandomTrailers{};                // "random_trailers"
  std::optional<bool> DisableCookies{};                // "disable_cookies"
  std::vector<std::int64_t> ContentPaddingAddition{};  // "content_padding_addition" [min, max]
  std::vector<std::int64_t> RekeyAfterTime{};          // "rekey_after_time"
  std::vector<std::int64_t> RekeyTimeout{};            // "rekey_timeout"
  std::vector<std::int64_t> RejectAfterTime{};         // "reject_after_time"
  std::vector<std::int64_t> KeepaliveTimeout{};        // "keepalive_timeout"
  std::vector<std::int64_t> MaxHandshakeAttempts{};    // "max_handshake_attempts"
  std::vector<std::int64_t> PersistentKeepalive{};     // "persistent_keepalive"

  bool operator==(const AWGConfig&) const = default;

  // Decodes the "awg" object of a managed bundle (DNS servers required).
  qm::Status UnmarshalJSON(std::string_view json);
  // The strict decoder. With privateProfile set an empty DNS list is
  // allowed. On success the whole record is replaced; on failure it is left
  // unchanged.
  qm::Status unmarshalJSON(std::string_view json, bool privateProfile);

  // Value checks; DNS servers required.
  qm::Status Validate() const;
  // Value checks for a private profile: an empty DNS list is allowed.
  qm::Status ValidatePrivate() const;
  qm::Status validate(bool privateProfile) const;

  // The JSON form: keys in declaration order, optional keys left out when
  // empty or zero, absent booleans written as null.
  std::string MarshalJSON() const;
};

// Whether a runtime configuration can run on the AmneziaWG engine, in-process
// or as the Smart AWG lane of the Xray core. Returns the first failure.
qm::Status ValidateForAWG(const RuntimeConfig& cfg);

}  // namespace desktopruntime
