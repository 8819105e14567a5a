/*
 * Drives HttpControlPlaneClient one endpoint at a time against a scripted local backend, checking
 * both what goes out and what comes back. The usual order is to enqueue a reply, start the
 * coroutine call inside a Running, collect its value or its failure text, and then look at the
 * recorded requests. Calls that must be refused locally have no reply enqueued, and their tests
 * end by showing that the request count did not move. The fixture's backend, clock and logs are
 * shared by the calls within a test, so loops either clear them or count requests across cases.
 * Retry waits pass only when a test advances the clock.
 */
#include <QByteArray>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/tests/control_plane_test_support.hpp"

namespace qm::client::network::testing {
namespace {

using namespace std::chrono_literals;

// The tests that expect success look for sess-1 in the returned bundle, so a change to session_id
// here has to be made in those checks too.
const char* kBundleReply = R"({"bundle":{"schema":"quellmark.runtime.v1","session_id":"sess-1",
    "issued_at":"2025-01-01T00:00:00Z","expires_at":"2025-01-02T00:00:00Z","protocol":"amneziawg",
    "client_platform":"windows","server":{"server_id":"de-1","host":"de1.example.net","port":443}}})";

// Builds a token in three dot-separated parts, of which only the middle one carries data; the
// outer parts are the fixed letters h and s. The payload uses the URL-safe base64 alphabet without
// padding, so it can contain no dot, plus, slash or equals sign and the token still splits into
// exactly three parts.
QString signedToken(const char* payload) {
  return QStringLiteral("h.%1.s").arg(QString::fromLatin1(QByteArray(payload).toBase64(
      QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)));
}

// A complete Windows request that tests copy and then alter in one or two fields. Its token is a
// plain word with no payload, so it states no scopes, and the client still sends such a request.
// Only a token whose payload can be read is held to its scp list, as the scope test shows.
RuntimeBundleRequest bundleRequest() {
  RuntimeBundleRequest r;
  r.accessToken = QStringLiteral("access");
  r.serverId = QStringLiteral("de-1");
  r.protocol = QStringLiteral("amneziawg");
  r.routingMode = QStringLiteral("smart_tunnel");
  r.clientPlatform = QStringLiteral("windows");
  r.clientPublicKey = QStringLiteral("pub");
  r.killSwitchRequested = true;
  return r;
}

class EndpointTest : public ControlPlaneFixture {
 protected:
  // The provider is a coroutine that runs after this method has returned, so the set is captured
  // by value; a reference to the parameter would dangle by then. The closure travels inside the
  // config that is moved into the new client.
  std::unique_ptr<HttpControlPlaneClient> clientWithCapabilities(QSet<QString> capabilities) {
    HttpControlPlaneClientConfig c = config();
    c.runtimeCapabilities = [capabilities]() -> QCoro::Task<QSet<QString>> {
      co_return capabilities;
    };
    return std::make_unique<HttpControlPlaneClient>(std::move(c));
  }
};

