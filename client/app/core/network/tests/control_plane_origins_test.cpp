/*
 * Checks the address rules of the control plane without any network traffic: cleaning up a base
 * address, accepting alternates, resolving a request path and deciding whether a failed request
 * may move to another origin. The normaliser comes first, and its result is what the alternate
 * list and the path resolver take as their base. Bad input raises ArgumentError, which a helper
 * turns into text so that accepted and refused rows can share one table. The failover decision is
 * tested apart from these, with ready-made exceptions in place of real failures.
 */
#include "client/app/core/network/control_plane_origins.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/errors.hpp"

namespace qm::client::network {
namespace {

const ControlPlaneOriginSettings kSettings{QStringLiteral("quellmark.example"),
                                           QStringLiteral("https://api-edge.quellmark.example"),
                                           QString()};

// "<url>" on success, else "<argument name>: <reason>".
template <typename F>
std::string outcome(F&& f) {
  // Only ArgumentError becomes text. Any other exception leaves the helper and fails the test, so
  // a wrong exception type cannot pass as an expected refusal.
  try {
    return f();
  } catch (const ArgumentError& e) {
    return (e.name() + QStringLiteral(": ") + e.reason()).toStdString();
  }
}

TEST(ControlPlaneOrigins, BaseAddressNormalisation) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"  HTTPS://API.Quellmark.Example/v1/  ", "https://api.quellmark.example/v1"},
      {"https://quellmark.example", "https://quellmark.example"},
      {"https://quellmark.example:8443//api///v1//", "https://quellmark.example:8443/api/v1"},
      {"http://localhost:18480/v1", "http://localhost:18480/v1"},
      {"http://127.0.0.1/v1", "http://127.0.0.1/v1"},
      {"http://[::1]:9/v1", "http://[::1]:9/v1"},
      {"   ", "baseUrl: must not be blank"},
      {"http://quellmark.example/v1", "baseUrl: must use https"},
      {"ftp://quellmark.example/v1", "baseUrl: must use https"},
      {"https:///v1", "baseUrl: must include a host"},
      {"https://user:pw@quellmark.example/v1", "baseUrl: must not include credentials"},
      {"https://quellmark.example/v1?x=1", "baseUrl: must not include query or fragment"},
      {"https://quellmark.example/v1#top", "baseUrl: must not include query or fragment"},
      {"https://quellmark.example/v1%2Fx",
       "baseUrl: must not include encoded slashes or backslashes"},
      {"https://quellmark.example/v1%5cx",
       "baseUrl: must not include encoded slashes or backslashes"},
      {"https://quellmark.example/v1/./x", "baseUrl: must not contain traversal path segments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        outcome([&] {
          return normalizeControlPlaneBaseUri(QString::fromUtf8(c.text)).toString().toStdString();
        }),
        c.expected)
        << c.text;
  }
}

TEST(ControlPlaneOrigins, AlternateList) {
  struct Case {
    const char* base;
    QStringList alternates;
    const char* expected;  // the kept origins joined by " ", or the error
  };
  // The default alternate appears when the base is the bare service domain on the standard port:
  // an explicit 443 counts as standard, while 8443 or the api host gets none. Entries are
  // normalised before they are compared, so B.quellmark.example/v1/ repeats b.quellmark.example/v1
  // and is kept once, after the default. A bad entry raises an error instead of being dropped, and
  // the base itself is refused as its own alternate. A loopback base accepts a loopback alternate
  // on another port, but not a service host.
  const Case cases[] = {
      {"https://quellmark.example/v1", {}, "https://api-edge.quellmark.example/v1"},
      {"https://quellmark.example:443/v1", {}, "https://api-edge.quellmark.example/v1"},
      {"https://api.quellmark.example/v1", {}, ""},
      {"https://quellmark.example:8443/v1", {}, ""},
      {"https://quellmark.example/v1",
       {QStringLiteral("https://b.quellmark.example/v1"),
        QStringLiteral("https://B.quellmark.example/v1/")},
       "https://api-edge.quellmark.example/v1 https://b.quellmark.example/v1"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("https://other.example/v1")},
       "alternateBaseUrls: must be a trusted control-plane alternate origin"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("https://b.quellmark.example:8443/v1")},
       "alternateBaseUrls: must be a trusted control-plane alternate origin"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("https://a_b.quellmark.example/v1")},
       "alternateBaseUrls: must be a trusted control-plane alternate origin"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("http://b.quellmark.example/v1")},
       "baseUrl: must use https"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("https://b.quellmark.example/v2")},
       "alternateBaseUrls: must use the same API base path"},
      {"https://api.quellmark.example/v1",
       {QStringLiteral("https://api.quellmark.example/v1")},
       "alternateBaseUrls: must be a trusted control-plane alternate origin"},
      {"http://127.0.0.1:1000/v1",
       {QStringLiteral("http://localhost:2000/v1")},
       "http://localhost:2000/v1"},
      {"http://127.0.0.1:1000/v1",
       {QStringLiteral("https://b.quellmark.example/v1")},
       "alternateBaseUrls: must be a trusted control-plane alternate origin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                // The base is normalised inside the lambda, so an error from this step would also
                // show up as text in the row. It also explains the expected name baseUrl for the
                // plain http alternate: that is the name the normaliser reports.
                const QUrl base = normalizeControlPlaneBaseUri(QString::fromUtf8(c.base));
                QStringList kept;
                for (const QUrl& u :
                     normalizeControlPlaneAlternateBaseUris(base, c.alternates, kSettings)) {
                  kept << u.toString();
                }
                // Joining keeps the order, so a row checks the sequence as well as the members. An
                // empty list becomes an empty string.
                return kept.join(QLatin1Char(' ')).toStdString();
              }),
              c.expected)
        << c.base << " " << c.alternates.join(QLatin1Char(',')).toStdString();
  }
}

