import QtQuick
import QtQuick.Window
import QtTest

// A root view for the installed client that wraps the program's own and takes
// a new user as far as the home page, as a person would: it clicks the
// disclosure's "Got it" and, in a build that does not sign in by itself (the
// test writes the code into `signInCode`), signs in on the code card. Once
// the home page reads "Not connected" it says so and clicks nothing more: the
// test then works the tray. Each step and every change of the texts the
// window shows go to the client's standard error as one line:
//
//   shell-driver: texts: ["…", …]
//   shell-driver: step: <name>
Item {
    id: root

    property string stage: "disclosure"
    readonly property string signInCode: ""
    property string signInStep: "codeCard"
    property string lastTexts: ""
    readonly property string prefix: "shell-driver: "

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
                    root.stage = "watching";
                    root.say("step: home ready");
                }
                break;
            }
        }
    }
}