TEST_F(EndpointTest, RuntimeBundleRequestCarriesItsHeadersBodyAndFeatures) {
  // The comparison below is between ordered lists, so this is the exact sequence sent for Windows
  // and not just a set of names. Without the extra capability nine features are expected; with it
  // there are ten, the new one last.
  const QStringList windows{"quellmark.xray-fragment.v1",
                            "quellmark.xray-transport.go.v1",
                            "quellmark.xray-transport.go.v2",
                            "reality",
                            "tcp-vision",
                            "tls-fragment",
                            "xhttp",
                            "grpc",
                            "quellmark.windows-native-tun.v1"};
  for (bool smartCore : {false, true}) {
    // Both passes use the same backend, so the record is emptied to make index 0 below mean this
    // pass's request. The request object is also rebuilt in each pass because it is moved into the
    // call.
    primary.clearRequests();
    QSet<QString> caps;
    if (smartCore) caps.insert(QStringLiteral("awg_smart_core_v1"));
    auto client = clientWithCapabilities(caps);
    primary.enqueue("POST", path("/client/vpn/session"), DevBackendReply::json(200, kBundleReply));
    RuntimeBundleRequest r = bundleRequest();
    Running<ClientRuntimeBundleResponse> call(client->fetchRuntimeBundle(std::move(r)));
    EXPECT_TRUE(call.get().bundleJson().contains(QStringLiteral("\"session_id\":\"sess-1\"")));
    ASSERT_EQ(primary.requests().size(), 1);
    const HttpRequest& sent = primary.requests()[0];
    EXPECT_EQ(sent.header("authorization"), "Bearer access");
    EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");
    const Json body = Json::parse(sent.body.toStdString());
    // Keys are gathered in the order the parsed object yields them, and the expected order is not
    // alphabetical, so this passes only while Json keeps members in the order they were written.
    // The list also shows that an unset rescue transport is left out of the body altogether and
    // not sent as null.
    std::vector<std::string> keys;
    for (const auto& [k, _] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"server_id", "protocol", "routing_mode",
                                              "client_public_key", "allow_lan",
                                              "kill_switch_requested", "client_platform",
                                              "client_version", "transport_features"}));
    QStringList features;
    for (const auto& f : body["transport_features"])
      features << QString::fromStdString(f.get<std::string>());
    QStringList expected = windows;
    if (smartCore) expected << QStringLiteral("awg_smart_core_v1");
    EXPECT_EQ(features, expected);
    EXPECT_EQ(body["client_version"], "1.2.3");
  }
  // The feature list depends on the platform: macOS shares the fragment feature with Windows but
  // gets its own engine entry and none of the Windows transports.
  EXPECT_EQ(runtimeTransportFeatures(QStringLiteral("macos"), {}),
            (QStringList{"quellmark.xray-fragment.v1", "quellmark.apple-dual-engine.v1"}));
}

