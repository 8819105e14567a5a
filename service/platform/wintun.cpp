/*
 * Simulates a TUN driver on top of the shared network model. A creation checks its arguments, uses
 * up a forced failure if the control file holds one, then enters the adapter in the model and
 * returns a device that remembers its index there. The device keeps its MTU, closed flag and event
 * queue under one mutex, and one condition variable wakes both readers and event waiters. Close
 * marks the device closed first and then takes the adapter out of the model.
 */
#include "service/platform/wintun.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/sim_store.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// IF_TYPE_PROP_VIRTUAL, the interface type in the top bits of a LUID.
constexpr std::uint64_t kIfTypePropVirtual = 53;
// The first interface index the stand-in hands out, clear of the indexes
// tests give physical adapters.
constexpr std::uint32_t kFirstIndex = 40;

fs::path controlDir(const fs::path& simDir) {
  return simDir / "wintun";
}

// Takes one forced failure from the control file; true when this creation
// is to fail.
Result<bool> takeForcedFailure(const fs::path& simDir) {
  const fs::path dir = controlDir(simDir);
  // Nothing asked for yet: the folder is not made, so a creation leaves no
  // trace there.
  auto present = sim::storeDirectoryExists(dir);
  if (!present) return fail(sim::damagedStore("Wintun control", dir, present.error()));
  if (!*present) return false;
  // Held until the function returns, so that reading the count and storing it less one is a single
  // step. Otherwise two creations could both take the last failure.
  auto lock = sim::FileLock::acquire(dir / "control.lock");
  if (!lock) return fail(sim::damagedStore("Wintun control", dir, lock.error()));
  const fs::path file = dir / "control.json";
  auto text = sim::readFile(file);
  if (!text) return fail(sim::damagedStore("Wintun control", dir, text.error()));
  // The folder is there but the file is not: no failure was asked for.
  if (!*text) return false;
  // With exceptions turned off, text that does not parse gives a discarded value. That is not an
  // object, so `count` becomes null and the check below reports damage.
  json j = json::parse(**text, nullptr, false);
  const json count = j.is_object() ? j.value("fail_creates", json(0)) : json();
  // -1 parses as signed and 1.5 as a float, so both are damage. So is 4294967296, which a 32-bit
  // count would cut to 0.
  if (!count.is_number_unsigned() ||
      count.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(errorf("simulated Wintun control {} is damaged", file.native()));
  }
  const auto left = count.get<std::uint32_t>();
  if (left == 0) return false;
  j["fail_creates"] = left - 1;
  // The failure counts once the lower number is stored; if the write fails, the creation ends with
  // that error instead.
  if (auto st = sim::writeFile(file, j.dump(2)); !st) return fail(st.error());
  return true;
}

// mu_ guards mtu_, closed_ and events_. The remaining data fields are const, so LUID and Name read
// them without the lock.
class SimulatedTun final : public NativeTun {
 public:
  SimulatedTun(fs::path simDir, std::string name, std::uint32_t index, std::uint64_t luid, int mtu)
      : simDir_(std::move(simDir)), name_(std::move(name)), index_(index), luid_(luid), mtu_(mtu) {
    // A new adapter reports its link up, as Wintun's first event.
    events_.push_back(kTunEventUp);
  }
  // Dropping the last reference closes the adapter. After an explicit Close this does nothing
  // more; the status is discarded because a destructor cannot return it.
  ~SimulatedTun() override { (void)Close(); }

  std::uint64_t LUID() const override { return luid_; }

  void ForceMTU(int mtu) override {
    std::lock_guard g(mu_);
    if (mtu == mtu_) return;
    mtu_ = mtu;
    events_.push_back(kTunEventMTUUpdate);
    // Readers and event waiters share cv_. Waking just one could pick a reader, which would go
    // back to sleep and leave the event unnoticed.
    cv_.notify_all();
  }

  // Nothing arrives from the simulated network: a read waits until the
  // adapter closes.
  Result<std::size_t> Read(std::vector<std::string>&, std::vector<std::size_t>&,
                           std::size_t) override {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_; });
    return fail(errTunFileAlreadyClosed());
  }

  // Answers with the number of buffers, as if all were sent, without looking at their contents or
  // the offset.
  Result<std::size_t> Write(const std::vector<std::string>& bufs, std::size_t) override {
    std::lock_guard g(mu_);
    if (closed_) return fail(errTunFileAlreadyClosed());
    return bufs.size();
  }

  Result<std::uint32_t> NextEvent(const Context& ctx) override {
    // The wait cannot see the context end by itself, so the callback wakes it. Taking mu_ there
    // keeps the wake-up from falling between the check of ctx.done() and the sleep, where it would
    // be lost. `wake` is declared before `g`, so this call does not hold mu_ while registering the
    // callback or while destroying `wake`.
    auto wake = ctx.onDone([this] {
      std::lock_guard g(mu_);
      cv_.notify_all();
    });
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return closed_ || !events_.empty() || ctx.done(); });
    // The order of these checks sets the priority: a close beats queued events, and a queued event
    // beats a finished context.
    if (closed_) return fail(errTunFileAlreadyClosed());
    if (events_.empty()) return fail(ctx.err());
    const std::uint32_t ev = events_.front();
    events_.pop_front();
    return ev;
  }

  Result<int> MTU() override {
    std::lock_guard g(mu_);
    if (closed_) return fail(errTunFileAlreadyClosed());
    return mtu_;
  }

  // Still answers after Close, unlike MTU.
  Result<std::string> Name() override { return name_; }
  std::size_t BatchSize() override { return 1; }

  // The flag is set and the waiters are woken under mu_, but the model is edited after the lock is
  // released, so nobody waits on that work. Only the first call reaches the removal and can return
  // its error.
  Status Close() override {
    {
      std::lock_guard g(mu_);
      if (closed_) return {};
      closed_ = true;
      cv_.notify_all();
    }
    // Removing the adapter takes its addresses and routes with it.
    return SimulatedNetwork(simDir_).removeAdapter(index_);
  }

 private:
  const fs::path simDir_;
  const std::string name_;
  const std::uint32_t index_;
  const std::uint64_t luid_;
  std::mutex mu_;
  std::condition_variable cv_;
  int mtu_;
  bool closed_ = false;
  std::deque<std::uint32_t> events_;
};

