#pragma once
// The clock every part reads the time and schedules its waits on. Its own
// body gives the process's system scheduler; tests override it with a
// VirtualScheduler so time moves only when they advance it.

#include "client/core/provider.hpp"

namespace qm::client {

class Scheduler;

extern const Provider<Scheduler*> clockProvider;

}  // namespace qm::client
