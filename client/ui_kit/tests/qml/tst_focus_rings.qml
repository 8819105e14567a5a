import QtQuick
import QtTest
import Quellmark.UiKit

// The kit's focus rings show where the keyboard focus is only while the
// person works with the keyboard: a click (or a focus moved after one)
// leaves none, the next key shows it. A control that stops acting while it
// has the focus leaves the Tab order without a word on the console.
Item {
    id: stage
    width: 400
    height: 700

    Component {
        id: settingsRow
        CalyraSettingsRow { width: 360; title: "Protocol"; tapAction: function() {} }
    }
    Component {
        id: serverCard
        CalyraServerCard { width: 360; title: "Automatic"; subtitle: "Fastest"; tapAction: function() {} }
    }
    Component {
        id: primaryButton
        CalyraPrimaryButton { width: 300; label: "Connect"; pressAction: function() {} }
    }
    Component {
        id: secondaryButton
        CalyraSecondaryButton { width: 300; label: "More"; pressAction: function() {} }
    }
    Component {
        id: choiceChip
        CalyraChoiceChip { label: "Direct"; pressAction: function() {} }
    }
    Component {
        id: toggleSwitch
        CalyraToggleSwitch { semanticLabel: "Start at login"; toggleAction: function() {} }
    }
    Component {
        id: iconButton
        CalyraIconButton { icon: "close"; tooltip: "Close"; pressAction: function() {} }
    }
    Component {
        id: orb
        CalyraOrb { width: 200; height: 200; size: 200; reduceMotion: true; tapAction: function() {} }
    }
    Component {
        id: snackBar
        Item {
            width: 400
            height: 200
            property alias bar: bar
            property int triggered: 0
            CalyraSnackBar {
                id: bar
                text: "Link copied."
                actionLabel: "Undo"
                onTriggered: parent.triggered++
            }
        }
    }
    // Two rows, the first one a Tab stop while it acts.
    Component {
        id: twoRows
        Column {
            property alias first: first
            property alias second: second
            CalyraSettingsRow { id: first; width: 360; title: "Not connected"; tapAction: function() {} }
            CalyraSettingsRow { id: second; width: 360; title: "Protocol"; tapAction: function() {} }
        }
    }

    TestCase {
        name: "CalyraFocusRings"
        when: windowShown

        function ringShown(control) {
            if (control.focusRingShown !== undefined)
                return control.focusRingShown;
            const ring = findChild(control, "focusRing");
            if (ring !== null && ring.target !== undefined)
                return ring.visible && ring.width > 0;
            if (ring !== null)
                return ring.borderWidth === 2;
            const card = findChild(control, "cardShape");
            if (card !== null)
                return card.borderWidth === 2;
            const fill = findChild(control, "fill");
            if (fill !== null)
                return fill.borderWidth === 2;
            const halo = findChild(control, "focusHalo");
            if (halo !== null)
                return halo.visible;
            return control.borderWidth === 2;
        }

        function test_aRingShowsOnlyAfterAKey_data() {
            return [
                { tag: "settings row", component: settingsRow },
                { tag: "server card", component: serverCard },
                { tag: "primary button", component: primaryButton },
                { tag: "secondary button", component: secondaryButton },
                { tag: "choice chip", component: choiceChip },
                { tag: "toggle switch", component: toggleSwitch },
                { tag: "icon button", component: iconButton },
                { tag: "orb", component: orb },
            ];
        }
        function test_aRingShowsOnlyAfterAKey(data) {
            const control = createTemporaryObject(data.component, stage);
            waitForRendering(control);
            mouseClick(control, control.width / 2, control.height / 2);
            // Where the click left the focus, or where it went after it.
            control.forceActiveFocus();
            verify(control.activeFocus);
            verify(!ringShown(control), "no ring after a click");
            keyClick(Qt.Key_Shift);
            verify(ringShown(control), "the ring after a key");
            mousePress(stage, 395, 695);
            mouseRelease(stage, 395, 695);
            control.forceActiveFocus();
            verify(!ringShown(control), "no ring after the next click");
        }

        function test_aControlThatStopsActingWhileFocusedLeavesTheTabOrder_data() {
            return [
                { tag: "settings row", component: settingsRow },
                { tag: "server card", component: serverCard },
                { tag: "orb", component: orb },
            ];
        }
        function test_aControlThatStopsActingWhileFocusedLeavesTheTabOrder(data) {
            failOnWarning(/activeFocusOnTab/);
            const control = createTemporaryObject(data.component, stage);
            waitForRendering(control);
            control.forceActiveFocus();
            verify(control.activeFocusOnTab);
            control.tapAction = null;
            verify(!control.activeFocusOnTab, "no longer a Tab stop");
            verify(!control.activeFocus, "no longer holding the focus");
            control.tapAction = function() {};
            verify(control.activeFocusOnTab, "a Tab stop again");
        }

        // The settings row hands the focus on to the next control, where
        // the keys go on working.
        function test_aRowThatStopsActingHandsTheFocusOn() {
            failOnWarning(/activeFocusOnTab/);
            const rows = createTemporaryObject(twoRows, stage);
            waitForRendering(rows);
            keyClick(Qt.Key_Shift);
            rows.first.forceActiveFocus();
            rows.first.tapAction = null;
            verify(rows.second.activeFocus, "the focus is on the next row");
            verify(ringShown(rows.second));
            verify(!rows.first.activeFocusOnTab);
        }

        // The snack bar's action is a Tab stop while shown, with the ring;
        // Enter and Space press it.
        function test_theSnackBarsActionByKeyboard() {
            failOnWarning(/activeFocusOnTab/);
            const host = createTemporaryObject(snackBar, stage);
            waitForRendering(host);
            const action = findChild(host.bar, "snackBar.action");
            let reached = false;
            for (let i = 0; i < 10 && !reached; ++i) {
                keyClick(Qt.Key_Tab);
                reached = action.activeFocus;
            }
            verify(reached, "the action is a Tab stop");
            verify(findChild(action, "focusRing").visible);
            keyClick(Qt.Key_Space);
            keyClick(Qt.Key_Return);
            compare(host.triggered, 2);
            host.bar.text = "";
            verify(!action.activeFocusOnTab, "no stop while hidden");
        }
    }
}
