/*
 * Decides whether the engine binaries beside the service fit this machine and build, by reading
 * their bytes or running them. The architecture checks reduce the build, the machine and the PE
 * headers to one shared set of words, so that they can be compared as text. The version check runs
 * the core and compares its printed version with a minimum. The receipt check forms a chain: an
 * expected digest vouches for the receipt, and the receipt's hashes vouch for the core. Failures
 * come back as errors or reason texts.
 */
#include "service/host/engine_checks.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "common/crypto/crypto.hpp"
#include "common/process/process.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"

namespace qm::host {

namespace {

// These words must match those machineWord returns, because the build's word is compared with the
// one read from each PE file.
constexpr std::string_view kBuildArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#else
    "unknown";
#endif

constexpr std::string_view kBuildOS =
#if defined(_WIN32)
    "windows";
#else
    "linux";
#endif

constexpr std::size_t kMaxReceiptBytes = 1048576;

// Reads four little-endian bytes; the caller must have checked that at + 3 lies inside b. Going
// through unsigned char stops a byte such as 0x80 from being sign-extended and spoiling the higher
// bits.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// An unlisted code gives an empty word, which peMachineArchitecture turns into an error naming the
// code.
std::string machineWord(std::uint16_t code) {
  switch (code) {
    case 0x014C:
      return "386";
    case 0x01C0:
      return "arm";
    case 0x8664:
      return "amd64";
    case 0xAA64:
      return "arm64";
    default:
      return "";
  }
}

// Reads in chunks of 65536 bytes and checks the limit after each one, so a file of exactly limit
// bytes passes and an oversized one is abandoned without being read to its end.
Result<std::string> readWholeFile(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(Error(fmt::format("open {}: {}", path.native(), std::strerror(errno))));
  }
  std::string out;
  char buf[65536];
  // The last, partial chunk makes read() fail but leaves its length in gcount(); without the
  // second condition the tail of the file would be lost.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<std::size_t>(in.gcount()));
    if (out.size() > limit) return fail("file too large");
  }
  if (in.bad()) return fail(Error(fmt::format("read {}: input/output error", path.native())));
  return out;
}

}  // namespace

runtimeArchitecture currentRuntimeArchitecture() {
  runtimeArchitecture a{std::string(kBuildOS), std::string(kBuildArch), std::string(kBuildArch)};
  struct utsname u {};
  // A machine name not recognised below, or a failed uname, leaves NativeMachine at the build's
  // own word.
  if (::uname(&u) == 0) {
    std::string_view m = u.machine;
    if (m == "x86_64" || m == "amd64") a.NativeMachine = "amd64";
    if (m == "aarch64" || m == "arm64") a.NativeMachine = "arm64";
    if (m == "i386" || m == "i486" || m == "i586" || m == "i686") a.NativeMachine = "386";
    if (m.starts_with("armv")) a.NativeMachine = "arm";
  }
  return a;
}

std::string unsupportedRuntimeArchitectureReason(std::string_view os, std::string_view buildArch,
                                                 std::string_view nativeMachine) {
  // Only a non-ARM64 build on ARM64 Windows is refused; other mismatches of build and machine give
  // an empty reason.
  if (text::equalsIgnoreCaseAscii(os, "windows") &&
      text::equalsIgnoreCaseAscii(nativeMachine, "arm64") &&
      !text::equalsIgnoreCaseAscii(buildArch, "arm64")) {
    return "Windows ARM64 requires a native ARM64 Quellmark runtime package for Wintun/TUN drivers";
  }
  return "";
}

