#pragma once
// The native reconnect authority: ties a native tunnel daemon to the signed-in
// session through one random binding per session, kept in
// "quellmark-reconnect-authority.json" in its directory, republished to the
// daemon, stamped into every connect's hand-off and wiped on sign-out.
//
// The shared instance is disabled: every operation answers at once and no
// file is touched. The Linux instance is enabled and protects its directory
// (0700) and files (0600). File work of an enabled authority runs on a serial
// queue; a generation counter lets a newer authorize (without reuse) or retire
// overtake an older authorize still waiting in the queue.

#include "client/core/async.hpp"
#include "client/core/client_error.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace qm::tunnel_api {
class BinaryMessenger;
}

namespace qm::client::tunnel {

// A file-system failure of the authority's directory or files.
class NativeReconnectFileException : public ClientException {
 public:
  explicit NativeReconnectFileException(QString message) : ClientException(std::move(message)) {}
  QString typeName() const override { return QStringLiteral("FileSystemException"); }
};

// A binding file or hand-off text that is not the JSON object expected.
class NativeReconnectFormatException : public ClientException {
 public:
  explicit NativeReconnectFormatException(QString message) : ClientException(std::move(message)) {}
  QString typeName() const override { return QStringLiteral("FormatException"); }
};

class NativeReconnectAuthority {
 public:
  using DirectorySource = std::function<QCoro::Task<QString>()>;
  // Hands a binding (or its absence) to the native daemon.
  using BindingPublisher = std::function<QCoro::Task<void>(std::optional<QString> binding)>;

  static constexpr const char* kFileName = "quellmark-reconnect-authority.json";
  static constexpr const char* kHandoffSchema = "quellmark.host-runtime-handoff.v1";

  NativeReconnectAuthority(DirectorySource directorySource, BindingPublisher publisher,
                           bool fileProtection, bool enabled);

  // The shared, disabled instance.
  static NativeReconnectAuthority& instance();

  // True when the session holds a valid binding afterwards.
  QCoro::Task<bool> authorize(QString sessionId, bool allowReuse);
  // Forgets the binding.
  QCoro::Task<void> retire();
  // The binding in the file, or none.
  QCoro::Task<std::optional<QString>> currentBinding();

  // The hand-off JSON text carrying `binding`: a text that is not a hand-off
  // is wrapped as {"schema", "runtime_bundle_json"} first; the binding goes
  // after the existing keys. Touches no file.
  static QString bindHandoff(const QString& json, const QString& binding);

  bool enabled() const { return enabled_; }
  std::int64_t generation() const { return generation_; }

 private:
  QCoro::Task<QString> locate();
  QCoro::Task<void> writeFile(QString path, std::optional<QString> sessionId,
                              std::optional<QString> binding);
  QCoro::Task<void> publish(std::optional<QString> binding);
  // The queued bodies of authorize, retire and currentBinding: members, so
  // the authority and the arguments live in their own frames, not in the
  // queued closure.
  QCoro::Task<bool> authorizeQueued(QString sessionId, bool allowReuse, std::int64_t generation);
  QCoro::Task<void> retireQueued();
  QCoro::Task<std::optional<QString>> currentBindingQueued();

  DirectorySource directorySource_;
  BindingPublisher publisher_;
  bool fileProtection_;
  bool enabled_;
  SerialQueue queue_;
  std::optional<QString> directory_;
  std::int64_t generation_ = 0;
};

// The Linux instance, made on first use: the application-support directory
// followed by "/native-session", publishing through `messenger`.
NativeReconnectAuthority& linuxNativeReconnectAuthority(tunnel_api::BinaryMessenger& messenger);

// Hands `binding` (or none) to the native tunnel daemon on the method channel
// "quellmark/linux_tunneld". Fails with a HostApiError of the daemon's code,
// "DAEMON_INVALID_JSON" or "DAEMON_UNAVAILABLE"; without
// requireAcknowledgement, an absent daemon and "unsupported_method" succeed.
QCoro::Task<void> publishLinuxNativeSessionBinding(tunnel_api::BinaryMessenger& messenger,
                                                   std::optional<QString> binding,
                                                   bool requireAcknowledgement);

// A fresh binding: 32 random bytes as URL-safe base64 with padding (44 characters).
QString newNativeSessionBinding();

}  // namespace qm::client::tunnel
