#pragma once
// "Router & TV": the account's devices section opens it here.

#include <QCoro/QCoroTask>

#include <memory>

#include "client/app/features/private_servers/presentation/native_configs_sheet_models.hpp"

class QQuickItem;

namespace qm::client {
class ProviderContainer;
}

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::private_servers {

// Shows the list sheet over the context's window and completes when it
// closes. The add and configuration sheets open from it through the same
// presenter unless the inputs name their own.
QCoro::Task<void> showNativeConfigsSheet(std::shared_ptr<platform::ModalPresenter> presenter,
                                         QQuickItem* context, NativeConfigsSheetInputs inputs);

// The same over the application's session, repository, clipboard,
// messenger, presenter and language.
QCoro::Task<void> showNativeConfigsSheet(ProviderContainer& container, QQuickItem* context);

}  // namespace qm::client::private_servers
