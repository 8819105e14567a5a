import QtQuick
import QtTest
import Quellmark.UiKit

// The icon button: a 48 × 48 target that names itself by its tooltip and
// works by click, Enter and Space only while it has an action and is enabled.
Item {
    id: stage
    width: 400
    height: 300

    TestCase {
        name: "CalyraIconButton"
        width: 400
        height: 300
        when: windowShown
        function init() { kit.reset() }

        Component {
            id: buttonComponent
            CalyraIconButton { x: 100; y: 150; icon: "close"; tooltip: "Remove from trusted" }
        }

        function test_sizeIconAndName() {
            const button = createTemporaryObject(buttonComponent, stage)
            compare(button.width, 48)
            compare(button.height, 48)
            compare(findChild(button, "icon").name, "close")
            compare(findChild(button, "icon").color, CalyraTheme.textSecondary)
            compare(button.Accessible.name, "Remove from trusted")
        }

        function test_pressesReachTheActionOnlyWhenEnabled_data() {
            return [
                { tag: "enabled", enabled: true, presses: 4 },
                { tag: "disabled", enabled: false, presses: 0 }
            ]
        }
        function test_pressesReachTheActionOnlyWhenEnabled(data) {
            let presses = 0
            const button = createTemporaryObject(buttonComponent, stage,
                                                 { enabled: data.enabled,
                                                   pressAction: function() { presses++ } })
            compare(button.activeFocusOnTab, data.enabled)
            mouseClick(button)
            button.forceActiveFocus()
            keyClick(Qt.Key_Return)
            keyClick(Qt.Key_Space)
            button.Accessible.pressAction()
            compare(presses, data.presses)
        }

        function test_tooltipOnHoverAndOnKeyboardFocus() {
            const button = createTemporaryObject(buttonComponent, stage,
                                                 { pressAction: function() {} })
            verify(!button.tooltipShown)
            mouseMove(button)
            tryVerify(function() { return button.tooltipShown })
            mouseMove(stage, 5, 5)
            tryVerify(function() { return !button.tooltipShown })
            button.forceActiveFocus(Qt.TabFocusReason)
            verify(button.tooltipShown)
            // No text, no tooltip.
            button.tooltip = ""
            verify(!button.tooltipShown)
        }
    }
}
