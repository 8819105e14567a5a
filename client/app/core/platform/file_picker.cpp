#include "client/app/core/platform/file_picker.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>
#include <QVariant>
#include <QWheelEvent>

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

// The dialog Qt Quick builds is a popup over the window's other popups, and
// the sheet it is opened from is a modal one. Three things of that dialog go
// wrong there, and are set right once it is shown:
// - Qt Quick (6.4) swallows a wheel over a popup that is not modal, as this
//   dialog is, while a modal one is open below it: its list of files would
//   not scroll. A wheel over that list is handed to the list itself, with
//   the time the window system stamped it with: the list moves by the time
//   between two wheel events, and without a stamp every one after the first
//   seems to come at the same instant and moves nothing.
// - The chosen row is a pale wash of the highlight colour under its name,
//   which is drawn in the colour meant for text on the full highlight (white
//   on the theme's teal): on the pale wash it cannot be read. In the dialog
//   that colour is the palette's text colour, which reads on the wash in
//   either theme.
// - The strip of the folder's path above the list is filled white whatever
//   the palette says, a white band in the dark theme. It is left unfilled,
//   over the header's own colour, keeping its outline.
class FileDialogMending final : public QObject {
 public:
  FileDialogMending(QQuickWindow* window, QQuickItem* list) : QObject(window), list_(list) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Wheel || !list_ || !list_->isVisible()) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPointF at = list_->mapFromScene(wheel->position());
    if (!list_->contains(at)) return false;
    QWheelEvent handed(at, wheel->globalPosition(), wheel->pixelDelta(), wheel->angleDelta(),
                       wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                       wheel->source(), wheel->pointingDevice());
    handed.setTimestamp(wheel->timestamp());
    QCoreApplication::sendEvent(list_, &handed);
    return true;
  }

 private:
  QPointer<QQuickItem> list_;
};

// The shown item named `name` in the visual tree under `root`.
QQuickItem* findShown(QQuickItem* root, const QString& name) {
  if (!root || !root->isVisible()) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findShown(child, name)) return found;
  }
  return nullptr;
}

// The first item of the class `className` in the visual tree under `root`.
QQuickItem* findKind(QQuickItem* root, const char* className) {
  if (!root) return nullptr;
  if (root->inherits(className)) return root;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findKind(child, className)) return found;
  }
  return nullptr;
}

// The popup Qt Quick built for a dialog shown in `window`, found by its list
// of files (which the popup owns); null when the window shows none (a
// platform's own dialog).
QObject* builtDialog(QQuickWindow* window) {
  QQuickItem* list = findShown(window->contentItem(), QStringLiteral("fileDialogListView"));
  QObject* popup = list ? list->parent() : nullptr;
  return popup && popup->inherits("QQuickPopup") ? popup : nullptr;
}

// Sets the built dialog right (see FileDialogMending); the mending lasts as
// long as the returned object, which the window owns.
QObject* mendBuiltDialog(QQuickWindow* window, QObject* popup) {
  if (auto* palette = popup->property("palette").value<QObject*>()) {
    palette->setProperty("highlightedText", palette->property("text"));
  }
  QQuickItem* path =
      findKind(popup->property("header").value<QQuickItem*>(), "QQuickFolderBreadcrumbBar");
  if (auto* strip = path ? path->property("background").value<QQuickItem*>() : nullptr) {
    strip->setProperty("color", QColor(Qt::transparent));
  }
  auto* list = popup->property("contentItem").value<QQuickItem*>();
  return new FileDialogMending(window, list);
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
  QPointer<QObject> built = builtDialog(host->window());
  QPointer<QObject> mending = built ? mendBuiltDialog(host->window(), built) : nullptr;
  const bool accepted = co_await waiter->done.get();
  delete mending.data();
  std::optional<QString> path;
  if (dialog) {
    // The dialog names a file also when it was cancelled (the folder left
    // last, a row clicked before "Cancel"): only an accepted one is chosen.
    const QUrl chosen = dialog->property("selectedFile").toUrl();
    if (accepted && chosen.isLocalFile()) path = chosen.toLocalFile();
    // The popup Qt Quick built outlives the dialog object, with every row
    // and image in it: it goes once the dialog has gone.
    if (built) QObject::connect(dialog, &QObject::destroyed, built, &QObject::deleteLater);
    dialog->deleteLater();
  } else if (built) {
    built->deleteLater();
  }
  co_return path;
}

const Provider<std::shared_ptr<FilePicker>> filePickerProvider{
    "filePickerProvider",
    [](Ref) -> std::shared_ptr<FilePicker> { return std::make_shared<QmlFilePicker>(); }};

}  // namespace qm::client::platform
