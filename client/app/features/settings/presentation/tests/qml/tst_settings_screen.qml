import QtQuick
import QtTest
import Quellmark.UiKit
import Quellmark.Client

// The settings screen over its model (fake store, the route page's recovery
// handlers, recorded actions): which rows show, their texts, and what taps do.
Item {
    id: stage
    width: 680
    height: 3200

    Component {
        id: screenComponent
        SettingsScreen { width: 680; height: 3200 }
    }

    TestCase {
        name: "SettingsScreen"
        when: windowShown

        function make(options) {
            const model = settingsScreenFixture.make(options || {});
            const screen = createTemporaryObject(screenComponent, stage, { screen: model });
            verify(screen !== null);
            waitForRendering(screen);
            return screen;
        }
        function row(screen, key) { return findChild(screen, key); }
        function shown(screen, key) {
            const item = row(screen, key);
            return item !== null && item.visible;
        }
        function tap(item) { mouseClick(item, item.width / 2, item.height / 2); }

        function test_withoutAProtocolPreferenceNoProtocolOrTrafficRows() {
            let screen = make({ protocolLoaded: false });
            verify(!shown(screen, "settings.protocol"));
            verify(!shown(screen, "settings.routingMode"));
            verify(shown(screen, "settings.siteRules"));
            screen = make({ protocolLoaded: true });
            verify(shown(screen, "settings.protocol"));
            verify(shown(screen, "settings.routingMode"));
            compare(screen.screen.protocolValue, "Automatic");
        }

        // Only the TV build puts the focus on "Protocol" when the page opens;
        // a click on the tab leaves it where the pointer is.
        function test_protocolTakesTheFirstFocusOnlyInTvMode_data() {
            return [
                { tag: "desktop", tvMode: false },
                { tag: "TV", tvMode: true }
            ];
        }
        function test_protocolTakesTheFirstFocusOnlyInTvMode(data) {
            const screen = make({ tvMode: data.tvMode });
            compare(row(screen, "settings.protocol").focus, data.tvMode);
        }

        function test_networksFollowAutoConnect() {
            const screen = make({ autoConnect: false });
            verify(!shown(screen, "settings.networks"));
            tap(row(screen, "settings.autoConnect.switch"));
            tryVerify(function() { return shown(screen, "settings.networks"); });
            tap(row(screen, "settings.networks"));
            compare(settingsScreenFixture.actions(), ["networks"]);
            tap(row(screen, "settings.autoConnect.switch"));
            tryVerify(function() { return !shown(screen, "settings.networks"); });
        }

        function test_blockAdsOnlyWhenAvailableWithTheSessionCount() {
            verify(!shown(make({ adBlocking: "absent" }), "settings.adBlocking"));
            verify(!shown(make({ adBlocking: "unavailable" }), "settings.adBlocking"));
            let screen = make({ adBlocking: "on", blocked: 3 });
            verify(shown(screen, "settings.adBlocking"));
            compare(row(screen, "settings.adBlocking").subtitle, "Blocked this session: 3");
            screen = make({ adBlocking: "off", blocked: 3 });
            compare(row(screen, "settings.adBlocking").subtitle, "");
            tap(row(screen, "settings.adBlocking.switch"));
            compare(settingsScreenFixture.actions(), ["adBlockingOn"]);
            screen = make({ adBlocking: "on", blocked: 3, language: "ru" });
            compare(row(screen, "settings.adBlocking").subtitle, "Заблокировано за сессию: 3");
        }

        function test_trafficBlockSubtitles() {
            const cases = [
                [{ killSwitch: true }, "Turns on with the next connection. No internet without the VPN."],
                [{ killSwitch: true, allowLan: true },
                 "Turns on with the next connection. Without the VPN only the local network works."],
                [{ killSwitch: true, armed: true }, "On. No internet without the VPN."],
                [{ killSwitch: false }, "If the VPN drops, traffic goes out directly."],
            ];
            for (let i = 0; i < cases.length; ++i)
                compare(row(make(cases[i][0]), "settings.killSwitch").subtitle, cases[i][1]);
        }

        function test_siteCountsInBothLanguages() {
            const cases = [[0, "en", "None"], [1, "en", "1 site"], [2, "en", "2 sites"],
                           [0, "ru", "Нет"], [21, "ru", "21 сайт"], [22, "ru", "22 сайта"],
                           [25, "ru", "25 сайтов"]];
            for (let i = 0; i < cases.length; ++i) {
                const screen = make({ sites: cases[i][0], language: cases[i][1] });
                compare(row(screen, "settings.siteRules.value").value, cases[i][2]);
            }
        }

        function test_threeTapsCycleTheCloseActionBack() {
            const screen = make({});
            const value = row(screen, "settings.closeAction.value");
            compare(value.value, "Hide");
            tap(row(screen, "settings.closeAction"));
            tryCompare(value, "value", "Keep open");
            compare(row(screen, "settings.closeAction").subtitle, "Window stays open");
            tap(row(screen, "settings.closeAction"));
            tryCompare(value, "value", "Quit");
            tap(row(screen, "settings.closeAction"));
            tryCompare(value, "value", "Hide");
        }

        function test_footerShowsTheBuildOnlyWhenNotBlank() {
            compare(row(make({}), "settings.footer").text, "Quellmark v0.3.11 (141)");
            compare(row(make({ buildNumber: " " }), "settings.footer").text, "Quellmark v0.3.11");
        }

        function test_customerStateRowHasAChevronOnlyWhenDispatchable() {
            let screen = make({ primaryAction: "openDiagnostics" });
            let state = row(screen, screen.screen.customerStateKey);
            verify(state !== null);
            verify(screen.screen.customerStateKey.indexOf("settings.customerState.tunnel.connected|") === 0);
            verify(row(screen, "settings.customerState.chevron").visible);
            tap(state);
            tryVerify(function() { return settingsScreenFixture.recoveryDispatches() === 1; });

            for (const action of ["wait", "resume"]) {
                screen = make({ primaryAction: action });
                state = row(screen, screen.screen.customerStateKey);
                verify(state !== null);
                verify(!row(screen, "settings.customerState.chevron").visible);
                compare(state.tappable, false);
            }
        }

        function test_aFailedSignOutStaysWithTheBanner() {
            let screen = make({ signOutFails: true });
            tap(row(screen, "settings.signOut"));
            tryVerify(function() { return shown(screen, "settings.error"); });
            compare(settingsScreenFixture.actions(), []);
            screen = make({});
            tap(row(screen, "settings.signOut"));
            tryVerify(function() { return settingsScreenFixture.actions().length === 1; });
            compare(settingsScreenFixture.actions(), ["signedOut"]);
        }

        function test_rowsLeadToTheRoutePagesActions() {
            const screen = make({});
            for (const key of ["settings.support", "settings.diagnostics", "settings.serviceStatus",
                               "settings.about", "settings.privacy", "settings.terms",
                               "settings.updateStatus"])
                tap(row(screen, key));
            compare(settingsScreenFixture.actions(),
                    ["support", "diagnostics", "serviceStatus", "about", "privacy", "terms",
                     "checkForUpdates"]);
        }
    }
}
