/*
 * Runs two loopback servers, one with TLS and one without, that hand each request's query to a
 * replaceable responder and send back what it returns. The certificates are generated in memory
 * with OpenSSL on first use and shared by later instances. Constructing the fixture changes the
 * process-wide default TLS configuration so that clients accept the test authority, and destroying
 * it puts the saved one back, so instances that overlap must be destroyed in reverse order. The
 * responder has to be set before the first request arrives, because the request handler calls it
 * directly.
 */
#include "client/app/features/vpn/application/tests/https_echo_fixture.hpp"

#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace qm::client::vpn::testing {
namespace {

struct TestPki {
  QSslCertificate ca;
  QSslCertificate server;
  QSslKey serverKey;
};

// Lets a PEM writer fill a memory BIO and copies the result out. The pointer from BIO_get_mem_data
// belongs to the BIO, so the copy must be made before BIO_free.
QByteArray pemOf(const std::function<int(BIO*)>& write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  QByteArray pem(data, static_cast<qsizetype>(size));
  BIO_free(bio);
  return pem;
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with issuerKey. The caller owns the returned certificate and frees it.
X509* makeCertificate(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* name,
                      long serial) {
  X509* cert = X509_new();
  // Versions count from zero in the encoding, so 2 means X.509 v3, which the extensions below
  // require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Starts an hour in the past and ends a day ahead, so a small clock adjustment during a run
  // doesn't invalidate it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // For the self-signed case the issuer name is copied from the certificate's own subject, so the
  // subject has to be filled in first.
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
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields set above; a later change would
  // break it.
  X509_sign(cert, issuerKey, EVP_sha256());
  return cert;
}

TestPki makeTestPki() {
  EVP_PKEY* caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* serverKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* ca = makeCertificate(caKey, caKey, nullptr, "Test CA", 1);
  X509* server = makeCertificate(serverKey, caKey, ca, "127.0.0.1", 2);
  // The Qt objects are built from PEM copies and hold nothing of the OpenSSL ones, which is why
  // those can be freed right after.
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

// Made once, once the application exists.
const TestPki& pki() {
  static const TestPki made = makeTestPki();
  return made;
}

}  // namespace

// The blank line that ends the headers is appended straight after extraHeaders, so each extra
// header must bring its own CRLF. A body of "ok" gives "Content-Length: 2".
QByteArray httpReply(int status, const QByteArray& body, const QByteArray& extraHeaders) {
  return "HTTP/1.1 " + QByteArray::number(status) +
         " X\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

// Values stay strings: "lab=1" becomes {"args":{"lab":"1"}}. If a parameter is repeated, the last
// value wins. A null origin leaves that member out.
QByteArray echoBody(const QUrlQuery& query, const char* origin) {
  nlohmann::json args = nlohmann::json::object();
  for (const auto& [k, v] : query.queryItems(QUrl::FullyDecoded))
    args[k.toStdString()] = v.toStdString();
  nlohmann::json body = {{"args", args}};
  if (origin) body["origin"] = origin;
  return QByteArray::fromStdString(body.dump());
}

LoopbackHttpsEcho::LoopbackHttpsEcho() : saved_(QSslConfiguration::defaultConfiguration()) {
  QSslConfiguration trusting = saved_;
  trusting.addCaCertificate(pki().ca);
  // The default is replaced before the serving configuration is copied from it, so the server's
  // copy includes the test authority as well.
  QSslConfiguration::setDefaultConfiguration(trusting);
  QSslConfiguration serving = QSslConfiguration::defaultConfiguration();
  serving.setLocalCertificate(pki().server);
  serving.setPrivateKey(pki().serverKey);
  // The server doesn't ask clients for a certificate; the clients still verify the server's.
  serving.setPeerVerifyMode(QSslSocket::VerifyNone);
  https_.setSslConfiguration(serving);
  // Port 0 lets the system pick a free port, which url() reads back.
  https_.listen(QHostAddress::LocalHost, 0);
  // A TLS socket enters the pending queue only after its handshake, so this signal is used instead
  // of newConnection, which the plain server below can rely on.
  QObject::connect(&https_, &QTcpServer::pendingConnectionAvailable, &https_, [this] {
    while (QTcpSocket* s = https_.nextPendingConnection()) serve(s);
  });
  plain_.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&plain_, &QTcpServer::newConnection, &plain_, [this] {
    while (QTcpSocket* s = plain_.nextPendingConnection()) serve(s);
  });
}

LoopbackHttpsEcho::~LoopbackHttpsEcho() {
  QSslConfiguration::setDefaultConfiguration(saved_);
}

QUrl LoopbackHttpsEcho::url(bool tls) const {
  return QUrl(QStringLiteral("%1://127.0.0.1:%2/get?lab=1")
                  .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                  .arg(tls ? https_.serverPort() : plain_.serverPort()));
}

void LoopbackHttpsEcho::serve(QTcpSocket* socket) {
  // Shared with the handler below, so the bytes gathered so far live as long as the connection and
  // survive between reads.
  auto buffer = std::make_shared<QByteArray>();
  QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, buffer] {
    buffer->append(socket->readAll());
    // A request may arrive in pieces; nothing is answered until the blank line that ends the
    // headers is there.
    if (!buffer->contains("\r\n\r\n")) return;
    // In "GET /get?lab=1 HTTP/1.1" the second space-separated part is "/get?lab=1".
    const QByteArray target = buffer->split(' ').value(1);
    // Counted before the responder runs, so a responder that looks at the counter sees 1 during
    // the first request.
    ++requests;
    socket->write(respond(QUrlQuery(QUrl(QString::fromLatin1(target)).query())));
    // Closes only after the pending reply bytes have been written, so the answer isn't cut short.
    socket->disconnectFromHost();
  });
}

}  // namespace qm::client::vpn::testing
