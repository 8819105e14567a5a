#include "client/app/features/diagnostics/application/diagnostics_view_state.hpp"

#include "client/core/errors.hpp"

namespace qm::client::diagnostics {

// Stand-in bodies until the view model itself is joined here; tests override
// both providers.
const Provider<std::shared_ptr<DiagnosticsActions>> diagnosticsViewModelProvider{
    "diagnosticsViewModelProvider", [](Ref) -> std::shared_ptr<DiagnosticsActions> {
      throw StateError(QStringLiteral("The diagnostics view model is not available"));
    }};

const AsyncProvider<DiagnosticsViewState> diagnosticsViewStateProvider{
    "diagnosticsViewStateProvider", [](Ref) -> QCoro::Task<DiagnosticsViewState> {
      throw StateError(QStringLiteral("The diagnostics view model is not available"));
      co_return DiagnosticsViewState{};
    }};

}  // namespace qm::client::diagnostics
