#pragma once
// PKCE values (S256): verifiers, sign-in states and code challenges, all in
// unpadded base64url over bytes from the system's secure random source.
// The browser sign-in, the refresh recovery proof and the e-mail trial make
// their secrets here.

#include <QByteArray>
#include <QString>

namespace qm::client::session {

// Unpadded base64url of `bytes`.
QString base64UrlNoPadding(const QByteArray& bytes);

// 32 secure random bytes: 43 characters.
QString generatePkceVerifier();
// 16 secure random bytes: 22 characters.
QString generatePkceState();
// Unpadded base64url of SHA-256 of the verifier's UTF-8 bytes: 43 characters.
QString computeCodeChallenge(const QString& verifier);

}  // namespace qm::client::session
