#pragma once
// The import sheet: reads a configuration from the clipboard or a chosen
// file, shows what it will save, and hands back the profile under the name
// the person gave it. Nothing is stored here; the page saves the result.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/private_servers/domain/private_server_parser.hpp"

class QQuickItem;

namespace qm::client::private_servers {

// A configuration text and, for a file, the name it suggests.
struct ImportSource {
  QString text;
  std::optional<QString> suggestedName;
};

struct PrivateServerImportSheetInputs {
  // The clipboard's text; none when it holds none.
  std::function<std::optional<QString>()> clipboardText;
  // The open-file dialog over the context's window: the chosen path, or none.
  std::function<QCoro::Task<std::optional<QString>>(QQuickItem*)> chooseFile;
  PrivateServerParser parser;
  bool russian = false;
};

// The name a file suggests: its name without ".conf" or ".txt" (any letter
// case), when that is a valid server name.
std::optional<QString> suggestedNameForFile(const QString& fileName);
// The message of an import error kind.
QString privateServerImportErrorText(PrivateServerImportError error, bool russian);

class PrivateServerImportSheetModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool reviewing READ reviewing NOTIFY changed)
  Q_PROPERTY(bool reading READ reading NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool nameInvalid READ nameInvalid NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString protocolLabel READ protocolLabel NOTIFY changed)
  Q_PROPERTY(QString endpointLabel READ endpointLabel NOTIFY changed)
  Q_PROPERTY(QString routesText READ routesText NOTIFY changed)
  Q_PROPERTY(QString dnsText READ dnsText NOTIFY changed)
  Q_PROPERTY(bool showRoutesNote READ showRoutesNote NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  explicit PrivateServerImportSheetModel(PrivateServerImportSheetInputs inputs,
                                         QObject* parent = nullptr);
  ~PrivateServerImportSheetModel() override;

  // Reads from the clipboard or a chosen file (`context` places the dialog).
  QCoro::Task<void> readPaste();
  QCoro::Task<void> readFile(QQuickItem* context);

  Q_INVOKABLE void paste();
  Q_INVOKABLE void chooseFile(QQuickItem* context);
  // Drops the parsed profile and empties the name.
  Q_INVOKABLE void chooseAnother();
  // True with `result` set when the name is valid; else marks the name.
  Q_INVOKABLE bool save();

  // The profile the sheet closes with, after a successful save.
  const std::optional<PrivateServerProfile>& result() const { return result_; }

  bool reviewing() const { return parsed_.has_value(); }
  bool reading() const { return reading_; }
  QString title() const;
  QString errorText() const;
  bool nameInvalid() const { return nameInvalid_; }
  QString name() const { return name_; }
  void setName(const QString& name);
  QString protocolLabel() const;
  QString endpointLabel() const;
  QString routesText() const;
  QString dnsText() const;
  bool showRoutesNote() const;
  QVariantMap texts() const;

 signals:
  void changed();

 private:
  QCoro::Task<void> read(std::function<QCoro::Task<std::optional<ImportSource>>()> source);
  QString text(const char* english, const char* russian) const;

  PrivateServerImportSheetInputs inputs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<PrivateServerProfile> parsed_;
  std::optional<PrivateServerImportError> error_;
  bool readFailed_ = false;
  bool reading_ = false;
  bool nameInvalid_ = false;
  QString name_;
  std::optional<PrivateServerProfile> result_;
};

}  // namespace qm::client::private_servers
