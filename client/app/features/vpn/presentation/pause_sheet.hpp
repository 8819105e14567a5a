#pragma once
// The pause sheet: the person picks how long protection pauses.

#include <QCoro/QCoroTask>

#include <optional>

class QObject;
class QQuickItem;

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::vpn {

// Shows the pause sheet through `presenter` over the window of `context`;
// completes with the chosen number of minutes (5, 15 or 60), or none when
// the sheet is dismissed or its window goes away. Given the home page model
// (`home`, with its `canPause`), the sheet closes without a choice once
// pausing is no longer possible. `presenter` must outlive the task.
QCoro::Task<std::optional<int>> showPauseSheet(platform::ModalPresenter& presenter,
                                               QQuickItem* context, QObject* home);

}  // namespace qm::client::vpn
