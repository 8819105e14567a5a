// The QML adapter passes the model's notifications, getters and actions
// through unchanged.

#include "client/app/features/vpn/presentation/tests/home_fixture.hpp"

#include "client/app/features/vpn/presentation/home_view_model_object.hpp"

namespace qm::client::vpn {
namespace {

using namespace testing;

TEST(HomeViewModelObjectTest, PassesChangesGettersAndActionsThrough) {
  HomeFixture f;
  int changes = 0;
  {
    HomeViewModelObject object(*f.vm);
    QObject::connect(&object, &HomeViewModelObject::changed, [&] { ++changes; });
    useEnglish(f);
    f.vm->updateSnapshot(
        snap(TunnelPhase::connected, [](auto& s) { s.exitIp = QStringLiteral("10.1.2.3"); }));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(object.displayPhase(), QStringLiteral("connected"));
    EXPECT_EQ(object.maskedIp(), QStringLiteral("10.1.2.xxx"));
    EXPECT_EQ(object.permissionRecoveryActionLabel(), QString());

    object.disconnectTunnel();
    EXPECT_EQ(f.ops.disconnect.calls, 1);
    object.pause(60);
    EXPECT_EQ(f.ops.pause.minutes, std::vector<int>{60});
  }
  // The adapter left the model's listener list with its end.
  const int before = changes;
  f.vm->updateFreeTrialDays(5);
  EXPECT_EQ(changes, before);
}

}  // namespace
}  // namespace qm::client::vpn
