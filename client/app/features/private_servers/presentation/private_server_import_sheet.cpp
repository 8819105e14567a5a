#include "client/app/features/private_servers/presentation/private_server_import_sheet.hpp"

#include <QUrl>
#include <QVariant>

#include <memory>

#include "client/app/core/platform/modal_presenter.hpp"

namespace qm::client::private_servers {

QCoro::Task<std::optional<PrivateServerProfile>> showPrivateServerImportSheet(
    platform::ModalPresenter& presenter, QQuickItem* context,
    PrivateServerImportSheetInputs inputs) {
  // The sheet reads the model while it is shown; it outlives the sheet.
  const std::unique_ptr<PrivateServerImportSheetModel, void (*)(PrivateServerImportSheetModel*)>
      model(new PrivateServerImportSheetModel(std::move(inputs)),
            [](PrivateServerImportSheetModel* m) { m->deleteLater(); });
  // The call is made in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  QVariantMap properties{
      {QStringLiteral("model"), QVariant::fromValue(static_cast<QObject*>(model.get()))}};
  auto shown = presenter.present(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PrivateServerImportSheet.qml")),
      std::move(properties));
  const std::optional<QVariant> result = co_await std::move(shown);
  if (!result || result->metaType().id() != QMetaType::Bool || !result->toBool()) {
    co_return std::nullopt;
  }
  co_return model->result();
}

}  // namespace qm::client::private_servers