TEST(ControlPlaneOrigins, RescueListAndTrustedHosts) {
  EXPECT_TRUE(parseAlternateBaseUrls(QStringLiteral("  ")).isEmpty());
  // Pieces are trimmed, the blank one is dropped and the second a is a duplicate, which leaves a
  // and b in order of first appearance.
  EXPECT_EQ(parseAlternateBaseUrls(QStringLiteral(" a , ,b,a ")),
            (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  EXPECT_TRUE(RescueBootstrapLadder::parseAlternateBaseUrls().isEmpty());
  EXPECT_TRUE(
      isTrustedQuellmarkHost(QStringLiteral(" A.B.Quellmark.Example "), kSettings.serviceDomain));
  // This name ends with the domain's letters but has no dot before them, so a plain suffix test
  // would wrongly accept it.
  EXPECT_FALSE(
      isTrustedQuellmarkHost(QStringLiteral("evilquellmark.example"), kSettings.serviceDomain));
  // A leading dot means an empty label in front of the domain, which does not count as a
  // subdomain.
  EXPECT_FALSE(
      isTrustedQuellmarkHost(QStringLiteral(".quellmark.example"), kSettings.serviceDomain));
  // An underscore makes the label invalid; the alternate list above refuses the same host.
  EXPECT_FALSE(
      isTrustedQuellmarkHost(QStringLiteral("a_b.quellmark.example"), kSettings.serviceDomain));
}

TEST(ControlPlaneOrigins, RequestAddresses) {
  const QUrl base =
      normalizeControlPlaneBaseUri(QStringLiteral("https://api.quellmark.example/v1"));
  // The path of this base is a lone slash. Joining must not double it, so /client/me has to follow
  // the host directly.
  const QUrl root = normalizeControlPlaneBaseUri(QStringLiteral("https://api.quellmark.example/"));
  struct Case {
    QUrl base;
    const char* path;
    const char* expected;
  };
  // A path may start with or without a slash and gives the same address. A full address is refused
  // as a path, since it would otherwise replace the host of the base. Traversal segments have
  // their own message, whether they stand in the middle or at the start.
  const Case cases[] = {
      {base, "/client/me", "https://api.quellmark.example/v1/client/me"},
      {base, "client/me", "https://api.quellmark.example/v1/client/me"},
      {root, "/client/me", "https://api.quellmark.example/client/me"},
      {base, "/client/me?x=1",
       "path: must be a relative control-plane path without query, fragment, or encoded slashes"},
      {base, "/client/%2F",
       "path: must be a relative control-plane path without query, fragment, or encoded slashes"},
      {base, "https://x.example/a",
       "path: must be a relative control-plane path without query, fragment, or encoded slashes"},
      {base, "/a\\b",
       "path: must be a relative control-plane path without query, fragment, or encoded slashes"},
      {base, "/client/../me", "path: must not include traversal segments"},
      {base, "./me", "path: must not include traversal segments"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        outcome([&] {
          return resolveControlPlaneUri(c.base, QString::fromUtf8(c.path)).toString().toStdString();
        }),
        c.expected)
        << c.path;
  }
  EXPECT_EQ(joinBasePath(QStringLiteral("/"), QStringLiteral("me")), QStringLiteral("/me"));
  EXPECT_EQ(joinBasePath(QStringLiteral("/v1/"), QStringLiteral("/me")), QStringLiteral("/v1/me"));
}

// The body is left empty, so the decision can rest on the status alone.
std::exception_ptr refused(int status) {
  return std::make_exception_ptr(ControlPlaneException(status, QString()));
}

std::exception_ptr socketError(bool preSend) {
  SocketException e(QStringLiteral("refused"));
  // The mark has to be set before make_exception_ptr, which copies the exception; marking e
  // afterwards would not reach the copy.
  if (preSend) e.markPreSendFailure();
  return std::make_exception_ptr(e);
}

TEST(ControlPlaneOrigins, FailoverDecision) {
  using Json = nlohmann::ordered_json;
  // The rows keep pointers to these bodies, so they must be named objects that live until the loop
  // is done.
  const Json keyBody = Json{{"idempotency_key", "k-1"}};
  const Json blankKeyBody = Json{{"idempotency_key", "  "}};
  // The value is a usable key, but the camel-case field name is not recognised, so this body
  // counts as having no key.
  const Json otherKeyBody = Json{{"idempotencyKey", "k-1"}};
  // A key in this header is enough without a body, as the "POST key header" row shows.
  const HeaderPairs keyHeader{{QStringLiteral("X-Idempotency-Key"), QStringLiteral("k")}};
  struct Case {
    const char* name;
    bool hasAlternates;
    const Json* body;
    std::exception_ptr error;
    std::optional<HeaderPairs> headers;
    const char* method;
    const char* path;
    bool expected;
  };
  // A GET moves on 502, 503, a socket error or a time-out, but not on 500, 404, an oversized reply
  // or bad JSON, where the origin did answer. A write needs more: PUT moves for /client/settings
  // and not for the other path, and the POST rows need a key that is not blank. Refresh is the
  // exception, as it moves without a key when the failure is marked as coming before the send, and
  // stays put after a time-out.
  const Case cases[] = {
      {"no alternates", false, nullptr, refused(503), {}, "GET", "/client/me", false},
      {"GET 503", true, nullptr, refused(503), {}, "GET", "/client/me", true},
      {"GET 502", true, nullptr, refused(502), {}, "GET", "/client/me", true},
      {"GET 500", true, nullptr, refused(500), {}, "GET", "/client/me", false},
      {"GET 404", true, nullptr, refused(404), {}, "GET", "/client/me", false},
      {"GET too large",
       true,
       nullptr,
       std::make_exception_ptr(ControlPlaneResponseTooLargeException()),
       {},
       "GET",
       "/client/me",
       false},
      {"GET format",
       true,
       nullptr,
       std::make_exception_ptr(FormatException(QStringLiteral("x"))),
       {},
       "GET",
       "/client/me",
       false},
      {"GET socket", true, nullptr, socketError(false), {}, "GET", "/client/me", true},
      {"GET time-out",
       true,
       nullptr,
       std::make_exception_ptr(TimeoutException(QStringLiteral("t"))),
       {},
       "GET",
       "/client/me",
       true},
      {"DELETE",
       true,
       nullptr,
       refused(503),
       {},
       "DELETE",
       "/client/diagnostics/support-bundles/a",
       false},
      {"PUT settings", true, nullptr, refused(503), {}, "PUT", "/client/settings", true},
      {"PUT elsewhere", true, nullptr, refused(503), {}, "PUT", "/client/other", false},
      {"POST session", true, &keyBody, refused(503), {}, "POST", "/v1/client/vpn/session", true},
      {"POST keyed", true, &keyBody, refused(503), {}, "POST", "/client/devices/release", true},
      {"POST blank key",
       true,
       &blankKeyBody,
       refused(503),
       {},
       "POST",
       "/client/devices/release",
       false},
      {"POST camel key",
       true,
       &otherKeyBody,
       refused(503),
       {},
       "POST",
       "/client/subscription/device-addon",
       false},
      {"POST key header", true, nullptr, refused(503), keyHeader, "POST", "/client/x", true},
      {"refresh after send",
       true,
       nullptr,
       std::make_exception_ptr(TimeoutException(QStringLiteral("t"))),
       {},
       "POST",
       "/client/auth/refresh",
       false},
      {"refresh before send",
       true,
       nullptr,
       socketError(true),
       {},
       "POST",
       "/client/auth/refresh",
       true},
      {"mobile auth 503", true, nullptr, refused(503), {}, "POST", "/mobile-auth/exchange", false},
  };
  // The name is printed on failure because many rows share the same method, path and status.
  for (const Case& c : cases) {
    EXPECT_EQ(
        canFailOverToAlternateOrigin(c.hasAlternates, c.body, c.error, c.headers,
                                     QString::fromLatin1(c.method), QString::fromLatin1(c.path)),
        c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace qm::client::network
