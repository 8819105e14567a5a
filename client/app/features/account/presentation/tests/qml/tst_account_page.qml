import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The account page offscreen over a stand-in view model.
Item {
    id: stage
    width: 1100
    height: 1400

    Component {
        id: pageComponent
        AccountPage {}
    }
    Component {
        id: modelComponent
        MockAccountViewModel {}
    }

    TestCase {
        name: "AccountPage"
        when: windowShown

        function make(modelProperties, pageProperties) {
            const model = createTemporaryObject(modelComponent, stage, modelProperties || {});
            const properties = pageProperties || {};
            properties.viewModel = model;
            if (properties.width === undefined) properties.width = 1000;
            if (properties.height === undefined) properties.height = 1400;
            const page = createTemporaryObject(pageComponent, stage, properties);
            verify(page !== null);
            waitForRendering(page);
            return { page: page, model: model };
        }
        function part(item, name) { return findChild(item, name); }
        function shown(item, name) {
            const found = part(item, name);
            return found !== null && found.visible;
        }

        function test_neverSubscribedShowsTheHandOffInsteadOfTheSubscription() {
            let activated = 0;
            const made = make({ isNeverSubscribed: true, displayStatus: "expired" },
                              { noSubscriptionTitle: "No plan yet",
                                noSubscriptionBody: "Activate access on the web.",
                                noSubscriptionActionLabel: "Activate access",
                                onNoSubscriptionAction: function() { ++activated; },
                                onSupport: function() {} });
            verify(shown(made.page, "account.noSubscription"));
            verify(!shown(made.page, "account.subscription"));
            verify(!shown(made.page, "account.renew"));
            verify(!shown(made.page, "account.devices"));
            verify(!shown(made.page, "account.referral"));
            verify(shown(made.page, "account.signOut"));
            const primary = part(made.page, "account.noSubscription.primary");
            compare(primary.label, "Activate access");
            primary.pressAction();
            compare(activated, 1);
            verify(shown(made.page, "account.noSubscription.support"));
        }

        function test_staleHidesManageAndDisablesRenew() {
            const made = make({ isStale: true, displayStatus: "unknown" },
                              { showRenew: true, allowsSubscriptionManagement: false,
                                onManageSubscription: null, onRenew: null,
                                onSupport: function() {} });
            verify(shown(made.page, "account.subscription"));
            const renew = part(made.page, "account.renew");
            verify(renew.visible);
            compare(renew.enabled, false);
            verify(!shown(made.page, "account.manageSubscription"));
            verify(!shown(made.page, "account.statusBanner"), "no banner over stale data");
            verify(shown(made.page, "account.support"));
        }

        function test_renewRunsCheckoutElseManagement() {
            const calls = [];
            const made = make({}, { showRenew: true, allowsSubscriptionManagement: true,
                                    onManageSubscription: function() { calls.push("manage"); } });
            const renew = part(made.page, "account.renew");
            verify(renew.enabled);
            renew.pressAction();
            made.page.onRenew = function() { calls.push("renew"); };
            part(made.page, "account.renew").pressAction();
            compare(calls, ["manage", "renew"]);
            verify(shown(made.page, "account.manageSubscription"));
        }

        function test_columns_data() {
            return [
                { tag: "859 px: one column", width: 859, two: false },
                { tag: "860 px: two columns", width: 860, two: true },
                { tag: "1200 px: two columns at most 1000 wide", width: 1200, two: true }
            ];
        }
        function test_columns(data) {
            const made = make({}, { width: data.width });
            const main = part(made.page, "account.mainColumn");
            const side = part(made.page, "account.sideColumn");
            if (data.two) {
                compare(side.y, 0);
                verify(side.x >= main.width + 24);
                verify(side.x + side.width <= 1000 + 0.5);
            } else {
                compare(side.x, 0);
                verify(side.y >= main.height);
                compare(side.width, data.width);
            }
        }

        function test_statusBannersAndCountdown_data() {
            return [
                { tag: "grace", status: "grace", deadline: "19 January 2027", days: 2,
                  banner: "Renew by 19 January 2027 to keep access.", countdown: true },
                { tag: "grace without deadline", status: "grace", deadline: "", days: 3,
                  banner: "Renew soon to keep access.", countdown: false },
                { tag: "expired", status: "expired", deadline: "", days: 0,
                  banner: "Your plan has ended. Renew to connect again.", countdown: true },
                { tag: "device limit", status: "deviceLimit", deadline: "", days: 10,
                  banner: "All device slots are in use. Free one below.", countdown: false },
                { tag: "active", status: "active", deadline: "", days: 1, banner: "",
                  countdown: true }
            ];
        }
        function test_statusBannersAndCountdown(data) {
            const made = make({ displayStatus: data.status, graceDeadlineLabel: data.deadline,
                                daysRemaining: data.days });
            const banner = part(made.page, "account.statusBanner");
            compare(banner.visible, data.banner !== "");
            if (data.banner !== "") compare(banner.message, data.banner);
            compare(shown(made.page, "account.countdown"), data.countdown);
        }

        function test_referralCopyAndSignOut() {
            const notices = [];
            const made = make({ canLogoutAllDevices: true });
            made.page.notice.connect(function(text) { notices.push(text); });
            part(made.page, "account.referralCode").tapAction();
            made.model.hasReferralWebLink = true;
            part(made.page, "account.referralCode").tapAction();
            made.model.copies = false;
            part(made.page, "account.referralCode").tapAction();
            compare(notices, ["Code copied", "Invite link copied"]);

            part(made.page, "account.signOut").tapAction();
            verify(shown(made.page, "account.signOutEverywhere"));
            part(made.page, "account.signOutEverywhere").tapAction();
            compare(made.model.calls.filter(c => c.startsWith("logout")),
                    ["logout", "logoutAllDevices"]);
            compare(part(made.page, "account.signOut").subtitle, "Signed in as person@example.com");
        }

        function test_deleteAsksFirst() {
            let deleted = 0;
            const made = make({}, { onDeleteAccount: function() { ++deleted; } });
            part(made.page, "account.delete").tapAction();
            verify(shown(made.page, "account.deleteDialog"));
            // The question covers the whole window, not only the page: the
            // tab bar beside the page is out of reach until it is answered.
            const dialog = part(made.page, "account.deleteDialog");
            const scene = made.page.Window.window.contentItem;
            compare(dialog.parent, scene);
            const corner = dialog.mapToItem(scene, 0, 0);
            compare(corner.x, 0);
            compare(corner.y, 0);
            compare(dialog.width, scene.width);
            compare(dialog.height, scene.height);
            verify(dialog.z > made.page.z);
            part(made.page, "account.delete.cancel").pressAction();
            compare(deleted, 0);
            // Escape answers "Cancel", as in every other question.
            part(made.page, "account.delete").tapAction();
            verify(part(made.page, "account.delete.cancel").activeFocus);
            // Tab stays on the question's two buttons.
            keyClick(Qt.Key_Tab);
            verify(part(made.page, "account.delete.confirm").activeFocus);
            keyClick(Qt.Key_Tab);
            verify(part(made.page, "account.delete.cancel").activeFocus);
            keyClick(Qt.Key_Tab, Qt.ShiftModifier);
            verify(part(made.page, "account.delete.confirm").activeFocus);
            keyClick(Qt.Key_Escape);
            verify(!shown(made.page, "account.deleteDialog"));
            compare(deleted, 0);
            part(made.page, "account.delete").tapAction();
            part(made.page, "account.delete.confirm").pressAction();
            compare(deleted, 1);
            verify(!shown(made.page, "account.deleteDialog"));
        }

        function test_unreadNewsShowAsABadge() {
            const made = make({}, { unreadNewsCount: 0 });
            const news = part(made.page, "account.news");
            const badge = part(made.page, "account.news.badge");
            verify(news.visible);
            verify(badge !== null);
            verify(!badge.visible);
            compare(news.subtitle, "");
            made.page.unreadNewsCount = 3;
            verify(badge.visible);
            compare(badge.label, "3");
            verify(badge.width > 0 && badge.height > 0);
            compare(news.subtitle, "", "the count is not subtitle text");
            made.page.unreadNewsCount = 0;
            verify(!badge.visible);
        }

        function test_countdownRunsWhileShownAndFollowsTheModel() {
            const made = make();
            compare(made.model.calls, ["startCountdown"]);
            const next = createTemporaryObject(modelComponent, stage, {});
            made.page.viewModel = next;
            compare(made.model.calls, ["startCountdown", "stopCountdown"]);
            compare(next.calls, ["startCountdown"]);
            made.page.destroy();
            wait(0);
            compare(next.calls, ["startCountdown", "stopCountdown"]);
        }
    }
}
