/*
 * Supplies the configuration texts, the share link and the ready-made profiles that private-server
 * tests start from. The texts are valid as they stand, and tests derive broken variants by
 * replacing exact fragments. A change in spacing or wording here can therefore stop a replacement
 * from matching, and its case would then run on unchanged text.
 */
#pragma once
// Sample configurations and valid profiles for the private-server tests.

#include <QString>

#include "client/app/features/private_servers/domain/private_server_profile.hpp"

namespace qm::client::private_servers::testing {

// The texts below repeat these two keys, because QStringLiteral takes only literals. Change both
// places together: a parser test compares the parsed keys with these constants.
inline constexpr char kKeyA[] = "AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=";
inline constexpr char kKeyB[] = "ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
inline constexpr char kZeroKey[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

inline QString wireGuardText() {
  // [Peer] comes last and the text ends with a newline, so a line that a test appends lands in the
  // peer section.
  return QStringLiteral(
      "[Interface]\n"
      "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
      "Address = 10.8.0.2/32\n"
      "DNS = 10.8.0.1\n"
      "\n"
      "[Peer]\n"
      "PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\n"
      "AllowedIPs = 10.8.0.0/24, 192.168.50.0/24\n"
      "Endpoint = vpn.example.net:51820\n"
      "PersistentKeepalive = 25\n");
}

// The full AmneziaWG 3.1 set.
inline QString amneziaText() {
  // Ranges are written as low-high, and a fixed value may repeat itself, as in 5-5. Tests insert
  // extra interface lines after "Jmax = 70".
  return QStringLiteral(
      "[Interface]\n"
      "PrivateKey = AQBPDPPGJosQGbeWIF8RUIWUAkTEOslSROadLV6rVfP=\n"
      "Address = 10.9.0.2/32\n"
      "DNS = 1.1.1.1\n"
      "HeaderProtectionKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\n"
      "S1 = 20\nS2 = 30\nS3 = 40\nS4 = 16\n"
      "H1 = 100-200\nH2 = 300-400\nH3 = 500-600\nH4 = 700-800\n"
      "RandomTrailers = on\nDisableCookies = off\n"
      "Jc = 3\nJmin = 40\nJmax = 70\n"
      "ContentPaddingAddition = 0-16\n"
      "RekeyAfterTime = 100-120\nRekeyTimeout = 5-5\nRejectAfterTime = 121-180\n"
      "KeepaliveTimeout = 10-10\nMaxHandshakeAttempts = 18-20\n"
      "[Peer]\n"
      "PublicKey = ISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = [2001:db8::7]:443\n"
      "PersistentKeepalive = 25\n");
}

inline QString vlessLink() {
  // The adjacent literals join into one unbroken link. The part after # is the percent-encoded
  // name, here "Office edge".
  return QStringLiteral(
      "vless://6a1f3c2e-8b7d-4e4f-9a0b-1c2d3e4f5a6b@203.0.113.9:443"
      "?security=reality&type=tcp&pbk=-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s"
      "&sni=www.example.com&sid=ab12&flow=xtls-rprx-vision#Office%20edge");
}

// Not the parse result of wireGuardText(): this has one allowed range and no keepalive. The inner
// one-item braces make JSON arrays, not plain strings.
inline nlohmann::ordered_json wireGuardConfig() {
  return nlohmann::ordered_json{{"private_key", kKeyA},
                                {"public_key", kKeyB},
                                {"addresses", {"10.8.0.2/32"}},
                                {"allowed_ips", {"10.8.0.0/24"}},
                                {"dns", {"10.8.0.1"}}};
}

// A valid WireGuard profile; `id` must be a UUID.
inline PrivateServerProfile wireGuardProfile(const QString& id,
                                             const QString& name = QStringLiteral("Home")) {
  // The creation time is fixed, so profiles built from the same arguments do not differ by the
  // clock.
  return PrivateServerProfile::create(id, name, PrivateServerProtocol::wireGuard,
                                      QStringLiteral("vpn.example.net"), 51820, wireGuardConfig(),
                                      UtcMicros{std::chrono::seconds{1767225600}});
}

// The n-th of a family of distinct ids (n < 4096).
inline QString profileId(int n) {
  // Pads n with zeros to twelve decimal digits, the length of a UUID's last group: 7 gives
  // 000000000007.
  return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

}  // namespace qm::client::private_servers::testing
