#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "common/crypto/crypto.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/tests/test_support.hpp"
#include "updater/verify.hpp"

namespace qm::updater {
namespace {

TEST(PublisherMatch, BareNamesAndDistinguishedNames) {
  struct Case {
    const char* subject;
    const char* expected;
    bool want;
  };
  const Case cases[] = {
      // A bare name is one of the subject's common names.
      {"CN=Quellmark Labs, O=Quellmark, C=LV", "quellmark  labs", true},
      {"CN=\"Quellmark Labs\", O=Quellmark", "Quellmark Labs", true},
      {"CN=Quellmark   Labs, O=X", "\"Quellmark Labs\"", true},
      {"CN=Other, O=Quellmark", "Quellmark", false},
      {"Quellmark Labs", "quellmark labs", true},
      // A full distinguished name must match exactly, in any order and case.
      {"CN=Quellmark, O=Quellmark, C=LV", "c=lv, o=QUELLMARK, cn=quellmark", true},
      {"CN=Quellmark, O=Quellmark, C=LV", "CN=Quellmark, O=Quellmark", false},
      {"CN=Quellmark, O=Quellmark", "CN=Quellmark, O=Quellmark, C=LV", false},
      {"O=Quellmark, C=LV", "O=Quellmark, C=LV", false},  // no cn: never
      // Escaped and quoted commas stay inside their value.
      {"CN=Quellmark\\, Inc., O=Q", "CN=Quellmark\\, Inc., O=Q", true},
      {"CN=\"Quellmark, Inc.\", O=Q", "Quellmark, Inc.", true},
      {"CN=Quellmark\\, Inc., O=Q", "CN=\"Quellmark, Inc.\", O=Q", true},
      // A lone common name names the signer, whatever else the subject has.
      {"CN=Quellmark, O=Quellmark, L=Riga, C=LV", "CN=Quellmark", true},
      {"CN=Other, O=Quellmark", "CN=Quellmark", false},
      {"CN=Quellmark, O=Quellmark", "CN=Quellmark, CN=Second", false},
      {"", "Quellmark", false},
      {"CN=Quellmark", " ", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(publisherMatches(c.subject, c.expected), c.want) << c.subject << " | " << c.expected;
  EXPECT_EQ(splitDistinguishedName("a=1,b=\"x,y\",c=\\,"),
            (std::vector<std::string>{"a=1", "b=\"x,y\"", "c=\\,"}));
}

class SignatureBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    seed = testing::testSigningSeed();
    trusted = {crypto::ed25519FromSeed(seed)->publicKey};
  }

  std::string write(const std::string& name, const std::string& body) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  std::string signedBody(const std::string& body, const std::string& subject,
                         const std::string& key) {
    return body + *signatureBlock(crypto::sha256(body), subject, key);
  }

  testing::TempDir tmp{"qm-upd-sig"};
  std::string dir = tmp.path();
  std::string seed;
  std::vector<std::string> trusted;
};

TEST_F(SignatureBlockTest, StatusesOfTheStandIn) {
  const std::string subject = "CN=Quellmark, O=Quellmark, C=LV";
  const std::string good = signedBody("package bytes", subject, seed);
  std::string tampered = good;
  tampered[0] = 'P';
  const std::string foreignSeed = crypto::ed25519Generate()->privateKey;
  struct Case {
    std::string body;
    std::string status;
    std::string subject;
  };
  const Case cases[] = {
      {"package bytes", "NotSigned", ""},
      {"", "NotSigned", ""},
      {good, "Valid", subject},
      {tampered, "HashMismatch", subject},
      {signedBody("package bytes", subject, foreignSeed), "NotTrusted", subject},
  };
  for (const Case& c : cases) {
    SignatureResult r = readArtifactSignature(write("a.msi", c.body), trusted);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.subject, c.subject);
  }
  // With no trusted keys (a release build without keys) nothing is valid.
  EXPECT_EQ(readArtifactSignature(write("a.msi", good), {}).status, "NotTrusted");

  // The check's messages; status and subject travel also on failure.
  RealDeps deps({}, trusted);
  const Context ctx;
  auto ok = deps.verifySignature(ctx, write("g.msi", good), "CN=Quellmark");
  EXPECT_FALSE(ok.error);
  auto unsignedFile = deps.verifySignature(ctx, write("u.msi", "x"), "CN=Quellmark");
  EXPECT_EQ(unsignedFile.error.text(), "Authenticode status is NotSigned");
  auto other = deps.verifySignature(ctx, write("g.msi", good), "CN=Other");
  EXPECT_EQ(other.error.text(),
            "publisher mismatch: expected \"CN=Other\" in \"CN=Quellmark, O=Quellmark, C=LV\"");
  EXPECT_EQ(other.result.status, "Valid");
  EXPECT_EQ(other.result.subject, subject);
}

TEST_F(SignatureBlockTest, HashFileStreamsTheWholeFile) {
  std::string big(3 << 20, 'q');
  big += "tail";
  EXPECT_EQ(*hashFile(write("big.bin", big)), crypto::sha256Hex(big));
  EXPECT_EQ(*hashFile(write("empty.bin", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(hashFile(dir + "/missing"));

  // A staged path that is a pipe is refused at once; reading it would hold
  // the run where no limit reaches it.
  const std::string pipe = dir + "/staged.msi";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  Result<std::string> piped = fail("not run");
  testing::endsWithoutHelp([&] { piped = hashFile(pipe); },
                           [&] { testing::passWriterThrough(pipe); });
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().text(), "open " + pipe + ": not a regular file");
}

}  // namespace
}  // namespace qm::updater