class SimulatedWintun final : public Wintun {
 public:
  explicit SimulatedWintun(fs::path simDir) : simDir_(std::move(simDir)) {}

  Result<std::shared_ptr<NativeTun>> CreateTUNWithRequestedGUID(std::string_view name,
                                                                std::string_view tunnelType,
                                                                const Guid& guid,
                                                                int mtu) override {
    // An alias is at most 255 characters (IF_MAX_STRING_SIZE).
    if (name.empty() || name.size() > 255 || tunnelType.empty() || mtu < 0 ||
        (mtu != 0 && mtu < 576)) {
      // A name of 256 characters or an MTU of 575 ends here, before a forced failure is used up.
      return fail(windowsError(winerr::kInvalidParameter));
    }
    auto forced = takeForcedFailure(simDir_);
    if (!forced) return fail(forced.error());
    if (*forced) {
      Error cause = windowsError(winerr::kGenFailure);
      // Wrapping keeps the cause, so systemErrorCode still finds kGenFailure behind the longer
      // text.
      return fail(wrap(cause, "Error creating interface: " + cause.text()));
    }
    const int linkMtu = mtu == 0 ? kWintunDefaultMTU : mtu;
    const std::string guidName = guid.toString();
    NetworkAdapter adapter;
    auto added = SimulatedNetwork(simDir_).edit([&](NetworkState& s) -> Status {
      // A stale adapter of an earlier run goes first, with its routes.
      std::vector<std::uint32_t> stale;
      // The indexes are gathered before anything is erased, because a route refers to its adapter
      // by index alone.
      for (const NetworkAdapter& a : s.adapters) {
        if (a.friendlyName == name || a.adapterName == guidName) stale.push_back(a.index);
      }
      std::erase_if(s.adapters, [&](const NetworkAdapter& a) {
        return std::find(stale.begin(), stale.end(), a.index) != stale.end();
      });
      std::erase_if(s.routes, [&](const NetworkRoute& r) {
        return std::find(stale.begin(), stale.end(), r.ifIndex) != stale.end();
      });
      // Ends one above the highest index in use, but at 40 or more: adapters 3 and 7 give 40,
      // adapters 40 and 45 give 46.
      std::uint32_t index = kFirstIndex;
      for (const NetworkAdapter& a : s.adapters) {
        if (a.index >= index) {
          // The highest 32-bit index has no successor; adding 1 would wrap to 0.
          if (a.index == std::numeric_limits<std::uint32_t>::max()) {
            return fail(windowsError(winerr::kGenFailure));
          }
          index = a.index + 1;
        }
      }
      adapter.adapterName = guidName;
      adapter.friendlyName = std::string(name);
      adapter.description = std::string(tunnelType) + " Tunnel";
      adapter.index = index;
      // The type sits above bit 47 and the index in the low bits, so index 40 gives
      // 0x0035000000000028 and different indexes give different LUIDs.
      adapter.luid = (kIfTypePropVirtual << 48) | index;
      adapter.up = true;
      adapter.mtu = static_cast<std::uint32_t>(linkMtu);
      s.adapters.push_back(adapter);
      return {};
    });
    if (!added) return fail(added.error());
    return std::shared_ptr<NativeTun>(std::make_shared<SimulatedTun>(
        simDir_, std::string(name), adapter.index, adapter.luid, linkMtu));
  }

 private:
  fs::path simDir_;
};

}  // namespace

std::shared_ptr<Wintun> makeSimulatedWintun(fs::path simDir) {
  return std::make_shared<SimulatedWintun>(std::move(simDir));
}

SimulatedWintunControl::SimulatedWintunControl(fs::path simDir) : dir_(controlDir(simDir)) {}

// Replaces the stored count rather than adding to it, so 0 lifts what is left. It takes the same
// lock as a creation, so neither works on a half-changed count.
Status SimulatedWintunControl::failCreates(std::uint32_t count) {
  if (auto st = sim::makeStoreDirectory(dir_); !st) {
    return fail(sim::damagedStore("Wintun control", dir_, st.error()));
  }
  auto lock = sim::FileLock::acquire(dir_ / "control.lock");
  if (!lock) return fail(sim::damagedStore("Wintun control", dir_, lock.error()));
  return sim::writeFile(dir_ / "control.json", json{{"fail_creates", count}}.dump(2));
}

}  // namespace qm::platform
