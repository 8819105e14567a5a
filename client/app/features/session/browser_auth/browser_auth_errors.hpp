#pragma once
// The failures of a browser sign-in and of the pending e-mail trial.

#include "client/core/client_error.hpp"

namespace qm::client::session {

#define QM_SESSION_ERROR(Name)                                                   \
  class Name : public ClientException {                                          \
   public:                                                                       \
    explicit Name(QString message = {}) : ClientException(std::move(message)) {} \
    QString typeName() const override { return QStringLiteral(#Name); }          \
  }

// The web base address was refused or the browser did not open.
QM_SESSION_ERROR(BrowserAuthLaunchException);
// Storing, reading or clearing the pending sign-in failed in an unknown way.
QM_SESSION_ERROR(BrowserAuthPendingStatePersistenceException);
// No valid pending sign-in to wait for.
QM_SESSION_ERROR(BrowserAuthPendingStateMissingException);
// A malformed callback or e-mail trial link or token; the message says which check failed.
QM_SESSION_ERROR(BrowserAuthInvalidCallbackException);
// A callback for another sign-in than the pending one.
QM_SESSION_ERROR(BrowserAuthStateMismatchException);
// No callback (or finished sign-in) in time.
QM_SESSION_ERROR(BrowserAuthTimeoutException);
// The caller gave up waiting.
QM_SESSION_ERROR(BrowserAuthCancelledException);
// An e-mail trial link opened without a pending request on this device.
QM_SESSION_ERROR(EmailTrialPendingMissingException);

#undef QM_SESSION_ERROR

}  // namespace qm::client::session
