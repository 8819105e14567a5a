/*
 * Checks the updater's command line from argument list to stored options, and the URI, path and
 * message helpers beside it. The rows of the large table share one path: a valid argument set, the
 * row's extras appended, parseOptions, then validate if parsing gave no error. The text compared
 * is the first message on that path, so a row also pins which rule speaks first.
 */
#include <gtest/gtest.h>

#include "common/text/text.hpp"
#include "updater/download.hpp"
#include "updater/options.hpp"
#include "updater/uri.hpp"

namespace qm::updater {
namespace {

// Passes with no extras, as the first table row checks, so a message comes from what a row adds.
// The source type is left to be inferred from .msi, which is why a row that changes the source can
// also change the type.
std::vector<std::string> validArgs() {
  return {"--source",
          "https://dl.example/client.msi",
          "--sha256",
          std::string(64, 'A'),
          "--expected-publisher",
          "CN=Quellmark",
          "--channel",
          "Stable",
          "--current-version",
          "0.3.10",
          "--install-mode",
          "verified_helper"};
}

// Parsing puts its error beside the options, while validate returns a status that is true on
// success; this folds both into one string, empty when both accept. A parse error returns first,
// so validate does not run on half-read options.
std::string firstError(std::vector<std::string> args) {
  ParsedOptions p = parseOptions(args);
  if (p.error) return p.error.text();
  auto st = validate(p.options);
  return st ? std::string() : st.error().text();
}

TEST(UpdaterOptions, ArgumentsGiveTheExactMessageOfTheirRule) {
  struct Case {
    std::vector<std::string> extra;  // appended to the valid set
    std::string want;
  };
  // Blanks and capitals around a boolean are accepted, as in " TRUE ", but yes, no, 1 and an empty
  // value are not. A bare ? at the end counts as a query string, and %3B counts as the semicolon
  // it stands for, so escaping does not get a path parameter through. client.exe gives an empty
  // source type and fails there, while an .appinstaller source gets a type but clashes with the
  // install mode of the valid set.
  const Case cases[] = {
      {{}, ""},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--required"}, "missing value for --required"},
      {{"--colour", "red"}, "unknown argument --colour"},
      {{"--required", "yes"}, "invalid --required: boolean must be true or false"},
      {{"--required", " TRUE "}, ""},
      {{"--interactive", "1"}, "invalid --interactive: boolean must be true or false"},
      {{"--stage-only", "no"}, "invalid --stage-only: boolean must be true or false"},
      {{"--apply-staged", ""}, "invalid --apply-staged: boolean must be true or false"},
      {{"--timeout-seconds", "0"}, "invalid --timeout-seconds: must be a positive integer"},
      {{"--timeout-seconds", "1.5"}, "invalid --timeout-seconds: must be a positive integer"},
      {{"--timeout-seconds", "60"}, ""},
      {{"--platform", "Linux"}, "unsupported platform \"linux\""},
      {{"--source", "client.msi"},
       "Windows update source must use https, file URI, or absolute local path"},
      {{"--source", "C:\\Updates\\client.msi"}, ""},
      {{"--source", "/srv/updates/client.msi"}, ""},
      {{"--source", "http://dl.example/client.msi"},
       "Windows update source must use https or file URI, got \"http\""},
      {{"--source", "ftp://dl.example/client.msi"},
       "Windows update source must use https or file URI, got \"ftp\""},
      {{"--source", "https://dl.example/client.msi?"},
       "Windows update source must not include a query string"},
      {{"--source", "https://dl.example/client.msi?a=1"},
       "Windows update source must not include a query string"},
      {{"--source", "https://dl.example/client.msi#x"},
       "Windows update source must not include a fragment"},
      {{"--source", "https://u:p@dl.example/client.msi"},
       "Windows update source must not include credentials"},
      {{"--source", "https:///client.msi"}, "Windows update source must include a host"},
      {{"--source", "https://dl.example:8443/a;b/client.msi"},
       "Windows update source must not include path parameters"},
      {{"--source", "https://dl.example/a%3Bb/client.msi"},
       "Windows update source must not include path parameters"},
      {{"--source", "file://server/share/client.msi?x"},
       "Windows update source must not include a query string"},
      {{"--source", "https://dl.example/client.exe"}, "unsupported source-type \"\""},
      {{"--source", "https://dl.example/client.msixbundle"}, ""},
      {{"--channel", " "}, "channel is required"},
      {{"--install-mode", ""}, "install-mode is required"},
      {{"--install-mode", "Other"}, "unsupported install-mode \"other\""},
      {{"--install-mode", "system_appinstaller"},
       "msi source-type requires install-mode verified_helper"},
      {{"--source", "https://dl.example/f.appinstaller"},
       "appinstaller source-type requires install-mode system_appinstaller"},
      {{"--current-version", ""}, "current-version is required"},
      {{"--caller-pid", "0"}, "caller-pid must be a positive integer"},
      {{"--caller-pid", "-4"}, "caller-pid must be a positive integer"},
      {{"--caller-executable", "C:\\client.exe"}, "caller-executable requires caller-pid"},
      {{"--caller-pid", "42", "--caller-executable", "C:\\client.exe"}, ""},
      {{"--expected-publisher", ""}, "expected-publisher is required for signed Windows updates"},
      {{"--sha256", ""}, "sha256 is required for Windows updates"},
      {{"--sha256", "abc"}, "sha256 must be a 64-character hex digest"},
      {{"--sha256", std::string(63, 'a') + "g"}, "sha256 must be hex-encoded"},
      // The later of --source and --download-url wins.
      {{"--download-url", "client.msi"},
       "Windows update source must use https, file URI, or absolute local path"},
      {{"--download-url", "client.msi", "--source", "https://dl.example/x.msi"}, ""},
      // A value that looks like an option is still a value.
      {{"--channel", "--beta"}, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so extras do not pile up from one row to the next.
    std::vector<std::string> args = validArgs();
    // Appending is enough to change an option because the later value wins: the blank --channel
    // takes the place of Stable.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Rows have no names, so the joined extras tell which one failed.
    EXPECT_EQ(firstError(args), c.want) << text::joinStrings(c.extra, " ");
  }
  // An odd count leaves the last name without a value; a source after the
  // failure is not read.
  ParsedOptions p = parseOptions({"--channel", "x", "--bogus", "1", "--source", "https://a/b.msi"});
  EXPECT_EQ(p.error.text(), "unknown argument --bogus");
  EXPECT_EQ(p.options.source, "");
  // What was read before the failing name is kept in the options.
  EXPECT_EQ(p.options.channel, "x");
}

TEST(UpdaterOptions, DefaultsAndStoredForms) {
  // Platform, source type and the interactive flag are not given, so the checks below show what
  // parsing fills in.
  ParsedOptions p = parseOptions({"--source", " https://dl.example/Client.MSI ", "--sha256",
                                  std::string(64, 'F'), "--channel", " Beta "});
  ASSERT_FALSE(p.error);
  // Outer blanks go but the letters keep their case, unlike the digest and the channel, which are
  // stored in lower case.
  EXPECT_EQ(p.options.source, "https://dl.example/Client.MSI");
  EXPECT_EQ(p.options.sourceType, "msi");
  EXPECT_EQ(p.options.sha256, std::string(64, 'f'));
  EXPECT_EQ(p.options.channel, "beta");
  EXPECT_EQ(p.options.platform, "windows");
  EXPECT_TRUE(p.options.interactive);
  // Zero means not given. The table above refuses 0 as a value for the timeout and for the caller
  // id, so the two meanings cannot mix.
  EXPECT_EQ(p.options.timeoutSeconds, 0);
  EXPECT_EQ(*p.options.callerPID(), 0);
  EXPECT_EQ(inferSourceType("C:\\Updates\\client.msi"), "msi");
  // The dot in dir.v2 belongs to a folder and must not be taken for the start of an extension.
  EXPECT_EQ(inferSourceType("https://dl.example/dir.v2/noext"), "");
  EXPECT_EQ(inferSourceType("file:///srv/f.AppInstaller"), "appinstaller");
}

TEST(UpdaterOptions, WindowsPathsAndFileUrisFollowTheirRules) {
  for (const char* yes : {"C:\\a", "c:/a", "\\\\server\\share", "  D:\\x  "})
    EXPECT_TRUE(isWindowsAbsolutePath(yes)) << yes;
  // C:a is refused because a drive without a separator is relative to that drive's current folder.
  for (const char* no : {"", "C", "C:", "C:a", "a\\b", "/srv/x", "1:\\x"})
    EXPECT_FALSE(isWindowsAbsolutePath(no)) << no;

  struct Case {
    const char* uri;
    const char* want;
  };
  // The host picks the form. A file server becomes a \\server path, while an empty host or
  // LocalHost gives a drive path without the slash before C:. With no drive, the root is kept as
  // one backslash.
  for (const Case& c :
       {Case{"file:///C:/Updates/client.msi", "C:\\Updates\\client.msi"},
        Case{"file://fileserver/share/client.msi", "\\\\fileserver\\share\\client.msi"},
        Case{"file://LocalHost/C:/a%20b/c.msi", "C:\\a b\\c.msi"},
        Case{"file:///srv/x.msi", "\\srv\\x.msi"}}) {
    auto u = parseUri(c.uri);
    ASSERT_TRUE(u) << c.uri;
    // The system is an argument, so the Windows form can be checked wherever the test runs.
    auto path = fileURIToLocalPathForOS(*u, "windows");
    ASSERT_TRUE(path) << c.uri;
    EXPECT_EQ(*path, c.want);
  }
  auto bad = parseUri("file:///C:/a%zz.msi");
  EXPECT_FALSE(bad);  // the reader already refuses a bad escape
}

TEST(UpdaterOptions, UriReaderKeepsWhatTheChecksLookAt) {
  auto u = parseUri("https://user@Host.Example:8443/a%2Fb/c.msi?#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->hasUser);
  EXPECT_EQ(u->hostname(), "Host.Example");
  EXPECT_EQ(u->port(), "8443");
  // Decoding turns %2F into an ordinary slash. escapedPath() still tells the two apart.
  EXPECT_EQ(u->path, "/a/b/c.msi");
  EXPECT_EQ(u->escapedPath(), "/a%2Fb/c.msi");
  // The query text is empty either way, so this flag is what tells a bare ? from no query.
  EXPECT_TRUE(u->forceQuery);
  EXPECT_TRUE(u->hasFragment);
  auto drive = parseUri("C:\\x\\y.msi");
  ASSERT_TRUE(drive);
  // A drive letter reads as a scheme. The table accepts C:\Updates\client.msi as a source, so the
  // drive form has to be recognised apart from the scheme rule.
  EXPECT_EQ(drive->scheme, "C");
  // The colons inside the brackets belong to the IPv6 address, not to the port.
  EXPECT_EQ(parseUri("https://[::1]:443/p")->hostname(), "::1");
  EXPECT_FALSE(parseUri("https://h:8x/p"));
  EXPECT_FALSE(parseUri(":nope"));
  EXPECT_EQ(parseUri("https://H/a b")->toString(), "https://H/a%20b");
  // A relative reference whose first segment holds an escaped colon is
  // written so that it does not read back as a scheme.
  const auto colon = parseUri("a\xff%3ab.msi");
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->toString(), "./a%FF:b.msi");
  EXPECT_TRUE(parseUri(colon->toString()));
}

TEST(UpdaterOptions, MessageFormattersPrintValuesAsTheMessagesNeedThem) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The raw strings show the text as printed, so \n in them is a backslash and an n. The one
  // backslash of C:\a becomes two, valid UTF-8 stays readable, and the lone byte 0xff, which is
  // not valid, becomes an escape.
  for (const Case& c :
       {Case{"it's \"x\"", R"("it's \"x\"")"}, Case{"C:\\a", R"("C:\\a")"},
        Case{"a\nb\x01", R"("a\nb\x01")"}, Case{"Рига", "\"Рига\""}, Case{"\xff", R"("\xff")"}}) {
    EXPECT_EQ(text::quote(c.in), c.want);
  }
  // Smaller units are written even when they are zero: 1800 seconds is 30m0s, not 30m.
  EXPECT_EQ(text::formatDuration(std::chrono::seconds(60)), "1m0s");
  EXPECT_EQ(text::formatDuration(std::chrono::seconds(1800)), "30m0s");
  EXPECT_EQ(text::formatDuration(std::chrono::seconds(3600)), "1h0m0s");
}

}  // namespace
}  // namespace qm::updater
