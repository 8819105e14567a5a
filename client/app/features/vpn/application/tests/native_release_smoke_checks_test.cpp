#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"

#include <gtest/gtest.h>

#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QUrlQuery>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::vpn {
namespace {

using client::testing::runTask;
using std::chrono::seconds;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using Fields = TunnelSnapshot::Fields;

// The message of the StateError `f` raises, or "none".
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const StateError& e) {
    return e.message().toStdString();
  }
  return "none";
}

QProcessEnvironment env(std::initializer_list<std::pair<const char*, const char*>> values) {
  QProcessEnvironment e;
  for (const auto& [k, v] : values) e.insert(QString::fromLatin1(k), QString::fromLatin1(v));
  return e;
}

const QString kWindows = QStringLiteral("windows");
const std::string kDigest = nativeSmokeEgressDigest(QStringLiteral("203.0.113.9")).toStdString();

TEST(NativeReleaseSmokeChecksTest, SwitchesAndSettings) {
  const auto both = env(
      {{"QUELLMARK_NATIVE_AWG_SMOKE", "windows"}, {"QUELLMARK_NATIVE_STABLE_SMOKE", "windows"}});
  const std::string upper = QString::fromStdString(kDigest).toUpper().toStdString();
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string expected;
  };
  const Case cases[] = {
      {"both runners", [&] { validateNativeReleaseSmokeSelection(both, kWindows); },
       "conflicting_native_release_smoke_modes"},
      {"one runner",
       [&] {
         validateNativeReleaseSmokeSelection(env({{"QUELLMARK_NATIVE_AWG_SMOKE", "windows"}}),
                                             kWindows);
       },
       "none"},
      {"http probe", [] { requireHttpsProbeUrl(QStringLiteral("http://echo.test/get")); },
       "https_probe_url_required"},
      {"user info", [] { requireHttpsProbeUrl(QStringLiteral("https://u:p@echo.test/get")); },
       "https_probe_url_required"},
      {"fragment", [] { requireHttpsProbeUrl(QStringLiteral("https://echo.test/get#x")); },
       "https_probe_url_required"},
      {"https probe", [] { requireHttpsProbeUrl(QStringLiteral("https://echo.test/get?a=1")); },
       "none"},
      {"upper-case digest accepted",
       [&] {
         readNativeStableSmokeExpectedDigests(
             env({{"QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S", upper.c_str()}}));
       },
       "none"},
      {"63-digit digest, stable",
       [&] {
         readNativeStableSmokeExpectedDigests(env(
             {{"QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S", kDigest.substr(1).c_str()}}));
       },
       "expected_production_xray_egress_hashes_required"},
      {"63-digit digest, AmneziaWG",
       [&] {
         readNativeAwgSmokeExpectations(
             env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", "203.0.113.9"},
                  {"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S", kDigest.substr(1).c_str()}}));
       },
       "expected_production_awg_egress_ips_required"},
      {"nothing expected, AmneziaWG",
       [] {
         readNativeAwgSmokeExpectations(env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", " , "}}));
       },
       "expected_production_awg_egress_ips_required"},
      {"bad address, AmneziaWG",
       [] {
         readNativeAwgSmokeExpectations(
             env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS", "egress.test"}}));
       },
       "expected_production_awg_egress_ips_required"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.run), c.expected) << c.what;

  const auto expected = readNativeAwgSmokeExpectations(
      env({{"QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S", (" " + upper + " ,").c_str()}}));
  EXPECT_TRUE(expected.matches(QStringLiteral("203.0.113.9")));
  EXPECT_FALSE(expected.matches(QStringLiteral("203.0.113.10")));
  EXPECT_TRUE(nativeAwgSmokeEnabledForPlatform(both, kWindows));
  EXPECT_FALSE(nativeAwgSmokeEnabledForPlatform(both, QStringLiteral("android")));
  EXPECT_FALSE(nativeStableSmokeEnabledForPlatform(
      env({{"QUELLMARK_NATIVE_STABLE_SMOKE", "Windows"}}), kWindows));
}

