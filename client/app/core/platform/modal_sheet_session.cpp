/*
 * Settles one shared outcome from either report: a usable result as a filled optional, a dismissal
 * as an empty one.
 */
#include "client/app/core/platform/modal_sheet_session.hpp"

namespace qm::client::platform {

void ModalSheetSession::finish(const QVariant& result) {
  if (!result.isValid() || result.isNull()) {
    dismiss();
    return;
  }
  outcome_.setValue(std::optional<QVariant>(result));
}

void ModalSheetSession::dismiss() {
  outcome_.setValue(std::optional<QVariant>());
}

}  // namespace qm::client::platform
