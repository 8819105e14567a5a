#pragma once
// The diagnostics page's texts in its two languages: the view model's
// message codes and the draft's error codes as sentences, the network
// check's rows and summary, and the system state grid's tiles (declared in
// diagnostics_screen_model.hpp).

#include <QString>
#include <QVariantList>

#include <optional>

#include "client/app/features/diagnostics/application/diagnostics_view_state.hpp"

namespace qm::client::diagnostics::screen_text {

// `russianText` when `russian`, else `english`.
QString pick(bool russian, const char* english, const char* russianText);
// The sentence for the code, or an empty text for none.
QString optionalMessage(const std::optional<DiagnosticsMessageCode>& code, bool russian);
// The sentence for a support request draft's error code.
QString draftErrorText(const QString& code, bool russian);
// The network check's rows, each {"key","title","outcome","detail"}, and its one-line summary.
QVariantList networkRows(const network::NetworkRestrictionReport& report, bool russian);
QString networkSummary(const network::NetworkRestrictionReport& report, bool russian);

}  // namespace qm::client::diagnostics::screen_text
