/*
 * Provides the push gateway as its base class, which answers that there is no token.
 */
#include "client/app/core/platform/push_messaging_gateway.hpp"

namespace qm::client::shell {

const Provider<std::shared_ptr<PushMessagingGateway>> pushMessagingGatewayProvider{
    "pushMessagingGatewayProvider", [](Ref) { return std::make_shared<PushMessagingGateway>(); }};

}  // namespace qm::client::shell
