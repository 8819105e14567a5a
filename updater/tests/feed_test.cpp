/*
 * Runs validateAppInstallerFeed over feed fixtures and checks the status, subject and error text
 * it hands back, then repeats one good feed under a cancelled context, and finally tests the
 * version comparison by itself. The fixture is opened from disk while the source is a separate
 * string, so one file can be judged as if it came from HTTPS or from a local path. A refusal row
 * pins both the message and the subject that is already known when the rule fails.
 */
#include <gtest/gtest.h>

#include "updater/feed.hpp"

namespace qm::updater {
namespace {

// Nothing is downloaded from here: it is the address the feed is judged against, and the messages
// about a wrong path quote it in full.
constexpr const char* kHttpsSource = "https://dl.example/quellmark.appinstaller";
constexpr const char* kLocalSource = "/srv/updates/quellmark.appinstaller";
// The validator is given just CN=Quellmark as the expected publisher, so the valid rows also show
// that a longer subject holding that part is accepted.
constexpr const char* kSubject = "CN=Quellmark, O=Quellmark, C=LV";

std::string fixture(const std::string& name) {
  return std::string(QM_SOURCE_DIR) + "/testdata/updater/feeds/" + name;
}

TEST(AppInstallerFeed, EachRuleOnItsFixture) {
  // One row is one call: the first four fields are its input, the last three the outcome it must
  // have.
  struct Case {
    const char* file;
    const char* source;
    // Empty leaves the version out of the verdict: valid-required.appinstaller passes with 1.4.2
    // and with nothing. The two mismatch rows need a value here to reach their message.
    const char* target;
    // Turns on the stricter rules: old-schema.appinstaller is valid with false and refused with
    // true, from the same source.
    bool required;
    const char* status;
    const char* error;  // "" for none; a trailing "*" matches a prefix
    // Empty where the feed fails on its XML, its missing version or its own Uri scheme. Later
    // refusals still carry the publisher, even a wrong one such as CN=Other, O=Quellmark.
    const char* subject;
  };
  const char* valid = "AppInstallerFeedValid";
  const char* invalid = "AppInstallerFeedInvalid";
  // Messages are compared as whole strings, quotes and values included, so rewording one in the
  // validator means changing its row here.
  const Case cases[] = {
      {"valid-required.appinstaller", kHttpsSource, "1.4.2", true, valid, "", kSubject},
      {"valid-prefixed-s4.appinstaller", kHttpsSource, "1.4.2", true, valid, "", kSubject},
      {"valid-required.appinstaller", kLocalSource, "", false, valid, "", kSubject},
      {"malformed.appinstaller", kLocalSource, "", false, invalid,
       "invalid AppInstaller feed XML: *", ""},
      {"wrong-root.appinstaller", kLocalSource, "", false, invalid,
       "invalid AppInstaller feed XML: expected element type <AppInstaller> but have <Feed>", ""},
      {"no-version.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller feed must include Uri and Version", ""},
      {"feed-uri-http.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller Uri must use https or file URI, got \"http\"", ""},
      {"package-incomplete.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller MainPackage must include Name, Publisher, Version, and Uri", "CN=Quellmark"},
      {"package-msi.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller MainPackage Uri must reference an app package, got \".msi\"", kSubject},
      {"version-short.appinstaller", kLocalSource, "1.4.2", false, invalid,
       "AppInstaller feed Version \"1.4\" does not match target-version \"1.4.2\"", kSubject},
      {"package-version-other.appinstaller", kLocalSource, "1.4.2", false, invalid,
       "AppInstaller MainPackage Version \"1.4.2.1\" does not match target-version \"1.4.2\"",
       kSubject},
      {"package-uri-query.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller MainPackage Uri must not include a query string", kSubject},
      {"feed-uri-file.appinstaller", kHttpsSource, "", false, invalid,
       "AppInstaller feed downloaded from HTTPS must declare an HTTPS Uri", kSubject},
      {"feed-uri-file.appinstaller", kLocalSource, "", false, valid, "", kSubject},
      {"feed-uri-other-path.appinstaller", kHttpsSource, "", false, invalid,
       "AppInstaller feed Uri \"https://dl.example/other.appinstaller\" does not match source URI "
       "\"https://dl.example/quellmark.appinstaller\"",
       kSubject},
      // Host case and an explicit 443 pass the address rule, but the port
      // written only on one side fails the host rule.
      {"feed-uri-case-port.appinstaller", kHttpsSource, "", false, invalid,
       "AppInstaller MainPackage host \"dl.example\" does not match feed host \"DL.Example:443\"",
       kSubject},
      {"valid-required.appinstaller", "https://dl.example:443/quellmark.appinstaller", "", false,
       invalid,
       "AppInstaller feed Uri host \"dl.example\" does not match source host \"dl.example:443\"",
       kSubject},
      {"package-uri-file.appinstaller", kHttpsSource, "", false, invalid,
       "AppInstaller feed downloaded from HTTPS must reference an HTTPS MainPackage Uri", kSubject},
      {"package-other-host.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller MainPackage host \"cdn.example\" does not match feed host \"dl.example\"",
       kSubject},
      {"entity.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller MainPackage host \"&host;\" does not match feed host \"dl.example\"",
       kSubject},
      {"publisher-other.appinstaller", kLocalSource, "", false, invalid,
       "publisher mismatch: expected \"CN=Quellmark\" in \"CN=Other, O=Quellmark\"",
       "CN=Other, O=Quellmark"},
      {"no-update-settings.appinstaller", kLocalSource, "", false, invalid,
       "AppInstaller feed must include UpdateSettings/OnLaunch", kSubject},
      {"old-schema.appinstaller", kLocalSource, "", false, valid, "", kSubject},
      {"old-schema.appinstaller", kLocalSource, "", true, invalid,
       "required AppInstaller feed must use the 2021 schema namespace for "
       "ShowPrompt/UpdateBlocksActivation",
       kSubject},
      {"hours-00.appinstaller", kLocalSource, "", true, invalid,
       "required AppInstaller feed must set OnLaunch HoursBetweenUpdateChecks=0", kSubject},
      {"no-prompt.appinstaller", kLocalSource, "", true, invalid,
       "required AppInstaller feed must set OnLaunch ShowPrompt=true and "
       "UpdateBlocksActivation=true",
       kSubject},
      {"no-force.appinstaller", kLocalSource, "", true, invalid,
       "required AppInstaller feed must set ForceUpdateFromAnyVersion=true", kSubject},
  };
  for (const Case& c : cases) {
    // valid-required.appinstaller comes up with three sources, so the file name alone would not
    // say which row failed.
    SCOPED_TRACE(std::string(c.file) + " from " + c.source);
    auto feed = ArtifactFile::open(fixture(c.file));
    // A fixture that does not open ends the whole table, since ASSERT returns from the test.
    ASSERT_TRUE(feed) << feed.error().text();
    // A refused feed is not a failed call: the outcome holds status, subject and error side by
    // side, so they can be checked together on a bad feed too.
    SignatureOutcome out = validateAppInstallerFeed(Context::background(), *feed, c.source,
                                                    "CN=Quellmark", c.target, c.required);
    EXPECT_EQ(out.result.status, c.status);
    EXPECT_EQ(out.result.subject, c.subject);
    std::string want = c.error;
    // The star is for the XML reader's own wording, of which the row fixes just the lead-in up to
    // the blank after the colon.
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_TRUE(out.error.text().starts_with(want)) << out.error.text();
    } else {
      // An unset error is read as empty text, so a valid row fails if an error comes with it.
      EXPECT_EQ(out.error ? out.error.text() : "", want);
    }
  }
}

TEST(AppInstallerFeed, AReadTheRunEndedIsUnreadable) {
  // The feed is read under the run: once the run has ended nothing more is
  // read, and the run's reason is the read's error.
  auto feed = ArtifactFile::open(fixture("valid-required.appinstaller"));
  ASSERT_TRUE(feed);
  const Context ended = Context::withCancel(Context::background());
  // Cancelled before the call, so the result does not hang on timing. The same feed and source are
  // valid in the table above, which leaves the ended context as the cause.
  ended.cancelWithCause(Error("caller process exited or became unavailable: gone"));
  SignatureOutcome out =
      validateAppInstallerFeed(ended, *feed, kLocalSource, "CN=Quellmark", "", false);
  EXPECT_EQ(out.result.status, "AppInstallerFeedUnreadable");
  // The table expects kSubject for this fixture, so an empty subject shows that nothing of the
  // feed reached the result.
  EXPECT_EQ(out.result.subject, "");
  EXPECT_TRUE(out.error);
}

TEST(AppInstallerFeed, PackageVersionsCompareAsFourNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // A leading v and a suffix after - or + do not count, and a missing fourth number equals 0. A
  // fifth number is refused even when it is 0, and two empty strings do not match although they
  // are equal. The huge first number must not wrap or fall back to 0, which would make it equal to
  // 0.0.0.
  for (const Case& c : {Case{"1.4.2.0", "1.4.2", true}, Case{"v1.4.2-beta", "1.4.2", true},
                        Case{"1.4.2+7", "1.4.2.0", true}, Case{"1.4.2.1", "1.4.2", false},
                        Case{"1.4", "1.4.2", false}, Case{"1.4.2.0.0", "1.4.2", false},
                        Case{"1.-4.2", "1.4.2", false}, Case{"", "", false},
                        Case{"99999999999999999999.0.0", "0.0.0", false}}) {
    EXPECT_EQ(windowsPackageVersionMatchesTarget(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace qm::updater
