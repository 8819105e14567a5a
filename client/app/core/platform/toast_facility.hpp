#pragma once
// Desktop toasts as the desktop shell raises them: one registration of the
// application, then toasts by id (a toast with the id of one still shown
// replaces it).

#include <QString>

#include <QCoro/QCoroTask>

namespace qm::client::platform {

class ToastFacility {
 public:
  virtual ~ToastFacility() = default;
  virtual QCoro::Task<void> initialize(const QString& applicationName,
                                       const QString& applicationUserModelId,
                                       const QString& activatorId) = 0;
  virtual QCoro::Task<void> show(int id, const QString& title, const QString& body) = 0;
};

}  // namespace qm::client::platform
