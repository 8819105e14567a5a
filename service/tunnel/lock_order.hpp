// Debug checks of the service's lock order.
//
// Every lock of the coordinator (and of the engine side that builds on it)
// has a rank; a thread may only take a lock whose rank is above every rank it
// already holds, and some calls (hooks, the store, the firewall, log records,
// listeners) must run while the thread holds no lock of a given rank. A
// breach is reported to the violation handler, which aborts by default so a
// test fails at the point of the mistake instead of deadlocking later.
//
// The checks run in builds without NDEBUG; otherwise the ordered locks are
// plain locks and the assertions do nothing.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace qm::tunnel::lockorder {

// Ranks with room between them for the engine router's and adapters' locks.
inline constexpr int kCoordinatorLifecycle = 100;
inline constexpr int kEngineRouterLifecycle = 200;
inline constexpr int kEngineRouterState = 300;
// An engine adapter's own lock, taken under the router's state lock.
inline constexpr int kEngineAdapter = 400;
inline constexpr int kCoordinatorState = 900;

#ifndef NDEBUG
inline constexpr bool kEnabled = true;
#else
inline constexpr bool kEnabled = false;
#endif

using ViolationHandler = std::function<void(std::string_view message)>;
// Installs a handler (an empty one restores the default, which prints the
// message and aborts). Returns the previous handler.
ViolationHandler setViolationHandler(ViolationHandler handler);

// Bookkeeping of the calling thread; the ordered locks below call these.
void acquiring(const void* lock, int rank, std::string_view name);
void acquired(const void* lock, int rank, std::string_view name);
void released(const void* lock);

// True when the calling thread holds this lock (always false when the
// checks are off).
bool holds(const void* lock);
// Reports a violation when the calling thread holds any lock of this rank.
void assertNotHeld(int rank, std::string_view what);
// Reports a violation when the calling thread does not hold this lock.
void assertHeld(const void* lock, std::string_view what);

// A mutex that takes part in the order checks.
class OrderedMutex {
 public:
  OrderedMutex(int rank, std::string_view name) : rank_(rank), name_(name) {}
  OrderedMutex(const OrderedMutex&) = delete;
  OrderedMutex& operator=(const OrderedMutex&) = delete;

  void lock() {
    if constexpr (kEnabled) acquiring(this, rank_, name_);
    m_.lock();
    if constexpr (kEnabled) acquired(this, rank_, name_);
  }
  void unlock() {
    if constexpr (kEnabled) released(this);
    m_.unlock();
  }

 private:
  std::mutex m_;
  int rank_;
  std::string_view name_;
};

// A reader-writer lock that takes part in the order checks (a shared hold
// counts like an exclusive one: re-entering either way is a breach).
class OrderedSharedMutex {
 public:
  OrderedSharedMutex(int rank, std::string_view name) : rank_(rank), name_(name) {}
  OrderedSharedMutex(const OrderedSharedMutex&) = delete;
  OrderedSharedMutex& operator=(const OrderedSharedMutex&) = delete;

  void lock() {
    if constexpr (kEnabled) acquiring(this, rank_, name_);
    m_.lock();
    if constexpr (kEnabled) acquired(this, rank_, name_);
  }
  void unlock() {
    if constexpr (kEnabled) released(this);
    m_.unlock();
  }
  void lock_shared() {
    if constexpr (kEnabled) acquiring(this, rank_, name_);
    m_.lock_shared();
    if constexpr (kEnabled) acquired(this, rank_, name_);
  }
  void unlock_shared() {
    if constexpr (kEnabled) released(this);
    m_.unlock_shared();
  }

 private:
  std::shared_mutex m_;
  int rank_;
  std::string_view name_;
};

}  // namespace qm::tunnel::lockorder
