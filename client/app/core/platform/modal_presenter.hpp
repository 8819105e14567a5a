#pragma once
// Modal sheets and dialogs: one awaitable seam for every screen that asks the
// person something and waits for the answer. The screen names a QML
// component; the presenter shows it at the bottom of the window and hands
// back what the person chose.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

#include "client/core/provider.hpp"

class QQuickItem;
class QQuickWindow;

namespace qm::client::platform {

class ModalPresenter {
 public:
  virtual ~ModalPresenter() = default;
  // Shows the component at `source` (its root an Item, given `properties`
  // before it completes) as a modal bottom sheet over the whole window of
  // `context`, as tall as the component's implicit height asks (at most the
  // window's). The component ends it by emitting `closeRequested(var result)`;
  // Escape and a press beside the sheet dismiss it. Completes with the
  // result, or with none on dismissal, an undefined or null result, a
  // component that does not load, or when `context` is destroyed or leaves
  // its window (the sheet is then taken down).
  virtual QCoro::Task<std::optional<QVariant>> present(QQuickItem* context, QUrl source,
                                                       QVariantMap properties) = 0;
  // Without properties. Overloads rather than default arguments: a default
  // is built inside the caller's co_await expression.
  QCoro::Task<std::optional<QVariant>> present(QQuickItem* context, QUrl source);
  // As present, but neither Escape nor a press beside the sheet dismisses
  // it: only the component (or the context going away) ends it. For a
  // notice the person must answer. By default, presented as usual.
  virtual QCoro::Task<std::optional<QVariant>> presentRequired(QQuickItem* context, QUrl source,
                                                               QVariantMap properties);
  QCoro::Task<std::optional<QVariant>> presentRequired(QQuickItem* context, QUrl source);
};

// The product's presenter: the sheet in a modal popup of the context's
// window, at most 640 wide and centred, over the theme's barrier.
class QmlModalPresenter final : public ModalPresenter {
 public:
  using ModalPresenter::present;
  using ModalPresenter::presentRequired;
  QCoro::Task<std::optional<QVariant>> present(QQuickItem* context, QUrl source,
                                               QVariantMap properties) override;
  QCoro::Task<std::optional<QVariant>> presentRequired(QQuickItem* context, QUrl source,
                                                       QVariantMap properties) override;

 private:
  static QCoro::Task<std::optional<QVariant>> show(QQuickItem* context, QUrl source,
                                                   QVariantMap properties, bool dismissible);
};

extern const Provider<std::shared_ptr<ModalPresenter>> modalPresenterProvider;

// The control with the keyboard focus in `window` as a sheet opens there:
// the one to give the focus back to as the sheet goes. None when the focus
// is on the window itself or inside another sheet.
QPointer<QQuickItem> sheetOpener(QQuickWindow* window);

// Gives the keyboard focus back to a sheet's opener as the sheet goes: unless
// that control has vanished or is hidden or disabled now, or another sheet
// has the focus. At once, not on a later turn of the event loop: a sheet that
// the answer of this one opens straight away (a confirmation after a choice)
// finds its opener holding the focus and gives it back in turn, and nothing
// moves after the person's next press or key. Call it once the sheet has
// closed.
void returnFocus(const QPointer<QQuickItem>& opener);

}  // namespace qm::client::platform
