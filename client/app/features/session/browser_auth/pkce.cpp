/*
 * Draws random bytes from the system generator and turns them, or a SHA-256 digest, into text that
 * fits a URL without escaping; no state is kept.
 */
#include "client/app/features/session/browser_auth/pkce.hpp"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <vector>

namespace qm::client::session {

namespace {

QByteArray secureRandomBytes(qsizetype count) {
  // The generator fills whole 32-bit words, so the count is rounded up and the surplus cut off
  // below: 5 bytes take (5 + 3) / 4 = 2 words, cut from 8 bytes to 5.
  std::vector<quint32> words(static_cast<std::size_t>((count + 3) / 4));
  QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
  QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                   static_cast<qsizetype>(words.size() * sizeof(quint32)));
  bytes.truncate(count);
  return bytes;
}

}  // namespace

QString base64UrlNoPadding(const QByteArray& bytes) {
  return QString::fromLatin1(
      bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString generatePkceVerifier() {
  return base64UrlNoPadding(secureRandomBytes(32));
}

QString generatePkceState() {
  return base64UrlNoPadding(secureRandomBytes(16));
}

QString computeCodeChallenge(const QString& verifier) {
  return base64UrlNoPadding(
      QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256));
}

}  // namespace qm::client::session