// All three replies have status 200 but the wrong shape: a bundle that is a number, an array at
// the top level, and an object without a bundle. The client asks again after 250 ms and then after
// 500 ms, and gives up when the third reply is no better.
TEST_F(EndpointTest, RuntimeBundleRepeatsMalformedRepliesTwiceThenFails) {
  auto client = makeClient();
  primary.enqueue("POST", path("/client/vpn/session"),
                  DevBackendReply::json(200, R"({"bundle":1})"));
  primary.enqueue("POST", path("/client/vpn/session"), DevBackendReply::json(200, "[]"));
  primary.enqueue("POST", path("/client/vpn/session"), DevBackendReply::json(200, R"({"x":1})"));
  Running<ClientRuntimeBundleResponse> call(client->fetchRuntimeBundle(bundleRequest()));
  // Each round logs its request; the reader's refusal then waits on the clock.
  ASSERT_TRUE(waitForLogs(1));
  // Stopping 1 ms short and finding still one request proves that the wait is longer than 249 ms;
  // the next single millisecond releases the second round. Advancing 250 ms at once would also
  // pass with a shorter wait.
  clock.advance(249ms);
  drain();
  EXPECT_EQ(primary.requests().size(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(waitForLogs(2));
  // The second wait is counted from the second refusal, when the clock stands at 250 ms. With 499
  // ms more there are still two requests, and the third goes out at 750 ms in total.
  clock.advance(499ms);
  drain();
  EXPECT_EQ(primary.requests().size(), 2);
  clock.advance(1ms);
  std::optional<ControlPlaneException> refusal;
  EXPECT_TRUE(call.finish());
  try {
    call.get();
  } catch (const ControlPlaneException& e) {
    refusal = e;
  }
  ASSERT_TRUE(refusal);
  // The backend only ever answered 200, so the 502 and its code are made by the client to report a
  // reply it could not read. Callers therefore see a malformed body as the same exception type as
  // a refusal by status.
  EXPECT_EQ(refusal->statusCode(), 502);
  EXPECT_EQ(refusal->apiErrorCode(), QStringLiteral("MALFORMED_RESPONSE"));
  EXPECT_EQ(primary.requests().size(), 3);
  // The last reader's message, whatever it is, is what the refusal carries.
  ASSERT_TRUE(refusal->apiMessage());
  EXPECT_FALSE(refusal->apiMessage()->isEmpty());
  EXPECT_EQ(refusal->jsonBody()->begin().key(), "code");
}

// The third round is a full attempt and not only a last check: two unreadable replies leave no
// trace in the result if the third is good. The clock must be moved only after the matching log
// line has appeared, since before that the wait may not have begun.
TEST_F(EndpointTest, RuntimeBundleAcceptedOnTheThirdRound) {
  auto client = makeClient();
  primary.enqueue("POST", path("/client/vpn/session"),
                  DevBackendReply::json(200, R"({"bundle":1})"));
  primary.enqueue("POST", path("/client/vpn/session"),
                  DevBackendReply::json(200, R"({"bundle":2})"));
  primary.enqueue("POST", path("/client/vpn/session"), DevBackendReply::json(200, kBundleReply));
  Running<ClientRuntimeBundleResponse> call(client->fetchRuntimeBundle(bundleRequest()));
  ASSERT_TRUE(waitForLogs(1));
  clock.advance(250ms);
  ASSERT_TRUE(waitForLogs(2));
  clock.advance(500ms);
  EXPECT_TRUE(call.get().bundleJson().contains(QStringLiteral("sess-1")));
  EXPECT_EQ(primary.requests().size(), 3);
}

TEST_F(EndpointTest, ScopeAndRescueChecksComeBeforeAnyRequest) {
  auto client = makeClient();
  struct Case {
    const char* name;
    RuntimeBundleRequest request;
    std::string expected;
  };
  // Each request breaks one rule. The first has a scope list without vpn:session. The second names
  // the right scope, but as plain text where a list is needed, and that counts as not having it.
  // The third asks for a rescue transport on a platform that does not support one.
  RuntimeBundleRequest noScope = bundleRequest();
  noScope.accessToken = signedToken(R"({"scp":["vpn:catalog"]})");
  RuntimeBundleRequest scopeText = bundleRequest();
  scopeText.accessToken = signedToken(R"({"scp":"vpn:session"})");
  RuntimeBundleRequest macRescue = bundleRequest();
  macRescue.clientPlatform = QStringLiteral("macos");
  macRescue.transportRescue = QStringLiteral("tcp");
  const Case cases[] = {
      {"scope missing", noScope, "ControlPlaneException: ControlPlaneException(403)"},
      {"scope not a list", scopeText, "ControlPlaneException: ControlPlaneException(403)"},
      {"rescue on macos", macRescue, "UnsupportedError: transport_rescue_platform_unsupported"},
  };
  for (const Case& c : cases) {
    Running<ClientRuntimeBundleResponse> call(client->fetchRuntimeBundle(c.request));
    EXPECT_EQ(failureOf(call), c.expected) << c.name;
  }
  // The catalogue needs its own scope, vpn:catalog, so a token good enough for a session is
  // refused here. Together with the first case this shows that neither scope stands in for the
  // other.
  Running<ClientCatalogResponse> catalog(
      client->fetchVpnCatalog(signedToken(R"({"scp":["vpn:session"]})"), std::nullopt));
  EXPECT_EQ(failureOf(catalog), "ControlPlaneException: ControlPlaneException(403)");
  // Pending work is run first so that a request sent late would still be counted. The empty record
  // then covers all four calls above, which means their 403 statuses came from the client and not
  // from the backend.
  drain();
  EXPECT_TRUE(primary.requests().isEmpty());

  // Windows may ask for a rescue transport; the member leads the body.
  primary.enqueue("POST", path("/client/vpn/session"), DevBackendReply::json(200, kBundleReply));
  RuntimeBundleRequest rescue = bundleRequest();
  rescue.transportRescue = QStringLiteral("tcp");
  rescue.accessToken = signedToken(R"({"scp":["vpn:session"]})");
  Running<ClientRuntimeBundleResponse> ok(client->fetchRuntimeBundle(std::move(rescue)));
  ok.get();
  EXPECT_EQ(Json::parse(primary.requests()[0].body.toStdString()).begin().key(),
            "transport_rescue");
}

TEST_F(EndpointTest, CatalogueEntityTags) {
  auto client = makeClient();
  const QByteArray tag513(513, 'e');
  struct Case {
    const char* name;
    int status;
    QByteArray etag;
    std::optional<QString> expected;
  };
  // The spaces around the first tag are gone from the result, but its quotes stay because they
  // belong to the tag. The 513-byte tag is dropped without failing the call, so the caller gets a
  // catalogue with no tag to send next time.
  const Case cases[] = {
      {"304 with tag", 304, " \"v2\" ", QStringLiteral("\"v2\"")},
      {"304 tag too long", 304, tag513, std::nullopt},
      {"200 with tag", 200, "v3", QStringLiteral("v3")},
  };
  for (const Case& c : cases) {
    primary.clearRequests();
    auto reply = c.status == 304 ? DevBackendReply::empty(304)
                                 : DevBackendReply::json(200, R"({"servers":[]})");
    reply.headers.append(qMakePair(QByteArray("ETag"), c.etag));
    primary.enqueue("GET", path("/client/vpn/catalog"), reply);
    Running<ClientCatalogResponse> call(
        client->fetchVpnCatalog(QStringLiteral("t"), QStringLiteral("\"v1\"")));
    const auto catalog = call.get();
    // A 304 comes back as an ordinary result with an empty server list, not as an exception. A
    // caller has to look at the status before reading the empty list as a catalogue with no
    // servers.
    EXPECT_EQ(catalog.statusCode(), c.status) << c.name;
    EXPECT_EQ(catalog.etag(), c.expected) << c.name;
    EXPECT_TRUE(catalog.servers().isEmpty()) << c.name;
    ASSERT_EQ(primary.requests().size(), 1);
    EXPECT_EQ(primary.requests()[0].header("if-none-match"), "\"v1\"");
    EXPECT_EQ(primary.requests()[0].header("X-Quellmark-Catalog-Country-Only"), "1");
  }
}

TEST_F(EndpointTest, UpdateManifestMustMatchTheRequest) {
  auto client = makeClient();
  // The raw pieces end and resume inside the JSON quotes, so the two arguments land as string
  // values: macos and stable give "platform":"macos","channel":"stable". Everything else is fixed,
  // which leaves these two fields as the only possible cause of a different outcome.
  const auto manifest = [](const char* platform, const char* channel) {
    return QByteArray(R"({"schema":"quellmark.client-update.v1","platform":")") + platform +
           R"(","channel":")" + channel +
           R"(","latestVersion":"1.0.0","minSupportedVersion":"1.0.0","blockedVersions":[],"rollout":{"percent":50}})";
  };
  struct Case {
    const char* name;
    QByteArray body;
    std::string expected;
  };
  const Case cases[] = {
      {"upper-case platform", manifest("Windows", "stable"), "<none>"},
      {"other channel", manifest("windows", "beta"),
       "FormatException: manifest channel does not match request"},
      {"other platform", manifest("macos", "stable"),
       "FormatException: manifest platform does not match request"},
  };
  // The request is for windows and stable each time, so the path never changes and only the body
  // does. "Windows" is accepted for "windows", which shows that the platform is compared without
  // regard to case.
  for (const Case& c : cases) {
    primary.enqueue("GET", path("/client/updates/windows/stable"),
                    DevBackendReply::json(200, c.body));
    Running<ClientUpdateManifestResponse> call(
        client->fetchClientUpdateManifest(QStringLiteral("stable"), QStringLiteral("windows")));
    const std::string failure = failureOf(call);
    // A manifest the record reader itself refuses would show here too; the
    // cases differ only in platform and channel.
    EXPECT_EQ(failure, c.expected) << c.name;
  }
}