TEST(NativeReleaseSmokeChecksTest, SnapshotBlockers) {
  const UtcMicros start{std::chrono::seconds{1'000}};
  const UtcMicros now = start + seconds{200};
  const Fields ready{.phase = TunnelPhase::connected,
                     .protocol = QStringLiteral("amneziawg"),
                     .serverId = QStringLiteral("de-1"),
                     .selectedProtocol = QStringLiteral("amneziawg"),
                     .routingMode = QStringLiteral("full_tunnel"),
                     .connectedSince = start + seconds{1},
                     .lastHandshakeAt = now - seconds{180},
                     .killSwitchArmed = true};
  struct Case {
    const char* what;
    std::function<void(Fields&)> change;
    const char* blocker;
  };
  const Case cases[] = {
      {"ready", [](Fields&) {}, ""},
      {"not connected", [](Fields& f) { f.phase = TunnelPhase::handshaking; },
       "native_not_connected"},
      {"selected other protocol",
       [](Fields& f) { f.selectedProtocol = QStringLiteral("xray.reality"); },
       "native_protocol_not_amneziawg"},
      {"smart routing", [](Fields& f) { f.routingMode = QStringLiteral("smart_tunnel"); },
       "native_routing_not_full_tunnel"},
      {"kill switch", [](Fields& f) { f.killSwitchArmed = false; }, "native_kill_switch_not_armed"},
      {"old connection", [&](Fields& f) { f.connectedSince = start - seconds{3}; },
       "native_connection_not_fresh"},
      {"handshake 181 s old", [&](Fields& f) { f.lastHandshakeAt = now - seconds{181}; },
       "native_handshake_not_fresh"},
      {"no handshake", [](Fields& f) { f.lastHandshakeAt.reset(); }, "native_handshake_not_fresh"},
  };
  for (const Case& c : cases) {
    Fields f = ready;
    c.change(f);
    EXPECT_EQ(nativeAwgSmokeSnapshotBlocker(now, start, TunnelSnapshot(f)).value_or(QString()),
              QString::fromLatin1(c.blocker))
        << c.what;
  }
  Fields stable = ready;
  stable.protocol = stable.selectedProtocol = QStringLiteral("xray.reality");
  stable.routingMode = QStringLiteral("smart_tunnel");
  EXPECT_FALSE(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                                TunnelSnapshot(stable)));
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::fullTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_routing_mode_mismatch"));
  stable.serverId = QStringLiteral(" ");
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_server_identity_missing"));
  stable.selectedProtocol.reset();
  EXPECT_EQ(nativeStableSmokeSnapshotBlocker(now, start, runtime::RoutingMode::smartTunnel,
                                             TunnelSnapshot(stable)),
            QStringLiteral("native_protocol_not_xray_reality"));
}

TEST(NativeReleaseSmokeChecksTest, EchoAnswers) {
  const QString key = QStringLiteral("quellmark_stable_probe");
  const QString nonce = QStringLiteral("1700000000000000-42");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"},"origin":" 198.51.100.4 "})",
       "198.51.100.4"},
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"}})",
       "https_probe_origin_missing"},
      {R"({"args":{"quellmark_stable_probe":"1700000000000000-42"},"origin":"proxy.test"})",
       "https_probe_origin_missing"},
      {R"({"args":{"quellmark_stable_probe":"other"},"origin":"198.51.100.4"})",
       "https_nonce_echo_missing_or_mismatched"},
      {R"({"origin":"198.51.100.4"})", "https_nonce_echo_missing_or_mismatched"},
      {"<html>", "https_probe_json_invalid"},
  };
  for (const auto& [rawBody, expected] : cases) {
    const char* body = rawBody;
    std::string result;
    const std::string error = failure(
        [&] { result = nativeSmokeProbeIp(QString::fromLatin1(body), key, nonce).toStdString(); });
    EXPECT_EQ(error == "none" ? result : error, expected) << body;
  }
}

class RestoreKillSwitchTest : public ::testing::Test {
 protected:
  KillSwitchPreferenceAccess access() {
    return {[this]() -> QCoro::Task<QString> { co_return QString(preference); },
            [this](QString mode) -> QCoro::Task<void> {
              preference = mode;
              co_return;
            }};
  }
  VirtualScheduler clock;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  QString preference = QStringLiteral("soft");
};