Result<std::string> peMachineArchitecture(const std::filesystem::path& path) {
  auto bytes = readWholeFile(path, SIZE_MAX);
  if (!bytes) return fail(bytes.error());
  const std::string& b = *bytes;
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return fail("not a PE image");
  // The offset comes from the file and is held in 64 bits, so adding to it cannot wrap around and
  // slip past the size check. The 6 bytes needed are the 4 of the signature and the 2 of the
  // machine code.
  std::uint64_t h = le32(b, 0x3C);
  if (b.size() < h + 6) return fail("invalid PE header offset");
  if (b.compare(h, 4, std::string_view("PE\0\0", 4)) != 0) return fail("invalid PE signature");
  std::uint16_t code = le16(b, h + 4);
  std::string word = machineWord(code);
  if (word.empty()) return fail(Error(fmt::format("unsupported PE machine 0x{:x}", code)));
  return word;
}

std::vector<std::string> unsupportedRuntimeBinaryArchitectureReasons(const runtimeInstallPaths& p) {
  const auto& arch = p.RuntimeArchitecture;
  if (!text::equalsIgnoreCaseAscii(arch.ProcessOS, "windows")) return {};
  // When the package as a whole is wrong for the machine, the list stays empty, so the files are
  // not blamed one by one for the same cause.
  if (!unsupportedRuntimeArchitectureReason(arch.ProcessOS, arch.ProcessArch, arch.NativeMachine)
           .empty()) {
    return {};
  }
  std::string expected = text::toLowerAscii(text::trimSpace(arch.ProcessArch));
  if (expected.empty()) return {};
  std::vector<std::string> reasons;
  const std::pair<std::string_view, const std::string*> files[] = {
      {"xray.exe", &p.XrayBinaryPath},
      {"tun2socks.exe", &p.Tun2SocksBinaryPath},
      {"wintun.dll", &p.WintunDLLPath},
  };
  // Paths left blank are skipped, while an unreadable file is a reason of its own. With an
  // expected "amd64", a wintun.dll whose machine code is 0x014C yields "wintun.dll architecture is
  // 386, expected amd64".
  for (const auto& [label, path] : files) {
    if (text::trimSpace(*path).empty()) continue;
    auto word = peMachineArchitecture(*path);
    if (!word) {
      reasons.push_back(fmt::format("{} architecture unreadable: {}", label, word.error().text()));
    } else if (!text::equalsIgnoreCaseAscii(*word, expected)) {
      reasons.push_back(fmt::format("{} architecture is {}, expected {}", label, *word, expected));
    }
  }
  return reasons;
}

bool supportsNativeXrayTUN(std::string_view output) {
  static const RE2 version(R"(^Xray (\d+)\.(\d+)\.(\d+)(?:\s|$))");
  std::string trimmed = text::trimSpace(output);
  std::string parts[3];
  if (!RE2::PartialMatch(trimmed, version, &parts[0], &parts[1], &parts[2])) return false;
  const std::uint64_t want[3] = {26, 10, 17};
  // The first component that differs decides: 26.11.0 passes on 11 > 10 without its 0 being looked
  // at, 26.10.16 fails on the last, and an equal version leaves the loop and passes. A number too
  // large for 64 bits counts as unsupported.
  for (int i = 0; i < 3; ++i) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), v);
    if (ec != std::errc() || end != parts[i].data() + parts[i].size()) return false;
    if (v != want[i]) return v > want[i];
  }
  return true;
}

Status verifyNativeXrayVersion(const Context& ctx, const std::filesystem::path& corePath) {
  Context probe = Context::withTimeout(ctx, std::chrono::seconds(5));
  process::Options opts;
  opts.path = corePath.native();
  opts.args = {"version"};
  process::RunOptions ro;
  ro.captureStderr = false;
  auto r = process::run(probe, opts, ro);
  // The deadline is checked even when a result came back, so a probe that used up its time, or
  // whose parent context ended, counts as failed whatever it printed.
  if (!r || !r->exit || probe.done()) return fail("native Xray version probe failed");
  if (!supportsNativeXrayTUN(r->out))
    return fail("native Windows TUN requires Xray v26.10.17 or newer");
  return {};
}

Status verifyNativeXrayVersion(const std::filesystem::path& corePath) {
  return verifyNativeXrayVersion(Context::background(), corePath);
}

