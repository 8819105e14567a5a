import QtQuick
import QtTest
import Quellmark.Client

// "My servers" by keyboard alone over a stand-in model: every button is a
// Tab stop, the delete question and the rename dialog keep Tab to
// themselves, Escape closes them and the focus goes back to the button that
// opened them.
Item {
    id: stage
    width: 900
    height: 900

    Component { id: pageComponent; PrivateServersPage {} }
    Component { id: serversComponent; MockServers {} }
    Component { id: shellComponent; MockShell { hasBack: true; backLabel: "Home" } }
    Component { id: sheetComponent; TextInput { objectName: "sheet"; width: 200; height: 40 } }
    Component {
        id: routeComponent
        QtObject {
            property QtObject model: null
            property QtObject scaffold: null
        }
    }

    TestCase {
        name: "PrivateServersKeyboard"
        when: windowShown

        readonly property var twoServers: [
            { id: "a", name: "Home", detail: "WireGuard", connected: false, running: false,
              actionLabel: "Connect" },
            { id: "b", name: "Office", detail: "AmneziaWG", connected: false, running: false,
              actionLabel: "Connect" }
        ]

        function make() {
            const screen = createTemporaryObject(pageComponent, stage, { width: 800, height: 860 });
            const route = routeComponent.createObject(screen);
            route.scaffold = shellComponent.createObject(screen);
            route.model = serversComponent.createObject(screen, { servers: twoServers });
            screen.page = route;
            waitForRendering(screen);
            return { screen: screen, servers: route.model };
        }

        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) { return item ? item.objectName : "" }
        function tabRound(key) {
            const names = [];
            for (let i = 0; i < 40; ++i) {
                keyClick(key || Qt.Key_Tab);
                const name = nameOf(focused());
                if (!focused() || names.indexOf(name) >= 0)
                    break;
                names.push(name);
            }
            return names;
        }
        function verifyReached(names) {
            const reached = tabRound();
            const missing = names.filter(name => reached.indexOf(name) < 0);
            verify(missing.length === 0, "not reached by Tab: " + missing.join(", ")
                   + " (stops: " + reached.join(", ") + ")");
        }
        function tabTo(name) {
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab);
                if (nameOf(focused()) === name)
                    return focused();
            }
            fail(name + " is not a Tab stop");
        }
        // Opens the delete question from the card's button by keyboard.
        function askToDelete(id) {
            findChild(stage, "private-server.delete." + id).forceActiveFocus(Qt.TabFocusReason);
            keyClick(Qt.Key_Space);
            verify(findChild(stage, "private-servers.delete-dialog").visible);
        }

        function test_everyButtonIsATabStop() {
            make();
            verifyReached(["desktop.header.back", "private-server.connect.a", "private-server.rename.a",
                           "private-server.delete.a", "private-server.connect.b",
                           "private-server.rename.b", "private-server.delete.b", "private-servers.add"]);
        }

        function test_theQuestionsKeepTabOnTheirControls_data() {
            return [
                { tag: "delete, Tab", open: "delete", key: Qt.Key_Tab,
                  stops: ["private-servers.delete-confirm", "private-servers.delete-cancel"] },
                { tag: "delete, Shift+Tab", open: "delete", key: Qt.Key_Backtab,
                  stops: ["private-servers.delete-confirm", "private-servers.delete-cancel"] },
                { tag: "rename, Tab", open: "rename", key: Qt.Key_Tab,
                  stops: ["private-servers.rename-cancel", "private-servers.rename-save",
                          "private-servers.rename-field"] },
                { tag: "rename, Shift+Tab", open: "rename", key: Qt.Key_Backtab,
                  stops: ["private-servers.rename-save", "private-servers.rename-cancel",
                          "private-servers.rename-field"] },
            ];
        }
        function test_theQuestionsKeepTabOnTheirControls(data) {
            make();
            tabTo("private-server." + data.open + ".b");
            keyClick(Qt.Key_Return);
            compare(tabRound(data.key), data.stops);
        }

        // Whatever keys are pressed once the question is open for one
        // profile, only that profile can go.
        function test_noKeySequenceDeletesAnotherProfile_data() {
            const rows = [];
            for (const key of [Qt.Key_Tab, Qt.Key_Backtab])
                for (let steps = 0; steps <= 10; ++steps)
                    for (const press of [Qt.Key_Space, Qt.Key_Return])
                        rows.push({ tag: (key === Qt.Key_Tab ? "Tab" : "Shift+Tab") + " x" + steps
                                         + (press === Qt.Key_Space ? " Space" : " Return"),
                                    key: key, steps: steps, press: press });
            return rows;
        }
        function test_noKeySequenceDeletesAnotherProfile(data) {
            const made = make();
            askToDelete("a");
            for (let i = 0; i < data.steps; ++i)
                keyClick(data.key);
            keyClick(data.press);
            // Then to "Delete", if the question is still open, and press it.
            if (findChild(made.screen, "private-servers.delete-dialog").visible) {
                for (let i = 0; i < 12 && nameOf(focused()) !== "private-servers.delete-confirm"; ++i)
                    keyClick(Qt.Key_Tab);
                keyClick(Qt.Key_Return);
            }
            const deletes = made.servers.calls.filter(call => call.startsWith("delete:"));
            verify(deletes.every(call => call === "delete:a"), JSON.stringify(made.servers.calls));
        }

        // The list is drawn again after a change: the focus stays on the
        // same button of the same server, or of the card now in its place.
        function test_theFocusOutlivesTheCardsItWasOn_data() {
            return [
                { tag: "deleted", open: "private-server.delete.b", answer: "private-servers.delete-confirm",
                  after: [0], expect: "private-server.delete.a" },
                { tag: "renamed", open: "private-server.rename.b", answer: "private-servers.rename-save",
                  after: [0, 1], expect: "private-server.rename.b" },
                { tag: "none left", open: "private-server.delete.b", answer: "private-servers.delete-confirm",
                  after: [], expect: "private-servers.add" },
            ];
        }
        function test_theFocusOutlivesTheCardsItWasOn(data) {
            const made = make();
            tabTo(data.open);
            keyClick(Qt.Key_Space);
            tabTo(data.answer);
            keyClick(Qt.Key_Return);
            compare(nameOf(focused()), data.open);
            made.servers.servers = data.after.map(i => Object.assign({}, twoServers[i]));
            tryVerify(() => nameOf(focused()) === data.expect, 5000, "focus on " + data.expect);
        }

        // A change disables every button while it runs, so the focus falls
        // off the one that started it, and the cards may be drawn again:
        // once the change is done the focus is back on the same button of
        // the same server, or of the card now in its place.
        function test_theFocusComesBackOnceTheChangeIsDone_data() {
            const third = { id: "c", name: "Lab", detail: "WireGuard", connected: false, running: false,
                            actionLabel: "Connect" };
            return [
                { tag: "connect", open: "private-server.connect.b", after: twoServers,
                  expect: "private-server.connect.b" },
                { tag: "add", open: "private-servers.add", after: twoServers.concat([third]),
                  expect: "private-servers.add" },
                // The import sheet holds the focus until it closes with the
                // profile, and gives it back only to an enabled opener.
                { tag: "add through the sheet", open: "private-servers.add", sheet: true,
                  after: twoServers.concat([third]), expect: "private-servers.add" },
                { tag: "rename", open: "private-server.rename.b", answer: "private-servers.rename-save",
                  after: twoServers, expect: "private-server.rename.b" },
                { tag: "delete", open: "private-server.delete.b", answer: "private-servers.delete-confirm",
                  after: [twoServers[0]], expect: "private-server.delete.a" },
            ];
        }
        function test_theFocusComesBackOnceTheChangeIsDone(data) {
            const made = make();
            tabTo(data.open);
            keyClick(Qt.Key_Space);
            if (data.answer) {
                tabTo(data.answer);
                keyClick(Qt.Key_Return);
            }
            const sheet = data.sheet ? sheetComponent.createObject(stage) : null;
            if (sheet)
                sheet.forceActiveFocus(Qt.PopupFocusReason);
            made.servers.busy = true;
            if (sheet)
                sheet.destroy();
            verify(nameOf(focused()) !== data.open, "the disabled button keeps no focus");
            made.servers.servers = data.after.map(server => Object.assign({}, server));
            made.servers.busy = false;
            tryVerify(() => nameOf(focused()) === data.expect, 5000, "focus on " + data.expect);
        }

        function test_escapeGivesTheFocusBackToTheOpener_data() {
            return [
                { tag: "delete", open: "private-server.delete.b", dialog: "private-servers.delete-dialog",
                  first: "private-servers.delete-cancel" },
                { tag: "rename", open: "private-server.rename.b", dialog: "private-servers.rename-dialog",
                  first: "private-servers.rename-field" },
            ];
        }
        function test_escapeGivesTheFocusBackToTheOpener(data) {
            const made = make();
            tabTo(data.open);
            keyClick(Qt.Key_Space);
            const dialog = findChild(made.screen, data.dialog);
            verify(dialog.visible);
            compare(nameOf(focused()), data.first);
            keyClick(Qt.Key_Escape);
            verify(!dialog.visible);
            compare(nameOf(focused()), data.open);
            compare(made.servers.calls, []);
        }
    }
}
