#pragma once
// Providers that follow a few facts of the session (its status, id or
// token) rather than its whole value: rebuilt when those facts change, and
// only then.

#include <memory>

#include "client/app/features/session/application/session_controller.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

// The facts `select` takes from the session now. `self` is thrown away (and
// so rebuilt) when a later session value gives other facts, and only then:
// the provider reads the session rather than watching it.
template <typename Select>
auto followSessionFacts(const Ref& ref, const ProviderBase& self, Select select) {
  ProviderContainer& container = ref.container();
  const auto facts = select(ref.read(session::sessionControllerProvider));
  auto done = std::make_shared<bool>(false);
  auto listening = std::make_shared<ProviderSubscription>();
  *listening =
      container.listen(session::sessionControllerProvider,
                       [&container, &self, facts, done, select](
                           const AsyncValue<SessionState>*, const AsyncValue<SessionState>& next) {
                         if (*done || select(next) == facts) return;
                         *done = true;
                         container.invalidate(self);
                       });
  ref.onDispose([done, listening] {
    *done = true;
    listening->close();
  });
  return facts;
}

}  // namespace qm::client::session