TEST_F(RestoreKillSwitchTest, AModeSavedAsOffTurnsTheHostsKillSwitchOff) {
  runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
  EXPECT_EQ(preference, QStringLiteral("off"));
  EXPECT_EQ(bridge->calls, (QStringList{QStringLiteral("getSnapshot"),
                                        QStringLiteral("setKillSwitchEnabled:false")}));
}

TEST_F(RestoreKillSwitchTest, RefusesABusyHostOrAChangedPreferenceAndBoundsTheHost) {
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(Fields{.phase = TunnelPhase::connected})));
  EXPECT_EQ(failure([&] {
              runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
            }),
            "kill_switch_restore_requires_native_idle");
  preference = QStringLiteral("strict");
  EXPECT_EQ(failure([&] {
              runTask(restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
            }),
            "kill_switch_preference_changed_during_smoke");
  EXPECT_EQ(preference, QStringLiteral("strict"));

  preference = QStringLiteral("soft");
  SharedResult<void> host;  // never answers within the bound
  bridge->killSwitchAnswers.push(FakeAnswer<void>::manual(host));
  auto restore = SharedResult<void>::fromTask(
      restoreKillSwitchPreference(clock, *bridge, access(), QStringLiteral("off")));
  clock.advance(std::chrono::milliseconds{14'999});
  EXPECT_FALSE(restore.isCompleted());
  clock.advance(std::chrono::milliseconds{1});
  EXPECT_THROW(runTask(restore.get()), TimeoutException);
  host.setValue();
}

// A certificate authority and a server certificate for 127.0.0.1, made
// fresh for the test run.
struct TestPki {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey serverKey;
};

QByteArray pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, static_cast<qsizetype>(size));
  BIO_free(bio);
  return pem;
}

X509* makeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* name,
                      long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer : cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  const std::vector<std::pair<int, const char*>> extensions =
      issuer ? std::vector<std::pair<int, const char*>>{{NID_basic_constraints, "CA:FALSE"},
                                                        {NID_subject_alt_name, "IP:127.0.0.1"},
                                                        {NID_ext_key_usage, "serverAuth"}}
             : std::vector<std::pair<int, const char*>>{
                   {NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

TestPki makeTestPki() {
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* serverKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = makeCertificate(caKey, caKey, nullptr, "Test CA", 1);
  X509* server = makeCertificate(serverKey, caKey, ca, "127.0.0.1", 2);
  TestPki pki{QSslCertificate(pemOf([ca](BIO* b) { return PEM_write_bio_X509(b, ca); })),
              QSslCertificate(pemOf([server](BIO* b) { return PEM_write_bio_X509(b, server); })),
              QSslKey(pemOf([serverKey](BIO* b) {
                        return PEM_write_bio_PrivateKey(b, serverKey, nullptr, nullptr, 0, nullptr,
                                                        nullptr);
                      }),
                      QSsl::Ec)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(serverKey);
  EVP_PKEY_free(caKey);
  return pki;
}

// Answers each request through `respond`, given the request's query.
using EchoResponder = std::function<QByteArray(const QUrlQuery& query)>;

void serve(QTcpSocket* socket, EchoResponder respond) {
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QIODevice::readyRead, socket, [socket, buffer, respond] {
    buffer->append(socket->readAll());
    if (!buffer->contains("\r\n\r\n")) return;
    const QByteArray target = buffer->split(' ').value(1);
    socket->write(respond(QUrlQuery(QUrl(QString::fromLatin1(target)).query())));
    socket->disconnectFromHost();
  });
}

QByteArray reply(int status, const QByteArray& body, const QByteArray& extraHeaders = {}) {
  return "HTTP/1.1 " + QByteArray::number(status) +
         " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

class HttpsEgressProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QSslSocket::supportsSsl());
    QSslConfiguration trusting = saved_;
    trusting.addCaCertificate(pki().ca);
    QSslConfiguration::setDefaultConfiguration(trusting);
    QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
    serving.setLocalCertificate(pki().server);
    serving.setPrivateKey(pki().serverKey);
    serving.setPeerVerifyMode(QSslSocket::VerifyNone);
    https_.setSslConfiguration(serving);
    https_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&https_, &QTcpServer::pendingConnectionAvailable, &https_, [this] {
      while (QTcpSocket* s = https_.nextPendingConnection()) serve(s, respond);
    });
    plain_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&plain_, &QTcpServer::newConnection, &plain_, [this] {
      while (QTcpSocket* s = plain_.nextPendingConnection()) serve(s, respond);
    });
  }
  void TearDown() override { QSslConfiguration::setDefaultConfiguration(saved_); }

  QUrl url(bool tls = true) const {
    return QUrl(QStringLiteral("%1://127.0.0.1:%2/get?lab=1")
                    .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                    .arg(tls ? https_.serverPort() : plain_.serverPort()));
  }

  // The probe's address, or the text it failed with.
  std::string probe(bool stable, bool tls = true) {
    NativeSmokeProbeRules rules;
    rules.nonceKey =
        stable ? QStringLiteral("quellmark_stable_probe") : QStringLiteral("quellmark_awg_probe");
    rules.ageMustBeExactlyZero = stable;
    if (stable) rules.wholeProbeBound = std::chrono::milliseconds{20'000};
    try {
      return runTask(nativeSmokeHttpsEgress(clock, url(tls), rules)).toStdString();
    } catch (const ClientException& e) {
      return e.message().toStdString();
    }
  }

  // Made once, once the application exists.
  static const TestPki& pki() {
    static const TestPki made = makeTestPki();
    return made;
  }
  QSslConfiguration saved_ = QSslConfiguration::defaultConfiguration();
  QSslServer https_;
  QTcpServer plain_;
  VirtualScheduler clock;
  EchoResponder respond;
};

