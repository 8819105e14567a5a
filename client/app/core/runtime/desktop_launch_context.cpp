#include "client/app/core/runtime/desktop_launch_context.hpp"

namespace qm::client::runtime {

// Until start-up says otherwise, the client was started by the person.
const Provider<bool> desktopLoginLaunchProvider{"desktopLoginLaunchProvider",
                                                [](Ref) { return false; }};

}  // namespace qm::client::runtime
