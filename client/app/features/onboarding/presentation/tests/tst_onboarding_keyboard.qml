import QtQuick
import QtTest
import Quellmark.Client

// The sign-in step by keyboard alone: every control is a Tab stop that shows
// the focus, Enter and Space work the text buttons, and the code card takes
// typing as soon as it opens.
Item {
    id: stage
    width: 520
    height: 1100

    Component {
        id: screenComponent
        OnboardingScreen { anchors.fill: parent }
    }

    TestCase {
        name: "OnboardingKeyboard"
        when: windowShown

        function make() {
            const model = onboardingFixture.makeScreen("access", false, false);
            const screen = createTemporaryObject(screenComponent, stage, { model: model });
            waitForRendering(screen);
            return { screen: screen, model: model };
        }

        function focused() { return stage.Window.activeFocusItem }
        function nameOf(item) { return item ? item.objectName : "" }

        // The focus shows: the kit's ring over the item, the primary
        // button's own outline, or a text field's caret.
        function focusShown(item) {
            if (item.cursorPosition !== undefined)
                return item.activeFocus && item.visible;
            const places = [item].concat(item.parent ? [item.parent] : []);
            for (const place of places) {
                for (let i = 0; i < place.children.length; ++i) {
                    const child = place.children[i];
                    if (child.objectName === "focusRing" && child.target === item)
                        return child.visible && child.borderWidth === 2 && child.width > 0;
                }
            }
            const fill = findChild(item, "fill");
            return fill !== null && fill.borderWidth === 2;
        }

        // One round of Tab: the stops in order, each showing its focus.
        function tabRound() {
            const names = [];
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab);
                const item = focused();
                const name = nameOf(item);
                if (!item || names.indexOf(name) >= 0)
                    break;
                verify(focusShown(item), "focus shown on " + name);
                names.push(name);
            }
            return names;
        }
        // Fails naming each of `names` that a round of Tab does not reach.
        function verifyReached(names) {
            const reached = tabRound();
            const missing = names.filter(name => reached.indexOf(name) < 0);
            verify(missing.length === 0, "not reached by Tab: " + missing.join(", ")
                   + " (stops: " + reached.join(", ") + ")");
        }
        function tabTo(name) {
            for (let i = 0; i < 40; ++i) {
                keyClick(Qt.Key_Tab);
                if (nameOf(focused()) === name)
                    return focused();
            }
            fail(name + " is not a Tab stop");
        }
        function type(text) {
            for (const c of text)
                keyClick(c);
        }

        function test_signingInByKeyboardAlone_data() {
            return [
                { tag: "Space opens the card, Return activates", open: Qt.Key_Space, submit: "button" },
                { tag: "Return opens the card, Enter in the field activates", open: Qt.Key_Return,
                  submit: "field" },
            ];
        }
        function test_signingInByKeyboardAlone(data) {
            const s = make();
            verifyReached(["onboarding.browserSignIn", "onboarding.emailTrial", "onboarding.haveCode",
                           "onboarding.quickDevSignIn"]);

            const trials = onboardingFixture.trials;
            tabTo("onboarding.emailTrial");
            keyClick(data.open);
            compare(onboardingFixture.trials, trials + 1, "\"Try for free\" works from the keyboard");

            tabTo("onboarding.haveCode");
            keyClick(data.open);
            verify(s.model.showCodeEntry, "\"I have a code from Telegram\" works from the keyboard");
            compare(nameOf(focused()), "codeInput", "the code card's field has the focus when it opens");
            type("QM-AB12-CD34-EF56-GH78");
            compare(s.model.codeText, "QM-AB12-CD34-EF56-GH78");
            verifyReached(["codeInput", "onboarding.activateCode", "onboarding.browserSignIn"]);

            const activations = onboardingFixture.activations;
            if (data.submit === "button") {
                tabTo("onboarding.activateCode");
                keyClick(Qt.Key_Return);
            } else {
                tabTo("codeInput");
                keyClick(Qt.Key_Enter);
            }
            tryCompare(onboardingFixture, "activations", activations + 1);
            onboardingFixture.finishActivation("ok");
        }

        function test_aClickOnTheLinkAlsoFocusesTheCodeField() {
            const s = make();
            mouseClick(findChild(s.screen, "onboarding.haveCode"));
            verify(s.model.showCodeEntry);
            compare(nameOf(focused()), "codeInput");
        }
    }
}
