import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// walks "My servers" as a person would, with real mouse and key events at
// the centre of each control. In the "save" walk: the disclosure's "Got it"
// (and, in a build that does not sign in by itself, the code typed by hand
// into the code card), "My servers" on the home page, "Add server", a
// WireGuard configuration copied to the clipboard and pasted, the name
// typed, "Save", and the wait for the saved server's card. In the "connect"
// walk (a later start of the client): "My servers", the wait for the card
// saved before, its "Connect", the wait for it to read connected, back to
// home (the header's back) to read the band's location line, "My servers"
// again, the server's "Rename" to "Office VPN", back to home to read the
// line once more and save a picture of the window (own-server.png beside
// this file), then "My servers", its "Disconnect" and the wait for it to
// read idle again. Each step goes to standard error as one line:
//
//   servers-driver: step: <name> [detail]
//   servers-driver: servers: [{"id": …, "name": …, "connected": …}, …]
//
// The test reads these lines; it, not this file, decides what passes.
Item {
    id: root

    // "save" or "connect"; the test writes it in.
    readonly property string walk: ""
    // The activation code typed by hand; empty: the build signs in by itself.
    readonly property string signInCode: ""
    // The configuration pasted, and the name it is saved under.
    readonly property string configText: ""
    readonly property string serverName: "Lab server"
    readonly property string renamedTo: "Office VPN"
    // The name the server card goes by now.
    property string currentName: serverName
    property real homeSince: 0

    property string stage: "disclosure"
    property string signInStep: "codeCard"
    property string serverId: ""
    property string lastServers: ""
    property string waitingFor: ""
    // When "My servers" was last pressed: a press the page did not take yet
    // (the home page still starting) is made again, as a person would.
    property real pressedAt: 0
    readonly property string prefix: "servers-driver: "

    function say(line) {
        console.warn(prefix + line);
    }

    function waiting(reason) {
        if (reason !== waitingFor) {
            waitingFor = reason;
            say("step: waiting: " + reason);
        }
    }

    function findByName(item, name) {
        if (!item)
            return null;
        if (item.objectName === name)
            return item;
        const kids = item.children;
        for (let i = 0; i < kids.length; ++i) {
            const found = findByName(kids[i], name);
            if (found)
                return found;
        }
        return null;
    }

    // Sheets show in the window's overlay, beside the root view.
    function find(name) {
        const window = root.Window.window;
        return findByName(window ? window.contentItem : loader.item, name);
    }

    function clickable(item) {
        if (!item || !item.visible || !item.enabled || item.width <= 0 || item.height <= 0)
            return false;
        const centre = item.mapToItem(root, item.width / 2, item.height / 2);
        return centre.x >= 0 && centre.y >= 0 && centre.x < root.width && centre.y < root.height;
    }

    function click(item, what) {
        const ok = events.mouseClick(item, item.width / 2, item.height / 2, Qt.LeftButton,
                                     Qt.NoModifier, -1);
        say("step: " + what + (ok ? "" : " (the click was not delivered)"));
    }

    readonly property var view: loader.item
    readonly property string location: view && view.router ? view.router.location : ""

    // The page's servers as its model lists them, printed on each change.
    function servers() {
        const page = find("privateServers.page");
        const model = page && page.servers ? page.servers : null;
        const list = model ? model.servers : [];
        const out = [];
        for (let i = 0; i < list.length; ++i) {
            out.push({ id: list[i].id, name: list[i].name, connected: list[i].connected,
                       running: list[i].running, action: list[i].actionLabel });
        }
        const line = JSON.stringify(out);
        if (line !== lastServers) {
            lastServers = line;
            say("servers: " + line);
        }
        return out;
    }

    // The band's location line as home shows it: "<kind> <text>", the kind
    // being "server", "automatic" or "country".
    function bandLine() {
        const line = find("home.desktop.location");
        if (!line || !line.home)
            return "";
        const home = line.home;
        const kind = home.bandPrivateServer ? "server" : (home.bandAutomatic ? "automatic" : "country");
        return kind + " " + home.bandPrimaryText
            + (home.bandSecondaryText !== "" ? "  " + home.bandSecondaryText : "");
    }

    // Presses home's "My servers" once it can be pressed, at most every two
    // seconds: a press the page has not followed yet is not repeated at once.
    function pressMyServers() {
        const entry = root.find("home.privateServers");
        if (!root.clickable(entry) || Date.now() - root.pressedAt < 2000) {
            root.waiting("the home page's My servers");
            return;
        }
        root.pressedAt = Date.now();
        root.click(entry, "pressed My servers");
    }

    function serverNamed(list, name) {
        for (let i = 0; i < list.length; ++i) {
            if (list[i].name === name)
                return list[i];
        }
        return null;
    }

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/qt/qml/Quellmark/Client/RootView.qml"
    }

    TestEvent {
        id: events
    }

    // The clipboard a person copies the configuration to.
    TextEdit {
        id: clipboardSource
        visible: false
    }

    onLocationChanged: say("step: location " + location)

    Timer {
        interval: 50
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            const list = root.servers();
            switch (root.stage) {
            case "disclosure": {
                const gotIt = root.find("onboarding.acceptVpnDisclosure");
                if (root.clickable(gotIt)) {
                    root.stage = root.signInCode !== "" ? "signIn" : "home";
                    root.click(gotIt, "pressed Got it");
                } else if (root.location === "/home") {
                    root.stage = "home";
                    root.say("step: home without the disclosure");
                }
                break;
            }
            case "signIn": {
                if (root.location === "/home") {
                    root.stage = "home";
                    break;
                }
                if (root.signInStep === "codeCard") {
                    const haveCode = root.find("onboarding.haveCode");
                    const field = root.find("onboarding.activationCodeField");
                    const input = field ? root.findByName(field, "codeInput") : null;
                    if (root.clickable(input)) {
                        root.signInStep = "typing";
                        root.stage = "typingCode";
                        root.click(input, "clicked the code field");
                        for (let i = 0; i < root.signInCode.length; ++i)
                            events.keyClickChar(root.signInCode.charAt(i), Qt.NoModifier, -1);
                        root.signInStep = "typed";
                        root.stage = "signIn";
                    } else if (root.clickable(haveCode)) {
                        root.click(haveCode, "pressed I have a code");
                    }
                } else if (root.signInStep === "typed") {
                    const activate = root.find("onboarding.activateCode");
                    if (root.clickable(activate)) {
                        root.signInStep = "submitted";
                        root.stage = "home";
                        root.click(activate, "pressed Activate code");
                    }
                }
                break;
            }
            case "home": {
                const entry = root.find("home.privateServers");
                if (root.location !== "/home" || !root.clickable(entry)) {
                    root.waiting("the home page's My servers");
                    break;
                }
                root.stage = "page";
                root.pressedAt = Date.now();
                root.click(entry, "pressed My servers");
                break;
            }
            case "page": {
                if (root.location !== "/private-servers") {
                    root.waiting("the My servers page");
                    if (Date.now() - root.pressedAt > 2000)
                        root.stage = "home";
                    break;
                }
                if (root.walk === "save") {
                    const add = root.find("private-servers.add");
                    if (!root.clickable(add)) {
                        root.waiting("Add server");
                        break;
                    }
                    clipboardSource.text = root.configText;
                    clipboardSource.selectAll();
                    clipboardSource.copy();
                    root.say("step: copied the configuration");
                    root.stage = "paste";
                    root.click(add, "pressed Add server");
                } else {
                    const saved = root.serverNamed(list, root.serverName);
                    if (!saved) {
                        root.waiting("the saved server");
                        break;
                    }
                    root.serverId = saved.id;
                    root.say("step: listed " + saved.id + " " + saved.name);
                    root.stage = "connect";
                }
                break;
            }
            case "paste": {
                const paste = root.find("private-servers.paste");
                if (!root.clickable(paste)) {
                    root.waiting("Paste configuration");
                    break;
                }
                root.stage = "name";
                root.click(paste, "pressed Paste configuration");
                break;
            }
            case "name": {
                const field = root.find("private-servers.name");
                if (!root.clickable(field)) {
                    const error = root.find("private-servers.import-error");
                    root.waiting("the review" + (error && error.visible ? ": " + error.text : ""));
                    break;
                }
                // Typing runs the event loop, and this timer with it: the
                // stage is left before the first key.
                root.stage = "typing";
                root.click(field, "clicked the name field");
                events.keyClick(Qt.Key_A, Qt.ControlModifier, -1);
                events.keyClick(Qt.Key_Backspace, Qt.NoModifier, -1);
                for (let i = 0; i < root.serverName.length; ++i)
                    events.keyClickChar(root.serverName.charAt(i), Qt.NoModifier, -1);
                root.say("step: typed the name " + field.text);
                root.stage = "save";
                break;
            }
            case "save": {
                const save = root.find("private-servers.save");
                if (!root.clickable(save)) {
                    root.waiting("Save");
                    break;
                }
                root.stage = "saved";
                root.click(save, "pressed Save");
                break;
            }
            case "saved": {
                const saved = root.serverNamed(list, root.serverName);
                if (!saved) {
                    root.waiting("the saved server's card");
                    break;
                }
                root.say("step: saved " + saved.id + " " + saved.name);
                root.stage = "done";
                root.say("step: done");
                break;
            }
            case "connect": {
                const button = root.find("private-server.connect." + root.serverId);
                if (!root.clickable(button)) {
                    root.waiting("Connect");
                    break;
                }
                root.stage = "connecting";
                root.click(button, "pressed Connect");
                break;
            }
            case "connecting": {
                const server = root.serverNamed(list, root.serverName);
                if (!server || !server.connected || server.running) {
                    root.waiting("connected");
                    break;
                }
                root.say("step: connected " + server.id);
                root.stage = "back";
                break;
            }
            case "back": {
                const back = root.find("desktop.header.back");
                if (!root.clickable(back)) {
                    root.waiting("the header's back");
                    break;
                }
                root.stage = "home-line";
                root.homeSince = Date.now();
                root.click(back, "pressed back");
                break;
            }
            case "home-line": {
                // The line settles once home has read the selection again.
                const line = root.bandLine();
                if (root.location !== "/home" || line === ""
                        || (line !== "server " + root.currentName && Date.now() - root.homeSince < 5000)) {
                    root.waiting("the band's location line");
                    break;
                }
                root.say("step: band " + line);
                if (root.currentName === root.renamedTo) {
                    root.stage = "picture";
                    break;
                }
                root.stage = "rename-open";
                break;
            }
            case "rename-open": {
                if (root.location === "/home") {
                    root.pressMyServers();
                    break;
                }
                const rename = root.find("private-server.rename." + root.serverId);
                if (!root.clickable(rename)) {
                    root.waiting("Rename");
                    break;
                }
                root.stage = "rename-type";
                root.click(rename, "pressed Rename");
                break;
            }
            case "rename-type": {
                const field = root.find("private-servers.rename-field");
                if (!root.clickable(field)) {
                    root.waiting("the rename field");
                    break;
                }
                root.stage = "typing";
                root.click(field, "clicked the rename field");
                events.keyClick(Qt.Key_A, Qt.ControlModifier, -1);
                events.keyClick(Qt.Key_Backspace, Qt.NoModifier, -1);
                for (let i = 0; i < root.renamedTo.length; ++i)
                    events.keyClickChar(root.renamedTo.charAt(i), Qt.NoModifier, -1);
                root.say("step: typed the new name " + field.text);
                root.stage = "rename-save";
                break;
            }
            case "rename-save": {
                const save = root.find("private-servers.rename-save");
                if (!root.clickable(save)) {
                    root.waiting("the rename's Save");
                    break;
                }
                root.stage = "renamed";
                root.click(save, "pressed the rename's Save");
                break;
            }
            case "renamed": {
                const renamed = root.serverNamed(list, root.renamedTo);
                if (!renamed) {
                    root.waiting("the renamed card");
                    break;
                }
                root.currentName = root.renamedTo;
                root.say("step: renamed " + renamed.id + " " + renamed.name
                         + (renamed.connected ? " connected" : ""));
                root.stage = "back";
                break;
            }
            case "picture": {
                root.stage = "grabbing";
                const picture = decodeURIComponent(Qt.resolvedUrl("own-server.png").toString()
                                                   .replace(/^file:\/\//, ""));
                const grabbing = root.grabToImage(function(result) {
                    const saved = result.saveToFile(picture);
                    root.say("step: " + (saved ? "saved the picture" : "not saved " + picture));
                    root.stage = "servers-again";
                }, Qt.size(root.width, root.height));
                if (!grabbing) {
                    root.say("step: the window could not be grabbed");
                    root.stage = "servers-again";
                }
                break;
            }
            case "servers-again": {
                if (root.location === "/private-servers") {
                    root.stage = "disconnect";
                    break;
                }
                root.pressMyServers();
                break;
            }
            case "disconnect": {
                const button = root.find("private-server.connect." + root.serverId);
                if (!root.clickable(button)) {
                    root.waiting("Disconnect");
                    break;
                }
                root.stage = "disconnecting";
                root.click(button, "pressed Disconnect");
                break;
            }
            case "disconnecting": {
                const server = root.serverNamed(list, root.currentName);
                if (!server || server.connected || server.running) {
                    root.waiting("idle");
                    break;
                }
                root.stage = "done";
                root.say("step: done");
                break;
            }
            }
        }
    }
}
