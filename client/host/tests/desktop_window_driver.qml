import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// takes a new user to the home page as a person would (the disclosure's
// "Got it", and the code typed by hand in a build that does not sign in by
// itself). Then, as the test wrote into the properties below, it opens
// Settings and sets what the window's close button does (clicking the row
// until it reads `closeAction`) and switches Start minimised on, and finally
// presses the window's close button: at once, or back on the home page once
// it shows `closeOnHomeText`. Each step, and every change of the
// window between shown and hidden, goes to standard error as one line:
//
//   window-driver: step: <name>
//   window-driver: window: shown|hidden

Item {
    id: root

    property string stage: "disclosure"
    readonly property string signInCode: ""
    property string signInStep: "codeCard"
    property string lastTexts: ""
    // Written by the test: "" leaves the setting alone, else the row's value
    // to reach ("Hide", "Keep open", "Quit").
    readonly property string closeAction: ""
    readonly property bool startMinimized: false
    readonly property bool closeWhenReady: false
    // Written by the test: once set up, go back home and press the close
    // button when home shows this text.
    readonly property string closeOnHomeText: ""
    property string shownState: ""
    property real since: 0
    readonly property string prefix: "window-driver: "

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

    function scene() {
        return root.Window.window ? root.Window.window.contentItem : loader.item;
    }

    // Scrolls the nearest scrolling area above `item` until the item shows.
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

    function click(item, what) {
        const ok = events.mouseClick(item, item.width / 2, item.height / 2, Qt.LeftButton,
                                     Qt.NoModifier, -1);
        say("step: " + what + (ok ? "" : " (the click was not delivered)"));
    }

    readonly property var view: loader.item
    readonly property string location: view && view.router ? view.router.location : ""

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/qt/qml/Quellmark/Client/RootView.qml"
    }

    TestEvent {
        id: events
    }

    onLocationChanged: say("step: location " + location)

    Timer {
        interval: 50
        repeat: true
        running: true
        onTriggered: {
            const window = root.Window.window;
            const shown = window && window.visible ? "shown" : "hidden";
            if (shown !== root.shownState) {
                root.shownState = shown;
                root.say("window: " + shown);
            }
            const texts = [];
            root.collectTexts(loader.item, texts);
            const line = JSON.stringify(texts);
            if (line !== root.lastTexts) {
                root.lastTexts = line;
                root.say("texts: " + line);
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
                if (root.location === "/home" && texts.indexOf("Not connected") >= 0) {
                    root.say("step: home ready");
                    root.stage = root.closeAction !== "" || root.startMinimized ? "toSettings"
                                                                               : "ready";
                }
                break;
            case "toSettings": {
                const tab = root.findShown(root.scene(), "desktop.nav.settings");
                if (root.clickable(tab)) {
                    root.stage = "closeAction";
                    root.click(tab, "opened Settings");
                }
                break;
            }
            case "closeAction": {
                if (root.closeAction === "") {
                    root.stage = "startMinimized";
                    break;
                }
                const row = root.findShown(root.scene(), "settings.closeAction");
                if (!row || Date.now() - root.since < 700)
                    break;
                const value = [];
                root.collectTexts(row, value);
                if (value.indexOf(root.closeAction) >= 0) {
                    root.say("step: close action " + root.closeAction);
                    root.stage = "startMinimized";
                } else if (root.clickable(row)) {
                    root.since = Date.now();
                    root.click(row, "cycled the close action from " + JSON.stringify(value));
                } else {
                    root.reveal(row);
                }
                break;
            }
            case "startMinimized": {
                if (!root.startMinimized) {
                    root.stage = "ready";
                    break;
                }
                const toggle = root.findShown(root.scene(), "settings.startMinimized.switch");
                if (!toggle || Date.now() - root.since < 700)
                    break;
                if (toggle.value) {
                    root.say("step: start minimised on");
                    root.stage = "ready";
                } else if (root.clickable(toggle)) {
                    root.since = Date.now();
                    root.click(toggle, "switched start minimised on");
                } else {
                    root.reveal(toggle);
                }
                break;
            }
            case "ready":
                root.say("step: settings ready");
                root.stage = root.closeOnHomeText !== "" ? "toHome" : "watching";
                if (root.closeWhenReady && root.Window.window) {
                    root.say("step: close requested");
                    root.Window.window.close();
                }
                break;
            case "toHome": {
                if (root.location === "/home") {
                    root.stage = "closeOnHomeText";
                    break;
                }
                const tab = root.findShown(root.scene(), "desktop.nav.home");
                if (root.clickable(tab) && Date.now() - root.since >= 700) {
                    root.since = Date.now();
                    root.click(tab, "opened Home");
                }
                break;
            }
            case "closeOnHomeText":
                if (texts.indexOf(root.closeOnHomeText) >= 0 && root.Window.window) {
                    root.stage = "watching";
                    root.say("step: close requested");
                    root.Window.window.close();
                }
                break;
            }
        }
    }
}
