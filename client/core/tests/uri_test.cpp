/*
 * Checks URI parsing by writing the result back as text, by reading its components one by one, and
 * by decoding percent escapes separately. Together the cases fix what is normalised, what is kept
 * as written and what is refused.
 */
#include "client/core/uri.hpp"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

// Scheme and host become lower case, dot segments are resolved and an empty port or 443 for https
// is dropped, while 853 for tls stays. Escapes of unreserved characters are decoded and others get
// upper-case digits: "%7e" becomes "~", "%2f" becomes "%2F". An empty query or fragment keeps its
// "?" or "#", since it differs from an absent one.
TEST(UriTest, ParsesAndWritesBackInNormalForm) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"HTTPS://Downloads.Example.COM/routing/a/1.json",
       "https://downloads.example.com/routing/a/1.json"},
      {"https://h.example:443/p", "https://h.example/p"},
      {"https://h.example:8443/p", "https://h.example:8443/p"},
      {"https://h.example:/p", "https://h.example/p"},
      {"https://h.example", "https://h.example"},
      {"https://h.example/a/./b/../c", "https://h.example/a/c"},
      {"https://h.example/%7euser/%2f%41", "https://h.example/~user/%2FA"},
      {"https://h.example/a b", "https://h.example/a%20b"},
      {"https://h.example/p?", "https://h.example/p?"},
      {"https://h.example/p?a=1#", "https://h.example/p?a=1#"},
      {"https://[FD00::1]:8080/", "https://[fd00::1]:8080/"},
      {"https://u:p@h.example/", "https://u:p@h.example/"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https://b%C3%BCcher.de/"},
      {"https://h.example/100%", "https://h.example/100%25"},
      {"tls://dns.example:853", "tls://dns.example:853"},
      {"https://h.example:80a/", nullptr},
      {"https://[::1/", nullptr},
      {"https://[not-ip]/", nullptr},
      {"https://h[1].example/", nullptr},
      {"1https://h.example/", nullptr},
  };
  for (const auto& c : cases) {
    const auto uri = Uri::parse(QString::fromUtf8(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(uri.has_value()) << c.in;
    } else {
      ASSERT_TRUE(uri.has_value()) << c.in;
      EXPECT_EQ(uri->toString().toStdString(), c.out) << c.in;
    }
  }
}

TEST(UriTest, KeepsComponentsApart) {
  const auto u = Uri::parse(u"https://user@[::1]:8443/dns-query?x#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, QStringLiteral("https"));
  EXPECT_EQ(u->userInfo, QStringLiteral("user"));
  // The host is held without its brackets; origin() below writes them again and leaves out the
  // user info.
  EXPECT_EQ(u->host, QStringLiteral("::1"));
  EXPECT_TRUE(u->hostIsIpv6);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, QStringLiteral("/dns-query"));
  EXPECT_EQ(u->query, QStringLiteral("x"));
  EXPECT_EQ(u->fragment, QStringLiteral("f"));
  EXPECT_EQ(u->origin(), QStringLiteral("https://[::1]:8443"));

  const auto bare = Uri::parse(u"tls://dns.example");
  ASSERT_TRUE(bare);
  // Absent parts are empty optionals, and no default port is filled in for the scheme.
  EXPECT_FALSE(bare->userInfo || bare->port || bare->query || bare->fragment);
  EXPECT_TRUE(bare->path.isEmpty());
}

TEST(UriTest, PercentDecodeReadsUtf8) {
  EXPECT_EQ(percentDecode(u"b%C3%BCcher"), QString::fromUtf8("b\xC3\xBC"
                                                             "cher"));
  // A "%" without two hex digits after it is kept as it is; a byte that is not valid UTF-8, as
  // below, becomes U+FFFD.
  EXPECT_EQ(percentDecode(u"100%"), QStringLiteral("100%"));
  EXPECT_EQ(percentDecode(u"%FF"), QString(QChar(0xFFFD)));
}

}  // namespace
}  // namespace qm::client
