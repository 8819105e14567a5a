import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and
// frees a device's place as a person would, on the development backend's
// account whose places are all taken. It presses the disclosure's "Got it";
// a build that signs in by itself lands on another account first, so the
// driver signs out from the account page; then it signs in by hand with
// `accountCode` ("I have a code from Telegram", the code typed key by key,
// "Activate code"), opens Account, reports the devices row, opens the
// devices sheet from it, presses "Free" on `releaseRef` and "Free up" in the
// confirmation, and reports the sheet's message and count; while the sheet
// shows a message it frees the same place again, until the count changes.
// With `flow` "planChange" it instead opens the devices sheet once and
// reports its count, closes it with Escape, renews from the account page,
// picks `targetPlan` in the plan picker, confirms the plan change, waits for
// the "Plan changed" notice, reports the devices row and opens the sheet
// again to report its count. With `flow` "signOuts" a second device of the
// account (`phone`) signs in beside the client through the backend's own
// activation; the driver presses "Sign out", reports the location, asks the
// backend to refresh the phone's session and reports the answer's status,
// signs in again with `activeCode`, presses "Sign out on all devices" and
// reports the phone's refresh once more. With `flow` "routers" it opens "Router & TV",
// adds a router configuration, reports the listed row and the QR, chooses
// the OpenWrt export, copies it, reports what the clipboard holds, closes
// the QR with Escape and removes the configuration. With `flow` "news" it
// reports the news row's count, opens the news sheet, reports the notices
// and articles it lists, taps the unread
// notice `noticeId` and reports the count the page shows afterwards.
// Clicks are real mouse events at the centre of the control. Each step, and
// each change of the texts the window shows, goes to standard error:
//
//   devices-driver: step: <name> [detail]
//   devices-driver: texts: ["…", …]
//
// The test reads these lines; it, not this file, decides what passes.
Item {
    id: root

    // The activation code of the account to use; the test writes it.
    readonly property string accountCode: ""
    // Whether the build signs in by itself first (the test writes it).
    readonly property bool signsInByItself: false
    readonly property string releaseRef: "dev-ref-phone"
    // "devices" frees a place; "planChange" renews from the account page,
    // picks `targetPlan` in the plan picker and confirms the plan change.
    readonly property string flow: "devices"
    readonly property string targetPlan: "family-30"
    // The account with an active plan: "signOuts" signs in with it again.
    readonly property string activeCode: "QM-DEV0-0000-0000-0001"
    readonly property string backendBase: "http://127.0.0.1:18480/v1"
    // The second device's refresh token (kept only in this driver).
    property string phoneRefresh: ""
    // "signOuts": "here" before the first sign-out, then "everywhere".
    property string signOutStep: "here"
    property bool devicesSeen: false
    // The development backend's unread notice without a link.
    readonly property string noticeId: "notice-dev-0001"
    property string slotRef: ""
    property string newsCount: ""
    readonly property string prefix: "devices-driver: "
    // Once the walk is done, a binding that fails on purpose: the engine's
    // warning about it belongs in the client's log.
    property var nothing: null
    readonly property real failingProbe: root.stage === "done" ? root.nothing.width : 0

    // disclosure → [firstHome → signOut →] signIn → home → account → sheet →
    // confirm → result → … → done
    property string stage: "disclosure"
    property string signInStep: "codeCard"
    property string lastTexts: ""
    property string lastCount: ""
    property string lastMessage: ""
    property int releases: 0

    function say(line) {
        console.warn(prefix + line);
    }

    // The news row's unread badge as shown, empty while it is hidden.
    function unreadBadge() {
        const badge = root.find("account.news.badge");
        return badge ? badge.label : "";
    }

    // A request of the second device to the backend; `done` gets the status
    // and the reply's object (null when it has none).
    function phoneCall(path, body, done) {
        const request = new XMLHttpRequest();
        request.onreadystatechange = function() {
            if (request.readyState !== XMLHttpRequest.DONE)
                return;
            let reply = null;
            try { reply = JSON.parse(request.responseText); } catch (e) {}
            done(request.status, reply);
        };
        request.open("POST", root.backendBase + path);
        request.setRequestHeader("Content-Type", "application/json");
        request.send(JSON.stringify(body));
    }
    function signInPhone() {
        root.stage = "phoneWait";
        root.phoneCall("/client/auth/activate",
                       { activation_code: root.activeCode,
                         device: { device_id: "driver-phone-0001", platform: "ANDROID",
                                   device_name: "Phone" } },
                       function(status, reply) {
                           root.phoneRefresh = reply && reply.refresh_token ? reply.refresh_token : "";
                           root.say("step: phone signed in " + status);
                           root.stage = root.phoneRefresh !== "" ? "account" : "done";
                           if (root.stage === "done")
                               root.say("step: stopped: the phone did not sign in");
                       });
    }
    // The phone's session refreshed; its status reported, then `next`.
    function refreshPhone(next) {
        root.stage = "phoneWait";
        root.phoneCall("/client/auth/refresh", { refresh_token: root.phoneRefresh },
                       function(status, reply) {
                           if (reply && reply.refresh_token)
                               root.phoneRefresh = reply.refresh_token;
                           root.say("step: phone refresh " + status);
                           next();
                       });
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

    // The window's whole tree: the sheets open in its overlay, beside the
    // program's view.
    readonly property var windowItem: root.Window.window ? root.Window.window.contentItem : null
    function find(name) { return findShown(windowItem, name); }

    function clickable(item) {
        if (!item || !item.visible || !item.enabled || item.width <= 0 || item.height <= 0)
            return false;
        const centre = item.mapToItem(null, item.width / 2, item.height / 2);
        const w = root.Window.window;
        return centre.x >= 0 && centre.y >= 0 && w && centre.x < w.width && centre.y < w.height;
    }

    function click(item, what) {
        const centre = item.mapToItem(null, item.width / 2, item.height / 2);
        say("step: at " + Math.round(centre.x) + "," + Math.round(centre.y) + " " + what);
        const ok = events.mouseClick(item, item.width / 2, item.height / 2, Qt.LeftButton,
                                     Qt.NoModifier, -1);
        say("step: " + what + (ok ? "" : " (the click was not delivered)"));
    }

    // Scrolls the nearest scrolling area above `item` until it shows whole.
    function reveal(item) {
        for (let p = item.parent; p; p = p.parent) {
            if (p.contentY === undefined || p.contentItem === undefined || p.height <= 0)
                continue;
            const at = item.mapToItem(p.contentItem, 0, 0).y;
            const limit = Math.max(0, p.contentHeight - p.height);
            if (at < p.contentY || at + item.height > p.contentY + p.height)
                p.contentY = Math.max(0, Math.min(limit, at + item.height - p.height + 8));
            return;
        }
    }

    function clickRevealed(name, what) {
        const item = find(name);
        if (!item)
            return false;
        if (!clickable(item)) {
            reveal(item);
            return false;
        }
        click(item, what);
        return true;
    }

    readonly property var view: loader.item
    readonly property string location: view && view.router ? view.router.location : ""
    onLocationChanged: say("step: location " + location)

    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/qt/qml/Quellmark/Client/RootView.qml"
    }

    TestEvent {
        id: events
    }

    // Reads the clipboard as a person's paste would.
    TextEdit {
        id: clipboardReader
        visible: false
    }

    // The names of the shown items that start with `prefix`, in tree order.
    function namesPrefixed(item, prefix, out) {
        if (!item || !item.visible)
            return out;
        if (item.objectName.indexOf(prefix) === 0)
            out.push(item.objectName);
        const kids = item.children;
        for (let i = 0; i < kids.length; ++i)
            namesPrefixed(kids[i], prefix, out);
        return out;
    }

    // The first shown item whose name starts with `prefix`.
    function findPrefixed(item, prefix) {
        if (!item || !item.visible)
            return null;
        if (item.objectName.indexOf(prefix) === 0)
            return item;
        const kids = item.children;
        for (let i = 0; i < kids.length; ++i) {
            const found = findPrefixed(kids[i], prefix);
            if (found)
                return found;
        }
        return null;
    }

    // When the texts last changed: the driver clicks only into a window
    // that has settled, as a person waits for a page to stop moving.
    property real changedAt: 0
    function isSettled() { return Date.now() - changedAt > 1000; }
    property real sheetSince: 0

    function observe() {
        const texts = [];
        root.collectTexts(root.windowItem, texts);
        const line = JSON.stringify(texts);
        if (line !== root.lastTexts) {
            root.lastTexts = line;
            root.changedAt = Date.now();
            root.say("texts: " + line);
        }
    }

    Timer {
        interval: 50
        repeat: true
        running: root.stage !== "done"
        onTriggered: {
            root.observe();
            switch (root.stage) {
            case "disclosure": {
                const gotIt = root.find("onboarding.acceptVpnDisclosure");
                if (root.clickable(gotIt)) {
                    // A build that signs in by itself and no code of
                    // another account: the account it lands on is the one.
                    root.stage = !root.signsInByItself ? "signIn"
                               : root.accountCode === "" ? "home" : "firstHome";
                    root.click(gotIt, "pressed Got it");
                }
                break;
            }
            case "firstHome":
                if (root.location === "/home") {
                    root.stage = "signOut";
                    root.say("step: signed in by itself");
                }
                break;
            case "signOut": {
                if (root.location !== "/account") {
                    root.clickRevealed("desktop.nav.account", "pressed Account");
                    break;
                }
                if (root.clickRevealed("account.signOut", "pressed sign out")) {
                    root.stage = "signIn";
                    root.signInStep = "codeCard";
                }
                break;
            }
            case "signIn": {
                if (root.signInStep === "codeCard") {
                    const field = root.find("onboarding.activationCodeField");
                    const input = field ? root.findShown(field, "codeInput") : null;
                    if (root.clickable(input)) {
                        // Typing delivers events, and with them this timer
                        // again: the step moves on first.
                        root.signInStep = "typing";
                        root.click(input, "clicked the code field");
                        const code = root.accountCode !== "" ? root.accountCode : root.activeCode;
                        for (let i = 0; i < code.length; ++i)
                            events.keyClickChar(code.charAt(i), Qt.NoModifier, -1);
                        root.signInStep = "typed";
                    } else {
                        const haveCode = root.find("onboarding.haveCode");
                        if (root.clickable(haveCode))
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
            case "home":
                if (root.location === "/home") {
                    root.stage = "account";
                    root.say("step: home");
                }
                break;
            case "account": {
                if (root.location !== "/account") {
                    root.clickRevealed("desktop.nav.account", "pressed Account");
                    break;
                }
                const row = root.find("account.devices");
                if (!row || row.subtitle === "" || !root.isSettled())
                    break;
                if (root.flow === "routers") {
                    if (root.clickRevealed("account.routers", "pressed Router & TV"))
                        root.stage = "routersSheet";
                    break;
                }
                if (root.flow === "news") {
                    const news = root.find("account.news");
                    if (!news || root.unreadBadge() === "")
                        break;
                    root.newsCount = root.unreadBadge();
                    root.say("step: news row " + root.newsCount);
                    if (root.clickRevealed("account.news", "pressed News"))
                        root.stage = "newsSheet";
                    break;
                }
                if (root.flow === "planChange") {
                    if (!root.devicesSeen) {
                        if (root.clickRevealed("account.devices", "pressed Devices")) {
                            root.say("step: devices row " + row.subtitle);
                            root.stage = "sheetBefore";
                        }
                        break;
                    }
                    if (root.clickRevealed("account.renew", "pressed Renew subscription"))
                        root.stage = "picker";
                    break;
                }
                if (root.flow === "signOuts") {
                    if (root.phoneRefresh === "") {
                        root.signInPhone();
                        break;
                    }
                    if (root.signOutStep === "here") {
                        if (root.clickRevealed("account.signOut", "pressed Sign out"))
                            root.stage = "signedOut";
                    } else if (root.clickRevealed("account.signOutEverywhere",
                                                  "pressed Sign out on all devices")) {
                        root.stage = "signedOut";
                    }
                    break;
                }
                if (root.clickRevealed("account.devices", "pressed Devices")) {
                    root.say("step: devices row " + row.subtitle);
                    root.stage = "sheet";
                    root.sheetSince = Date.now();
                }
                break;
            }
            case "sheet": {
                const count = root.find("devices.count");
                const release = root.find("devices.release." + root.releaseRef);
                if (!root.find("devices.sheet") && Date.now() - root.sheetSince > 5000) {
                    root.stage = "account";
                    root.say("step: no sheet yet");
                    break;
                }
                if (!count || !release || !release.enabled || !root.isSettled())
                    break;
                root.lastCount = count.text;
                root.say("step: sheet " + count.text);
                if (root.clickRevealed("devices.release." + root.releaseRef, "pressed Free"))
                    root.stage = "confirm";
                break;
            }
            case "routersSheet": {
                const add = root.find("routers.add");
                if (add && add.enabled && root.isSettled()
                        && root.clickRevealed("routers.add", "pressed Add"))
                    root.stage = "addSheet";
                break;
            }
            case "addSheet": {
                const awg = root.find("routers.protocol.awg");
                if (!awg || !root.isSettled())
                    break;
                if (!awg.checked) {
                    root.clickRevealed("routers.protocol.awg", "chose Router");
                    break;
                }
                if (root.clickRevealed("routers.create", "pressed Create"))
                    root.stage = "qr";
                break;
            }
            case "qr": {
                const qr = root.find("routers.qr");
                const row = root.findPrefixed(root.windowItem, "routers.row.");
                const chip = root.find("routers.export.openWrtUci");
                if (!qr || qr.status !== Image.Ready || !row || !chip || !root.isSettled())
                    break;
                root.slotRef = row.objectName.substring("routers.row.".length);
                root.say("step: listed " + root.slotRef);
                root.say("step: qr shown");
                if (root.clickRevealed("routers.export.openWrtUci", "chose OpenWrt"))
                    root.stage = "copy";
                break;
            }
            case "copy": {
                const chip = root.find("routers.export.openWrtUci");
                if (chip && chip.checked && root.isSettled()
                        && root.clickRevealed("routers.copy", "pressed Copy"))
                    root.stage = "pasteCopy";
                break;
            }
            case "pasteCopy":
                if (!root.isSettled())
                    break;
                clipboardReader.text = "";
                clipboardReader.paste();
                root.say("step: clipboard " + JSON.stringify(clipboardReader.text));
                events.keyClick(Qt.Key_Escape, Qt.NoModifier, -1);
                root.say("step: pressed Escape");
                root.stage = "remove";
                break;
            case "remove":
                if (root.find("routers.qr-sheet") || !root.isSettled())
                    break;
                if (root.clickRevealed("routers.remove." + root.slotRef, "pressed Remove"))
                    root.stage = "removeConfirm";
                break;
            case "removeConfirm":
                if (root.isSettled()
                        && root.clickRevealed("routers.remove-confirm", "pressed Remove confirm"))
                    root.stage = "removed";
                break;
            case "removed":
                if (root.isSettled() && !root.find("routers.row." + root.slotRef)
                        && root.find("routers.empty")) {
                    root.say("step: removed");
                    root.stage = "done";
                    root.say("step: done");
                }
                break;
            case "newsSheet": {
                const notice = root.find("news.notice." + root.noticeId);
                const articles = root.namesPrefixed(root.windowItem, "news.article.", []);
                if (!notice || articles.length === 0 || !root.isSettled())
                    break;
                const notices = root.namesPrefixed(root.windowItem, "news.notice.", []);
                root.say("step: sheet lists " + notices.concat(articles).join(" "));
                root.say("step: notice unread " + notice.unread);
                if (root.clickRevealed("news.notice." + root.noticeId, "pressed the notice"))
                    root.stage = "noticeRead";
                break;
            }
            case "noticeRead": {
                const notice = root.find("news.notice." + root.noticeId);
                const news = root.find("account.news");
                if (notice && !notice.unread && news && root.unreadBadge() !== root.newsCount
                        && root.isSettled()) {
                    root.say("step: notice read");
                    root.say("step: news row " + root.unreadBadge());
                    root.stage = "done";
                    root.say("step: done");
                }
                break;
            }
            case "picker":
                if (root.isSettled()
                        && root.clickRevealed("plans.offer." + root.targetPlan,
                                              "chose " + root.targetPlan))
                    root.stage = "change";
                break;
            case "change": {
                const confirm = root.find("planChange.confirm");
                if (confirm && confirm.enabled && root.isSettled()
                        && root.clickRevealed("planChange.confirm", "pressed confirm")) {
                    root.say("step: confirm read " + confirm.label);
                    root.stage = "changed";
                }
                break;
            }
            case "changed":
                if (root.lastTexts.indexOf("\"Plan changed\"") >= 0) {
                    root.say("step: notice Plan changed");
                    root.stage = "devicesAfter";
                }
                break;
            case "sheetBefore": {
                const count = root.find("devices.count");
                if (!count || count.text === "" || !root.isSettled())
                    break;
                root.say("step: sheet before " + count.text);
                events.keyClick(Qt.Key_Escape, Qt.NoModifier, -1);
                root.say("step: pressed Escape");
                root.devicesSeen = true;
                root.stage = "account";
                break;
            }
            case "devicesAfter": {
                const row = root.find("account.devices");
                if (root.find("devices.sheet") || !row || !root.isSettled())
                    break;
                if (root.clickRevealed("account.devices", "pressed Devices")) {
                    root.say("step: devices row after " + row.subtitle);
                    root.stage = "sheetAfter";
                }
                break;
            }
            case "sheetAfter": {
                const count = root.find("devices.count");
                if (!count || count.text === "" || !root.isSettled())
                    break;
                root.say("step: sheet after " + count.text);
                root.stage = "done";
                root.say("step: done");
                break;
            }
            case "signedOut":
                if (root.location !== "/onboarding")
                    break;
                root.say("step: signed out " + root.signOutStep);
                if (root.signOutStep === "here") {
                    root.refreshPhone(function() {
                        root.signOutStep = "everywhere";
                        root.stage = "signIn";
                        root.signInStep = "codeCard";
                    });
                } else {
                    root.refreshPhone(function() {
                        root.stage = "done";
                        root.say("step: done");
                    });
                }
                break;
            case "phoneWait":
                break;
            case "confirm":
                if (root.isSettled() && root.clickRevealed("devices.release.confirm", "pressed Free up")) {
                    root.releases += 1;
                    root.stage = "result";
                }
                break;
            case "result": {
                const sheet = root.find("devices.sheet");
                if (!sheet || sheet.busy)
                    break;
                const count = root.find("devices.count");
                const message = root.find("devices.message");
                const text = message ? message.label : "";
                if (count && count.text !== root.lastCount) {
                    root.say("step: sheet " + count.text);
                    root.stage = "done";
                    root.say("step: done");
                } else if (text !== "" && text !== root.lastMessage) {
                    root.lastMessage = text;
                    root.say("step: message " + text);
                    if (root.releases >= 3) {
                        root.stage = "done";
                        root.say("step: stopped: the place was not freed");
                    } else {
                        root.stage = "sheet";
                    }
                }
                break;
            }
            }
        }
    }
}
