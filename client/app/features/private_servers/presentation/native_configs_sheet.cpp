/*
 * Runs the router and TV sheets over their models and ties them to the application. A list sheet
 * is opened first; its model starts loading at once and calls back through the inputs to open the
 * add sheet or the sheet for one configuration. The three go through the same present helper, and
 * a scoped holder closes the model once the awaited sheet ends. The overload taking a container
 * builds the inputs from application providers and hands them to the general one.
 */
#include "client/app/features/private_servers/presentation/native_configs_sheet.hpp"

#include <QQmlEngine>
#include <QQuickItem>
#include <QUrl>
#include <QVariant>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"
#include "client/app/features/private_servers/data/native_config_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/idempotency_key.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::private_servers {

namespace {

// A sheet's model outlives its sheet by one turn of the event loop, and drops
// whatever arrives after the sheet closed.
template <class Model>
struct SheetModel {
  explicit SheetModel(Model* m) : model(m) {}
  // Closing comes first, so a call still waiting for the backend finds the flag down when it
  // resumes. Deletion is deferred rather than done here because the view may still be bound to the
  // model at this moment.
  ~SheetModel() {
    model->close();
    model->deleteLater();
  }
  // A copy would close the same model and schedule its deletion a second time.
  SheetModel(const SheetModel&) = delete;
  SheetModel& operator=(const SheetModel&) = delete;
  Model* model;
};

// The sheet receives the model as its "model" property, typed as a plain QObject. The path is
// built from Latin-1 text, so file must be a bare ASCII name within the QML module.
QCoro::Task<std::optional<QVariant>> present(std::shared_ptr<platform::ModalPresenter> presenter,
                                             QQuickItem* context, const char* file,
                                             QObject* model) {
  QVariantMap properties{{QStringLiteral("model"), QVariant::fromValue(model)}};
  auto shown = presenter->present(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/") + QString::fromLatin1(file)),
      std::move(properties));
  co_return co_await std::move(shown);
}

QCoro::Task<std::optional<NativeConfig>> showAddSheet(
    std::shared_ptr<platform::ModalPresenter> presenter, QQuickItem* context,
    NativeConfigsSheetInputs inputs) {
  const SheetModel<NativeConfigAddModel> sheet(new NativeConfigAddModel(std::move(inputs)));
  auto shown = present(presenter, context, "NativeConfigAddSheet.qml", sheet.model);
  const std::optional<QVariant> result = co_await std::move(shown);
  // Dismissal gives no value, and a value that does not convert to true is treated the same way,
  // so the model's result is read only after the sheet reported success.
  if (!result || !result->toBool()) co_return std::nullopt;
  // The result is copied into the return value before the holder's destructor closes the model.
  co_return std::optional<NativeConfig>(sheet.model->result());
}

QCoro::Task<void> showConfigSheet(std::shared_ptr<platform::ModalPresenter> presenter,
                                  QQuickItem* context, NativeConfigsSheetInputs inputs,
                                  NativeConfig config) {
  // The code is drawn by the QR image provider of the context's engine.
  if (QQmlEngine* engine = context ? qmlEngine(context) : nullptr) {
    onboarding::installTvPairingQrImageProvider(*engine);
  }
  const SheetModel<NativeConfigQrModel> sheet(
      new NativeConfigQrModel(std::move(inputs), std::move(config)));
  // The download is not awaited, so the sheet can appear in its loading state and be updated by
  // the model's changed signal.
  detach(sheet.model->fetch());
  auto shown = present(presenter, context, "NativeConfigQrSheet.qml", sheet.model);
  co_await std::move(shown);
}

}  // namespace

QCoro::Task<void> showNativeConfigsSheet(std::shared_ptr<platform::ModalPresenter> presenter,
                                         QQuickItem* context, NativeConfigsSheetInputs inputs) {
  // The lambda captures a copy of the inputs taken before the assignment, so it does not hold
  // itself and no ownership cycle arises. The captured presenter stays alive as long as the
  // callback does.
  if (!inputs.showAddSheet) {
    inputs.showAddSheet = [presenter, inputs](QQuickItem* at) {
      return showAddSheet(presenter, at, inputs);
    };
  }
  if (!inputs.showConfigSheet) {
    inputs.showConfigSheet = [presenter, inputs](QQuickItem* at, NativeConfig config) {
      return showConfigSheet(presenter, at, inputs, std::move(config));
    };
  }
  const SheetModel<NativeConfigsListModel> sheet(new NativeConfigsListModel(std::move(inputs)));
  detach(sheet.model->load());
  auto shown = present(presenter, context, "NativeConfigsSheet.qml", sheet.model);
  co_await std::move(shown);
}

// The token and repository callbacks keep a bare pointer to the container, which must therefore
// outlive the sheet and its pending calls.
QCoro::Task<void> showNativeConfigsSheet(ProviderContainer& container, QQuickItem* context) {
  NativeConfigsSheetInputs inputs;
  ProviderContainer* c = &container;
  inputs.accessToken = [c]() -> std::optional<QString> {
    // A session that has no value yet reads as signed out, which gives no token.
    const AsyncValue<session::SessionState> value = c->read(session::sessionControllerProvider);
    const session::SessionState* state = value.valueOrNull();
    return state ? state->accessToken : std::nullopt;
  };
  inputs.repository = [c] { return c->read(nativeConfigRepositoryProvider); };
  auto clipboard = container.read(platform::clipboardProvider);
  inputs.copyText = [clipboard](const QString& text) { clipboard->setText(text); };
  auto messenger = container.read(platform::transientMessengerProvider);
  inputs.showMessage = [messenger](const QString& text) { messenger->show(text); };
  inputs.newIdempotencyKey = [] { return newIdempotencyKey(); };
  // The language is read once, so a sheet that is already open keeps the one it started with.
  inputs.russian = container.read(l10n::appLocaleProvider) == u"ru";
  auto presenter = container.read(platform::modalPresenterProvider);
  co_await showNativeConfigsSheet(std::move(presenter), context, std::move(inputs));
}

}  // namespace qm::client::private_servers
