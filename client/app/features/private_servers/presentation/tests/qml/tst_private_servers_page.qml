import QtQuick
import QtTest
import Quellmark.Client

// "My servers" over a stand-in model: what a failed load, a busy page and
// the connected server do to the buttons, and the rename and delete dialogs.
Item {
    id: stage
    width: 900
    height: 900

    Component { id: pageComponent; PrivateServersPage {} }
    Component { id: serversComponent; MockServers {} }
    Component { id: shellComponent; MockShell {} }
    Component {
        id: routeComponent
        QtObject {
            property QtObject model: null
            property QtObject scaffold: null
        }
    }

    TestCase {
        name: "PrivateServersPage"
        when: windowShown

        readonly property var twoServers: [
            { id: "a", name: "Home", detail: "WireGuard · vpn.example.net:51820",
              connected: true, running: false, actionLabel: "Disconnect" },
            { id: "b", name: "Роутер дома", detail: "VLESS + Reality · 203.0.113.9:443",
              connected: false, running: false, actionLabel: "Connect" }
        ]

        function make(fields) {
            const screen = createTemporaryObject(pageComponent, stage, { width: 800, height: 860 });
            const route = routeComponent.createObject(screen);
            route.scaffold = shellComponent.createObject(screen);
            route.model = serversComponent.createObject(screen, fields || {});
            screen.page = route;
            waitForRendering(screen);
            return { screen: screen, servers: route.model };
        }

        function item(root, name) {
            const found = findChild(root, name);
            verify(found !== null, name);
            return found;
        }

        function test_buttons_data() {
            return [
                { tag: "load failed", fields: { loadFailed: true }, add: false, retry: true, connect: null },
                { tag: "loading", fields: { loading: true }, add: false, retry: null, connect: null },
                { tag: "busy", fields: { busy: true }, add: false, retry: null, connect: false },
                { tag: "idle", fields: {}, add: true, retry: null, connect: true }
            ];
        }

        function test_buttons(data) {
            const fields = data.fields;
            if (!fields.loadFailed && !fields.loading)
                fields.servers = twoServers;
            const made = make(fields);
            compare(item(made.screen, "private-servers.add").enabled, data.add);
            const retry = findChild(made.screen, "private-servers.retry");
            compare(retry.visible && retry.parent.visible, data.retry === true);
            if (data.connect !== null) {
                compare(item(made.screen, "private-server.connect.a").enabled, data.connect);
                compare(item(made.screen, "private-server.connect.b").enabled, data.connect);
            } else {
                compare(findChild(made.screen, "private-server.connect.a"), null);
            }
        }

        function test_cards_and_add() {
            const made = make({ servers: twoServers });
            compare(item(made.screen, "private-server.connect.a").label, "Disconnect");
            compare(item(made.screen, "private-server.connect.b").label, "Connect");
            verify(item(made.screen, "private-server.b") !== null);
            mouseClick(item(made.screen, "private-servers.add"));
            compare(made.servers.calls, ["add"]);
            mouseClick(item(made.screen, "private-server.connect.b"));
            compare(made.servers.calls, ["add", "activate:b"]);
        }

        function test_rename_dialog() {
            const made = make({ servers: twoServers });
            mouseClick(item(made.screen, "private-server.rename.b"));
            const dialog = item(made.screen, "private-servers.rename-dialog");
            verify(dialog.visible);
            const field = item(made.screen, "private-servers.rename-field");
            compare(field.text, "Роутер дома");
            field.text = "   ";
            mouseClick(item(made.screen, "private-servers.rename-save"));
            verify(dialog.visible);
            verify(item(made.screen, "private-servers.rename-error").visible);
            compare(item(made.screen, "private-servers.rename-error").text,
                    made.servers.texts.nameError);
            field.text = "Дача";
            mouseClick(item(made.screen, "private-servers.rename-save"));
            verify(!dialog.visible);
            compare(made.servers.calls, ["rename:b:Дача"]);
        }

        // A direction mark pasted into the new name shows as its stand-in,
        // not as a name turned round, and the name is refused; once it is
        // removed the name goes through.
        function test_renameShowsAndRefusesAHiddenCharacter() {
            const made = make({ servers: twoServers });
            mouseClick(item(made.screen, "private-server.rename.a"));
            const dialog = item(made.screen, "private-servers.rename-dialog");
            const field = item(made.screen, "private-servers.rename-field");
            field.insert(4, "\u202Eexe.");
            compare(field.text, "Home\uFFFDexe.");
            mouseClick(item(made.screen, "private-servers.rename-save"));
            verify(dialog.visible);
            const error = item(made.screen, "private-servers.rename-error");
            verify(error.visible);
            compare(error.text, made.servers.texts.nameHiddenError);
            compare(made.servers.calls, []);
            field.forceActiveFocus(Qt.TabFocusReason);
            field.cursorPosition = 5;
            keyClick(Qt.Key_Backspace);
            compare(field.text, "Homeexe.");
            mouseClick(item(made.screen, "private-servers.rename-save"));
            verify(!dialog.visible);
            compare(made.servers.calls, ["rename:a:Homeexe."]);
        }

        function test_delete_asks_first() {
            const made = make({ servers: twoServers });
            mouseClick(item(made.screen, "private-server.delete.a"));
            verify(item(made.screen, "private-servers.delete-dialog").visible);
            mouseClick(item(made.screen, "private-servers.delete-cancel"));
            compare(made.servers.calls, []);
            mouseClick(item(made.screen, "private-server.delete.a"));
            mouseClick(item(made.screen, "private-servers.delete-confirm"));
            compare(made.servers.calls, ["delete:a"]);
            // The model keeps a profile whose delete failed: the card stays.
            verify(item(made.screen, "private-server.a") !== null);
        }
    }
}
