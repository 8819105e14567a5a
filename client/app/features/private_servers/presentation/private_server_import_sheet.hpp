#pragma once
// Shows the import sheet over the context's window and waits for it.

#include <QCoro/QCoroTask>

#include <optional>

#include "client/app/features/private_servers/presentation/private_server_import_sheet_model.hpp"

class QQuickItem;

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::private_servers {

// The profile the sheet closed with (named as the person chose), or none
// when it was cancelled or dismissed.
QCoro::Task<std::optional<PrivateServerProfile>> showPrivateServerImportSheet(
    platform::ModalPresenter& presenter, QQuickItem* context,
    PrivateServerImportSheetInputs inputs);

}  // namespace qm::client::private_servers
