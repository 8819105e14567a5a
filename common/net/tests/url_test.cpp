/*
 * Runs parseUrl over two tables, one of texts it must read and one of texts it must refuse. An
 * accepted text is compared field by field with an expected Url, then through hostname(), port()
 * and escapedPath(), which work from the parsed host, path and rawPath. A refused text is compared
 * with the whole error message, so its wording and the quoting of the input are checked too.
 */
#include "common/net/url.hpp"

#include <gtest/gtest.h>

namespace qm::net {
namespace {

// Some rows differ little in spelling but take different branches: "FILE:C:/x.exe" is opaque,
// "file:/C:/x.exe" has a path and no authority, and "//host/p" has a host where "///p" without a
// scheme is all path.
TEST(UrlTest, ReadsTheGenericForms) {
  struct Case {
    std::string in;
    // Fields a row does not name keep the defaults of Url and are compared too, so the "tls" row
    // also demands an empty path and no query. The designators must follow the order in which Url
    // declares its members, or the table does not compile.
    Url want;
    // The results of the three methods stand beside want because Url does not store them: the host
    // "h:" gives the hostname "h" and an empty port.
    std::string hostname;
    std::string port;
    std::string escapedPath;
  };
  const Case cases[] = {
      {"https://user@host:443/p?q#f",
       {.scheme = "https",
        .hasUserinfo = true,
        .username = "user",
        .host = "host:443",
        .path = "/p",
        .rawPath = "/p",
        .hasQuery = true,
        .rawQuery = "q",
        .hasFragment = true,
        .fragment = "f",
        .rawFragment = "f"},
       "host",
       "443",
       "/p"},
      {"HTTPS://Example.COM/A%20b",
       {.scheme = "https", .host = "Example.COM", .path = "/A b", .rawPath = "/A%20b"},
       "Example.COM",
       "",
       "/A%20b"},
      // File URLs of application paths: three slashes, localhost, opaque.
      {"file:///C:/Program%20Files/x.exe",
       {.scheme = "file",
        .path = "/C:/Program Files/x.exe",
        .rawPath = "/C:/Program%20Files/x.exe"},
       "",
       "",
       "/C:/Program%20Files/x.exe"},
      {"file://localhost/C:/x.exe",
       {.scheme = "file", .host = "localhost", .path = "/C:/x.exe", .rawPath = "/C:/x.exe"},
       "localhost",
       "",
       "/C:/x.exe"},
      {"FILE:C:/x.exe", {.scheme = "file", .opaque = "C:/x.exe"}, "", "", ""},
      {"file:/C:/x.exe",
       {.scheme = "file", .path = "/C:/x.exe", .rawPath = "/C:/x.exe"},
       "",
       "",
       "/C:/x.exe"},
      {"mailto:a@b.example?subject=x",
       {.scheme = "mailto", .opaque = "a@b.example", .hasQuery = true, .rawQuery = "subject=x"},
       "",
       "",
       ""},
      // IPv6 literals keep their brackets in host, not in hostname.
      {"https://[2001:db8::1]:8443/dns-query",
       {.scheme = "https",
        .host = "[2001:db8::1]:8443",
        .path = "/dns-query",
        .rawPath = "/dns-query"},
       "2001:db8::1",
       "8443",
       "/dns-query"},
      {"https://[fe80::1%25eth0]/",
       {.scheme = "https", .host = "[fe80::1%eth0]", .path = "/", .rawPath = "/"},
       "fe80::1%eth0",
       "",
       "/"},
      {"tls://dns.example", {.scheme = "tls", .host = "dns.example"}, "dns.example", "", ""},
      {"https://h:/p",
       {.scheme = "https", .host = "h:", .path = "/p", .rawPath = "/p"},
       "h",
       "",
       "/p"},
      // An empty query or fragment is still there.
      {"https://h/p?#",
       {.scheme = "https",
        .host = "h",
        .path = "/p",
        .rawPath = "/p",
        .hasQuery = true,
        .hasFragment = true},
       "h",
       "",
       "/p"},
      {"https://u:p%40ss@h/",
       {.scheme = "https",
        .hasUserinfo = true,
        .username = "u",
        .hasPassword = true,
        .password = "p@ss",
        .host = "h",
        .path = "/",
        .rawPath = "/"},
       "h",
       "",
       "/"},
      // The escaped path keeps a valid escaping as written and escapes the rest.
      {"https://h/a%2Fb",
       {.scheme = "https", .host = "h", .path = "/a/b", .rawPath = "/a%2Fb"},
       "h",
       "",
       "/a%2Fb"},
      {"https://h/a b",
       {.scheme = "https", .host = "h", .path = "/a b", .rawPath = "/a b"},
       "h",
       "",
       "/a%20b"},
      {"https://bücher.example/",
       {.scheme = "https", .host = "bücher.example", .path = "/", .rawPath = "/"},
       "bücher.example",
       "",
       "/"},
      {"/relative/path?x=1",
       {.path = "/relative/path", .rawPath = "/relative/path", .hasQuery = true, .rawQuery = "x=1"},
       "",
       "",
       "/relative/path"},
      {"//host/p", {.host = "host", .path = "/p", .rawPath = "/p"}, "host", "", "/p"},
      {"///p", {.path = "///p", .rawPath = "///p"}, "", "", "///p"},
  };
  for (const auto& c : cases) {
    auto got = parseUrl(c.in);
    // ASSERT leaves the test at the first refused row, since *got below needs a value; the EXPECT
    // checks report a mismatch and go on. The input is printed to tell which row failed.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    const Url& u = *got;
    const Url& w = c.want;
    EXPECT_EQ(u.scheme, w.scheme) << c.in;
    EXPECT_EQ(u.opaque, w.opaque) << c.in;
    EXPECT_EQ(u.hasUserinfo, w.hasUserinfo) << c.in;
    EXPECT_EQ(u.username, w.username) << c.in;
    EXPECT_EQ(u.hasPassword, w.hasPassword) << c.in;
    EXPECT_EQ(u.password, w.password) << c.in;
    EXPECT_EQ(u.host, w.host) << c.in;
    EXPECT_EQ(u.path, w.path) << c.in;
    // Checked apart from path because decoding loses information: "/a%2Fb" and "/a/b" have the
    // same path and differ only in rawPath.
    EXPECT_EQ(u.rawPath, w.rawPath) << c.in;
    EXPECT_EQ(u.hasQuery, w.hasQuery) << c.in;
    EXPECT_EQ(u.rawQuery, w.rawQuery) << c.in;
    EXPECT_EQ(u.hasFragment, w.hasFragment) << c.in;
    EXPECT_EQ(u.fragment, w.fragment) << c.in;
    EXPECT_EQ(u.rawFragment, w.rawFragment) << c.in;
    EXPECT_EQ(u.hostname(), c.hostname) << c.in;
    EXPECT_EQ(u.port(), c.port) << c.in;
    EXPECT_EQ(u.escapedPath(), c.escapedPath) << c.in;
  }
}

// The rows fail at different stages: control characters before anything is split, others at the
// scheme, the host, an escape or the user information. The helper that fails gives the reason, and
// parseUrl puts the quoted text in front.
TEST(UrlTest, RefusesMalformedText) {
  struct Case {
    std::string in;
    // Written as raw string literals: in the first row `in` ends with a real newline, while the
    // message holds a backslash and an "n".
    std::string error;
  };
  const Case cases[] = {
      {"https://h/\n", R"(parse "https://h/\n": invalid control character in URL)"},
      {"https://h/\x7f", R"(parse "https://h/\x7f": invalid control character in URL)"},
      {"://h", R"(parse "://h": missing protocol scheme)"},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"https://h:port/", R"(parse "https://h:port/": invalid port ":port" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {"https://[1.2.3.4]/", R"(parse "https://[1.2.3.4]/": invalid IPv6 host "1.2.3.4")"},
      {"https://h h/", R"(parse "https://h h/": invalid character " " in host name)"},
      {"https://h%41/", R"(parse "https://h%41/": invalid URL escape "%41")"},
      {"https://h/%zz", R"(parse "https://h/%zz": invalid URL escape "%zz")"},
      {"https://h/%4", R"(parse "https://h/%4": invalid URL escape "%4")"},
      {"https://h/#%zz", R"(parse "https://h/#%zz": invalid URL escape "%zz")"},
      {"https://us er@h/", R"(parse "https://us er@h/": invalid userinfo)"},
  };
  for (const auto& c : cases) {
    auto got = parseUrl(c.in);
    ASSERT_FALSE(got) << c.in;
    // The input is not streamed here because the expected message already quotes it.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

}  // namespace
}  // namespace qm::net
