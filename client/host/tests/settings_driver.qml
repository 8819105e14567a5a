import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// walks the settings screen as a person would: the disclosure's "Got it"
// (and, in a build that does not sign in by itself, the code typed by hand),
// a connect from the home page, then the Settings tab and, in turn: VPN
// traffic set to "All traffic through VPN" while connected, the protocol
// sheet's Stable, a site added and saved in the site rules sheet, Support,
// and Block ads switched on and, once that settled, off. Clicks are real mouse events at the centre of
// the control; sheets open over the window. Each step, and each change of
// the texts the window shows, goes to standard error as one line:
//
//   settings-driver: step: <name> [detail]
//   settings-driver: texts: ["…", …]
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
    readonly property string prefix: "settings-driver: "
    readonly property string site: "example.org"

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

    // The settings row's trailing value text.
    function rowValue(name) {
        const rowItem = anywhere(name);
        if (!rowItem)
            return "";
        const texts = [];
        collectTexts(rowItem, texts);
        return texts.join(" | ");
    }

    Timer {
        interval: 20
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            const texts = root.observe();
            const idle = texts.indexOf("Not connected") >= 0;
            const connected = texts.indexOf("Connected") >= 0 && texts.indexOf("Connecting…") < 0;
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
                if (root.location === "/home" && idle)
                    root.clickWhenReady("home.primaryActionButton", "pressed connect", "connecting");
                break;
            case "connecting":
                if (connected) {
                    root.say("step: connected");
                    root.stage = "toSettings";
                }
                break;
            case "toSettings":
                root.clickWhenReady("desktop.nav.settings", "opened Settings", "settings");
                break;
            case "settings":
                if (root.location === "/settings" && root.anywhere("settings.routingMode"))
                    root.clickWhenReady("settings.routingMode", "opened VPN traffic", "routingSheet");
                break;
            case "routingSheet":
                root.clickWhenReady("routing.option.full_tunnel", "chose All traffic through VPN",
                                    "routingSaved");
                break;
            case "routingSaved":
                if (root.rowValue("settings.routingMode").indexOf("All traffic through VPN") >= 0) {
                    root.say("step: routing saved");
                    root.stage = "protocol";
                }
                break;
            case "protocol":
                root.clickWhenReady("settings.protocol", "opened Protocol", "protocolSheet");
                break;
            case "protocolSheet":
                root.clickWhenReady("protocol.option.stable", "chose Stable", "protocolSaved");
                break;
            case "protocolSaved":
                if (root.rowValue("settings.protocol").indexOf("Stable") >= 0) {
                    root.say("step: protocol saved");
                    root.stage = "sites";
                }
                break;
            case "sites":
                root.clickWhenReady("settings.siteRules", "opened Sites", "sitesInput");
                break;
            case "sitesInput": {
                const input = root.anywhere("siteRules.input");
                if (!root.clickable(input)) {
                    root.waiting("the site input");
                    break;
                }
                // Typing runs the event loop, and with it this timer: the
                // walk waits in a stage of its own meanwhile.
                root.stage = "sitesTyping";
                root.click(input, "clicked the site input");
                for (let i = 0; i < root.site.length; ++i)
                    events.keyClickChar(root.site.charAt(i), Qt.NoModifier, -1);
                root.stage = "sitesAdd";
                break;
            }
            case "sitesTyping":
                break;
            case "sitesAdd":
                root.clickWhenReady("siteRules.add", "added " + root.site, "sitesSave");
                break;
            case "sitesSave":
                root.clickWhenReady("siteRules.save", "saved the sites", "sitesSaved");
                break;
            case "sitesSaved":
                if (root.rowValue("settings.siteRules").indexOf("1 site") >= 0) {
                    root.say("step: sites saved");
                    root.since = Date.now();
                    root.stage = "sitesPause";
                }
                break;
            case "sitesPause":
                // A pause the test uses to count the account requests so far.
                if (Date.now() - root.since > 2000)
                    root.stage = "support";
                break;
            case "support":
                root.clickWhenReady("settings.support", "opened Support", "supportWait");
                break;
            case "supportWait":
                // The account's refresh and the browser hand-off take a moment.
                if (Date.now() - root.since > 3000) {
                    root.say("step: support done");
                    root.stage = "adBlocking";
                }
                break;
            case "adBlocking": {
                // The development account starts with Block ads off: on first,
                // then, once that change has settled, off.
                const toggle = root.anywhere("settings.adBlocking.switch");
                if (!toggle) {
                    root.waiting("no Block ads row");
                    break;
                }
                if (toggle.value) {
                    root.since = Date.now();
                    root.stage = "adBlockingOnWait";
                    break;
                }
                root.clickWhenReady("settings.adBlocking.switch", "switched Block ads on",
                                    "adBlockingOnWait");
                break;
            }
            case "adBlockingOnWait": {
                const toggle = root.anywhere("settings.adBlocking.switch");
                if (toggle && toggle.value && connected && Date.now() - root.since > 20000) {
                    root.say("step: ad blocking on settled");
                    root.since = Date.now();
                    root.stage = "adBlockingPause";
                }
                break;
            }
            case "adBlockingPause":
                // A pause the test uses to mark the client's log and the
                // backend's requests so far.
                if (Date.now() - root.since > 2000)
                    root.stage = "adBlockingOff";
                break;
            case "adBlockingOff":
                root.clickWhenReady("settings.adBlocking.switch", "switched Block ads off",
                                    "adBlockingWait");
                break;
            case "adBlockingWait":
                // The PUT, then the reconnect it sets off: it has begun well
                // within 20 s, and the walk ends once it is connected again
                // (arming the kill switch and the engine stand-ins' handshake
                // take longer on a loaded machine); the stage guard above
                // ends a walk that waits past a minute.
                if (connected && Date.now() - root.since > 20000) {
                    root.stage = "done";
                    root.say("step: done");
                }
                break;
            }
        }
    }
}