TEST_F(EndpointTest, NativeConfigPayloadMediaType) {
  auto client = makeClient();
  struct Case {
    const char* name;
    int status;
    const char* contentType;
    const char* body;
    std::string expected;
  };
  // A payload must pass on both media type and content. The same vless text is accepted as
  // text/plain, with or without a charset, and refused as an octet stream, while plain text in no
  // known form is refused as well. The 404 is reported by its status, before either of those
  // checks matters.
  const Case cases[] = {
      {"text with charset", 200, "text/plain; charset=utf-8", "vless://abc", "<none>"},
      {"wireguard text", 200, "text/plain", "[Interface]\nPrivateKey = x", "<none>"},
      {"octet stream", 200, "application/octet-stream", "vless://abc",
       "FormatException: native config payload is invalid"},
      {"other text", 200, "text/plain", "hello",
       "FormatException: native config payload is invalid"},
      {"not found", 404, "text/plain", "gone", "ControlPlaneException: ControlPlaneException(404)"},
  };
  for (const Case& c : cases) {
    DevBackendReply reply;
    reply.status = c.status;
    reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(c.contentType)));
    reply.body = c.body;
    // The id "cfg 1" fills one path segment, so its space has to arrive as %20.
    primary.enqueue("GET", path("/client/native-configs/cfg%201/payload"), reply);
    Running<QString> call(
        client->downloadNativeConfig(QStringLiteral("t"), QStringLiteral("cfg 1")));
    EXPECT_EQ(failureOf(call), c.expected) << c.name;
    EXPECT_EQ(primary.requests().back().header("accept"), "text/plain");
  }
  // A slash would split the id into two path segments, so it is refused as a bad argument and no
  // reply is enqueued for it. The rfind with position 0 is a prefix test; the wording after the
  // prefix is left open.
  Running<QString> slash(client->downloadNativeConfig(QStringLiteral("t"), QStringLiteral("a/b")));
  EXPECT_EQ(failureOf(slash).rfind("ArgumentError: ", 0), 0u);
}

