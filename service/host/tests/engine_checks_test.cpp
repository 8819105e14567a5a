/*
 * Exercises the checks on the Xray core and its companion binaries: the version probe, the machine
 * type in the PE header, the payload digest that survives signing, and the build receipt. The
 * version tests run small shell scripts in place of the core, and one of them uses a fake clock to
 * reach the timeout without waiting. The PE tests work on images built byte by byte: peImage makes
 * an unsigned one, and signedImage patches header fields through put32 and appends a table. The
 * receipt tests share a fixture that writes a core and its receipt side by side, then verifies the
 * pair against a digest.
 */
#include "service/host/engine_checks.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/crypto/crypto.hpp"
#include "common/text/text.hpp"
#include "service/host/tests/test_env.hpp"

namespace qm::host {
namespace {

using testing::ServiceEnv;

TEST(SupportsNativeXrayTUN, NeedsVersion26_10_17OnTheFirstLine) {
  struct Case {
    std::string output;
    bool want;
  };
  // Leading blank space is skipped, but text before the name is not, so a banner line fails even
  // when a good version follows. The version must be purely numeric: 26.10.17-beta fails although
  // its numbers reach the minimum, and a number too large for an integer is refused rather than
  // wrapped.
  const Case cases[] = {
      {"Xray 26.10.17 (Xray, Penetrates Everything.)", true},
      {"Xray 26.11.0\nA unified platform", true},
      {"Xray 27.0.0", true},
      {"\n\n  Xray 26.10.17\n", true},
      {"Xray 26.10.16 (x)", false},
      {"Xray 26.10.17-beta", false},
      {"xray 26.10.17", false},
      {"Xray 25.99.99", false},
      {"Xray 99999999999999999999.0.0", false},
      {"banner\nXray 27.0.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(supportsNativeXrayTUN(c.output), c.want) << c.output;
}

// The temporary stream closes at the end of its statement, so the script is complete before it is
// run; Linux refuses to execute a file that is still open for writing.
void writeExecutable(const std::filesystem::path& p, const std::string& script) {
  std::ofstream(p) << script;
  ::chmod(p.c_str(), 0755);
}

TEST(VerifyNativeXrayVersion, RunsTheCoreAndReadsItsVersion) {
  ServiceEnv env;
  struct Case {
    std::string script;
    std::string want;  // empty: success
  };
  // The first script succeeds only when its first argument is "version", so the case also proves
  // which verb is passed. The last prints a new enough version but exits with 3, showing that the
  // exit code outweighs the output.
  const Case cases[] = {
      {"#!/bin/sh\n[ \"$1\" = version ] && echo 'Xray 26.10.17 (Xray)'\n", ""},
      {"#!/bin/sh\necho 'Xray 1.8.4'\n", "native Windows TUN requires Xray v26.10.17 or newer"},
      {"#!/bin/sh\necho 'Xray 27.0.0'\nexit 3\n", "native Xray version probe failed"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto core = env.root() / ("xray" + std::to_string(i++));
    writeExecutable(core, c.script);
    auto r = verifyNativeXrayVersion(core);
    EXPECT_EQ(r ? "" : r.error().text(), c.want) << c.script;
  }
  auto missing = verifyNativeXrayVersion(env.root() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "native Xray version probe failed");
}

TEST(VerifyNativeXrayVersion, AHangingCoreFailsAfterFiveSeconds) {
  ServiceEnv env;
  auto core = env.root() / "xray";
  // With exec, sleep takes over the shell's process, so ending that one process leaves no child
  // sleeping behind.
  writeExecutable(core, "#!/bin/sh\nexec sleep 600\n");
  auto clock = std::make_shared<FakeClock>();
  // The probe blocks until its deadline, so it runs on another thread while this one moves the
  // clock.
  auto result = std::async(std::launch::async, [&] {
    return verifyNativeXrayVersion(Context::background(clock), core);
  });
  // The clock may move only once the probe is waiting on it. Advancing earlier could let the five
  // seconds be counted from the later time, and the probe would then never expire.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "native Xray version probe failed");
}

// A minimal PE image: DOS header, PE signature, machine, and for PE32+ the
// optional header fields the payload digest reads.
std::string peImage(std::uint16_t machine, std::uint16_t magic = 0x20B, std::size_t size = 512) {
  // Zero filling leaves the checksum and certificate table fields empty, which makes the image
  // unsigned.
  std::string b(size, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The header offset fits in one byte, so the other three bytes of the little-endian field at
  // 0x3C stay zero.
  const std::uint32_t h = 0x80;
  b[0x3C] = static_cast<char>(h);
  // The explicit length keeps the two NUL bytes. Without it the string would end after "PE", and
  // the replacement would shorten the image by two bytes.
  b.replace(h, 4, std::string("PE\0\0", 4));
  b[h + 4] = static_cast<char>(machine & 0xFF);
  b[h + 5] = static_cast<char>(machine >> 8);
  // The optional header follows the 4-byte signature and the 20-byte file header, hence 24. Its
  // magic is 0x20B for PE32+ and 0x10B for PE32.
  b[h + 24] = static_cast<char>(magic & 0xFF);
  b[h + 25] = static_cast<char>(magic >> 8);
  // The pattern starts beyond the header fields that signedImage patches, the last of which ends
  // at 0x80 + 176 = 304.
  for (std::size_t i = 320; i < size; ++i) b[i] = static_cast<char>(i * 7);
  return b;
}

// Writes little-endian, lowest byte first: 100000 (0x186A0) becomes A0 86 01 00. The string must
// already reach at + 4 bytes.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The image after signing: a checksum and a certificate table at the end.
std::string signedImage(std::string b, std::size_t tableSize = 64) {
  put32(b, 0x80 + 88, 0xDEADBEEF);
  // The table's offset is the size before the append: a 512-byte image gets offset 512 and size
  // 64, and ends at 576.
  put32(b, 0x80 + 168, static_cast<std::uint32_t>(b.size()));
  put32(b, 0x80 + 172, static_cast<std::uint32_t>(tableSize));
  b.append(tableSize, '\x5A');
  return b;
}

TEST(PeMachineArchitecture, ReadsTheMachineWordOrSaysWhatIsWrong) {
  ServiceEnv env;
  struct Case {
    std::string bytes;
    std::string want;
  };
  std::string badOffset = peImage(0x8664);
  // The offset points far past the 512 bytes of the image.
  put32(badOffset, 0x3C, 100000);
  std::string badSignature = peImage(0x8664);
  badSignature[0x80] = 'X';
  const Case cases[] = {
      {peImage(0x8664), "amd64"},
      {peImage(0xAA64), "arm64"},
      {peImage(0x014C), "386"},
      {peImage(0x01C0), "arm"},
      {peImage(0x0200), "unsupported PE machine 0x200"},
      {"MZ", "not a PE image"},
      {std::string(64, 'A'), "not a PE image"},
      {badOffset, "invalid PE header offset"},
      {badSignature, "invalid PE signature"},
  };
  auto path = env.root() / "image";
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    auto r = peMachineArchitecture(path);
    // The wanted text is either the architecture or the error, whichever the call returns.
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
}

TEST(UnsupportedRuntimeBinaryArchitectureReasons, ReportsEachFileInOrder) {
  ServiceEnv env;
  // xray.exe is left out on purpose and tun2socks.exe matches, so one unreadable file and one
  // mismatch remain to be reported.
  std::ofstream(env.root() / "wintun.dll", std::ios::binary) << peImage(0xAA64);
  std::ofstream(env.root() / "tun2socks.exe", std::ios::binary) << peImage(0x8664);
  runtimeInstallPaths p;
  p.XrayBinaryPath = (env.root() / "xray.exe").native();
  p.Tun2SocksBinaryPath = (env.root() / "tun2socks.exe").native();
  p.WintunDLLPath = (env.root() / "wintun.dll").native();
  p.RuntimeArchitecture = {"windows", "amd64", "amd64"};
  auto reasons = unsupportedRuntimeBinaryArchitectureReasons(p);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_TRUE(reasons[0].starts_with("xray.exe architecture unreadable: ")) << reasons[0];
  EXPECT_EQ(reasons[1], "wintun.dll architecture is arm64, expected amd64");

  p.Tun2SocksBinaryPath = " ";
  p.XrayBinaryPath = p.Tun2SocksBinaryPath;
  EXPECT_EQ(unsupportedRuntimeBinaryArchitectureReasons(p).size(), 1u) << "blank paths are skipped";

  // An x64 package on an ARM64 machine: the package reason, no per-file ones.
  p.RuntimeArchitecture = {"windows", "amd64", "arm64"};
  EXPECT_TRUE(unsupportedRuntimeBinaryArchitectureReasons(p).empty());
  EXPECT_EQ(
      unsupportedRuntimeArchitectureReason("Windows", "AMD64", "ARM64"),
      "Windows ARM64 requires a native ARM64 Quellmark runtime package for Wintun/TUN drivers");
  EXPECT_EQ(unsupportedRuntimeArchitectureReason("windows", "arm64", "arm64"), "");
  // The path still names the arm64 wintun.dll that gave a reason above, so the empty result comes
  // from the operating system alone.
  p.RuntimeArchitecture = {"linux", "amd64", "amd64"};
  EXPECT_TRUE(unsupportedRuntimeBinaryArchitectureReasons(p).empty())
      << "PE checks are for Windows builds";
}

TEST(DesktopPEPayloadSHA256, IgnoresWhatSigningChanges) {
  std::string core = peImage(0x8664);
  auto plain = desktopPEPayloadSHA256(core);
  ASSERT_TRUE(plain);
  EXPECT_EQ(desktopPEPayloadSHA256(signedImage(core)).value(), *plain);

  // The table ends at 576 but the file at 581, so the table no longer closes the file.
  std::string trailing = signedImage(core) + "extra";
  std::string pe32 = peImage(0x8664, 0x10B);
  std::string shortTable = signedImage(core);
  put32(shortTable, 0x80 + 168, 10);  // the table would start inside the headers
  for (const auto& bad : {trailing, pe32, shortTable, std::string("MZ")}) {
    auto r = desktopPEPayloadSHA256(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "desktop_xray_pe_invalid");
  }
}

class ReceiptTest : public ::testing::Test {
 protected:
  std::filesystem::path core() const { return env.root() / "xray.exe"; }
  // Writes the core and its receipt; returns the receipt's digest.
  std::string install(const std::string& coreBytes, const nlohmann::json& receipt) {
    std::ofstream(core(), std::ios::binary | std::ios::trunc) << coreBytes;
    // The digest must cover the exact text written, so the receipt is serialised once and used for
    // both.
    std::string text = receipt.dump();
    std::ofstream(env.root() / "xray.exe.receipt.json", std::ios::binary | std::ios::trunc) << text;
    return crypto::sha256Hex(text);
  }
  // Describes the core as built, before signing. It needs a PE32+ image, since the payload digest
  // refuses others.
  nlohmann::json receiptFor(const std::string& builtCore) const {
    return {{"schema", "quellmark.desktop-xray-build.v1"},
            {"goos", "windows"},
            {"goarch", "amd64"},
            {"sha256", crypto::sha256Hex(builtCore)},
            {"pe_payload_sha256", desktopPEPayloadSHA256(builtCore).value()}};
  }
  ServiceEnv env;
};

TEST_F(ReceiptTest, AcceptsTheBuiltOrSignedCoreNamedByAPinnedReceipt) {
  std::string built = peImage(0x8664);
  // Pins the digest of whatever receipt it has just installed, so a refusal comes from the
  // receipt's fields or the core, except where the digest is put in upper case.
  auto ok = [&](const std::string& coreBytes, nlohmann::json receipt, bool upperDigest = false) {
    std::string digest = install(coreBytes, receipt);
    if (upperDigest) digest = text::toUpperAscii(digest);
    return static_cast<bool>(verifyDesktopAWGCoreReceipt(core(), digest));
  };
  auto with = [&](const char* key, const char* value) {
    auto r = receiptFor(built);
    r[key] = value;
    return r;
  };
  EXPECT_TRUE(ok(built, receiptFor(built)));
  EXPECT_TRUE(ok(signedImage(built), receiptFor(built))) << "signed after the build";
  EXPECT_FALSE(ok(signedImage(built) + "x", receiptFor(built)))
      << "bytes after the certificate table";
  EXPECT_FALSE(ok(built, receiptFor(built), true)) << "the pinned digest is compared as written";
  EXPECT_FALSE(ok(built, with("schema", "quellmark.desktop-xray-build.v2")));
  EXPECT_FALSE(ok(built, with("goarch", "AMD64")));
  EXPECT_FALSE(ok(built + "tampered", receiptFor(built)));
  std::string pe32 = peImage(0x8664, 0x10B);
  EXPECT_TRUE(ok(pe32, {{"schema", "quellmark.desktop-xray-build.v1"},
                        {"goos", "windows"},
                        {"goarch", "amd64"},
                        {"sha256", crypto::sha256Hex(pe32)}}))
      << "a PE32 core verifies through its plain digest";

  // The valid PE32 pair from the last call is still on disk, so only the digest is wrong here.
  auto r = verifyDesktopAWGCoreReceipt(core(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "awg_smart_core_unverified");
  EXPECT_FALSE(verifyDesktopAWGCore(core())) << "this receipt is not the one the build pins";
}

// Test builds pin the digest of the fixed test receipt, whose core is the
// fixed launcher script that test installations use as xray.exe.
TEST_F(ReceiptTest, TestBuildsVerifyTheTestCoreLauncher) {
  const std::filesystem::path engines = std::filesystem::path(QM_SOURCE_DIR) / "testdata/engines";
  std::filesystem::copy_file(engines / "xray-core-launcher.sh", core());
  std::filesystem::copy_file(engines / "xray-core-launcher.receipt.json",
                             env.root() / "xray.exe.receipt.json");
  EXPECT_TRUE(verifyDesktopAWGCore(core()));
  // The receipt still matches its pin; only the core's bytes have changed.
  std::ofstream(core(), std::ios::app) << "# changed\n";
  EXPECT_FALSE(verifyDesktopAWGCore(core()));
}

TEST_F(ReceiptTest, ReadsReceiptsUpToOneMebibyte) {
  std::string built = peImage(0x8664);
  auto receipt = receiptFor(built);
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}}) {
    std::string text = receipt.dump();
    // Trailing spaces keep the JSON valid, and the digest is taken over the padded text, so size
    // is the only difference: 1048576 bytes pass and one more fails.
    text.append(size - text.size(), ' ');
    std::ofstream(core(), std::ios::binary | std::ios::trunc) << built;
    std::ofstream(env.root() / "xray.exe.receipt.json", std::ios::binary | std::ios::trunc) << text;
    EXPECT_EQ(static_cast<bool>(verifyDesktopAWGCoreReceipt(core(), crypto::sha256Hex(text))),
              size == 1048576)
        << size;
  }
}

}  // namespace
}  // namespace qm::host
