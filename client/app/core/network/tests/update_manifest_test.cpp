/*
 * Checks how update manifests and the appcast nested in them are read, refused, normalised and
 * written back. The refusal tests start from a valid document, apply small edits and compare the
 * error message exactly. Where an edit breaks two things at once, the expected message also fixes
 * which check comes first. The later tests look at the values after reading and make sure that
 * written JSON reads back as an equal record.
 */
#include "client/app/core/network/update_manifest.hpp"

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

const std::string kSha(64, 'a');
// Base64 turns 4 characters into 3 bytes, less one for each "=". So 43 characters and one "=" make
// 44, which decode to 33 - 1 = 32 bytes; kKey31 has the same 44 characters but two "=", giving 31.
// kSig64 has 88 characters and decodes to 66 - 2 = 64.
const std::string kKey32 = std::string(43, 'A') + "=";
const std::string kKey31 = std::string(42, 'A') + "==";
const std::string kSig64 = std::string(86, 'A') + "==";

// Shared by the tests and const; edited() takes its document by value, so the changes of one case
// cannot leak into the next.
const Json& baseManifest() {
  static const Json manifest = J(R"({
    "schema": "quellmark.client-update.v1",
    "platform": "windows",
    "channel": "stable",
    "latestVersion": "0.3.12",
    "minSupportedVersion": "0.3.0",
    "blockedVersions": ["0.3.5"],
    "rollout": {"percent": 50}
  })");
  return manifest;
}

// Builds a fresh object on each call, so callers may change it freely. It leaves out
// verifyBeforeExtraction and sparkleVersion, and is accepted without them.
Json appcast() {
  Json a = Json::object();
  a["url"] = "https://updates.example.com/appcast.xml";
  a["sha256"] = kSha;
  a["shortVersion"] = "0.3.12";
  a["enclosureUrl"] = "https://updates.example.com/app.zip";
  a["enclosureSha256"] = kSha;
  a["enclosureSizeBytes"] = 1000;
  a["sparkleEdSignature"] = kSig64;
  a["sparklePublicEdKey"] = kKey32;
  a["extractionProof"] = Json{{"path", "App/bin"},
                              {"sha256", std::string(64, 'b')},
                              {"sizeBytes", 10},
                              {"extractedMarker", "ok"}};
  return a;
}