TEST_F(EndpointTest, AddonPackagesNeedTheirList) {
  auto client = makeClient();
  // An empty list is a valid answer meaning no packages. A missing member and one of the wrong
  // type give the same message, so neither can be mistaken for that empty list.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"packages":[]})", "<none>"},
      {R"({})", "FormatException: packages is required"},
      {R"({"packages":{}})", "FormatException: packages is required"},
  };
  for (const auto& [body, expected] : cases) {
    primary.enqueue("GET", path("/client/subscription/device-addon/packages"),
                    DevBackendReply::json(200, body));
    Running<QList<subscription::DeviceAddonPackage>> call(
        client->fetchDeviceAddonPackages(QStringLiteral("t")));
    EXPECT_EQ(failureOf(call), expected) << body;
  }
}

TEST_F(EndpointTest, SupportPacketsSizeAndIds) {
  auto client = makeClient();
  const char* receipt =
      R"({"format":"quellmark.client-diagnostics-upload-receipt.v1","status":"accepted",
      "attachment_id":"att_1","ticket_id":"T-1",
      "checksum_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "expires_at":"2026-02-01T00:00:00Z","retention_days":30,"delete_supported":true})";
  primary.enqueue("POST", path("/client/diagnostics/support-bundles"),
                  DevBackendReply::json(201, receipt));
  // This is exactly 10 × 1024 × 1024 bytes, the largest archive shown to be accepted; one byte
  // more is refused below.
  const QByteArray archive(10'485'760, 'z');
  Running<ClientDiagnosticsUploadReceipt> upload(client->uploadClientDiagnosticsBundle(
      QStringLiteral("t"), archive, QStringLiteral("quellmark-diagnostics.zip")));
  EXPECT_EQ(upload.get().attachmentId, QStringLiteral("att_1"));
  ASSERT_EQ(primary.requests().size(), 1);
  const HttpRequest& sent = primary.requests()[0];
  const QByteArray type = sent.header("content-type");
  ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=----quellmark-"));
  // The boundary is whatever follows the first equals sign, and it starts with four dashes of its
  // own. In the body each delimiter adds two more, so the lines there begin with six dashes before
  // quellmark.
  const QByteArray boundary = type.mid(type.indexOf('=') + 1);
  EXPECT_TRUE(sent.body.startsWith(
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"quellmark-diagnostics.zip\"\r\nContent-Type: application/zip\r\n\r\nzzz"));
  // The line break before the closing delimiter belongs to the delimiter and not to the archive,
  // so the last z is the last byte of the file. The two extra dashes at the end mark that no
  // further part follows.
  EXPECT_TRUE(sent.body.endsWith("zz\r\n--" + boundary + "--\r\n"));

  for (qsizetype size : {qsizetype{0}, qsizetype{10'485'761}}) {
    Running<ClientDiagnosticsUploadReceipt> refused(client->uploadClientDiagnosticsBundle(
        QStringLiteral("t"), QByteArray(size, 'z'), QStringLiteral("f.zip")));
    EXPECT_EQ(failureOf(refused), "FormatException: Client diagnostics archive is invalid") << size;
  }
  // The ids are one of 129 characters, one with a slash that would change the path, and a null
  // string. Each is refused before sending, so the count below still shows only the one successful
  // upload.
  for (const QString& id : {QString(129, QLatin1Char('a')), QStringLiteral("a/b"), QString()}) {
    Running<ClientDiagnosticsDeleteReceipt> refused(
        client->deleteClientDiagnosticsBundle(QStringLiteral("t"), id));
    EXPECT_EQ(failureOf(refused), "FormatException: Client diagnostics attachment_id is invalid");
  }
  drain();
  EXPECT_EQ(primary.requests().size(), 1);

  // The receipt is in the right format and says deleted, but names att_3 where att_2 was asked
  // for. A 200 alone is not taken as proof; the id in the receipt must match the request.
  primary.enqueue(
      "DELETE", path("/client/diagnostics/support-bundles/att_2"),
      DevBackendReply::json(200, R"({"format":"quellmark.client-diagnostics-delete-receipt.v1",
                      "status":"deleted","attachment_id":"att_3"})"));
  Running<ClientDiagnosticsDeleteReceipt> mismatch(
      client->deleteClientDiagnosticsBundle(QStringLiteral("t"), QStringLiteral("att_2")));
  EXPECT_EQ(failureOf(mismatch),
            "FormatException: Client diagnostics delete receipt does not match request");
}

