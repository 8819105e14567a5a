#pragma once
// "Router & TV": the configurations the backend issued for the person's
// routers and TVs. Three sheets, each over its own model: the list (open,
// remove, add), the add sheet (protocol and name, one idempotency key kept
// while the request stays the same) and the configuration sheet (the
// downloaded text as a QR code, for routers optionally copied as a router
// script). A sheet's model lives while the sheet is shown; results that
// arrive after it closed change nothing.

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/native_config.hpp"
#include "client/app/features/private_servers/domain/router_config_exporter.hpp"

class QQuickItem;

namespace qm::client::private_servers {

class NativeConfigRepository;

struct NativeConfigsSheetInputs {
  // The session's access token, read afresh before every call; none when
  // signed out (the sheets then make no call at all).
  std::function<std::optional<QString>()> accessToken;
  // The repository of the moment (it follows the control-plane client).
  std::function<std::shared_ptr<NativeConfigRepository>()> repository;
  std::function<void(const QString&)> copyText;
  // A brief message at the window's foot.
  std::function<void(const QString&)> showMessage;
  // 48 lower-case hex digits from a secure random source.
  std::function<QString()> newIdempotencyKey;
  // Opens the add sheet over the context's window: the issued
  // configuration, or none when it was dismissed.
  std::function<QCoro::Task<std::optional<NativeConfig>>(QQuickItem*)> showAddSheet;
  // Opens the configuration sheet for one configuration; completes when it
  // closes.
  std::function<QCoro::Task<void>(QQuickItem*, NativeConfig)> showConfigSheet;
  bool russian = false;
};

// "Home router" / "Роутер дома", "TV" / "Телевизор".
QString nativeConfigDefaultName(NativeConfigProtocol protocol, bool russian);
// The add sheet's error line for a refused issue: the backend's message
// (none when the refusal had no JSON body or no text message).
QString nativeConfigIssueErrorText(const std::optional<QString>& backendMessage, bool russian);

// Something a sheet's model does after its sheet closed is dropped.
class NativeConfigSheetModelBase : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  explicit NativeConfigSheetModelBase(NativeConfigsSheetInputs inputs, QObject* parent = nullptr);
  ~NativeConfigSheetModelBase() override;

  // The sheet is gone: pending results are dropped from now on.
  void close() { *open_ = false; }
  bool isOpen() const { return *open_; }
  virtual QVariantMap texts() const = 0;

 signals:
  void changed();

 protected:
  QString text(const char* english, const char* russian) const;
  std::optional<QString> token() const;
  std::shared_ptr<NativeConfigRepository> repository() const;

  NativeConfigsSheetInputs inputs_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(true);
};

class NativeConfigsListModel final : public NativeConfigSheetModelBase {
  Q_OBJECT
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  using NativeConfigSheetModelBase::NativeConfigSheetModelBase;

  // Lists the configurations (nothing without a token).
  QCoro::Task<void> load();
  // Revokes one (the view has asked), then loads again whatever happened.
  QCoro::Task<void> removeConfig(QString slotRef);
  // Opens the add sheet; a configuration it returns is listed, then opened.
  QCoro::Task<void> addConfig(QQuickItem* context);
  QCoro::Task<void> openConfig(QQuickItem* context, QString slotRef);

  Q_INVOKABLE void retry();
  Q_INVOKABLE void remove(const QString& slotRef);
  Q_INVOKABLE void add(QQuickItem* context);
  Q_INVOKABLE void open(QQuickItem* context, const QString& slotRef);
  // "Remove “label”?" in the UI language.
  Q_INVOKABLE QString removeTitle(const QString& label) const;

  // The listed configurations (revoked and expired ones left out), or none
  // while loading or after a failed load.
  const std::optional<QList<NativeConfig>>& configs() const { return configs_; }
  bool loaded() const { return configs_.has_value(); }
  bool loadFailed() const { return loadFailed_; }
  // Each {slotRef, label, router, preparing, canOpen, canRemove}.
  QVariantList rows() const;
  QVariantMap texts() const override;

 private:
  std::optional<NativeConfig> find(const QString& slotRef) const;

  std::optional<QList<NativeConfig>> configs_;
  bool loadFailed_ = false;
};

class NativeConfigAddModel final : public NativeConfigSheetModelBase {
  Q_OBJECT
  Q_PROPERTY(QString protocol READ protocolName WRITE setProtocolName NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString nameHint READ nameHint NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  explicit NativeConfigAddModel(NativeConfigsSheetInputs inputs, QObject* parent = nullptr);

  // Issues the configuration; `finished` once it is issued.
  QCoro::Task<void> runCreate();
  Q_INVOKABLE void create();

  NativeConfigProtocol protocol() const { return protocol_; }
  void setProtocol(NativeConfigProtocol protocol);
  QString protocolName() const { return QString::fromLatin1(private_servers::name(protocol_)); }
  void setProtocolName(const QString& wireName);
  QString name() const { return name_; }
  void setName(const QString& name);
  QString nameHint() const { return nativeConfigDefaultName(protocol_, inputs_.russian); }
  bool busy() const { return busy_; }
  QString errorText() const { return error_.value_or(QString()); }
  const QString& idempotencyKey() const { return idempotencyKey_; }
  const std::optional<NativeConfig>& result() const { return result_; }
  QVariantMap texts() const override;

 signals:
  void finished();

 private:
  NativeConfigProtocol protocol_ = NativeConfigProtocol::awg;
  QString name_;
  QString idempotencyKey_;
  std::optional<QString> lastRequest_;
  bool busy_ = false;
  std::optional<QString> error_;
  std::optional<NativeConfig> result_;
};

class NativeConfigQrModel final : public NativeConfigSheetModelBase {
  Q_OBJECT
  Q_PROPERTY(QString label READ label CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool fetchFailed READ fetchFailed NOTIFY changed)
  Q_PROPERTY(QString qrSource READ qrSource NOTIFY changed)
  Q_PROPERTY(QVariantList chips READ chips NOTIFY changed)
  Q_PROPERTY(bool canCopy READ canCopy NOTIFY changed)

 public:
  NativeConfigQrModel(NativeConfigsSheetInputs inputs, NativeConfig config,
                      QObject* parent = nullptr);

  // Downloads the configuration text (nothing without a token).
  QCoro::Task<void> fetch();
  Q_INVOKABLE void refresh();
  // Chooses the chip of a target by its name ("openWrtUci", …).
  Q_INVOKABLE void choose(const QString& targetName);
  // Puts the text to copy on the clipboard and says so.
  Q_INVOKABLE void copy();

  QString label() const { return config_.label; }
  bool loading() const { return !payload_ && !fetchFailed_; }
  bool fetchFailed() const { return fetchFailed_; }
  // image://tvpairingqr/… of the downloaded text itself (never the script).
  QString qrSource() const;
  QList<RouterExportTarget> targets() const;
  RouterExportTarget effectiveTarget() const;
  // Each {name, label, selected}; none unless a router's text offers more
  // than one target.
  QVariantList chips() const;
  // The text "Copy" puts on the clipboard, or none while nothing is loaded.
  std::optional<QString> textToCopy() const;
  bool canCopy() const { return textToCopy().has_value(); }
  QVariantMap texts() const override;

 private:
  NativeConfig config_;
  std::optional<QString> payload_;
  bool fetchFailed_ = false;
  RouterExportTarget target_ = RouterExportTarget::standardConf;
};

}  // namespace qm::client::private_servers
