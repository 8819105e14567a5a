#pragma once
// One shown modal sheet as its frame sees it: the frame reports the sheet's
// result or its dismissal here, and the first report wins.

#include <QObject>
#include <QVariant>

#include <optional>

#include "client/core/async.hpp"

namespace qm::client::platform {

class ModalSheetSession final : public QObject {
  Q_OBJECT
 public:
  SharedResult<std::optional<QVariant>>& outcome() { return outcome_; }

  // An undefined or null result is a dismissal.
  Q_INVOKABLE void finish(const QVariant& result);
  Q_INVOKABLE void dismiss();

 private:
  SharedResult<std::optional<QVariant>> outcome_;
};

}  // namespace qm::client::platform
