// The simulated Wintun adapter in the shared network model.
#include "service/platform/wintun.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/context/context.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

// The sixteen bytes run from 1 to 16 and all differ, so a swapped byte or group would show in the
// GUID text; the last one, 16, prints as 10 in hex.
const Guid kGuid{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};

// The device and `net` are given nothing in common but the folder, so what one sees of the other
// has passed through the shared model.
TEST(SimulatedWintun, TheAdapterLivesInTheModelUntilClosed) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  auto wintun = makeSimulatedWintun(dir.path());
  auto tun = wintun->CreateTUNWithRequestedGUID("awg0", "WireGuard", kGuid, 0);
  ASSERT_TRUE(tun) << tun.error().text();

  auto adapters = net.adapters();
  ASSERT_TRUE(adapters);
  ASSERT_EQ(adapters->size(), 1u);
  const NetworkAdapter& a = (*adapters)[0];
  EXPECT_EQ(a.friendlyName, "awg0");
  EXPECT_EQ(a.adapterName, "{01020304-0506-0708-090A-0B0C0D0E0F10}");
  EXPECT_EQ(a.luid, (*tun)->LUID());
  EXPECT_NE(a.luid, 0u);
  EXPECT_EQ(a.mtu, static_cast<std::uint32_t>(kWintunDefaultMTU));
  auto name = (*tun)->Name();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "awg0");

  // The first event is the link coming up; a forced MTU raises an MTU
  // event only when it changes.
  auto ctx = Context::background();
  auto ev = (*tun)->NextEvent(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kTunEventUp);
  (*tun)->ForceMTU(kWintunDefaultMTU);
  (*tun)->ForceMTU(1280);
  // Forcing 1420 again queued nothing, so this event belongs to the change to 1280.
  ev = (*tun)->NextEvent(ctx);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, kTunEventMTUUpdate);
  EXPECT_EQ(*(*tun)->MTU(), 1280);
  auto ended = Context::withCancel(ctx);
  ended.cancel();
  // On an empty queue NextEvent would wait for good; the cancelled context ends the wait. A queued
  // event would still be delivered, so a failure here proves the queue empty.
  EXPECT_FALSE((*tun)->NextEvent(ended)) << "no further event";

  // A read waits until the adapter closes; closing removes the adapter and
  // its routes.
  ASSERT_TRUE(net.putRoute({"0.0.0.0/1", a.index, "0.0.0.0", 0}));
  // The thread may reach Read before or after Close. The wait looks at the closed flag first, so
  // both orders end in the same error.
  std::thread reader([&] {
    std::vector<std::string> bufs(1);
    std::vector<std::size_t> sizes(1);
    auto r = (*tun)->Read(bufs, sizes, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), errTunFileAlreadyClosed()));
  });
  ASSERT_TRUE((*tun)->Close());
  reader.join();
  ASSERT_TRUE((*tun)->Close()) << "a second close does nothing";
  auto state = net.state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->adapters.empty());
  EXPECT_TRUE(state->routes.empty());
}

TEST(SimulatedWintun, ControlFileFailsCreationsAndLeftoversAreReplaced) {
  testing::TempDir dir;
  auto wintun = makeSimulatedWintun(dir.path());
  ASSERT_TRUE(SimulatedWintunControl(dir.path()).failCreates(2));
  // Each failure takes one off the stored count, 2 to 1 to 0, and the next creation goes through.
  for (int i = 0; i < 2; ++i) {
    auto failed = wintun->CreateTUNWithRequestedGUID("awg0", "WireGuard", kGuid, 1380);
    ASSERT_FALSE(failed);
    EXPECT_EQ(systemErrorCode(failed.error()), winerr::kGenFailure);
  }
  SimulatedNetwork net(dir.path());
  // A forced failure is decided before the model is edited, so it leaves no adapter behind.
  EXPECT_TRUE(net.adapters()->empty());

  // An adapter a dead process left under the same name goes first.
  auto first = wintun->CreateTUNWithRequestedGUID("awg0", "WireGuard", kGuid, 1380);
  ASSERT_TRUE(first);
  // The GUID differs this time, so the match is by name alone. `first` is still open and plays the
  // part of the leftover.
  auto second = wintun->CreateTUNWithRequestedGUID("awg0", "WireGuard", Guid{}, 0);
  ASSERT_TRUE(second);
  auto adapters = net.adapters();
  ASSERT_EQ(adapters->size(), 1u);
  EXPECT_EQ((*adapters)[0].luid, (*second)->LUID());

  // One loop covers two bad arguments: "awg0" comes with an empty tunnel type, the empty name with
  // a valid one.
  for (const char* bad : {"awg0", ""}) {
    auto refused = wintun->CreateTUNWithRequestedGUID(bad, bad[0] ? "" : "WireGuard", kGuid, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(systemErrorCode(refused.error()), winerr::kInvalidParameter);
  }
  // The folder exists since failCreates. The text is valid JSON, but -1 is not an unsigned number,
  // so it is reported as damage and not taken as a count.
  std::ofstream(dir.path() / "wintun" / "control.json") << "{\"fail_creates\": -1}";
  auto damaged = wintun->CreateTUNWithRequestedGUID("awg1", "WireGuard", kGuid, 0);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().text().find("damaged"), std::string::npos);
}

}  // namespace
}  // namespace qm::platform
