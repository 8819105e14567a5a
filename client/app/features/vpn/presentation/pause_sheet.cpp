#include "client/app/features/vpn/presentation/pause_sheet.hpp"

#include <QMetaType>
#include <QUrl>
#include <QVariantMap>

#include <array>

#include "client/app/core/platform/modal_presenter.hpp"

namespace qm::client::vpn {

namespace {

constexpr std::array<int, 3> kPauseChoices{5, 15, 60};

}  // namespace

QCoro::Task<std::optional<int>> showPauseSheet(platform::ModalPresenter& presenter,
                                               QQuickItem* context, QObject* home) {
  const QUrl sheet(QStringLiteral("qrc:/qt/qml/Quellmark/Client/PauseSheet.qml"));
  QVariantMap properties;
  if (home) properties.insert(QStringLiteral("home"), QVariant::fromValue(home));
  const std::optional<QVariant> result =
      co_await presenter.present(context, sheet, std::move(properties));
  if (!result) co_return std::nullopt;
  // Only the sheet's own choices pause: a number (the sheet's script hands
  // back an integer or a double) equal to one of them. Text or a fraction
  // that would convert to a choice is no choice.
  switch (result->metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      break;
    default:
      co_return std::nullopt;
  }
  const double minutes = result->toDouble();
  for (const int choice : kPauseChoices) {
    if (minutes == choice) co_return choice;
  }
  co_return std::nullopt;
}

}  // namespace qm::client::vpn
