/*
 * Keeps a per-thread list of held ordered locks and checks new acquisitions against it. The check
 * runs before the mutex can block and the entry is added once it is taken, so a wrong order is
 * reported instead of deadlocking. Breaches go to one process-wide handler or, without one, abort.
 */
#include "service/tunnel/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qm::tunnel::lockorder {
namespace {

struct Held {
  const void* lock;
  int rank;
  std::string_view name;
};

thread_local std::vector<Held> tHeld;

std::mutex& handlerMutex() {
  static std::mutex m;
  return m;
}

ViolationHandler& handlerSlot() {
  static ViolationHandler h;
  return h;
}

void report(const std::string& message) {
  // Copied out so the handler runs without the mutex and may itself call setViolationHandler.
  ViolationHandler h;
  {
    std::lock_guard<std::mutex> g(handlerMutex());
    h = handlerSlot();
  }
  if (h) {
    h(message);
    return;
  }
  std::fprintf(stderr, "lock order violation: %s\n", message.c_str());
  std::abort();
}

}  // namespace

ViolationHandler setViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> g(handlerMutex());
  return std::exchange(handlerSlot(), std::move(handler));
}

void acquiring(const void* lock, int rank, std::string_view name) {
  for (const Held& h : tHeld) {
    if (h.lock == lock) {
      report(fmt::format("{} taken again by the thread that holds it", name));
      return;
    }
    // Equal ranks are refused too: holding 300, a thread may take 400 but not 200 or another 300.
    if (h.rank >= rank) {
      report(fmt::format("{} taken while holding {}", name, h.name));
      return;
    }
  }
}

void acquired(const void* lock, int rank, std::string_view name) {
  tHeld.push_back(Held{lock, rank, name});
}

void released(const void* lock) {
  // Searched from the newest entry, so locks may be released in any order. The reverse iterator is
  // stepped once before base() to point at the same element.
  auto it =
      std::find_if(tHeld.rbegin(), tHeld.rend(), [lock](const Held& h) { return h.lock == lock; });
  if (it != tHeld.rend()) tHeld.erase(std::next(it).base());
}

bool holds(const void* lock) {
  return std::any_of(tHeld.begin(), tHeld.end(), [lock](const Held& h) { return h.lock == lock; });
}

void assertNotHeld(int rank, std::string_view what) {
  if constexpr (!kEnabled) return;
  for (const Held& h : tHeld) {
    if (h.rank == rank) {
      report(fmt::format("{} while holding {}", what, h.name));
      return;
    }
  }
}

void assertHeld(const void* lock, std::string_view what) {
  if constexpr (!kEnabled) return;
  if (!holds(lock)) report(fmt::format("{} without the lock it needs", what));
}

}  // namespace qm::tunnel::lockorder
