import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// chooses each country of the home page's inline location list in turn, as
// a person would: the disclosure's "Got it" (and, in a build that does not
// sign in by itself, the code typed by hand into the code card), then for
// each code of `countries`: a click on the country's row (scrolled into
// view first), the primary action once the row is marked, the wait for
// "Connected", a look at the page's selection marks, the primary action
// again and the wait for "Not connected". Clicks are real mouse events at
// the centre of the control. Each step, and each change of the texts the
// window shows, goes to standard error as one line:
//
//   location-driver: step: <name> [detail]
//   location-driver: marks: {"country": …, "list": […], "line": …, …}
//   location-driver: texts: ["…", …]
//
// The test reads these lines; it, not this file, decides what passes.
//
// With `serviceWalk` set to "stopped" the countries are Latvia, then
// Finland, and the tunnel service is stopped before the first connect: once
// home reads "Not connected" the driver says "step: ready to connect" and
// waits for a file "go" beside this one (the test stops the service
// meanwhile; read with QML_XHR_ALLOW_FILE_READ=1). The first connect meets
// the stopped service; once the page has offered "Fix it" for a second it is
// pressed ("step: pressed Fix it"), and the fix's own connect is waited for
// as after a press of the orb.
Item {
    id: root

    // "stopped": the first connect meets a stopped service, then "Fix it".
    readonly property string serviceWalk: ""
    readonly property var countries: serviceWalk === "" ? ["FI", "LV", "NL", "DE"] : ["LV", "FI"]
    // Whether "Fix it" has been pressed, and whether its connect is awaited.
    property bool fixed: false
    property bool afterFix: false
    // When the page began to offer "Fix it" (0: it does not).
    property real offeredSince: 0
    // The activation code typed by hand; empty: the build signs in by itself.
    readonly property string signInCode: ""
    property string signInStep: "codeCard"

    // disclosure → [signIn →] home → choose → chosen → connecting →
    // disconnecting → choose … → done
    property string stage: "disclosure"
    property int index: 0
    readonly property string country: index < countries.length ? countries[index] : ""
    property string lastTexts: ""
    property real since: 0
    // When the orb was last pressed to connect, and how often for this
    // country: a press the page did not take is made again, as a person
    // would, and each one is in the steps.
    property real pressedAt: 0
    property int presses: 0
    readonly property string prefix: "location-driver: "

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

    // Whether the test has put the file `name` beside this one.
    function fileBeside(name) {
        const request = new XMLHttpRequest();
        request.open("GET", Qt.resolvedUrl(name), false);
        request.send();
        return request.status === 200 || (request.status === 0 && request.responseText.length > 0);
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
    readonly property var list: findByName(loader.item, "home.desktop.locationList")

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

    function row(code) {
        return list ? findShown(list, "row." + code) : null;
    }

    // The country rows of the inline list that show the selection mark.
    function markedRows() {
        const marked = [];
        for (let i = 0; i < countries.length; ++i) {
            const r = row(countries[i]);
            if (r && r.entry && r.entry.selected)
                marked.push(countries[i]);
        }
        const automatic = list ? findShown(list, "row.automatic") : null;
        if (automatic && automatic.entry && automatic.entry.selected)
            marked.push("automatic");
        return marked;
    }

    // What the page marks as the location now: the inline list's rows, the
    // band's location line, the server card and the quick-location chips
    // (read from the page model, which they are drawn from), and the notice
    // the list shows.
    function marks() {
        const line = findByName(loader.item, "home.desktop.location");
        const home = line ? line.home : null;
        const chips = [];
        const chipsShown = [];
        const quick = home ? home.quickLocations : [];
        for (let i = 0; i < quick.length; ++i) {
            chipsShown.push(quick[i].countryCode);
            if (quick[i].selected)
                chips.push(quick[i].countryCode);
        }
        const notice = list ? findShown(list, "noticeText") : null;
        const noticeTexts = [];
        collectTexts(notice, noticeTexts);
        return {
            country: country,
            list: markedRows(),
            line: home ? home.bandPrimaryText : "",
            lineCode: home ? home.bandCountryCode : "",
            card: home ? home.serverTitle : "",
            cardCode: home ? home.serverCountryCode : "",
            chips: chips,
            chipsShown: chipsShown,
            notice: noticeTexts.join(" ")
        };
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
        root.collectTexts(loader.item, texts);
        const line = JSON.stringify(texts);
        if (line !== root.lastTexts) {
            root.lastTexts = line;
            root.say("texts: " + line);
        }
        return texts;
    }

    Connections {
        target: root.Window.window
        enabled: root.stage !== "done"
        function onAfterAnimating() { root.observe() }
    }

    Timer {
        interval: 20
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            const texts = root.observe();
            const idle = texts.indexOf("Not connected") >= 0;
            const connected = texts.indexOf("Connected") >= 0 && texts.indexOf("Connecting…") < 0;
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
                if (root.location === "/home" && idle && root.row(root.country)) {
                    root.stage = root.serviceWalk !== "" ? "serviceStop" : "choose";
                    root.say("step: home");
                    if (root.serviceWalk !== "")
                        root.say("step: ready to connect");
                }
                break;
            case "serviceStop":
                // The test stops the service, then says go.
                if (root.fileBeside("go"))
                    root.stage = "choose";
                break;
            case "choose": {
                const r = root.row(root.country);
                const button = r ? root.findByName(r, "rowButton") : null;
                if (!button || !idle) {
                    root.waiting(!button ? "no row" : "not idle");
                    break;
                }
                // A row that takes no choice for the moment (a save running)
                // keeps the focus yet refuses a click.
                if (!root.clickable(button) || !r.tappable) {
                    const centre = button.mapToItem(root, button.width / 2, button.height / 2);
                    root.waiting("row not clickable: enabled " + button.enabled + " tappable "
                                 + r.tappable + " visible " + button.visible + " at "
                                 + Math.round(centre.x) + "," + Math.round(centre.y));
                    root.reveal(r);
                    break;
                }
                root.stage = "chosen";
                root.since = Date.now();
                root.click(button, "chose " + root.country);
                break;
            }
            case "chosen": {
                // The row is marked and the location line reads the choice;
                // then the orb connects.
                const orb = root.findByName(loader.item, "home.primaryActionButton");
                const shown = root.marks();
                if (shown.list.indexOf(root.country) < 0 || shown.lineCode !== root.country
                        || !idle || !root.clickable(orb)) {
                    root.waiting("the choice: marked " + JSON.stringify(shown.list) + ", line "
                                 + shown.lineCode + (idle ? "" : ", not idle"));
                    break;
                }
                root.stage = root.serviceWalk !== "" && !root.fixed ? "serviceConnect" : "connecting";
                root.since = 0;
                root.pressedAt = Date.now();
                root.presses = 1;
                root.click(orb, "pressed connect " + root.country);
                break;
            }
            case "serviceConnect": {
                // The service notice's call to action, pressed once the page
                // has settled on "Fix it" for a second, as a person would.
                const fix = root.findByName(loader.item, "home.primaryRecoveryCta");
                const offered = root.clickable(fix) && fix.label === "Fix it"
                    && texts.indexOf("Connecting…") < 0;
                if (!offered)
                    root.offeredSince = 0;
                else if (root.offeredSince === 0)
                    root.offeredSince = Date.now();
                if (offered && Date.now() - root.offeredSince >= 1000) {
                    root.fixed = true;
                    root.afterFix = true;
                    root.stage = "connecting";
                    root.pressedAt = Date.now();
                    root.click(fix, "pressed Fix it");
                } else if (Date.now() - root.pressedAt > 30000) {
                    root.stage = "done";
                    root.say("step: stopped: no \"Fix it\" after the connect");
                }
                break;
            }
            case "connecting": {
                // After the fix: its own connect, once the service answers.
                // Back to "Not connected" once the page had left it
                // otherwise: the connect ended without a connection.
                if (root.afterFix) {
                    if (!connected && Date.now() - root.pressedAt > 60000) {
                        root.stage = "done";
                        root.say("step: stopped: no connection after \"Fix it\"");
                        break;
                    }
                    if (!connected)
                        break;
                    root.afterFix = false;
                } else if (!idle)
                    root.since = 1;
                else if (root.since === 0 && Date.now() - root.pressedAt > 10000
                         && root.presses < 3) {
                    const again = root.findByName(loader.item, "home.primaryActionButton");
                    if (root.clickable(again)) {
                        root.pressedAt = Date.now();
                        root.presses += 1;
                        root.click(again, "pressed connect again " + root.country);
                    }
                    break;
                } else if (root.since !== 0) {
                    root.stage = "done";
                    root.say("step: stopped: the connect to " + root.country
                             + " ended without a connection");
                    break;
                }
                if (!connected)
                    break;
                root.say("step: connected " + root.country);
                root.say("marks: " + JSON.stringify(root.marks()));
                const orb = root.findByName(loader.item, "home.primaryActionButton");
                root.stage = "disconnecting";
                if (root.clickable(orb)) {
                    root.click(orb, "pressed disconnect " + root.country);
                } else if (root.fixed) {
                    // The fix's connect may still be finishing: pressed once
                    // the orb takes it.
                    root.stage = "disconnectPending";
                    root.pressedAt = Date.now();
                } else {
                    root.stage = "done";
                    root.say("step: stopped: the orb cannot be clicked while connected");
                }
                break;
            }
            case "disconnectPending": {
                const orb = root.findByName(loader.item, "home.primaryActionButton");
                if (root.clickable(orb)) {
                    root.stage = "disconnecting";
                    root.click(orb, "pressed disconnect " + root.country);
                } else if (Date.now() - root.pressedAt > 30000) {
                    root.stage = "done";
                    root.say("step: stopped: the orb cannot be clicked while connected");
                }
                break;
            }
            case "disconnecting":
                if (!idle || texts.indexOf("Connected") >= 0)
                    break;
                root.say("step: disconnected " + root.country);
                root.index += 1;
                if (root.index >= root.countries.length) {
                    root.stage = "done";
                    root.say("step: done");
                } else {
                    root.stage = "choose";
                }
                break;
            }
        }
    }
}
