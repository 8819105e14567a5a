import QtQuick
import QtTest
import Quellmark.Client

// The home page's layout over a stand-in page model: which frame a window
// gets, what the call to action, account attention and connecting change,
// and the pause slot.
Item {
    id: stage
    width: 1200
    height: 900

    Component {
        id: pageComponent
        HomePage {}
    }
    Component {
        id: homeComponent
        MockHome {}
    }
    Component {
        id: listComponent
        MockLocationList {}
    }

    TestCase {
        name: "HomePage"
        when: windowShown

        // A page of `size` over a stand-in model with `fields` changed. The
        // model and list are the page's children, so they outlive its parts.
        function make(fields, size, options) {
            const opts = options || {};
            const s = size || { width: 600, height: 720 };
            const page = createTemporaryObject(pageComponent, stage, {
                width: s.width, height: s.height, textScale: opts.textScale || 1.0 });
            const home = homeComponent.createObject(page, fields || {});
            page.locationList = opts.noList ? null : listComponent.createObject(page);
            page.home = home;
            waitForRendering(page);
            // Areas that grow into place take clicks once they are there.
            wait(page.transitionMs + 40);
            return { page: page, home: home };
        }

        function item(root, name) {
            const found = findChild(root, name);
            verify(found !== null, name);
            return found;
        }

        function isUnder(child, ancestor) {
            for (let p = child; p; p = p.parent) {
                if (p === ancestor)
                    return true;
            }
            return false;
        }

        function test_frame_data() {
            return [
                { tag: "759 wide", width: 759, height: 720, band: false },
                { tag: "760 by 560", width: 760, height: 560, band: true },
                { tag: "760 by 559", width: 760, height: 559, band: false },
                { tag: "no inline list", width: 1000, height: 720, noList: true, band: false },
                { tag: "band not allowed", width: 1000, height: 720, bandAllowed: false, band: false },
                { tag: "text to 21 points", width: 1000, height: 720, textScale: 1.4, band: true },
                { tag: "text past 22 points", width: 1000, height: 720, textScale: 1.5, band: false },
            ];
        }
        function test_frame(data) {
            const fields = data.bandAllowed === false ? { bandAllowed: false } : {};
            const s = make(fields, { width: data.width, height: data.height },
                           { noList: data.noList, textScale: data.textScale });
            compare(findChild(s.page, "home.desktop.band") !== null, data.band, "band");
            compare(findChild(s.page, "home.desktop.compact") !== null, !data.band, "compact");
            // The band shows the location line and the inline list in
            // place of the server card and chips.
            compare(findChild(s.page, "home.desktop.location") !== null, data.band, "location line");
            compare(findChild(s.page, "home.serverCard") === null, data.band, "server card");
            compare(findChild(s.page, "home.quickLocations") === null, data.band, "chips");
            const list = findChild(s.page, "home.desktop.locationList");
            compare(list !== null, data.band, "inline list");
            if (list) {
                tryCompare(list, "status", Loader.Ready);
                compare(list.item.controller, s.page.locationList);
            }
            item(s.page, "home.connectionHero");
            item(s.page, "home.primaryActionButton");
            item(s.page, "home.customerState.tunnel.disconnected");
        }

        function test_theCallToAction_data() {
            const sizes = [{ name: "compact", width: 600, height: 720 },
                           { name: "band", width: 1040, height: 720 }];
            const rows = [];
            for (const size of sizes) {
                rows.push({ tag: size.name + ", orb connects", size: size, cta: "" });
                rows.push({ tag: size.name + ", sign in", size: size, cta: "Sign in in your browser" });
            }
            return rows;
        }
        function test_theCallToAction(data) {
            const s = make({ primaryCtaLabel: data.cta }, data.size);
            const cta = findChild(s.page, "home.primaryRecoveryCta");
            if (data.cta === "") {
                compare(cta, null);
            } else {
                verify(cta !== null && cta.visible);
                compare(cta.label, data.cta);
                mouseClick(cta);
                compare(s.home.calls, ["primaryAction"]);
            }
            // The recovery buttons follow the call to action when there is
            // one, else they stand in the recovery area.
            const servers = item(s.page, "home.privateServers");
            verify(servers.visible);
            mouseClick(servers);
            compare(s.home.calls[s.home.calls.length - 1], "activateRecoveryButton:home.privateServers");
            if (data.size.name === "compact") {
                const area = findChild(s.page, "home.recovery.visible");
                compare(area !== null, data.cta === "", "recovery area");
                compare(findChild(s.page, "home.recovery.none") !== null, data.cta !== "");
                if (area)
                    verify(isUnder(servers, area));
            }
        }

        function test_accountAttentionWithoutACallToActionHidesTheBottomGroup() {
            const s = make({ requiresAccountAttention: true, hasBottomGroup: false,
                             locationControlsShown: false, bandAllowed: false,
                             showTransportBadge: true, transportLabel: "Reality",
                             recoveryButtons: [
                                 { key: "home.privateServers", label: "My servers", icon: "server" },
                                 { key: "home.recovery.support", label: "Open support", icon: "" }] },
                           { width: 1040, height: 720 });
            item(s.page, "home.desktop.compact");
            for (const name of ["home.primaryRecoveryCta", "home.serverCard", "home.quickLocations",
                                "home.activeTransportBadge", "home.desktop.location"])
                compare(findChild(s.page, name), null, name);
            const area = item(s.page, "home.recovery.visible");
            verify(isUnder(item(s.page, "home.privateServers"), area));
            verify(isUnder(item(s.page, "home.recovery.support"), area));
        }

        function test_whileConnectingTheCardAndChipsDoNotReact_data() {
            return [
                { tag: "connecting", connecting: true, calls: [] },
                { tag: "disconnected", connecting: false,
                  calls: ["openLocationPicker", "selectQuickLocation:DE"] },
            ];
        }
        function test_whileConnectingTheCardAndChipsDoNotReact(data) {
            const s = make({ connecting: data.connecting, phase: data.connecting ? "connecting" : "disconnected",
                             serverCardTappable: !data.connecting, showTransportBadge: true,
                             transportLabel: "Reality", serverTitle: "Germany",
                             serverSubtitle: "Frankfurt", serverCountryCode: "DE" });
            item(s.page, "home.activeTransportBadge");
            mouseClick(item(s.page, "home.serverCard"));
            mouseClick(item(s.page, "home.quickLocation.DE"));
            compare(s.home.calls, data.calls);
            // Still a Tab stop: a chip chosen while connected keeps the focus.
            verify(item(s.page, "home.quickLocation.DE").activeFocusOnTab);
            verify(item(s.page, "home.serverCard").activeFocusOnTab);
        }

        function test_aCardOfAConnectingPageIgnoresTapsEvenWhenOffered() {
            const s = make({ connecting: true, phase: "connecting", serverCardTappable: true });
            mouseClick(item(s.page, "home.serverCard"));
            compare(s.home.calls, []);
        }

        function test_thePauseSlot() {
            const s = make({ canPause: false });
            const button = item(s.page, "home.pauseAction");
            verify(findChild(s.page, "home.pause.none") !== null);
            compare(findChild(s.page, "home.pause.visible"), null);
            verify(!button.enabled);
            verify(button.Accessible.ignored);
            tryVerify(function() { return !button.visible });
            const slot = item(s.page, "home.pause.none");
            compare(slot.height, 36);
            mouseClick(slot);
            compare(s.home.calls, []);

            s.home.canPause = true;
            verify(findChild(s.page, "home.pause.visible") !== null);
            compare(findChild(s.page, "home.pause.none"), null);
            verify(button.enabled);
            verify(!button.Accessible.ignored);
            tryCompare(button, "opacity", 1);
            verify(button.visible);
            mouseClick(button);
            compare(s.home.calls, ["requestPause"]);
        }

        function test_theBannerByKind_data() {
            return [
                { tag: "none", kind: "", tone: "" },
                { tag: "info", kind: "info", tone: "info" },
                { tag: "warning", kind: "warning", tone: "warning" },
                { tag: "error", kind: "error", tone: "danger" },
            ];
        }
        function test_theBannerByKind(data) {
            const s = make({ bannerKind: data.kind, bannerText: "Something to know",
                             bannerActionLabel: "Fix", bannerDismissible: true,
                             primaryCtaLabel: "Update" });
            const banner = findChild(s.page, "home.banner");
            if (data.kind === "") {
                compare(banner, null);
                verify(findChild(s.page, "home.recovery.none") !== null);
                return;
            }
            verify(banner !== null && banner.visible);
            compare(banner.tone, data.tone);
            compare(banner.message, "Something to know");
            verify(findChild(s.page, "home.recovery.visible") !== null);
            banner.runAction();
            banner.dismiss();
            compare(s.home.calls, ["bannerAction", "dismissBanner"]);
        }

        function test_theMarkerFollowsTheCustomerState() {
            const s = make({});
            s.home.customerStateMarker = "access.expired";
            verify(findChild(s.page, "home.customerState.access.expired") !== null);
            compare(findChild(s.page, "home.customerState.tunnel.disconnected"), null);
        }
    }
}
