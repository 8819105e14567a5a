#pragma once
// Activation text captured by the host (a scanned QR code, text read from a
// photo, text another app shared) over the method channel
// "com.quellmark.client/native_setup_import". The text is treated as hostile:
// it is screened for unsafe content through up to four percent-decoded
// layers, then the setup input parser must find exactly one code in it. The
// Windows host registers no handler on the channel, so every call there ends
// as `unavailable`.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

#include "client/tunnel_api/method_channel.hpp"

namespace qm::client::onboarding {

enum class ClientNativeSetupImportSource { qrScan, photoImport, sharedText };
enum class ClientNativeSetupImportStatus {
  imported,
  permissionDenied,
  cancelled,
  badPayload,
  unavailable
};

// "ClientNativeSetupImportSource.<name>" / "ClientNativeSetupImportStatus.<name>".
QString toString(ClientNativeSetupImportSource source);
QString toString(ClientNativeSetupImportStatus status);

// What the host delivered.
struct ClientNativeSetupImportPayload {
  ClientNativeSetupImportStatus status = ClientNativeSetupImportStatus::unavailable;
  std::optional<QString> text;           // only with `imported`
  std::optional<QString> blockedReason;  // only with `unavailable`
};

// What an import gives the activation model.
struct ClientNativeSetupImportResult {
  ClientNativeSetupImportSource source = ClientNativeSetupImportSource::qrScan;
  ClientNativeSetupImportStatus status = ClientNativeSetupImportStatus::unavailable;
  std::optional<QString> activationCode;  // only with `imported`
};

inline constexpr const char* kNativeSetupImportChannel = "com.quellmark.client/native_setup_import";

class ClientNativeSetupImportBridge {
 public:
  virtual ~ClientNativeSetupImportBridge() = default;
  virtual QCoro::Task<ClientNativeSetupImportPayload> scanQrCode() = 0;
  virtual QCoro::Task<ClientNativeSetupImportPayload> importPhotoText() = 0;
  virtual QCoro::Task<ClientNativeSetupImportPayload> consumeSharedSetupText() = 0;
};

// The bridge over the method channel. Every reply, every platform error and a
// missing handler become a payload; other failures of the call propagate.
class MethodChannelClientNativeSetupImportBridge final : public ClientNativeSetupImportBridge {
 public:
  explicit MethodChannelClientNativeSetupImportBridge(tunnel_api::BinaryMessenger& messenger);

  QCoro::Task<ClientNativeSetupImportPayload> scanQrCode() override;
  QCoro::Task<ClientNativeSetupImportPayload> importPhotoText() override;
  QCoro::Task<ClientNativeSetupImportPayload> consumeSharedSetupText() override;

 private:
  QCoro::Task<ClientNativeSetupImportPayload> invoke(std::string method);

  tunnel_api::MethodChannel channel_;
};

// The payload a host reply stands for (exposed for tests and the fuzz target).
ClientNativeSetupImportPayload nativeSetupPayloadFromReply(const tunnel_api::EncodableValue& reply);

// Whether captured text must be refused before any code is looked for.
// `webHost` is the service's bare web host.
bool isUnsafeNativeSetupPayload(QStringView text, const QString& webHost);

class ClientNativeSetupImportController {
 public:
  using ParseCode = std::function<std::optional<QString>(QStringView text)>;

  // The product passes the setup input parser's parseCode.
  ClientNativeSetupImportController(ClientNativeSetupImportBridge& bridge, ParseCode parseCode,
                                    QString webHost);

  QCoro::Task<ClientNativeSetupImportResult> importFrom(ClientNativeSetupImportSource source);

 private:
  ClientNativeSetupImportBridge* bridge_;
  ParseCode parseCode_;
  QString webHost_;
};

}  // namespace qm::client::onboarding
