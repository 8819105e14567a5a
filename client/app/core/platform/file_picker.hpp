#pragma once
// Choosing a file to import: the platform's open-file dialog, and the strict
// reader of the chosen file's text.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include "client/core/async.hpp"
#include "client/core/client_error.hpp"
#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::platform {

namespace detail {
// Hears the dialog's end (a signal declared in QML) and completes `done`
// with whether it was accepted.
class FileDialogWaiter final : public QObject {
  Q_OBJECT
 public:
  SharedResult<bool> done;
 public slots:
  void finish(bool accepted) { done.setValue(accepted); }
};
}  // namespace detail

// One group of acceptable files, as the dialog offers it.
struct FileTypeGroup {
  QString label;
  QStringList extensions;  // without the dot
  QStringList mimeTypes;
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Opens the open-file dialog over the window of `context`; the chosen
  // file's local path, or none when the person cancelled.
  virtual QCoro::Task<std::optional<QString>> chooseFile(QQuickItem* context,
                                                         FileTypeGroup group) = 0;
};

// The product's picker: Qt Quick's FileDialog in the context's window.
class QmlFilePicker final : public FilePicker {
 public:
  QCoro::Task<std::optional<QString>> chooseFile(QQuickItem* context, FileTypeGroup group) override;
};

// The file holds more than the reader takes.
class FileTooLargeException : public ClientException {
 public:
  FileTooLargeException();
  QString typeName() const override;
};

// The file cannot be opened or read, or is not UTF-8 text.
class FileReadException : public ClientException {
 public:
  explicit FileReadException(QString message);
  QString typeName() const override;
};

// The text of the regular file at `path`: opened once without waiting (a
// FIFO, device or folder is refused on the opened descriptor, wherever a
// link leads), a file larger than `maxBytes` is refused by its size before it
// is read, and again when more arrives while reading (a file that grows); the
// bytes must be strict UTF-8. `beforeOpen` (tests) runs just before the open.
QString readTextFileStrict(const QString& path, qint64 maxBytes);
QString readTextFileStrict(const QString& path, qint64 maxBytes,
                           const std::function<void()>& beforeOpen);

extern const Provider<std::shared_ptr<FilePicker>> filePickerProvider;

}  // namespace qm::client::platform
