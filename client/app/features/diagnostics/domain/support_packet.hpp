#pragma once
// A person's support request (issue type, optional description and contact,
// files promised for manual attachment, the customer-facing client status)
// with the validation of its inputs, and the support packet written into the
// support archive beside the diagnostics. The raw contact and the raw
// description never enter the packet: the contact travels as its method, a
// fixed placeholder and a length; the description only after redaction.

#include <QList>
#include <QString>

#include <optional>

#include <nlohmann/json.hpp>

#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"
#include "client/core/client_error.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::diagnostics {

enum class SupportIssueType { connection, subscription, permissions, diagnostics, payment, other };
enum class SupportAttachmentKind { screenshot, screenRecording, paymentReceipt, orderConfirmation };
enum class SupportContactMethod { email, telegram, phone, other };

QString wireName(SupportIssueType value);
QString wireName(SupportAttachmentKind value);
QString wireName(SupportContactMethod value);
// "[REDACTED_EMAIL]", "[REDACTED_TELEGRAM]", "[REDACTED_PHONE]",
// "[REDACTED_CONTACT]".
QString placeholder(SupportContactMethod method);

// A refused input or packet, with one snake_case code.
class SupportPacketValidationException : public ClientException {
 public:
  explicit SupportPacketValidationException(QString code);
  QString typeName() const override { return QStringLiteral("SupportPacketValidationException"); }
  const QString& code() const noexcept { return code_; }

 private:
  QString code_;
};

// The description: trimmed, at most 500 UTF-16 code units, no control
// characters.
class SupportMessageInput {
 public:
  explicit SupportMessageInput(const QString& text);
  const QString& text() const { return text_; }
  // "redacted", "sha256" (of the redacted text), "length" (before redaction).
  nlohmann::ordered_json toJson() const;

 private:
  QString text_;
};

class SupportContactInput {
 public:
  static SupportContactInput email(const QString& text);
  static SupportContactInput telegram(const QString& text);
  static SupportContactInput phone(const QString& text);
  static SupportContactInput other(const QString& text);

  SupportContactMethod method() const { return method_; }
  const QString& value() const { return value_; }
  // "method", "redacted" (the placeholder), "length", "fingerprint_included".
  nlohmann::ordered_json toJson() const;

 private:
  SupportContactInput(SupportContactMethod method, QString value)
      : method_(method), value_(std::move(value)) {}
  SupportContactMethod method_;
  QString value_;
};

struct SupportManualAttachment {
  SupportAttachmentKind kind;
  nlohmann::ordered_json toJson() const;
};

class SupportPacketIntake {
 public:
  // Keeps the first attachment of each kind; more than three kinds are
  // refused with "support_attachment_limit_exceeded".
  SupportPacketIntake(SupportIssueType issueType, std::optional<SupportMessageInput> message,
                      std::optional<SupportContactInput> contact,
                      product_truth::ClientStatusPresentation clientStatus,
                      const QList<SupportManualAttachment>& requestedAttachments);

  SupportIssueType issueType() const { return issueType_; }
  const std::optional<SupportMessageInput>& message() const { return message_; }
  const std::optional<SupportContactInput>& contact() const { return contact_; }
  const product_truth::ClientStatusPresentation& clientStatus() const { return clientStatus_; }
  const QList<SupportManualAttachment>& requestedAttachments() const { return attachments_; }

  // "quellmark.support_intake.v1".
  nlohmann::ordered_json toJson() const;

 private:
  SupportIssueType issueType_;
  std::optional<SupportMessageInput> message_;
  std::optional<SupportContactInput> contact_;
  product_truth::ClientStatusPresentation clientStatus_;
  QList<SupportManualAttachment> attachments_;
};

// "quellmark.support_packet.v1" for a redacted diagnostics document, given
// the lower-case hex SHA-256 and byte size of its UTF-8 text. Refuses a
// document that fails the clean proof or lacks its privacy flags.
nlohmann::ordered_json buildSupportPacket(UtcMicros createdAt,
                                          const nlohmann::ordered_json& diagnostics,
                                          const QString& diagnosticsSha256,
                                          std::int64_t diagnosticsByteSize,
                                          const SupportPacketIntake& intake);

}  // namespace qm::client::diagnostics