// The echo body for `query`, repeating its parameters under args.
QByteArray echo(const QUrlQuery& query, const char* origin = "198.51.100.7") {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded))
    args[k.toStdString()] = v.toStdString();
  nlohmann::json body = {{"args", args}};
  if (origin) body["origin"] = origin;
  return QByteArray::fromStdString(body.dump());
}

TEST_F(HttpsEgressProbeTest, AnswersOfTheEchoService) {
  struct Case {
    const char* what;
    EchoResponder respond;
    bool stable;
    std::string expected;
  };
  const Case cases[] = {
      {"echo, stable", [](const QUrlQuery& q) { return reply(200, echo(q)); }, true,
       "198.51.100.7"},
      {"echo, AmneziaWG", [](const QUrlQuery& q) { return reply(200, echo(q)); }, false,
       "198.51.100.7"},
      {"age 1", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 1\r\n"); }, false,
       "cached_probe_response"},
      {"age 00, AmneziaWG", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 00\r\n"); },
       false, "198.51.100.7"},
      {"age 00, stable", [](const QUrlQuery& q) { return reply(200, echo(q), "Age: 00\r\n"); },
       true, "cached_probe_response"},
      {"no origin", [](const QUrlQuery& q) { return reply(200, echo(q, nullptr)); }, true,
       "https_probe_origin_missing"},
      {"4097 bytes", [](const QUrlQuery&) { return reply(200, QByteArray(4097, ' ')); }, true,
       "probe_response_too_large"},
      {"status 503", [](const QUrlQuery& q) { return reply(503, echo(q)); }, true,
       "verified_https_200_required"},
      {"nonce not echoed", [](const QUrlQuery&) { return reply(200, echo(QUrlQuery())); }, true,
       "https_nonce_echo_missing_or_mismatched"},
  };
  for (const Case& c : cases) {
    respond = c.respond;
    EXPECT_EQ(probe(c.stable), c.expected) << c.what;
  }
  // Plain HTTP presents no certificate.
  respond = [](const QUrlQuery& q) { return reply(200, echo(q)); };
  EXPECT_EQ(probe(true, false), "verified_https_200_required");
}

}  // namespace
}  // namespace qm::client::vpn
