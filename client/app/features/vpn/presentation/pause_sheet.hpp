#pragma once
// The pause sheet: the person picks how long protection pauses.

#include <QCoro/QCoroTask>

#include <optional>

class QQuickItem;

namespace qm::client::platform {
class ModalPresenter;
}

namespace qm::client::vpn {

// Shows the pause sheet through `presenter` over the window of `context`;
// completes with the chosen number of minutes (5, 15 or 60), or none when
// the sheet is dismissed or its window goes away. `presenter` must outlive
// the task.
QCoro::Task<std::optional<int>> showPauseSheet(platform::ModalPresenter& presenter,
                                               QQuickItem* context);

}  // namespace qm::client::vpn
