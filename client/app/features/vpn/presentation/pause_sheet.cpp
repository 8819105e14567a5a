#include "client/app/features/vpn/presentation/pause_sheet.hpp"

#include <QUrl>

#include <array>

#include "client/app/core/platform/modal_presenter.hpp"

namespace qm::client::vpn {

namespace {

constexpr std::array<int, 3> kPauseChoices{5, 15, 60};

}  // namespace

QCoro::Task<std::optional<int>> showPauseSheet(platform::ModalPresenter& presenter,
                                               QQuickItem* context) {
  const std::optional<QVariant> result = co_await presenter.present(
      context, QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PauseSheet.qml")));
  if (!result) co_return std::nullopt;
  bool ok = false;
  const int minutes = result->toInt(&ok);
  // Only the sheet's own choices pause.
  for (const int choice : kPauseChoices) {
    if (ok && minutes == choice) co_return minutes;
  }
  co_return std::nullopt;
}

}  // namespace qm::client::vpn
