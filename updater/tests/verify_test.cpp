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
  ArtifactFile open(const std::string& path) {
    auto file = ArtifactFile::open(path);
    EXPECT_TRUE(file) << file.error().text();
    return std::move(*file);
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
  const Context ctx = Context::background();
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
    SignatureResult r = readArtifactSignature(ctx, open(write("a.msi", c.body)), trusted);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.subject, c.subject);
  }
  // With no trusted keys (a release build without keys) nothing is valid.
  EXPECT_EQ(readArtifactSignature(ctx, open(write("a.msi", good)), {}).status, "NotTrusted");

  // The check's messages; status and subject travel also on failure.
  RealDeps deps({}, trusted);
  auto ok = deps.verifySignature(ctx, open(write("g.msi", good)), "CN=Quellmark");
  EXPECT_FALSE(ok.error);
  auto unsignedFile = deps.verifySignature(ctx, open(write("u.msi", "x")), "CN=Quellmark");
  EXPECT_EQ(unsignedFile.error.text(), "Authenticode status is NotSigned");
  auto other = deps.verifySignature(ctx, open(write("g.msi", good)), "CN=Other");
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

TEST_F(SignatureBlockTest, OneReaderRefusesLinksOversizeAndAnEndedRun) {
  const std::string target = write("real.msi", "bytes");
  const std::string link = dir + "/link.msi";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto linked = ArtifactFile::open(link);
  ASSERT_FALSE(linked);
  // The system's own reason, not a text of ours.
  EXPECT_EQ(linked.error().text(), "open " + link + ": Too many levels of symbolic links");

  // A file over the limit fails before anything of it is read, with the
  // download's message; one of exactly the limit opens.
  const std::string sparse = dir + "/sparse.msi";
  { std::ofstream(sparse) << ""; }
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
  auto huge = ArtifactFile::open(sparse);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "downloaded update exceeds maximum size of 536870912 bytes");
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{kMaxArtifactBytes}), 0);
  EXPECT_TRUE(ArtifactFile::open(sparse));
  EXPECT_FALSE(ArtifactFile::open(write("small.msi", "12345"), 4));

  // Every long read observes the run: once it has ended, neither the digest
  // nor the signed part's hash reads on, and the run's cause is the error.
  const std::string subject = "CN=Quellmark";
  std::string body(3 << 20, 'x');
  const ArtifactFile big = open(write("big.msi", signedBody(body, subject, seed)));
  const Context ended = Context::withCancel(Context::background());
  ended.cancelWithCause(Error("updater runtime timeout after 1s"));
  auto digest = hashFile(ended, big);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().text(), ended.err().text());
  Error readError;
  SignatureResult r = readArtifactSignature(ended, big, trusted, &readError);
  EXPECT_TRUE(readError);
  EXPECT_EQ(r.status, "");
  EXPECT_EQ(*hashFile(Context::background(), big),
            crypto::sha256Hex(signedBody(body, subject, seed)));

  // The last look before the installer: the same file, unwritten, still
  // under its name; a file renamed over it or written to is not.
  const std::string path = write("checked.msi", "checked");
  const ArtifactFile checked = open(path);
  EXPECT_TRUE(checked.unchanged());
  write("other.msi", "checked");
  ASSERT_EQ(::rename((dir + "/other.msi").c_str(), path.c_str()), 0);
  auto swapped = checked.unchanged();
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().text(), "artifact changed after verification");
  const ArtifactFile again = open(path);
  { std::ofstream(path, std::ios::app) << "more"; }
  EXPECT_FALSE(again.unchanged());
}

}  // namespace
}  // namespace qm::updater
