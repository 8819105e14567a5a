#pragma once
// Finds the one activation code that a piece of outside text (a scanned QR
// code, text read from a photo, a shared message or link) carries, or none.
// Text is accepted as a bare code, as a setup link of this service (the
// quellmark scheme with the host "activate" or "setup", or an https link to
// the service's web host) carrying the code as its only parameter, possibly
// percent-encoded up to eight times, or as a message that names exactly one
// code and no other link. Session tokens, raw configurations of other VPN
// clients and links of other apps or sites give none.

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <optional>

namespace qm::client::onboarding {

// A whole activation code: "QM-" and four groups of four ASCII letters or
// digits joined by "-", in either letter case.
const QRegularExpression& activationCodePattern();
// Whether `text` is exactly an activation code.
bool isActivationCode(QStringView text);

class ActivationSetupInputParser {
 public:
  // The parser for the build's web host.
  ActivationSetupInputParser();
  // The parser for another web host (given as its bare host name).
  explicit ActivationSetupInputParser(QString webHost);

  // The code the text carries, trimmed and in its own letter case, or none.
  std::optional<QString> parseCode(QStringView text) const;

  const QString& webHost() const { return webHost_; }

 private:
  bool containsUntrustedEmbeddedUrl(const QString& text) const;
  std::optional<QString> parseTrustedSetupUri(const QString& text) const;

  QString webHost_;
};

// The input limit, in UTF-16 code units after trimming.
inline constexpr qsizetype kSetupInputMaxLength = 2048;

}  // namespace qm::client::onboarding
