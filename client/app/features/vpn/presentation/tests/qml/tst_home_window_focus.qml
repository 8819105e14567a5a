import QtQuick
import QtQuick.Window
import QtTest
import Quellmark.Client
import Quellmark.UiKit

// Home's keyboard focus across the window going inactive and coming back
// (another application, the tray's menu): it is where the person left it,
// and the next key presses that control, not the orb. The rings show only
// while the person works with the keyboard: a click leaves none, neither on
// what was clicked nor where the focus goes when the clicked orb stops
// acting ("Connecting…").
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: homeHost
        DesktopShellScaffold {
            property alias home: mockHome
            property alias picker: mockPicker
            anchors.fill: parent
            model: MockShell {}
            HomePage {
                anchors.fill: parent
                home: mockHome
                locationList: QtObject {
                    property string status: "shown"
                    property var texts: ({ location: "Location" })
                    property QtObject picker: mockPicker
                    function retry() {}
                }
            }
            MockHome { id: mockHome }
            MockPicker { id: mockPicker }
        }
    }
    // Another window, which takes the activation from the test's own (not
    // one of its transients, which would count as the same window).
    Component {
        id: otherWindow
        Window {
            width: 200
            height: 100
            transientParent: null
        }
    }

    TestCase {
        name: "HomeWindowFocus"
        when: windowShown

        function show() {
            const host = createTemporaryObject(homeHost, stage);
            waitForRendering(host);
            tryVerify(() => findChild(host, "row.FI") !== null, 10000);
            stage.Window.window.requestActivate();
            tryVerify(() => stage.Window.window.active, 5000, "the test's window is active");
            return host;
        }
        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) {
            if (!item)
                return "";
            return item.objectName === "rowButton" ? item.parent.objectName : item.objectName;
        }
        function tabTo(name) {
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab);
                if (nameOf(focused()) === name)
                    return focused();
            }
            fail(name + " is not a Tab stop");
        }
        // The ring the kit draws over `item`, or null.
        function ringOf(item) {
            for (const place of [item, item.parent]) {
                for (let i = 0; place && i < place.children.length; ++i) {
                    const child = place.children[i];
                    if (child.objectName === "focusRing" && child.target === item)
                        return child;
                }
            }
            return null;
        }
        function ringShown(item) {
            if (item.orbState !== undefined)
                return item.focusRingShown;
            const ring = ringOf(item);
            return ring !== null && ring.visible && ring.borderWidth === 2 && ring.width > 0;
        }
        // The test's window loses the activation to another and gets it back.
        function leaveAndComeBack() {
            const window = stage.Window.window;
            const other = createTemporaryObject(otherWindow, null);
            other.visible = true;
            other.requestActivate();
            tryVerify(() => !window.active, 5000, "another window is active");
            // What the page did meanwhile has its turn.
            wait(0);
            other.close();
            window.requestActivate();
            tryVerify(() => window.active, 5000, "the window is active again");
        }

        function test_theFocusIsWhereItWasAfterTheWindowWasAway_data() {
            return [
                { tag: "a recovery button", name: "home.privateServers", key: Qt.Key_Space,
                  calls: ["activateRecoveryButton:home.privateServers"], pickerCalls: [] },
                { tag: "a location row", name: "row.FI", key: Qt.Key_Return,
                  calls: [], pickerCalls: ["chooseCountry:FI"] },
                { tag: "a filter", name: "location_filter_favorites", key: Qt.Key_Space,
                  calls: [], pickerCalls: ["chooseFilter:favorites"] },
            ];
        }
        function test_theFocusIsWhereItWasAfterTheWindowWasAway(data) {
            const host = show();
            tabTo(data.name);
            leaveAndComeBack();
            compare(nameOf(focused()), data.name);
            verify(ringShown(focused()), "the ring is on " + data.name);
            keyClick(data.key);
            compare(host.home.calls, data.calls);
            compare(host.picker.calls, data.pickerCalls);
        }

        // The page still moves the focus to the orb when its control goes
        // while the window is away.
        function test_aControlThatWentWhileTheWindowWasAwayLeavesTheFocusOnTheOrb() {
            const host = show();
            tabTo("home.privateServers");
            const window = stage.Window.window;
            const other = createTemporaryObject(otherWindow, null);
            other.visible = true;
            other.requestActivate();
            tryVerify(() => !window.active, 5000, "another window is active");
            host.home.recoveryButtons = [];
            other.close();
            window.requestActivate();
            tryVerify(() => window.active, 5000, "the window is active again");
            tryCompare(stage.Window, "activeFocusItem", findChild(host, "home.primaryActionButton"), 5000);
        }

        // What a click gives the focus to.
        function test_aClickLeavesNoRing_data() {
            return [
                { tag: "a location row", name: "row.automatic" },
                { tag: "the orb", name: "home.primaryActionButton" },
            ];
        }
        function test_aClickLeavesNoRing(data) {
            const host = show();
            const target = findChild(host, data.name);
            mouseClick(target, target.width / 2, target.height / 2);
            compare(nameOf(focused()), data.name);
            verify(!ringShown(focused()), "no ring after a click on " + data.name);
            // The next key shows where the focus is.
            keyClick(Qt.Key_Shift);
            verify(ringShown(focused()), "the ring after a key on " + data.name);
        }

        // A click on the orb starts connecting; the orb stops acting and the
        // focus moves on to the page's first control, with no ring.
        function test_theFocusMovedOnAfterAClickShowsNoRing() {
            const host = show();
            const orb = findChild(host, "home.primaryActionButton");
            mouseClick(orb, orb.width / 2, orb.height / 2);
            compare(host.home.calls, ["orbAction"]);
            host.home.phase = "connecting";
            host.home.heroTitle = "Connecting…";
            host.home.orbActionEnabled = false;
            tryVerify(() => focused() !== null && focused() !== orb && focused().activeFocusOnTab, 5000,
                      "the focus moved on from the orb, now on " + focused());
            verify(!ringShown(focused()), "no ring on " + nameOf(focused()));
            keyClick(Qt.Key_Tab);
            verify(ringShown(focused()), "the ring on " + nameOf(focused()) + " after Tab");
        }
    }
}