TEST(UpdateManifestTest, ManifestRulesInReadOrder) {
  struct Case {
    // An initializer_list only points at its elements. They live as long as the table because each
    // Case is brace-initialised in place as an aggregate; giving Case a constructor, or copying
    // one out of the function, would lose that.
    std::initializer_list<Change> changes;
    const char* expected;
  };
  // The rows that also remove the schema show the order: the presence of blockedVersions, the
  // rollout and the whole appcast come before it, but the elements of blockedVersions come after,
  // so [1] without a schema reports the schema. A nullptr edit removes a member, while the text
  // "null" stores a JSON null, which appcast accepts. Limits differ by field: versionCode may be 0
  // at the top level but must be positive inside artifactMetadata, and an empty downloadUrl is
  // accepted while an empty downloadHost is not.
  const Case cases[] = {
      {{}, "<accepted>"},
      {{{"/blockedVersions", nullptr}, {"/rollout", nullptr}, {"/schema", nullptr}},
       "blockedVersions is required"},
      {{{"/blockedVersions", "[]"}}, "<accepted>"},
      {{{"/blockedVersions", R"([""])"}}, "blockedVersions must contain strings"},
      {{{"/blockedVersions", R"([1])"}, {"/schema", nullptr}}, "schema is required"},
      {{{"/rollout", nullptr}, {"/schema", nullptr}}, "rollout is required"},
      {{{"/rollout", R"({" ":1})"}}, "rollout contains a non-string key"},
      {{{"/rollout/percent", "100"}}, "<accepted>"},
      {{{"/rollout/percent", "0"}}, "<accepted>"},
      {{{"/rollout/percent", "101"}}, "rollout.percent must be in 0..100"},
      {{{"/rollout/percent", "-1"}}, "rollout.percent must be in 0..100"},
      {{{"/rollout/percent", "50.0"}}, "rollout.percent is required"},
      {{{"/rollout/percent", R"("50")"}}, "rollout.percent is required"},
      {{{"/appcast", "1"}, {"/schema", nullptr}}, "appcast must be an object"},
      {{{"/appcast", "null"}}, "<accepted>"},
      {{{"/appcast", R"({})"}, {"/schema", nullptr}}, "url is required"},
      {{{"/schema", R"("")"}}, "schema is required"},
      {{{"/platform", R"("win dows")"}}, "platform contains an invalid value"},
      {{{"/channel", R"(" ")"}}, "channel contains an invalid value"},
      {{{"/latestVersion", "1"}}, "latestVersion is required"},
      {{{"/forceUpdate", R"("true")"}}, "<TypeError>"},
      {{{"/downloadUrl", R"("")"}}, "<accepted>"},
      {{{"/downloadUrl", R"("http://x.example.com/a")"}}, "downloadUrl contains an unsafe URL"},
      {{{"/downloadHost", R"("cdn.example.com:443")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", R"("localhost")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", R"("a.b/c")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", R"("u@a.b")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", R"("-a.example.com")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", R"("")"}}, "downloadHost contains an invalid host"},
      {{{"/downloadHost", "1"}}, "downloadHost must be a string"},
      {{{"/sha256", R"("")"}}, "sha256 must be a sha256 hex digest"},
      {{{"/sha256", "1"}}, "sha256 must be a string"},
      {{{"/expectedPublisher", R"("")"}}, "expectedPublisher contains an invalid value"},
      {{{"/expectedPublisher", R"("CN=a\nb")"}}, "expectedPublisher contains an invalid value"},
      {{{"/artifactKind", R"("ms ix")"}}, "artifactKind contains an invalid value"},
      {{{"/artifactSizeBytes", "-1"}}, "artifactSizeBytes must be non-negative"},
      {{{"/artifactMetadata", "[]"}}, "artifactMetadata must be an object"},
      {{{"/artifactMetadata", R"({"versionCode":0})"}}, "versionCode must be positive"},
      {{{"/artifactMetadata", R"({"fileName":".."})"}}, "fileName contains an unsafe file name"},
      {{{"/artifactMetadata", R"({"fileName":"."})"}}, "fileName contains an unsafe file name"},
      {{{"/artifactMetadata", R"({"fileName":"C:setup.exe"})"}},
       "fileName contains an unsafe file name"},
      {{{"/artifactMetadata", R"({"fileName":"a/b.exe"})"}},
       "fileName contains an unsafe file name"},
      {{{"/artifactMetadata", R"({"fileName":"a\\b.exe"})"}},
       "fileName contains an unsafe file name"},
      {{{"/artifactMetadata", R"({"packageName":"app"})"}},
       "packageName contains an invalid Android package name"},
      {{{"/artifactMetadata", R"({"packageName":"com.1app"})"}},
       "packageName contains an invalid Android package name"},
      {{{"/artifactMetadata", R"({"packageName":"com.example.app_2"})"}}, "<accepted>"},
      {{{"/installMode", R"("in place")"}}, "installMode contains an invalid value"},
      {{{"/signingCertSha256", R"("xyz")"}}, "signingCertSha256 must be a sha256 hex digest"},
      {{{"/versionCode", "0"}}, "<accepted>"},
      {{{"/versionCode", "-1"}}, "versionCode must be non-negative"},
      {{{"/releaseNotesUrl", R"("https://x.example.com/n#top")"}},
       "releaseNotesUrl contains an unsafe URL"},
  };
  for (const Case& c : cases) {
    const Json manifest = edited(baseManifest(), c.changes);
    // The rows carry no names, so the edited document is printed to show which one failed.
    SCOPED_TRACE(manifest.dump());
    EXPECT_EQ(formatMessage([&] { ClientUpdateManifestResponse::fromJson(manifest); }), c.expected);
  }
}

TEST(UpdateManifestTest, AppcastRulesInReadOrder) {
  // These strings need names of their own because the table keeps only the pointers from c_str();
  // they must be declared before it and outlive the loop.
  const std::string key32Json = "\"" + kKey32 + "\"";
  const std::string key31Json = "\"" + kKey31 + "\"";
  const std::string unpaddedJson = "\"" + std::string(43, 'A') + "\"";
  // This has the right 44 characters, but "_" belongs to the URL-safe base64 alphabet, which is
  // refused; only the standard one is read.
  const std::string urlAlphabetJson = "\"" + std::string(42, '_') + "A=\"";
  const std::string paddedBlanksJson = "\" " + kKey32 + " \"";
  struct Case {
    std::initializer_list<Change> changes;
    std::string expected;
  };
  // The key must carry its padding: 43 characters without "=" are refused, though blanks around a
  // full key are tolerated. The signature row passes a well-formed 32-byte value, so it fails on
  // length alone. A wrong type in verifyBeforeExtraction gives a type mismatch rather than a
  // format error, and a fractional sizeBytes is quoted back in the message.
  const Case cases[] = {
      {{}, "<accepted>"},
      {{{"/url", nullptr}, {"/sha256", nullptr}}, "url is required"},
      {{{"/sha256", nullptr}}, "sha256 is required"},
      {{{"/shortVersion", R"("a\nb")"}}, "shortVersion contains an invalid value"},
      {{{"/enclosureUrl", R"("https://u@x.example.com/")"}}, "enclosureUrl contains an unsafe URL"},
      {{{"/enclosureSizeBytes", "0"}}, "enclosureSizeBytes must be positive"},
      {{{"/enclosureSizeBytes", nullptr}}, "enclosureSizeBytes is required"},
      {{{"/sparkleEdSignature", nullptr}}, "sparkleEdSignature is required"},
      {{{"/sparkleEdSignature", key32Json.c_str()}},
       "sparkleEdSignature must be base64 encoded 64 bytes"},
      {{{"/sparklePublicEdKey", key31Json.c_str()}},
       "sparklePublicEdKey must be base64 encoded 32 bytes"},
      {{{"/sparklePublicEdKey", unpaddedJson.c_str()}},
       "sparklePublicEdKey must be base64 encoded 32 bytes"},
      {{{"/sparklePublicEdKey", urlAlphabetJson.c_str()}},
       "sparklePublicEdKey must be base64 encoded 32 bytes"},
      {{{"/sparklePublicEdKey", paddedBlanksJson.c_str()}}, "<accepted>"},
      {{{"/verifyBeforeExtraction", "0"}}, "<TypeError>"},
      {{{"/sparkleVersion", "1"}}, "sparkleVersion must be a string"},
      {{{"/extractionProof", nullptr}}, "extractionProof is required"},
      {{{"/extractionProof/path", nullptr}}, "path is required"},
      {{{"/extractionProof/sha256", R"("00")"}}, "sha256 must be a sha256 hex digest"},
      {{{"/extractionProof/sizeBytes", "1.5"}}, "sizeBytes must be an integer, got: 1.5 (real)"},
      {{{"/extractionProof/extractedMarker", R"(" ")"}}, "extractedMarker is required"},
  };
  for (const Case& c : cases) {
    const Json a = edited(appcast(), c.changes);
    SCOPED_TRACE(a.dump());
    EXPECT_EQ(formatMessage([&] { ClientUpdateAppcastResponse::fromJson(a); }), c.expected);
  }
}

// Platform, artifact kind, host, digest and architecture are compared in lower case after reading,
// so mixed-case input must already be folded by the reader.
TEST(UpdateManifestTest, ValuesAreNormalised) {
  Json json = edited(baseManifest(), {{"/platform", R"(" Windows ")"},
                                      {"/latestVersion", R"(" 0.3.12 ")"},
                                      {"/artifactKind", R"("MSIX")"},
                                      {"/downloadHost", R"(" CDN.Example.COM ")"},
                                      {"/artifactMetadata", R"({"architecture":" X64 "})"}});
  // Set directly because the text is built at run time; the edits above take JSON literals.
  json["sha256"] = std::string(64, 'A');
  auto a = appcast();
  a.erase("verifyBeforeExtraction");
  json["appcast"] = a;
  const auto m = ClientUpdateManifestResponse::fromJson(json);
  EXPECT_EQ(m.platform, QStringLiteral("windows"));
  // The version keeps its surrounding blanks, unlike the platform and the host, which are trimmed.
  EXPECT_EQ(m.latestVersion, QStringLiteral(" 0.3.12 "));
  EXPECT_EQ(m.artifactKind, QStringLiteral("msix"));
  EXPECT_EQ(m.downloadHost, QStringLiteral("cdn.example.com"));
  EXPECT_EQ(m.sha256, QString(64, u'a'));
  EXPECT_EQ(m.artifactMetadata->architecture, QStringLiteral("x64"));
  EXPECT_FALSE(m.forceUpdate);
  EXPECT_EQ(m.rolloutPercent, 50);
  ASSERT_TRUE(m.appcast);
  // With the member missing, the check before extraction is on; a feed has to switch it off
  // explicitly.
  EXPECT_TRUE(m.appcast->verifyBeforeExtraction);
  EXPECT_FALSE(m.signingCertSha256);
  // A missing code stays absent and does not become 0, which is itself an accepted value.
  EXPECT_FALSE(m.versionCode);

  // A 64-character label is one too many.
  const std::string longLabel(64, 'a');
  EXPECT_EQ(
      formatMessage([&] {
        // The pointer from c_str() is valid only until the end of this full expression. That is
        // enough, because edited() parses the text and the reader runs within the same statement.
        ClientUpdateManifestResponse::fromJson(edited(
            baseManifest(), {{"/downloadHost", ("\"" + longLabel + ".example.com\"").c_str()}}));
      }),
      "downloadHost contains an invalid host");
  // Dropping one character leaves 63, the longest label DNS allows, so the two checks together pin
  // the limit from both sides.
  EXPECT_EQ(formatMessage([&] {
              ClientUpdateManifestResponse::fromJson(edited(
                  baseManifest(),
                  {{"/downloadHost", ("\"" + longLabel.substr(1) + ".example.com\"").c_str()}}));
            }),
            "<accepted>");
}

TEST(UpdateManifestTest, WritersReadBackEqual) {
  // Without signingCertSha256 and versionCode the writer leaves both out.
  const auto plain = ClientUpdateManifestResponse::fromJson(baseManifest());
  const Json plainJson = plain.toJson();
  EXPECT_FALSE(plainJson.contains("signingCertSha256"));
  EXPECT_FALSE(plainJson.contains("versionCode"));
  // Other absent values stay in the output as null, so a missing key and a null key are not
  // interchangeable here.
  EXPECT_EQ(plainJson["downloadUrl"], nullptr);
  EXPECT_EQ(plainJson["appcast"], nullptr);
  // The JSON type keeps insertion order, so the last element shows that rollout is written last.
  EXPECT_EQ(plainJson.back(), J(R"({"percent":50})"));
  // The nulls just written must read back as absent for the two records to be equal.
  EXPECT_EQ(ClientUpdateManifestResponse::fromJson(plainJson), plain);

  // Fills in the optional fields, so that one lost or changed on the way out shows up in the
  // comparison below. Both zeros are deliberate edge values: they are accepted, yet easy to
  // confuse with a missing number.
  Json full = edited(
      baseManifest(),
      {{"/forceUpdate", "true"},
       {"/downloadUrl", R"("https://cdn.example.com/a.msix")"},
       {"/downloadHost", R"("cdn.example.com")"},
       {"/expectedPublisher", R"("CN=Example")"},
       {"/artifactKind", R"("msix")"},
       {"/artifactSizeBytes", "0"},
       {"/artifactMetadata",
        R"({"architecture":"x64","fileName":"a.msix","sizeBytes":5,"packageName":"com.example.app","versionCode":3})"},
       {"/installMode", R"("silent")"},
       {"/versionCode", "0"},
       {"/releaseNotesUrl", R"("https://example.com/notes")"}});
  full["sha256"] = kSha;
  full["signingCertSha256"] = std::string(64, 'c');
  full["appcast"] = appcast();
  full["appcast"]["sparkleVersion"] = "312";
  const auto m = ClientUpdateManifestResponse::fromJson(full);
  const Json written = m.toJson();
  // Zero must be written, as only an absent code is left out; testing the value instead of its
  // presence would drop it.
  EXPECT_EQ(written["versionCode"], 0);
  const auto again = ClientUpdateManifestResponse::fromJson(written);
  EXPECT_EQ(again, m);
  // Equal records could still be written with their keys in another order, so the text of a second
  // round is compared too.
  EXPECT_EQ(again.toJson().dump(), written.dump());
  // The longer text starting at the same offset as the shorter one means that extractionProof
  // comes directly after verifyBeforeExtraction, with nothing in between.
  EXPECT_EQ(m.appcast->toJson().dump().find("\"verifyBeforeExtraction\":true,\"extractionProof\""),
            m.appcast->toJson().dump().find("\"verifyBeforeExtraction\""));
}

}  // namespace
}  // namespace qm::client::network
