import QtQuick
import QtTest
import Quellmark.Client

// Home by keyboard alone, in the desktop frame over stand-in models: every
// Tab stop shows the focus ring, and Tab with Enter or Space connects, picks
// a location (a row of the inline list, or a chip in the narrow frame) and
// opens "My servers"; Escape leaves that page, after closing its dialog.
Item {
    id: stage
    width: 1040
    height: 720

    Component {
        id: homeHost
        DesktopShellScaffold {
            id: host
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
    Component {
        id: serversHost
        PrivateServersPage {
            anchors.fill: parent
            page: QtObject {
                property QtObject scaffold: MockShell {
                    title: "My servers"
                    hasBack: true
                    backLabel: "Home"
                }
                property QtObject model: QtObject {
                    property string intro: "Servers you run yourself."
                    property bool loadFailed: false
                    property bool loading: false
                    property bool busy: false
                    property bool canAdd: true
                    property var texts: ({ delete: "Delete", cancel: "Cancel", deleteTitle: "Delete?",
                                           deleteBody: "The configuration goes.", tryAgain: "Try again" })
                    property var servers: [{ id: "s1", name: "Attic", detail: "WireGuard",
                                             actionLabel: "Connect", connected: false, running: false }]
                    property var calls: []
                    function activate(id) { calls = calls.concat(["activate:" + id]) }
                    function deleteServer(id) { calls = calls.concat(["delete:" + id]) }
                    function reload() {}
                }
            }
        }
    }

    SettledLayout { id: settle }

    TestCase {
        name: "HomeKeyboard"
        when: windowShown

        function show(component, size) {
            stage.width = size ? size.width : 1040;
            stage.height = size ? size.height : 720;
            const host = createTemporaryObject(component, stage);
            waitForRendering(host);
            // The inline list's rows are in place in the band.
            if (component === homeHost && stage.width >= 760)
                tryVerify(() => findChild(host, "row.FI") !== null, 10000);
            // Areas that grow into place settle, however long the machine takes.
            tryVerify(() => settle.settled(host), 10000, "the layout settles");
            return host;
        }

        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) {
            if (!item)
                return "";
            // A picker row's button stands for its row.
            return item.objectName === "rowButton" ? item.parent.objectName : item.objectName;
        }

        // The focus shows: the kit's ring over the item, the kit's own
        // outline (server card, primary button), or the orb's painted ring.
        function focusShown(item) {
            if (item.orbState !== undefined)
                return item.activeFocus;
            const places = [item].concat(item.parent ? [item.parent] : []);
            for (const place of places) {
                for (let i = 0; i < place.children.length; ++i) {
                    const child = place.children[i];
                    if (child.objectName === "focusRing" && child.target === item)
                        return child.visible && child.borderWidth === 2 && child.width > 0;
                }
            }
            const shape = findChild(item, "cardShape") || findChild(item, "fill");
            return shape !== null && shape.borderWidth === 2;
        }

        // Presses Tab until the focused item is named `name`; every stop on
        // the way shows its focus. Fails after a whole round without it.
        function tabTo(name) {
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab);
                const item = focused();
                verify(item !== null, "a stop after Tab");
                verify(focusShown(item), "focus shown on " + nameOf(item));
                if (nameOf(item) === name)
                    return item;
            }
            fail(name + " is not a Tab stop");
        }

        // Every stop of one round of Tab.
        function tabRound() {
            const names = [];
            for (let i = 0; i < 60; ++i) {
                keyClick(Qt.Key_Tab);
                const name = nameOf(focused());
                if (names.indexOf(name) >= 0)
                    break;
                verify(focusShown(focused()), "focus shown on " + name);
                names.push(name);
            }
            return names;
        }

        function test_everyControlOfTheBandIsATabStop() {
            const host = show(homeHost);
            const names = tabRound();
            for (const name of ["desktop.nav.account", "desktop.nav.settings", "home.primaryActionButton",
                                "home.privateServers", "location_filter_all", "location_filter_favorites",
                                "row.automatic", "row.DE", "favorite.DE", "row.NL", "favorite.NL",
                                "row.FI", "favorite.FI"])
                verify(names.indexOf(name) >= 0, name + " in " + JSON.stringify(names));
            // The current tab is not a stop: it does nothing.
            verify(names.indexOf("desktop.nav.home") < 0);
        }

        function test_connectPickALocationAndOpenMyServers() {
            const host = show(homeHost);
            tabTo("home.primaryActionButton");
            keyClick(Qt.Key_Return);
            compare(host.home.calls, ["orbAction"]);

            tabTo("row.FI");
            keyClick(Qt.Key_Space);
            compare(host.picker.calls, ["chooseCountry:FI"]);
            tabTo("favorite.FI");
            keyClick(Qt.Key_Enter);
            compare(host.picker.calls, ["chooseCountry:FI", "toggleFavorite:FI:true"]);
            tabTo("row.automatic");
            keyClick(Qt.Key_Return);
            compare(host.picker.calls[2], "chooseAutomatic");

            tabTo("home.privateServers");
            keyClick(Qt.Key_Return);
            compare(host.home.calls, ["orbAction", "activateRecoveryButton:home.privateServers"]);

            tabTo("desktop.nav.settings");
            keyClick(Qt.Key_Space);
            compare(host.model.calls, ["activateTab:2"]);
            // Escape on home goes nowhere.
            keyClick(Qt.Key_Escape);
            compare(host.model.calls, ["activateTab:2"]);
        }

        function test_theNarrowFramesCardAndChips() {
            const host = show(homeHost, { width: 600, height: 720 });
            tabTo("home.quickLocation.FI");
            keyClick(Qt.Key_Space);
            tabTo("home.serverCard");
            keyClick(Qt.Key_Return);
            compare(host.home.calls, ["selectQuickLocation:FI", "openLocationPicker"]);
        }

        // When the control with the focus goes ("Fix it" once it worked, a
        // recovery button), the focus lands on the orb and shows there.
        function test_theFocusGoesToTheOrbWhenItsControlGoes_data() {
            return [
                { tag: "Fix it, band", size: null, control: "home.primaryRecoveryCta",
                  go: home => home.primaryCtaLabel = "" },
                { tag: "Fix it, narrow frame", size: { width: 600, height: 720 },
                  control: "home.primaryRecoveryCta", go: home => home.primaryCtaLabel = "" },
                { tag: "a recovery button, band", size: null, control: "home.privateServers",
                  go: home => home.recoveryButtons = [] },
            ];
        }
        function test_theFocusGoesToTheOrbWhenItsControlGoes(data) {
            const host = show(homeHost, data.size);
            host.home.primaryCtaLabel = "Fix it";
            tryVerify(() => settle.settled(host), 10000, "the layout settles with Fix it");
            tabTo(data.control);
            keyClick(Qt.Key_Return);
            data.go(host.home);
            tryVerify(() => nameOf(focused()) === "home.primaryActionButton", 5000,
                      "the focus is on the orb");
            verify(focusShown(focused()));
        }

        function test_aClickMovesTheKeyboardFocus_data() {
            return [
                { tag: "orb", name: "home.primaryActionButton" },
                { tag: "list row", name: "row.automatic" },
            ];
        }
        function test_aClickMovesTheKeyboardFocus(data) {
            const host = show(homeHost);
            const target = findChild(host, data.name);
            mouseClick(target, target.width / 2, target.height / 2);
            compare(nameOf(focused()), data.name);
        }

        // A chosen row is not tappable while the choice is saved: the focus
        // comes back to it once it is again.
        function test_aChosenRowKeepsTheFocusThroughTheSave_data() {
            return [
                { tag: "click", by: "click" },
                { tag: "Space", by: "key" },
            ];
        }
        function test_aChosenRowKeepsTheFocusThroughTheSave(data) {
            // Giving the focus back must not feed the value that set it off.
            failOnWarning(/Binding loop detected/);
            const host = show(homeHost);
            const row = findChild(host, "row.automatic");
            if (data.by === "click")
                mouseClick(row, row.width / 2, row.height / 2);
            else {
                tabTo("row.automatic");
                keyClick(Qt.Key_Space);
            }
            compare(host.picker.calls, ["chooseAutomatic"]);
            const entry = host.picker.automaticRow;
            host.picker.automaticRow = Object.assign({}, entry, { tappable: false });
            wait(0);
            host.picker.automaticRow = Object.assign({}, entry, { tappable: true });
            tryVerify(() => nameOf(focused()) === "row.automatic", 5000, "the focus is back on the row");
            // Its ring shows while the person works with the keyboard.
            compare(focusShown(focused()), data.by === "key");
        }

        // A location chosen while connected: no row can be chosen and no
        // favourite changed while the choice is saved, the tunnel reconnects
        // onto it meanwhile (the orb has no action then). The focus stays on
        // the chosen row the whole time, with its ring, and Tab and Shift+Tab
        // go on from there to the rows beside it; a press on a row meanwhile
        // chooses nothing.
        function test_aRowChosenWhileConnectedKeepsTheFocusThroughTheReconnect() {
            const host = show(homeHost);
            host.home.phase = "connected";
            tabTo("row.NL");
            keyClick(Qt.Key_Space);
            compare(host.picker.calls, ["chooseCountry:NL"]);
            const rows = host.picker.rowModel;
            const hold = held => {
                host.picker.saving = held;
                host.picker.automaticRow = Object.assign({}, host.picker.automaticRow, { tappable: !held });
                for (let i = 0; i < rows.length; ++i) {
                    rows[i].tappable = !held;
                    rows[i].favoriteEnabled = !held;
                }
            };
            hold(true);
            // The reconnect.
            host.home.phase = "connecting";
            host.home.connecting = true;
            host.home.orbActionEnabled = false;
            // Whatever the page would do with a lost focus it does within a
            // few turns.
            waitForRendering(host);
            wait(20);
            compare(nameOf(focused()), "row.NL", "the focus stays on the chosen row");
            verify(focusShown(focused()));
            keyClick(Qt.Key_Tab);
            compare(nameOf(focused()), "row.FI", "Tab goes to the next row");
            verify(focusShown(focused()));
            keyClick(Qt.Key_Backtab);
            keyClick(Qt.Key_Backtab);
            compare(nameOf(focused()), "row.DE", "Shift+Tab goes back row by row");
            keyClick(Qt.Key_Space);
            keyClick(Qt.Key_Return);
            mouseClick(focused(), 60, focused().height / 2);
            compare(host.picker.calls, ["chooseCountry:NL"], "nothing chosen while reconnecting");
            compare(nameOf(focused()), "row.DE");
            // Connected: the focus is where the person left it.
            hold(false);
            host.home.phase = "connected";
            host.home.connecting = false;
            host.home.orbActionEnabled = true;
            waitForRendering(host);
            wait(20);
            compare(nameOf(focused()), "row.DE", "the focus stays where it was left");
            // The click hid the ring; the next key shows it there.
            keyClick(Qt.Key_Shift);
            verify(focusShown(focused()));
        }

        // The narrow frame's ways to a location while connected: a chip (the
        // chips are made anew when the choice shows, and again when the
        // recent countries reorder them) or the server card (whose sheet
        // closes before the reconnect). The focus stays on the chip or the
        // card through the reconnect, with its ring, and Tab goes on from
        // there; neither reacts meanwhile.
        function test_theNarrowFrameKeepsTheFocusThroughTheReconnect_data() {
            return [
                { tag: "chip", control: "home.quickLocation.FI", call: "selectQuickLocation:FI",
                  before: "home.quickLocation.NL" },
                { tag: "server card", control: "home.serverCard", call: "openLocationPicker",
                  after: "home.quickLocation.DE" },
            ];
        }
        function test_theNarrowFrameKeepsTheFocusThroughTheReconnect(data) {
            const host = show(homeHost, { width: 600, height: 720 });
            const home = host.home;
            home.phase = "connected";
            tabTo(data.control);
            keyClick(Qt.Key_Space);
            compare(home.calls, [data.call]);
            const chips = codes => codes.map(code => ({ countryCode: code, label: code, selected: code === "FI" }));
            home.quickLocations = chips(["DE", "NL", "FI"]);
            home.phase = "connecting";
            home.connecting = true;
            home.orbActionEnabled = false;
            home.quickLocationsEnabled = false;
            // Whatever the page would do with a lost focus it does within a
            // few turns.
            waitForRendering(host);
            wait(20);
            compare(nameOf(focused()), data.control, "the focus stays");
            verify(focusShown(focused()), "its ring shows");
            keyClick(Qt.Key_Space);
            keyClick(Qt.Key_Return);
            compare(home.calls, [data.call], "nothing reacts while connecting");
            const neighbour = data.after || data.before;
            keyClick(data.after ? Qt.Key_Tab : Qt.Key_Backtab);
            compare(nameOf(focused()), neighbour);
            verify(focusShown(focused()));
            keyClick(data.after ? Qt.Key_Backtab : Qt.Key_Tab);
            compare(nameOf(focused()), data.control);
            // Connected: FI is now the most recent country and comes first.
            home.quickLocations = chips(["FI", "DE", "NL"]);
            home.phase = "connected";
            home.connecting = false;
            home.orbActionEnabled = true;
            home.quickLocationsEnabled = true;
            waitForRendering(host);
            wait(20);
            compare(nameOf(focused()), data.control, "the focus is where it was left");
            verify(focusShown(focused()));
        }

        // At the window's smallest size the page scrolls, with the chips at
        // its bottom: a chip chosen while connected stays wholly in view
        // through the reconnect, though the page grows shorter while
        // connecting (no transport badge, no address) and taller again once
        // connected, whether the chips are made anew then or stay as they
        // were.
        function test_aChipChosenInASmallWindowStaysInViewThroughTheReconnect_data() {
            return [
                { tag: "chips reordered once connected", order: ["NL", "DE", "FI"] },
                { tag: "chips kept once connected", order: null },
            ];
        }
        function test_aChipChosenInASmallWindowStaysInViewThroughTheReconnect(data) {
            const host = show(homeHost, { width: 420, height: 620 });
            const home = host.home;
            const viewport = findChild(host, "home.desktop.compact");
            const reach = (phase, chosen, order) => {
                const on = phase === "connected";
                if (order)
                    home.quickLocations = order.map(code => ({ countryCode: code, label: code,
                                                               selected: code === chosen }));
                home.phase = phase;
                home.heroTitle = on ? "Connected" : "Connecting…";
                home.heroMaskedIp = on ? "203.0.113.•••" : "";
                home.connecting = !on;
                home.orbActionEnabled = on;
                home.quickLocationsEnabled = on;
                home.canPause = on;
                home.showTransportBadge = on;
                home.transportLabel = on ? "Stable" : "";
                home.serverTitle = chosen;
                tryVerify(() => settle.settled(host), 10000, "the layout settles " + phase);
            };
            const chipInView = () => {
                const chip = focused();
                const top = chip.mapToItem(viewport, 0, 0).y;
                return top >= 0 && top + chip.height <= viewport.height;
            };
            reach("connected", "DE", ["DE", "NL", "FI"]);
            verify(viewport.contentHeight > viewport.height, "the page scrolls");
            tabTo("home.quickLocation.NL");
            verify(chipInView(), "Tab shows the chip");
            keyClick(Qt.Key_Space);
            compare(home.calls, ["selectQuickLocation:NL"]);
            reach("connecting", "NL", ["DE", "NL", "FI"]);
            compare(nameOf(focused()), "home.quickLocation.NL");
            verify(chipInView(), "the chip is in view while connecting");
            reach("connected", "NL", data.order);
            compare(nameOf(focused()), "home.quickLocation.NL", "the focus stays on the chosen chip");
            verify(focusShown(focused()));
            verify(chipInView(), "the chip is wholly in view once connected");
        }

        // A filter chosen by a key rebuilds the chips: the focus goes to the
        // chosen chip made anew, not to the orb, where the next Space would
        // connect.
        function test_aFilterChosenByAKeyKeepsTheFocus_data() {
            return [
                { tag: "Space", key: Qt.Key_Space },
                { tag: "Return", key: Qt.Key_Return },
            ];
        }
        function test_aFilterChosenByAKeyKeepsTheFocus(data) {
            const host = show(homeHost);
            tabTo("location_filter_favorites");
            keyClick(data.key);
            compare(host.picker.calls, ["chooseFilter:favorites"]);
            tryVerify(() => nameOf(focused()) === "location_filter_favorites", 5000,
                      "the focus is on the chosen chip");
            // Still there once the page has dealt with the rebuilt chips.
            waitForRendering(host);
            wait(0);
            compare(nameOf(focused()), "location_filter_favorites");
            verify(focusShown(focused()));
        }

        function test_escapeLeavesMyServersAfterClosingItsDialog() {
            const page = show(serversHost);
            const shell = page.page.scaffold;
            // The back link is a stop of its own.
            tabTo("desktop.header.back");
            keyClick(Qt.Key_Return);
            compare(shell.calls, ["back"]);

            tabTo("private-server.delete.s1");
            keyClick(Qt.Key_Space);
            const dialog = findChild(page, "private-servers.delete-dialog");
            verify(dialog.visible);
            compare(nameOf(focused()), "private-servers.delete-cancel");
            keyClick(Qt.Key_Escape);
            verify(!dialog.visible);
            compare(nameOf(focused()), "private-server.delete.s1");
            compare(shell.calls, ["back"]);
            keyClick(Qt.Key_Escape);
            compare(shell.calls, ["back", "back"]);
            compare(page.page.model.calls, []);
        }
    }
}
