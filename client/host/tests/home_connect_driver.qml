import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and uses
// it as a new user would: it waits for the disclosure's "Got it" and clicks
// it; in a build that does not sign in by itself (the test writes the code
// into `signInCode`) it signs in by hand: "I have a code from Telegram", the
// code typed key by key into the field, "Activate code"; it waits for the
// home route, then clicks the primary action, waits for the
// connection, saves a picture of the window (connected.png beside this file),
// clicks the primary action again and waits until the page reads "Not
// connected" once more. Clicks are real mouse events at the centre of the
// button. Every change of the texts the window shows (looked at on each
// frame), and each step, goes to the client's standard error as one
// line:
//
//   home-driver: texts: ["…", …]     (JSON array, in the item tree's order)
//   home-driver: step: <name> [detail]
//
// The test reads these lines; it, not this file, decides what passes.
//
// A walk that is to end connected (the main job quit while connected) puts a
// HomeDriverOptions.qml beside this file, an Item whose stayConnected is
// true: after the picture the driver then says "step: done connected" and
// clicks nothing more.
//
// The orders a person meets (the test writes them into the properties
// below): with `clientLog` naming the client's log (read with
// QML_XHR_ALLOW_FILE_READ=1), a build that signs in by itself is left on the
// disclosure until its log says the sign-in is done ("step: signed in before
// Got it"), and only then is "Got it" pressed; with `againWithCode` set,
// after the walk the person goes to Account, signs out ("pressed sign out"),
// signs in again on the code card, the code typed and sent with Enter
// ("pressed Enter"), and walks home, connect and disconnect once more
// ("step: done again" at the end). With `connectAgain` set, once the page
// reads "Not connected" after the disconnect the driver says "step: connect
// again" and walks connect and disconnect once more in the same run (the
// second connect is not pictured). With `updateWalk` set to "remind", home
// is not connected: the driver waits for the update notice, presses "Remind
// me later" ("step: pressed remind later"), and after 3 s in which the
// notice has not come back says "step: update reminded"; the texts it
// prints are then the whole window's, sheets included. With `serviceWalk`
// set, once home reads "Not connected" the driver says "step: ready to
// connect" and waits for a file "go" beside this one (the test stops the
// service meanwhile; read with QML_XHR_ALLOW_FILE_READ=1), presses connect,
// and once the page has settled on the call to action "Fix it" for a second
// presses it ("step: pressed Fix it") and walks on as after a connect. With
// `trialWalk` set, a home that reads "Not connected" without offering a
// trial is left for a second sign-in with `againWithCode` ("step: round 2",
// as above); once home has offered "Try it free" for a second it is pressed
// ("step: pressed Try it free"), and once the page reads "Connected" without
// a press of the orb the driver says "step: connected after the trial" and
// disconnects; the texts are then the whole window's, messages included.
// With `serviceWalk` "atStart" (the service stopped before the client
// started) home is not connected first: the driver says "step: home with the
// service stopped", presses "Fix it" as above, and walks on as after a
// connect: the fix's retry connects, then disconnect and "step: done".
// With `serviceWalk` "whileIdle" nothing is pressed: once home reads "Not
// connected" the driver says "step: ready, stop the service" (the test
// stops it), waits for home to name the stopped service ("step: the stopped
// service is shown"; the test starts it again), then for "Not connected"
// ("step: done, the service runs again").
// With `serviceWalk` "whileConnected" the orb connects first; once
// connected the driver says "step: connected, stop the service" (the test
// stops it), presses "Fix it" as above once the page offers it, and walks
// on as after a connect.
Item {
    id: root

    Loader {
        id: options
        source: Qt.resolvedUrl("HomeDriverOptions.qml")
    }
    readonly property bool stayConnected: options.item ? options.item.stayConnected === true : false

    // disclosure → [signIn →] home → connecting → connected → disconnecting → done
    property string stage: "disclosure"
    // The activation code typed by hand; empty: the build signs in by itself.
    readonly property string signInCode: ""
    // The client's log; empty: "Got it" is pressed as soon as it shows.
    readonly property string clientLog: ""
    // The code of the second sign-in, after signing out; empty: no second.
    readonly property string againWithCode: ""
    // Non-empty: a second connect and disconnect after the first.
    readonly property string connectAgain: ""
    // "remind": the update notice's "Remind me later" instead of a connect.
    readonly property string updateWalk: ""
    // "stopped": the connect waits for the test to stop the service, then
    // the service notice's "Fix it".
    readonly property string serviceWalk: ""
    // Non-empty: the connect waits, after "step: ready to connect", until the
    // test puts "go" beside this file (the test waits for something of its
    // own first), then goes on as any connect.
    readonly property string connectOnGo: ""
    // Non-empty: home's "Try it free" instead of a connect (after signing in
    // again with `againWithCode` when the first sign-in reads "Not
    // connected"); the trial's connect is then waited for and disconnected.
    readonly property string trialWalk: ""
    // "stable": before anything else on home, Settings → Protocol → Stable,
    // then back home. A walk that needs one connect then gets the whole
    // attempt budget for it instead of the automatic choice's slice, which a
    // busy machine can outlast (the walk would move on to another server).
    readonly property string transportWalk: ""
    property bool transportChosen: false
    property bool protocolSheetOpened: false
    // Where the Protocol row stood, and at which frame and time, when it was
    // last seen to move.
    property real protocolRowY: -1
    property int protocolRowFrame: 0
    property real protocolRowSince: 0
    // Frames the window has prepared: a row that just appeared in a column is
    // placed only when the next frame is prepared, and until then a press at
    // its place lands on whatever the column had there before.
    property int frames: 0
    // After a fix: the disconnect waits for the orb to take a press.
    property bool disconnectPending: false
    // Whether "Fix it" has been pressed.
    property bool fixed: false
    // When the walk began to wait for something on screen.
    property real waitingSince: 0
    // When "Remind me later" was pressed.
    property real remindedAt: 0
    // Whether the second connect of `connectAgain` has begun.
    property bool connectingAgain: false
    // When the page last began to read "Not connected" alone, before the
    // second connect.
    property real idleSince: 0
    // 1, then 2 for the walk after signing in again.
    property int round: 1
    // Sign-in by hand: code card → typing → typed → submitted.
    property string signInStep: "codeCard"
    property string lastTexts: ""
    // When the page last stopped reading "Connecting…" or "Connected".
    property real settledSince: 0
    // When the page first read "Connected": the picture waits until the
    // title's cross-fade from "Connecting…" has ended.
    property real connectedSince: 0
    readonly property string prefix: "home-driver: "

    function say(line) {
        console.warn(prefix + line);
    }

    function logSays(text) {
        const request = new XMLHttpRequest();
        request.open("GET", "file://" + root.clientLog, false);
        request.send();
        return request.responseText.indexOf(text) >= 0;
    }

    // Whether the test has put the file `name` beside this one (read with
    // QML_XHR_ALLOW_FILE_READ=1).
    function fileBeside(name) {
        const request = new XMLHttpRequest();
        request.open("GET", Qt.resolvedUrl(name), false);
        request.send();
        return request.status === 200 || (request.status === 0 && request.responseText.length > 0);
    }

    // The code this sign-in by hand types: the second one's, or the first.
    readonly property string codeNow: round === 2 ? againWithCode : signInCode

    // The visible texts under `item`, depth first, skipping what is hidden
    // or fully transparent.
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

    // Visible, enabled and inside the window: what a person could click.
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

    // Connected and pictured: disconnect again, or stop here.
    function afterPicture() {
        if (root.stayConnected) {
            root.stage = "done";
            root.say("step: done connected");
            return;
        }
        root.stage = "disconnecting";
        const button = root.findByName(loader.item, "home.primaryActionButton");
        if (root.clickable(button)) {
            root.click(button, "pressed disconnect");
        } else {
            // After a fix the service may have resumed the tunnel itself and
            // the retry still be running: pressed once the orb takes it.
            root.disconnectPending = root.fixed;
            root.say("step: the primary action cannot be clicked while connected");
        }
    }

    readonly property var view: loader.item
    // Where texts and buttons are looked for: the page, or with an update
    // walk the whole window, its sheets included.
    function scene() {
        const window = root.Window.window;
        if ((root.updateWalk === "" && root.trialWalk === "") || !window)
            return loader.item;
        return window.contentItem.parent ? window.contentItem.parent : window.contentItem;
    }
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

    // The texts now on screen; a change is printed once.
    function observe() {
        const texts = [];
        root.collectTexts(root.scene(), texts);
        const line = JSON.stringify(texts);
        if (line !== root.lastTexts) {
            root.lastTexts = line;
            root.say("texts: " + line);
        }
        return texts;
    }

    // Every frame is looked at as the window prepares it (on this thread,
    // unlike frameSwapped), so a reading shown only briefly is still seen;
    // the steps themselves run on the timer below.
    Connections {
        target: root.Window.window
        enabled: root.stage !== "done"
        function onAfterAnimating() {
            ++root.frames;
            root.observe();
        }
    }

    Timer {
        interval: 20
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            const texts = root.observe();
            switch (root.stage) {
            case "disclosure": {
                const gotIt = root.findByName(loader.item, "onboarding.acceptVpnDisclosure");
                if (root.clickable(gotIt) && root.clientLog !== "" && root.signInCode === "") {
                    // A person reading the disclosure while the sign-in ends.
                    if (!root.logSays("DevLogin: mode=activation OK"))
                        break;
                    root.say("step: signed in before Got it");
                }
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
                    root.say("step: home without signing in by hand");
                    break;
                }
                if (root.signInStep === "codeCard") {
                    const haveCode = root.findByName(loader.item, "onboarding.haveCode");
                    const field = root.findByName(loader.item, "onboarding.activationCodeField");
                    const input = field ? root.findByName(field, "codeInput") : null;
                    if (root.clickable(input)) {
                        // Typing runs the event loop, and this timer with
                        // it: the step is left before the first key.
                        root.signInStep = "typing";
                        root.click(input, "clicked the code field");
                        for (let i = 0; i < root.codeNow.length; ++i)
                            events.keyClickChar(root.codeNow.charAt(i), Qt.NoModifier, -1);
                        root.signInStep = "typed";
                        root.say("step: typed the code " + input.text);
                        if (root.round === 2) {
                            // The second sign-in sends the code with Enter.
                            root.signInStep = "submitted";
                            root.stage = "home";
                            events.keyClick(Qt.Key_Return, Qt.NoModifier, -1);
                            root.say("step: pressed Enter");
                        }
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
            case "home": {
                if (root.location !== "/home")
                    break;
                if (root.transportWalk !== "" && !root.transportChosen) {
                    root.stage = "transport";
                    break;
                }
                if (root.updateWalk !== "") {
                    const later = root.findByName(root.scene(), "updater.notice.remindLater");
                    if (!root.clickable(later))
                        break;
                    root.stage = "reminded";
                    root.remindedAt = Date.now();
                    root.click(later, "pressed remind later");
                    break;
                }
                if (root.serviceWalk === "atStart" && !root.fixed) {
                    // Stopped before the start: nothing to press but the fix.
                    root.stage = "serviceConnect";
                    root.waitingSince = Date.now();
                    root.say("step: home with the service stopped");
                    break;
                }
                if (root.trialWalk !== "") {
                    const trial = root.findByName(loader.item, "home.primaryRecoveryCta");
                    const offered = root.clickable(trial) && trial.label === "Try it free";
                    if (offered && root.waitingSince === 0)
                        root.waitingSince = Date.now();
                    if (offered && Date.now() - root.waitingSince >= 1000) {
                        root.stage = "trial";
                        root.waitingSince = Date.now();
                        root.click(trial, "pressed Try it free");
                    } else if (!offered && root.round === 1 && root.againWithCode !== ""
                               && texts.indexOf("Not connected") >= 0) {
                        // Signed in to an account that needs no trial.
                        root.round = 2;
                        root.stage = "signOut";
                        root.say("step: round 2");
                    }
                    break;
                }
                const button = root.findByName(loader.item, "home.primaryActionButton");
                if (texts.indexOf("Not connected") < 0 || !root.clickable(button))
                    break;
                if (root.connectingAgain || root.fixed) {
                    // As a person would: the page has stopped reading
                    // "Disconnecting…" for a moment before the second press.
                    if (texts.indexOf("Disconnecting…") >= 0) {
                        root.idleSince = 0;
                        break;
                    }
                    if (root.idleSince === 0)
                        root.idleSince = Date.now();
                    if (Date.now() - root.idleSince < 1000)
                        break;
                }
                if (root.serviceWalk === "whileIdle") {
                    // The test stops the service; nothing is pressed.
                    root.stage = "idleStopped";
                    root.waitingSince = Date.now();
                    root.say("step: ready, stop the service");
                    break;
                }
                if (root.serviceWalk === "stopped") {
                    // Told once; the test stops the service, then says go.
                    if (root.waitingSince === 0) {
                        root.waitingSince = Date.now();
                        root.say("step: ready to connect");
                    }
                    if (!root.fileBeside("go"))
                        break;
                    root.stage = "serviceConnect";
                    root.waitingSince = Date.now();
                    root.click(button, "pressed connect");
                    break;
                }
                if (root.connectOnGo !== "") {
                    if (root.waitingSince === 0) {
                        root.waitingSince = Date.now();
                        root.say("step: ready to connect");
                    }
                    if (!root.fileBeside("go"))
                        break;
                }
                root.stage = "connecting";
                root.click(button, "pressed connect");
                break;
            }
            case "trial": {
                // The trial's own connect, settled on "Connected".
                const connected = texts.indexOf("Connected") >= 0
                    && texts.indexOf("Connecting…") < 0 && texts.indexOf("Not connected") < 0;
                if (!connected) {
                    root.connectedSince = 0;
                    if (Date.now() - root.waitingSince > 60000) {
                        root.stage = "done";
                        root.say("step: stopped: no connection after the trial");
                    }
                    break;
                }
                if (root.connectedSince === 0)
                    root.connectedSince = Date.now();
                if (Date.now() - root.connectedSince < 400)
                    break;
                root.say("step: connected after the trial");
                root.stage = "disconnecting";
                const orb = root.findByName(loader.item, "home.primaryActionButton");
                if (root.clickable(orb))
                    root.click(orb, "pressed disconnect");
                else
                    root.say("step: the primary action cannot be clicked while connected");
                break;
            }
            case "transport": {
                if (root.location !== "/settings") {
                    const tab = root.findByName(loader.item, "desktop.nav.settings");
                    if (root.clickable(tab))
                        root.click(tab, "pressed Settings");
                    break;
                }
                if (!root.protocolSheetOpened) {
                    const row = root.findByName(loader.item, "settings.protocol");
                    if (!root.clickable(row))
                        break;
                    // Pressed as a person would: once the page stands still,
                    // its place read again after a frame was prepared (a page
                    // with nothing left to place prepares none: then after a
                    // while).
                    const y = row.mapToItem(null, 0, 0).y;
                    if (y !== root.protocolRowY) {
                        root.protocolRowY = y;
                        root.protocolRowFrame = root.frames;
                        root.protocolRowSince = Date.now();
                        break;
                    }
                    if (root.frames === root.protocolRowFrame
                        && Date.now() - root.protocolRowSince < 2000)
                        break;
                    root.protocolSheetOpened = true;
                    root.click(row, "pressed Protocol");
                    break;
                }
                const window = root.Window.window;
                const top = window.contentItem.parent ? window.contentItem.parent : window.contentItem;
                const option = root.findByName(top, "protocol.option." + root.transportWalk);
                if (!root.clickable(option))
                    break;
                root.transportChosen = true;
                root.stage = "transportBack";
                root.click(option, "chose " + root.transportWalk);
                break;
            }
            case "transportBack": {
                const window = root.Window.window;
                const top = window.contentItem.parent ? window.contentItem.parent : window.contentItem;
                const sheet = root.findByName(top, "protocol.sheet");
                if (sheet && sheet.visible && sheet.opacity > 0)
                    break;
                if (root.location === "/home") {
                    root.stage = "home";
                    break;
                }
                const tab = root.findByName(loader.item, "desktop.nav.home");
                if (root.clickable(tab))
                    root.click(tab, "pressed Home");
                break;
            }
            case "serviceConnect": {
                // The service notice's call to action, once it offers "Fix it".
                // As a person would: once the page has settled on it.
                const fix = root.findByName(loader.item, "home.primaryRecoveryCta");
                const offered = root.clickable(fix) && fix.label === "Fix it"
                    && texts.indexOf("Connecting…") < 0;
                if (!offered)
                    root.settledSince = 0;
                else if (root.settledSince === 0)
                    root.settledSince = Date.now();
                if (offered && Date.now() - root.settledSince >= 1000) {
                    root.fixed = true;
                    root.stage = "connecting";
                    root.settledSince = 0;
                    root.connectedSince = 0;
                    root.click(fix, "pressed Fix it");
                } else if (Date.now() - root.waitingSince > 30000) {
                    root.stage = "done";
                    root.say("step: stopped: no \"Fix it\" after the connect");
                }
                break;
            }
            case "connecting": {
                // Neither connecting nor connected for a while after the
                // click: the connect ended without a connection, and there
                // is nothing more to walk.
                if (texts.indexOf("Connecting…") >= 0 || texts.indexOf("Connected") >= 0)
                    root.settledSince = 0;
                else if (root.settledSince === 0)
                    root.settledSince = Date.now();
                else if (Date.now() - root.settledSince > (root.serviceWalk !== "" ? 60000 : 5000)) {
                    root.stage = "done";
                    root.say("step: stopped: the connect ended without a connection");
                    break;
                }
                if (texts.indexOf("Connected") < 0)
                    break;
                if (root.connectedSince === 0)
                    root.connectedSince = Date.now();
                if (texts.indexOf("Connecting…") >= 0 || Date.now() - root.connectedSince < 400)
                    break;
                root.stage = "connected";
                root.say("step: connected");
                if (root.serviceWalk === "whileConnected" && !root.fixed) {
                    // The test stops the service under the tunnel; the page
                    // is then to offer "Fix it".
                    root.stage = "serviceConnect";
                    root.waitingSince = Date.now();
                    root.say("step: connected, stop the service");
                    break;
                }
                if (root.connectingAgain || root.fixed) {
                    root.afterPicture();
                    break;
                }
                const picture = decodeURIComponent(Qt.resolvedUrl("connected.png").toString()
                                                   .replace(/^file:\/\//, ""));
                const grabbing = root.grabToImage(function(result) {
                    const saved = result.saveToFile(picture);
                    root.say("step: " + (saved ? "saved " + picture : "not saved " + picture));
                    root.afterPicture();
                }, Qt.size(root.width, root.height));
                if (!grabbing) {
                    root.say("step: the window could not be grabbed");
                    root.afterPicture();
                }
                break;
            }
            case "idleStopped": {
                // The stopped service named without a press.
                if (texts.indexOf("The VPN service isn’t running") >= 0) {
                    root.stage = "idleStarted";
                    root.waitingSince = Date.now();
                    root.say("step: the stopped service is shown");
                } else if (Date.now() - root.waitingSince > 30000) {
                    root.stage = "done";
                    root.say("step: stopped: the stopped service was not noticed");
                }
                break;
            }
            case "idleStarted": {
                // Started again from outside the client: "Not connected"
                // again, still without a press.
                if (texts.indexOf("Not connected") >= 0
                        && texts.indexOf("The VPN service isn’t running") < 0) {
                    root.stage = "done";
                    root.say("step: done, the service runs again");
                } else if (Date.now() - root.waitingSince > 30000) {
                    root.stage = "done";
                    root.say("step: stopped: the started service was not noticed");
                }
                break;
            }
            case "reminded": {
                if (root.findByName(root.scene(), "home.updateNotice")) {
                    if (Date.now() - root.remindedAt > 1000) {
                        root.stage = "done";
                        root.say("step: update notice still shown");
                    }
                    break;
                }
                if (Date.now() - root.remindedAt > 3000) {
                    root.stage = "done";
                    root.say("step: update reminded");
                }
                break;
            }
            case "disconnecting":
                if (root.disconnectPending) {
                    const orb = root.findByName(loader.item, "home.primaryActionButton");
                    if (root.clickable(orb)) {
                        root.disconnectPending = false;
                        root.click(orb, "pressed disconnect");
                    }
                    break;
                }
                if (texts.indexOf("Not connected") >= 0 && texts.indexOf("Connected") < 0) {
                    if (root.connectAgain !== "" && !root.connectingAgain) {
                        root.connectingAgain = true;
                        root.stage = "home";
                        root.settledSince = 0;
                        root.connectedSince = 0;
                        root.say("step: connect again");
                        break;
                    }
                    if (root.round === 1 && root.againWithCode !== "") {
                        root.round = 2;
                        root.stage = "signOut";
                        root.settledSince = 0;
                        root.connectedSince = 0;
                        root.say("step: round 2");
                        break;
                    }
                    root.stage = "done";
                    root.say(root.round === 2 ? "step: done again" : "step: done");
                }
                break;
            case "signOut": {
                if (root.location !== "/account") {
                    const tab = root.findByName(loader.item, "desktop.nav.account");
                    if (root.clickable(tab))
                        root.click(tab, "pressed Account");
                    break;
                }
                const signOut = root.findByName(loader.item, "account.signOut");
                if (signOut && !root.clickable(signOut)) {
                    // The sign-out panel closes the page: scroll down to it.
                    const scroller = root.findByName(loader.item, "account.scroller");
                    if (scroller)
                        scroller.contentY = Math.max(0, scroller.contentHeight - scroller.height);
                    break;
                }
                if (root.clickable(signOut)) {
                    root.stage = "signIn";
                    root.signInStep = "codeCard";
                    root.click(signOut, "pressed sign out");
                }
                break;
            }
            }
        }
    }
}
