#include "client/app/core/platform/file_picker.hpp"

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>

#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::platform {
namespace {

constexpr char kDialogQml[] = R"(
import QtQuick
import QtQuick.Dialogs

FileDialog {
    signal finished(bool accepted)
    fileMode: FileDialog.OpenFile
    onAccepted: finished(true)
    onRejected: finished(false)
}
)";

// Where the platform offers no dialog of its own, Qt Quick builds one in QML
// that needs Qt.labs.folderlistmodel; without that module opening the dialog
// crashes inside Qt instead of failing, so the module is looked for first.
// The answer cannot change while the engine lives: it is found once and kept
// on the engine.
bool dialogBuildable(QQmlEngine* engine) {
  static constexpr char kKnown[] = "qmFileDialogBuildable";
  const QVariant known = engine->property(kKnown);
  if (known.isValid()) return known.toBool();
  QQmlComponent probe(engine);
  probe.setData("import QtQml\nimport Qt.labs.folderlistmodel\nQtObject {}\n", QUrl());
  const bool ready = probe.isReady();
  if (!ready) {
    qWarning().noquote() << "FilePicker: the open-file dialog cannot be built here:"
                         << probe.errorString().trimmed();
  }
  engine->setProperty(kKnown, ready);
  return ready;
}

}  // namespace

QCoro::Task<std::optional<QString>> QmlFilePicker::chooseFile(QQuickItem* context,
                                                              FileTypeGroup group) {
  QPointer<QQuickItem> host(context);
  QQmlEngine* engine = host ? qmlEngine(host) : nullptr;
  if (!engine || !host->window()) co_return std::nullopt;
  if (!dialogBuildable(engine))
    throw UnsupportedOperationError(QStringLiteral("No open-file dialog on this system"));
  QQmlComponent component(engine);
  component.setData(kDialogQml, QUrl());
  QStringList patterns;
  for (const QString& extension : group.extensions)
    patterns.append(QStringLiteral("*.") + extension);
  QObject* created = component.createWithInitialProperties(
      {{QStringLiteral("parentWindow"), QVariant::fromValue(host->window())},
       {QStringLiteral("title"), group.label},
       {QStringLiteral("nameFilters"),
        QStringList{group.label + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                    QLatin1Char(')')}}});
  if (!created) co_return std::nullopt;
  QPointer<QObject> dialog(created);
  auto waiter = std::make_shared<detail::FileDialogWaiter>();
  QObject::connect(dialog, SIGNAL(finished(bool)), waiter.get(), SLOT(finish(bool)));
  QObject::connect(dialog, &QObject::destroyed, waiter.get(),
                   [w = waiter.get()] { w->finish(false); });
  QMetaObject::invokeMethod(dialog, "open");
  co_await waiter->done.get();
  std::optional<QString> path;
  if (dialog) {
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (chosen.isLocalFile()) path = chosen.toLocalFile();
    dialog->deleteLater();
  }
  co_return path;
}

const Provider<std::shared_ptr<FilePicker>> filePickerProvider{
    "filePickerProvider",
    [](Ref) -> std::shared_ptr<FilePicker> { return std::make_shared<QmlFilePicker>(); }};

}  // namespace qm::client::platform