TEST_F(EndpointTest, ObservabilityAcknowledgement) {
  auto client = makeClient();
  ClientObservabilityEvent event;
  // The id is 32 lowercase hex digits, which is 128 bits. The client checks this form itself, as
  // the last call in this test shows.
  event.eventId = QStringLiteral("0123456789abcdef0123456789abcdef");
  event.occurredAt = UtcMicros{std::chrono::microseconds{1'700'000'000'123'456}};
  struct Case {
    const char* name;
    const char* ack;
    std::string expected;
  };
  // An acknowledgement needs the accepted status and a duplicate member. A true value there is
  // still a success, so sending an event again after a lost reply does no harm to the caller,
  // while leaving the member out is an error.
  const Case cases[] = {
      {"duplicate",
       R"({"format":"quellmark.client-observability-event-ack.v1","status":"accepted","duplicate":true})",
       "<none>"},
      {"no duplicate",
       R"({"format":"quellmark.client-observability-event-ack.v1","status":"accepted"})",
       "FormatException: Client observability event acknowledgement is invalid"},
      {"other status",
       R"({"format":"quellmark.client-observability-event-ack.v1","status":"queued","duplicate":false})",
       "FormatException: Client observability event acknowledgement is invalid"},
  };
  for (const Case& c : cases) {
    primary.enqueue("POST", path("/client/diagnostics/events"), DevBackendReply::json(202, c.ack));
    Running<void> call(client->sendClientObservabilityEvent(QStringLiteral("t"), event));
    EXPECT_EQ(failureOf(call), c.expected) << c.name;
  }
  EXPECT_EQ(Json::parse(primary.requests()[0].body.toStdString()), event.toJson());

  ClientObservabilityEvent bad = event;
  bad.eventId = QStringLiteral("NOT-HEX");
  Running<void> refused(client->sendClientObservabilityEvent(QStringLiteral("t"), bad));
  EXPECT_EQ(failureOf(refused),
            "FormatException: Client observability event id must be 128-bit lowercase hex");
  drain();
  // Three cases reached the backend, and the event with the malformed id added nothing to them.
  EXPECT_EQ(primary.requests().size(), 3);
}

// Every call leaves one line in the log, answered or refused: its method and
// path, the status (and the refusal's code), the attempt and the time; never
// the credentials or what was sent.
TEST_F(EndpointTest, SignOutSupportUploadPlanChangeAndAddOnPurchaseAreLogged) {
  auto client = makeClient();
  const QString token = QStringLiteral("secret-access-token");
  const char* receipt =
      R"({"format":"quellmark.client-diagnostics-upload-receipt.v1","status":"accepted",
      "attachment_id":"att_1","ticket_id":"T-1",
      "checksum_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "expires_at":"2026-02-01T00:00:00Z","retention_days":30,"delete_supported":true})";
  const QByteArray refusal = R"({"code":"PLAN_CHANGE_QUOTE_EXPIRED"})";
  struct Case {
    const char* method;
    const char* path;
    DevBackendReply reply;
    // Captures nothing: what it needs comes as parameters.
    QCoro::Task<void> (*call)(HttpControlPlaneClient*, QString);
    // Holds only the part of the line that is the same on every run; the loop adds the common
    // prefix in front and the elapsed time after it.
    QString expected;
  };
  const Case cases[] = {
      {"POST", "/client/auth/logout", DevBackendReply::empty(204),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         co_await c->revoke(token, false);
       },
       QStringLiteral("POST /client/auth/logout ok status=204 attempt=1")},
      {"POST", "/client/auth/logout", DevBackendReply::json(401, R"({"code":"UNAUTHORIZED"})"),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         co_await c->revoke(token, true);
       },
       QStringLiteral("POST /client/auth/logout failed status=401 code=UNAUTHORIZED attempt=1")},
      {"POST", "/client/diagnostics/support-bundles", DevBackendReply::json(201, receipt),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         co_await c->uploadClientDiagnosticsBundle(token, QByteArray("zip"),
                                                   QStringLiteral("packet.zip"));
       },
       QStringLiteral("POST /client/diagnostics/support-bundles ok status=201 attempt=1")},
      {"POST", "/client/diagnostics/support-bundles",
       DevBackendReply::json(413, R"({"code":"PAYLOAD_TOO_LARGE"})"),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         co_await c->uploadClientDiagnosticsBundle(token, QByteArray("zip"),
                                                   QStringLiteral("packet.zip"));
       },
       QStringLiteral("POST /client/diagnostics/support-bundles failed status=413 "
                      "code=PAYLOAD_TOO_LARGE attempt=1")},
      {"GET", "/client/subscription/plan-change/quote", DevBackendReply::json(409, refusal),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         const std::optional<QString> noRetainedSlot;
         co_await c->fetchPlanChangeOptions(token, QStringLiteral("RUB"), noRetainedSlot);
       },
       QStringLiteral("GET /client/subscription/plan-change/quote failed status=409 "
                      "code=PLAN_CHANGE_QUOTE_EXPIRED attempt=1")},
      {"POST", "/client/subscription/plan-change/execute", DevBackendReply::json(409, refusal),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         auto quote = std::make_shared<plans::ClientPlanChangeQuote>();
         quote->targetPlanId = QStringLiteral("family-30");
         quote->currencyCode = QStringLiteral("RUB");
         quote->quoteSignature = QStringLiteral("signature");
         plans::ClientPlanChangeAction action;
         action.quote = quote;
         action.idempotencyKey = QStringLiteral("idem-key-0001");
         co_await c->executePlanChange(token, action);
       },
       QStringLiteral("POST /client/subscription/plan-change/execute failed status=409 "
                      "code=PLAN_CHANGE_QUOTE_EXPIRED attempt=1")},
      {"POST", "/client/subscription/device-addon",
       DevBackendReply::json(402, R"({"code":"INSUFFICIENT_FUNDS"})"),
       [](HttpControlPlaneClient* c, QString token) -> QCoro::Task<void> {
         co_await c->purchaseDeviceAddon(token, QStringLiteral("RUB"),
                                         QStringLiteral("idem-key-0002"), QStringLiteral("one"));
       },
       QStringLiteral("POST /client/subscription/device-addon failed status=402 "
                      "code=INSUFFICIENT_FUNDS attempt=1")},
  };
  for (const Case& k : cases) {
    // Clearing per case lets the count below mean exactly one line for this call, whether it
    // succeeded or not.
    logs.clear();
    primary.enqueue(k.method, path(k.path), k.reply);
    Running<void> call(k.call(client.get(), token));
    // Runs the call to its end and turns an exception into text. The text is dropped on purpose,
    // because five of the seven cases are refusals and only what was logged matters here.
    failureOf(call);
    const QString expected = QStringLiteral("controlPlane._sendJson: ") + k.expected;
    ASSERT_EQ(logs.filter(QStringLiteral("controlPlane._sendJson: ")).size(), 1)
        << k.path << "\n"
        << logs.join(QLatin1Char('\n')).toStdString();
    const QString line = logs.filter(QStringLiteral("controlPlane._sendJson: ")).front();
    EXPECT_TRUE(line.startsWith(expected + QStringLiteral(" elapsed_ms=")))
        << line.toStdString() << "\nexpected " << expected.toStdString();
    // Looks at every line written during the call, not just the one with the prefix. The shortened
    // "idem-key" matches both keys used above.
    for (const QString& written : logs) {
      EXPECT_FALSE(written.contains(token)) << written.toStdString();
      EXPECT_FALSE(written.contains(QLatin1String("idem-key"))) << written.toStdString();
    }
  }
}