// Hashes the image with its signing-dependent parts neutralised, so that a file differing only in
// its checksum and a trailing certificate table gives the same digest. Offsets count from the PE
// signature at h: the optional header starts at h + 24, the checksum is at h + 88 and the
// certificate table's entry at h + 168, which holds for PE32+ (0x20B) only.
Result<std::string> desktopPEPayloadSHA256(std::string_view b) {
  auto invalid = [] { return fail("desktop_xray_pe_invalid"); };
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return invalid();
  std::uint64_t h = le32(b, 0x3C);
  if (b.size() < h + 176) return invalid();
  if (b.substr(h, 4) != std::string_view("PE\0\0", 4)) return invalid();
  if (le16(b, h + 24) != 0x20B) return invalid();
  std::uint64_t c = le32(b, h + 168), s = le32(b, h + 172);
  bool none = c == 0 && s == 0;
  // A certificate table must start after these headers and end exactly at the end of the file, so
  // cutting at c drops nothing else. With c = 9000 and s = 1000 the file must be 10000 bytes long,
  // and its first 9000 are hashed. An entry with just one of the two values zero is rejected.
  bool trailing = c != 0 && s != 0 && c >= h + 176 && c + s == b.size();
  if (!none && !trailing) return invalid();
  std::string copy(b);
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(h + 88), 4, '\0');
  std::fill_n(copy.begin() + static_cast<std::ptrdiff_t>(h + 168), 8, '\0');
  if (c != 0) copy.resize(c);
  return crypto::sha256Hex(copy);
}

// Each failure gives the same error, so callers cannot tell a missing receipt from a mismatched
// core.
Status verifyDesktopAWGCoreReceipt(const std::filesystem::path& corePath,
                                   std::string_view expectedReceiptDigest) {
  auto unverified = [] { return fail("awg_smart_core_unverified"); };
  if (expectedReceiptDigest.size() != 64) return unverified();
  std::filesystem::path receiptPath = corePath;
  receiptPath += ".receipt.json";
  auto receipt = readWholeFile(receiptPath, kMaxReceiptBytes);
  if (!receipt) return unverified();
  // The receipt's raw bytes are matched before they are parsed, so nothing in it is used until the
  // digest agrees; even a change of whitespace makes it fail.
  if (crypto::sha256Hex(*receipt) != expectedReceiptDigest) return unverified();
  auto j = nlohmann::json::parse(*receipt, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return unverified();
  // A missing or non-string field reads as empty, which can never equal a computed hash, so an
  // absent hash field does not let a core through.
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("schema") != "quellmark.desktop-xray-build.v1" || text("goos") != "windows" ||
      text("goarch") != "amd64") {
    return unverified();
  }
  auto core = readWholeFile(corePath, SIZE_MAX);
  if (!core) return unverified();
  // An exact match of the whole file is enough; otherwise the payload hash accepts a core whose
  // checksum or trailing certificate table changed after the receipt was made.
  if (crypto::sha256Hex(*core) == text("sha256")) return {};
  auto payload = desktopPEPayloadSHA256(*core);
  if (payload && *payload == text("pe_payload_sha256")) return {};
  return unverified();
}

Status verifyDesktopAWGCore(const std::filesystem::path& corePath) {
  return verifyDesktopAWGCoreReceipt(corePath, build::kXrayCoreReceiptSha256);
}

// The lambda picks the overload without a context, as the overloaded name alone would be ambiguous
// here; the probe is then bounded by its 5 s deadline and not by a caller's cancellation.
std::function<Status(const std::filesystem::path&)> verifyNativeXrayVersionFunc =
    [](const std::filesystem::path& p) { return verifyNativeXrayVersion(p); };
std::function<Status(const std::filesystem::path&)> verifyDesktopAWGCoreFunc =
    [](const std::filesystem::path& p) { return verifyDesktopAWGCore(p); };

}  // namespace qm::host
