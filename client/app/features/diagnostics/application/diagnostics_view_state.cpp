/*
 * Turns outcome codes into stable text and derives each new page state from an earlier one. A
 * state is not edited in place: copyWith copies the base, applies a sparse change to the copy and
 * returns it, leaving the base untouched. When there is no earlier state, the shared default
 * serves as the base. Nothing here checks that fields agree with one another, so whoever builds a
 * change must set or clear all the fields that belong together.
 */
#include "client/app/features/diagnostics/application/diagnostics_view_state.hpp"

#include "client/core/errors.hpp"

namespace qm::client::diagnostics {

// The switch has no default branch, so a compiler can warn when a new enumerator lacks a case. The
// final return covers a value outside the enumeration, such as one cast from an integer.
QString diagnosticsMessageCodeName(DiagnosticsMessageCode code) {
  switch (code) {
    case DiagnosticsMessageCode::repairSuccess:
      return QStringLiteral("repairSuccess");
    case DiagnosticsMessageCode::sensitiveFieldError:
      return QStringLiteral("sensitiveFieldError");
    case DiagnosticsMessageCode::exportTimeout:
      return QStringLiteral("exportTimeout");
    case DiagnosticsMessageCode::exportGenericError:
      return QStringLiteral("exportGenericError");
    case DiagnosticsMessageCode::uploadNeedsReport:
      return QStringLiteral("uploadNeedsReport");
    case DiagnosticsMessageCode::uploadSignIn:
      return QStringLiteral("uploadSignIn");
    case DiagnosticsMessageCode::uploadSessionExpired:
      return QStringLiteral("uploadSessionExpired");
    case DiagnosticsMessageCode::uploadServiceUnavailable:
      return QStringLiteral("uploadServiceUnavailable");
    case DiagnosticsMessageCode::uploadFailed:
      return QStringLiteral("uploadFailed");
    case DiagnosticsMessageCode::deleteSignIn:
      return QStringLiteral("deleteSignIn");
    case DiagnosticsMessageCode::deleteSessionExpired:
      return QStringLiteral("deleteSessionExpired");
    case DiagnosticsMessageCode::deleteFailed:
      return QStringLiteral("deleteFailed");
    case DiagnosticsMessageCode::repairDisconnectFirst:
      return QStringLiteral("repairDisconnectFirst");
    case DiagnosticsMessageCode::repairFailed:
      return QStringLiteral("repairFailed");
  }
  return QStringLiteral("unknown");
}

DiagnosticsViewState copyWith(const DiagnosticsViewState& base,
                              const DiagnosticsViewStateChange& change) {
  DiagnosticsViewState next = base;
  // The clear flag is tested first, here and in the similar pairs below. With exportedJson "A" in
  // the base, a change holding "B" gives "B", the same change with clearExportedJson set gives no
  // value, and an empty change keeps "A".
  if (change.clearExportedJson) {
    next.exportedJson.reset();
  } else if (change.exportedJson) {
    next.exportedJson = *change.exportedJson;
  }
  if (change.clearExportedFile) {
    next.exportedFile.reset();
  } else if (change.exportedFile) {
    next.exportedFile = *change.exportedFile;
  }
  if (change.clearExportedSupportPacketJson) {
    next.exportedSupportPacketJson.reset();
  } else if (change.exportedSupportPacketJson) {
    next.exportedSupportPacketJson = *change.exportedSupportPacketJson;
  }
  // The change holds an optional bool, so an engaged false switches the flag off while an absent
  // value leaves it alone. The test is for presence, not for truth.
  if (change.isExporting) next.isExporting = *change.isExporting;
  if (change.clearExportError) {
    next.exportError.reset();
  } else if (change.exportError) {
    next.exportError = *change.exportError;
  }
  if (change.clearUploadReceipt) {
    next.uploadReceipt.reset();
  } else if (change.uploadReceipt) {
    next.uploadReceipt = *change.uploadReceipt;
  }
  if (change.isUploading) next.isUploading = *change.isUploading;
  if (change.clearUploadError) {
    next.uploadError.reset();
  } else if (change.uploadError) {
    next.uploadError = *change.uploadError;
  }
  if (change.isDeletingUpload) next.isDeletingUpload = *change.isDeletingUpload;
  if (change.uploadDeleted) next.uploadDeleted = *change.uploadDeleted;
  if (change.clearDeleteUploadError) {
    next.deleteUploadError.reset();
  } else if (change.deleteUploadError) {
    next.deleteUploadError = *change.deleteUploadError;
  }
  if (change.isRepairingLocalState) next.isRepairingLocalState = *change.isRepairingLocalState;
  if (change.clearLocalRepairMessage) {
    next.localRepairMessage.reset();
  } else if (change.localRepairMessage) {
    next.localRepairMessage = *change.localRepairMessage;
  }
  if (change.clearLocalRepairDetail) {
    next.localRepairDetail.reset();
  } else if (change.localRepairDetail) {
    next.localRepairDetail = *change.localRepairDetail;
  }
  if (change.clearLocalRepairError) {
    next.localRepairError.reset();
  } else if (change.localRepairError) {
    next.localRepairError = *change.localRepairError;
  }
  // From here on the fields have no clear flag: a change can replace them but not make them
  // absent. For networkCheck this means that a finished report stays until a newer one takes its
  // place, even while isCheckingNetwork is true again.
  if (change.settings) next.settings = *change.settings;
  if (change.tunnelSnapshot) next.tunnelSnapshot = *change.tunnelSnapshot;
  if (change.subscriptionRefresh) next.subscriptionRefresh = *change.subscriptionRefresh;
  if (change.runtimeRefresh) next.runtimeRefresh = *change.runtimeRefresh;
  if (change.foregroundNotificationPermission)
    next.foregroundNotificationPermission = *change.foregroundNotificationPermission;
  if (change.connectTelemetry) next.connectTelemetry = *change.connectTelemetry;
  if (change.connectivityProbe) next.connectivityProbe = *change.connectivityProbe;
  if (change.networkCheck) next.networkCheck = *change.networkCheck;
  if (change.isCheckingNetwork) next.isCheckingNetwork = *change.isCheckingNetwork;
  if (change.protocolPreference) next.protocolPreference = *change.protocolPreference;
  return next;
}

const DiagnosticsViewState& defaultDiagnosticsViewState() {
  // Built on first use and kept until the program ends, so the returned reference stays valid. It
  // is const and shared by its callers, who get a changed state by passing it to copyWith.
  static const DiagnosticsViewState state{};
  return state;
}

}  // namespace qm::client::diagnostics
