import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// walks the diagnostics page as a person would: the disclosure's "Got it"
// (and, in a build that does not sign in by itself, the code typed by hand),
// then the Settings tab, its Diagnostics row, "Collect report", "Send to
// support" and "Delete report from server". Clicks are real mouse events at
// the centre of the control. Each step, and each change of the texts the
// window shows, goes to standard error as one line:
//
//   diagnostics-driver: step: <name> [detail]
//   diagnostics-driver: texts: ["…", …]
//
// The test reads these lines (with the backend's requests, the client's log
// and the vault); it, not this file, decides what passes.
Item {
    id: root

    // The activation code typed by hand; empty: the build signs in by itself.
    readonly property string signInCode: ""
    property string signInStep: "codeCard"
    property string stage: "disclosure"
    property string lastTexts: ""
    property real since: 0
    property int walk: 0
    readonly property string prefix: "diagnostics-driver: "

    function say(line) {
        console.warn(prefix + line);
    }

    function collectTexts(item, out) {
        if (!item || !item.visible || item.opacity === 0)
            return;
        if (typeof item.text === "string" && item.font !== undefined
                && item.contentWidth !== undefined && item.text.length > 0)
            out.push(item.text);
        const kids = item.children;
        for (let i = 0; i < kids.length; ++i)
            collectTexts(kids[i], out);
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

    function clickable(item) {
        if (!item || !item.visible || !item.enabled || item.width <= 0 || item.height <= 0)
            return false;
        const centre = item.mapToItem(root, item.width / 2, item.height / 2);
        return centre.x >= 0 && centre.y >= 0 && centre.x < root.width && centre.y < root.height;
    }

    // Why the walk waits, said once for each new reason.
    property string waitingFor: ""
    function waiting(reason) {
        if (reason !== waitingFor) {
            waitingFor = reason;
            say("step: waiting: " + reason);
        }
    }

    function click(item, what) {
        const ok = events.mouseClick(item, item.width / 2, item.height / 2, Qt.LeftButton,
                                     Qt.NoModifier, -1);
        say("step: " + what + (ok ? "" : " (the click was not delivered)"));
    }

    // Scrolls the nearest scrolling area above `item` until the item shows
    // whole, as a person scrolls a list to reach a row.
    function reveal(item) {
        for (let p = item.parent; p; p = p.parent) {
            if (p.contentY === undefined || p.contentItem === undefined || p.height <= 0)
                continue;
            const top = item.mapToItem(p.contentItem, 0, 0).y;
            const limit = Math.max(0, p.contentHeight - p.height);
            if (top < p.contentY || top + item.height > p.contentY + p.height)
                p.contentY = Math.max(0, Math.min(limit, top + item.height - p.height + 8));
            return;
        }
    }

    readonly property var view: loader.item
    readonly property string location: view && view.router ? view.router.location : ""

    // The first item of that name that shows, in the item tree's order.
    function findShown(item, name) {
        if (!item || !item.visible)
            return null;
        if (item.objectName === name)
            return item;
        const kids = item.children;
        for (let i = 0; i < kids.length; ++i) {
            const found = findShown(kids[i], name);
            if (found)
                return found;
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

    onLocationChanged: say("step: location " + location)

    function observe() {
        const texts = [];
        root.collectTexts(root.Window.window ? root.Window.window.contentItem : loader.item, texts);
        const line = JSON.stringify(texts);
        if (line !== root.lastTexts) {
            root.lastTexts = line;
            root.say("texts: " + line);
        }
        return texts;
    }

    // The item of that name anywhere in the window (sheets open in popups
    // outside the loader's tree).
    function anywhere(name) {
        const window = root.Window.window;
        const scene = window ? window.contentItem : loader.item;
        return findShown(scene, name) || findShown(loader.item, name);
    }

    // Clicks `name` once it can be clicked (scrolling it into view), then
    // moves to `next`; says why it waits meanwhile.
    function clickWhenReady(name, what, next) {
        const item = anywhere(name);
        if (!item) {
            waiting("no " + name);
            return;
        }
        if (!clickable(item)) {
            reveal(item);
            waiting(name + " not clickable");
            return;
        }
        stage = next;
        since = Date.now();
        click(item, what);
    }

    function shows(texts, text) {
        return texts.indexOf(text) >= 0;
    }

    Timer {
        interval: 20
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            const texts = root.observe();
            if (root.since !== 0 && Date.now() - root.since > 60000) {
                root.say("step: stopped: " + root.stage + " took more than a minute");
                root.stage = "done";
                return;
            }
            switch (root.stage) {
            case "disclosure": {
                const gotIt = root.findByName(loader.item, "onboarding.acceptVpnDisclosure");
                if (root.clickable(gotIt)) {
                    root.stage = root.signInCode !== "" ? "signIn" : "home";
                    root.click(gotIt, "pressed Got it");
                } else if (root.location === "/home") {
                    root.stage = "home";
                }
                break;
            }
            case "signIn": {
                if (root.location === "/home") {
                    root.stage = "home";
                    break;
                }
                if (root.signInStep === "codeCard") {
                    const haveCode = root.findByName(loader.item, "onboarding.haveCode");
                    const field = root.findByName(loader.item, "onboarding.activationCodeField");
                    const input = field ? root.findByName(field, "codeInput") : null;
                    if (root.clickable(input)) {
                        root.signInStep = "typing";
                        root.click(input, "clicked the code field");
                        for (let i = 0; i < root.signInCode.length; ++i)
                            events.keyClickChar(root.signInCode.charAt(i), Qt.NoModifier, -1);
                        root.signInStep = "typed";
                    } else if (root.clickable(haveCode)) {
                        root.click(haveCode, "pressed I have a code");
                    }
                } else if (root.signInStep === "typed") {
                    const activate = root.findByName(loader.item, "onboarding.activateCode");
                    if (root.clickable(activate)) {
                        root.signInStep = "submitted";
                        root.stage = "home";
                        root.click(activate, "pressed Activate code");
                    }
                }
                break;
            }
            case "home":
                if (root.location === "/home" && root.shows(texts, "Not connected"))
                    root.clickWhenReady("desktop.nav.settings", "opened Settings", "settings");
                break;
            case "settings":
                if (root.location === "/settings")
                    root.clickWhenReady("settings.diagnostics", "opened Diagnostics", "diagnostics");
                break;
            case "diagnostics":
                if (root.location === "/settings/diagnostics")
                    root.clickWhenReady("diagnostics.export", "pressed Collect report", "collecting");
                break;
            case "collecting":
                if (root.shows(texts, "File ready: quellmark-diagnostics.zip")) {
                    root.say("step: collected");
                    root.stage = "upload";
                }
                break;
            case "upload":
                root.clickWhenReady("diagnostics.upload", "pressed Send to support", "uploading");
                break;
            case "uploading":
                if (texts.some(t => t.startsWith("Request created: "))) {
                    root.say("step: uploaded");
                    root.stage = "delete";
                }
                break;
            case "delete":
                root.clickWhenReady("diagnostics.deleteUpload", "pressed Delete report from server",
                                    "deleting");
                break;
            case "deleting":
                if (root.shows(texts, "The report was deleted from the server.")) {
                    root.say("step: deleted");
                    root.stage = "done";
                    root.say("step: done");
                }
                break;
            }
        }
    }
}
