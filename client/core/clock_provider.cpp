/*
 * Defines the provider whose body hands out a pointer to `Scheduler::system()`.
 */
#include "client/core/clock_provider.hpp"

#include "client/core/scheduler.hpp"

namespace qm::client {

const Provider<Scheduler*> clockProvider{"clockProvider", [](Ref) { return &Scheduler::system(); }};

}  // namespace qm::client
