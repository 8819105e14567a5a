import QtQuick
import QtTest
import Quellmark.Client

// The onboarding screen's view over its model with scripted actions on
// virtual time (the context object "onboardingFixture").
Item {
    id: stage
    width: 520
    height: 1100

    Component {
        id: screenComponent
        OnboardingScreen { anchors.fill: parent }
    }

    TestCase {
        name: "OnboardingScreen"
        when: windowShown

        function make(step, autoDev, russian) {
            const model = onboardingFixture.makeScreen(step, autoDev, !!russian);
            const screen = createTemporaryObject(screenComponent, stage, { model: model });
            waitForRendering(screen);
            return { screen: screen, model: model };
        }

        function item(screen, name) {
            const found = findChild(screen, name);
            verify(found !== null, name);
            return found;
        }

        function press(screen, name) {
            const target = item(screen, name);
            verify(target.visible, name + " shown");
            mouseClick(target);
            wait(0);
        }

        function texts(root) {
            let out = [];
            if (!root || !root.visible)
                return out;
            if (typeof root.text === "string" && root.text !== "")
                out.push(root.text);
            for (let i = 0; i < root.children.length; ++i)
                out = out.concat(texts(root.children[i]));
            return out;
        }

        function test_gotItRunsTheAcceptance() {
            const s = make("vpnDisclosure", false);
            const before = onboardingFixture.accepted;
            press(s.screen, "onboarding.acceptVpnDisclosure");
            tryCompare(onboardingFixture, "accepted", before + 1);
            verify(!s.model.browserSignInInProgress);
        }

        function test_aBrowserDeviceLimitShowsTheCardAndNoSnackBar() {
            const s = make("access", false);
            press(s.screen, "onboarding.browserSignIn");
            onboardingFixture.finishBrowser("limit");
            tryVerify(function() { return item(s.screen, "onboarding.browserDeviceLimitRecovery").visible });
            verify(!item(s.screen, "onboarding.snackBar").visible);
        }

        function test_transientTexts_data() {
            return [
                { tag: "bare limit", outcome: "limitBare",
                  text: "Device limit reached. Free a slot in Account or write to @quellmark_vpn_bot. Error code: DEVICE_LIMIT_EXCEEDED." },
                { tag: "time-out", outcome: "timeout", text: "No connection to the server. Check your internet." },
                { tag: "cancel", outcome: "cancel", text: "" },
            ];
        }
        function test_transientTexts(data) {
            const s = make("access", false);
            press(s.screen, "onboarding.browserSignIn");
            onboardingFixture.finishBrowser(data.outcome);
            tryVerify(function() { return !s.model.browserSignInInProgress });
            const snack = item(s.screen, "onboarding.snackBar");
            compare(snack.visible, data.text !== "");
            if (data.text !== "")
                compare(snack.text, data.text);
            verify(!item(s.screen, "onboarding.browserDeviceLimitRecovery").visible);
        }

        function test_automaticSignInAfter500msOnce() {
            const s = make("access", true);
            const runs = onboardingFixture.devRuns;
            onboardingFixture.advance(499);
            compare(onboardingFixture.devRuns, runs);
            onboardingFixture.advance(1);
            tryCompare(onboardingFixture, "devRuns", runs + 1);
            compare(item(s.screen, "onboarding.quickDevSignIn").label, "Signing in…");
            onboardingFixture.finishDev(true);
            onboardingFixture.advance(5000);
            wait(0);
            compare(onboardingFixture.devRuns, runs + 1);
        }

        function test_aBrowserPressCancelsThePendingAutomaticSignIn() {
            const s = make("access", true);
            const runs = onboardingFixture.devRuns;
            onboardingFixture.advance(200);
            press(s.screen, "onboarding.browserSignIn");
            onboardingFixture.advance(1000);
            wait(0);
            compare(onboardingFixture.devRuns, runs);
            onboardingFixture.finishBrowser("ok");
        }

        function test_replaceTurnsEveryRowToReplacing() {
            const s = make("access", false);
            press(s.screen, "onboarding.haveCode");
            s.model.codeEdited("QM-AB12-CD34-EF56-GH78");
            press(s.screen, "onboarding.activateCode");
            onboardingFixture.finishActivation("limit", 0);
            tryVerify(function() { return findChild(s.screen, "onboarding.replaceDevice.a") !== null });
            press(s.screen, "onboarding.replaceDevice.b");
            tryVerify(function() { return s.model.codeSubmitting });
            for (const id of ["a", "b"]) {
                const button = item(s.screen, "onboarding.replaceDevice." + id);
                compare(button.label, "Replacing…");
                verify(!button.enabled);
            }
            onboardingFixture.finishActivation("limit", 2);
            tryVerify(function() { return !s.model.codeSubmitting });
            compare(findChild(s.screen, "onboarding.replaceDevice.a"), null);
            verify(texts(s.screen).indexOf("Device limit exceeded by 2. Replace a device below or free a slot in Account.") >= 0);
        }

        function test_theTvDialogConfirmedEmptyShowsTheEmptyCodeError() {
            const s = make("access", false);
            press(s.screen, "onboarding.haveCode");
            const dialog = findChild(s.screen, "onboarding.tvCodeDialog");
            dialog.parent.open("");
            press(s.screen, "onboarding.tvCodeDialogSubmit");
            tryCompare(item(s.screen, "onboarding.activationCodeField"), "errorText", "Enter an activation code");
        }
    }
}
