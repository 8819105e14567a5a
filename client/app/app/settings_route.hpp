#pragma once
// The "/settings" page: the settings screen's model fed from the state
// container (view model, tunnel snapshot, customer presentation, protocol
// preference, Fast availability, DNS filtering), rebuilt whenever one of
// them changes, with the page's operations behind every action.

#include <QString>

#include <functional>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::app {

class AppRouter;
class RoutePage;

// The settings page over the container: its screen, its operations and the
// sheets it opens (the devices sheet, the location picker, the about sheet).
RoutePage* buildSettingsRoutePage(ProviderContainer& container, AppRouter* router,
                                  const QString& location);

}  // namespace qm::client::app