TEST_F(EndpointTest, RecoveryDiagnosisTimeHasThreeFractionDigits) {
  auto client = makeClient();
  struct Case {
    std::int64_t micros;
    const char* expected;
  };
  // The first time has 456 microseconds beyond the millisecond, and they are cut: .123456 becomes
  // .123. The second falls on a whole second and must still be written with .000, so the field has
  // the same width in both.
  for (const Case& c : {Case{1'700'000'000'123'456, "2023-11-14T22:13:20.123Z"},
                        Case{1'700'000'000'000'000, "2023-11-14T22:13:20.000Z"}}) {
    primary.clearRequests();
    primary.enqueue("POST", path("/client/recovery-diagnosis"), DevBackendReply::json(201, "{}"));
    Running<void> call(
        client->recordManagedRecoveryDiagnosis(QStringLiteral("t"), QStringLiteral("dns"),
                                               UtcMicros{std::chrono::microseconds{c.micros}}));
    call.get();
    // The body is compared byte for byte, so the order of members and the lack of spaces count as
    // well as the time.
    EXPECT_EQ(primary.requests()[0].body,
              QByteArray(R"({"schemaVersion":1,"diagnosisClass":"dns","occurredAt":")") +
                  c.expected + "\"}");
  }
}

TEST_F(EndpointTest, NewsQueriesAndIdsArePercentEncoded) {
  auto client = makeClient();
  primary.enqueue(
      "GET", path("/client/news"),
      DevBackendReply::json(200, R"({"items":[{"id":"a","slug":"a","title":"A",)"
                                 R"("publishedAt":"2026-03-01T10:00:00Z"},{"id":"b"},3]})"));
  Running<diagnostics::NewsPage> news(
      client->fetchNews(QStringLiteral("t"), QStringLiteral("c&1"), QStringLiteral("ru")));
  // Of the three items only the first is complete; the second has just an id and the third is a
  // number. Both are skipped, and the page is still delivered.
  EXPECT_EQ(news.get().items.size(), 1);
  // The ampersand in the cursor is sent as %26, since a bare one would end the value at "c" and
  // start a new parameter.
  EXPECT_EQ(primary.requests()[0].query, "locale=ru&cursor=c%261&limit=12");
  primary.enqueue("GET", path("/client/news/a%20b"),
                  DevBackendReply::json(200, R"({"id":"a b","slug":"a","title":"A",)"
                                             R"("publishedAt":"2026-03-01T10:00:00Z"})"));
  Running<diagnostics::NewsArticle> article(
      client->fetchNewsArticle(QStringLiteral("t"), QStringLiteral("en"), QStringLiteral("a b")));
  article.get();
  EXPECT_EQ(primary.requests()[1].query, "locale=en");
}

}  // namespace
}  // namespace qm::client::network::testing
