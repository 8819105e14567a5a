#pragma once
// Desktop toasts as the desktop shell raises them: one registration of the
// application, then toasts by id (a toast with the id of one still shown
// replaces it).

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::platform {

class ToastFacility {
 public:
  virtual ~ToastFacility() = default;
  virtual QCoro::Task<void> initialize(const QString& applicationName,
                                       const QString& applicationUserModelId,
                                       const QString& activatorId) = 0;
  virtual QCoro::Task<void> show(int id, const QString& title, const QString& body) = 0;
};

// Without a host: initialising fails, so no toast is raised.
extern const Provider<std::shared_ptr<ToastFacility>> toastFacilityProvider;

}  // namespace qm::client::platform
